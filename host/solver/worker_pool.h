// A few threads that share one loop of a Newton iteration with the calling
// thread: the plug-in instances' evaluations and eliminations, and their
// back-substitutions after the solve.
//
// Each run splits [0, count) into one contiguous part per thread, the same
// parts every time, so that an instance keeps meeting the core whose caches
// hold it. A thread takes its part a few items at a time from the front, and
// then helps with the others' rest from the back where much of it is left,
// so that a thread that has lost its core (the machine is shared) delays
// nobody for long. Between runs the workers spin for a short while (the
// next iteration follows within tens of microseconds), then sleep on the run
// counter until the next run wakes them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace korvel::sim {

class WorkerPool {
public:
    // threads: in all, the caller included (1 or less: no threads of its own).
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int threads() const { return static_cast<int>(workers_.size()) + 1; }

    // Calls body(first, last) for pieces that cover [0, count) once, on all
    // threads; returns when every piece is done. body must not throw.
    template <class Body>
    void run(int count, Body& body) {
        run(
            count, [](void* b, int first, int last) { (*static_cast<Body*>(b))(first, last); }, &body);
    }

private:
    using Function = void (*)(void*, int, int);
    void run(int count, Function function, void* body);
    void work(int part);
    // Takes pieces of its own part, then of the others', until none is left to take.
    void take(int part);

    // One thread's part: its unclaimed items, first in the low and last in the high half.
    struct alignas(64) Part {
        std::atomic<uint64_t> unclaimed{0};
    };
    std::vector<std::thread> workers_;
    std::unique_ptr<Part[]> parts_;
    Function function_ = nullptr;
    void* body_ = nullptr;
    alignas(64) std::atomic<uint32_t> generation_{0};  // one more for every run (and for the stop)
    std::atomic<int> sleepers_{0};                     // workers waiting on generation_
    std::atomic<bool> stop_{false};
    alignas(64) std::atomic<int> done_{0};  // items done in the present run
    alignas(64) std::atomic<int> busy_{0};  // workers not yet through the present run
};

// Threads for the plug-in loop of a circuit of `instances` plug-in instances:
// `requested` when it is positive, otherwise one for every 32 instances, at
// most 8 and at most the machine's hardware threads (1: none).
int worker_threads(int requested, int instances);

}  // namespace korvel::sim
