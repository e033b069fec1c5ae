#include "host/worker_pool.h"

#include <algorithm>
#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace korvel::sim {

namespace {

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

// How long a worker spins for the next run before it sleeps: longer than a
// factorisation and solve of the circuits that use workers, short enough that
// idle workers give their cores back soon after an analysis.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

// Items claimed at a time: enough to keep the claims' atomic operations rare, few enough to share out the
// rest of a slow thread's part.
constexpr int kPiece = 4;

WorkerPool::WorkerPool(int threads) : parts_(std::make_unique<Part[]>(static_cast<size_t>(std::max(threads, 1)))) {
    for (int part = 1; part < threads; ++part) workers_.emplace_back([this, part] { work(part); });
}

WorkerPool::~WorkerPool() {
    while (busy_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& t : workers_) t.join();
}

void WorkerPool::take(int part) {
    const int parts = threads();
    for (int k = 0; k < parts; ++k) {
        Part& p = parts_[(part + k) % parts];
        for (;;) {
            const int first = p.next.fetch_add(kPiece, std::memory_order_relaxed);
            if (first >= p.last) break;
            const int last = std::min(first + kPiece, p.last);
            function_(body_, first, last);
            done_.fetch_add(last - first, std::memory_order_release);
        }
    }
}

void WorkerPool::run(int count, Function function, void* body) {
    if (workers_.empty()) {
        if (count > 0) function(body, 0, count);
        return;
    }
    // A worker that woke late for the previous run may still be looking for pieces: the parts are set
    // anew only once every worker is through.
    for (int spins = 0; busy_.load(std::memory_order_acquire) > 0; ++spins)
        if (spins < 4096)
            relax();
        else
            std::this_thread::yield();
    function_ = function, body_ = body;
    const int parts = threads();
    for (int t = 0; t < parts; ++t) {
        parts_[t].next.store(static_cast<int>(static_cast<int64_t>(count) * t / parts), std::memory_order_relaxed);
        parts_[t].last = static_cast<int>(static_cast<int64_t>(count) * (t + 1) / parts);
    }
    done_.store(0, std::memory_order_relaxed);
    busy_.store(static_cast<int>(workers_.size()), std::memory_order_relaxed);
    // Sequentially consistent with the sleepers' count: either a worker going to sleep sees the new
    // generation, or this thread sees it going to sleep and wakes it.
    generation_.fetch_add(1);
    if (sleepers_.load() > 0) generation_.notify_all();
    take(0);
    for (int spins = 0; done_.load(std::memory_order_acquire) < count; ++spins)
        if (spins < 4096)
            relax();
        else
            std::this_thread::yield();  // a worker lost its core in the middle of a piece: give it ours
}

void WorkerPool::work(int part) {
    // The generation before any run (a thread may start only after the first run has begun).
    uint32_t seen = 0;
    for (;;) {
        auto start = std::chrono::steady_clock::now();
        for (int spins = 1; generation_.load(std::memory_order_acquire) == seen; ++spins) {
            relax();
            if (spins % 256 == 0 && std::chrono::steady_clock::now() - start > kSpin) {
                sleepers_.fetch_add(1);
                generation_.wait(seen);
                sleepers_.fetch_sub(1);
                start = std::chrono::steady_clock::now();
            }
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load()) return;
        take(part);
        busy_.fetch_sub(1, std::memory_order_release);
    }
}

int worker_threads(int requested, int instances) {
    if (requested > 0) return requested;
    const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return std::max(1, std::min({instances / 32, 8, hardware}));
}

}  // namespace korvel::sim
