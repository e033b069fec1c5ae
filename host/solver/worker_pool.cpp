#include "host/solver/worker_pool.h"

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
constexpr uint32_t kPiece = 4;

// A part's unclaimed items [first, last) in one word, so that its owner (from the front) and a helper (from
// the back) claim with one exchange each.
constexpr uint64_t range(uint32_t first, uint32_t last) {
    return static_cast<uint64_t>(last) << 32 | first;
}
constexpr uint32_t first_of(uint64_t r) {
    return static_cast<uint32_t>(r);
}
constexpr uint32_t last_of(uint64_t r) {
    return static_cast<uint32_t>(r >> 32);
}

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
    // Its own part from the front, a piece at a time.
    std::atomic<uint64_t>& own = parts_[part].unclaimed;
    for (uint64_t r = own.load(std::memory_order_relaxed);;) {
        const uint32_t first = first_of(r), last = last_of(r);
        if (first >= last) break;
        const uint32_t end = std::min(first + kPiece, last);
        if (!own.compare_exchange_weak(r, range(end, last), std::memory_order_relaxed)) continue;
        function_(body_, static_cast<int>(first), static_cast<int>(end));
        done_.fetch_add(static_cast<int>(end - first), std::memory_order_release);
        r = own.load(std::memory_order_relaxed);
    }
    // Then the others' rest from the back, but only where at least two pieces are left: an item moved to
    // another thread brings its instance's data into that core's caches and back again next time, which
    // costs more than a short wait for a thread that is only a little behind.
    const int parts = threads();
    for (int k = 1; k < parts; ++k) {
        std::atomic<uint64_t>& other = parts_[(part + k) % parts].unclaimed;
        for (uint64_t r = other.load(std::memory_order_relaxed);;) {
            const uint32_t first = first_of(r), last = last_of(r);
            if (last < first + 2 * kPiece) break;
            const uint32_t start = last - kPiece;
            if (!other.compare_exchange_weak(r, range(first, start), std::memory_order_relaxed)) continue;
            function_(body_, static_cast<int>(start), static_cast<int>(last));
            done_.fetch_add(static_cast<int>(kPiece), std::memory_order_release);
            r = other.load(std::memory_order_relaxed);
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
        const auto bound = [&](int k) { return static_cast<uint32_t>(static_cast<int64_t>(count) * k / parts); };
        parts_[t].unclaimed.store(range(bound(t), bound(t + 1)), std::memory_order_relaxed);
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
