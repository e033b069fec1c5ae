// Knee search and junction law.
#include "model/junction.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

namespace korvel {

namespace {
constexpr double kKneeStart = 10.0;  // A
constexpr int kKneeSteps = 20;
constexpr double kKneeTolerance = 1e-12;
}  // namespace

// The search itself: Newton's method from 10 A.
double knee_newton(double is, double mvt, double r) {
    double current = kKneeStart;
    double next = current;
    for (int step = 0; step < kKneeSteps; ++step) {
        const double g = kKneeResistance * current - mvt * std::log1p(current / is) - r * current;
        const double dg = kKneeResistance - mvt / (is + current) - r;
        next = current - g / dg;
        if (std::fabs(next - current) <= kKneeTolerance * std::fabs(next)) break;
        current = next;
    }
    return next;
}

namespace {

// Results of earlier searches, keyed on the bit patterns of the three inputs:
// a result is reused only for the very same inputs, so it is the one the
// search would return. Isothermal devices of one model share their knees, so
// nearly every search of a circuit's load is found here. One process-wide
// direct-mapped table in static storage (no allocation, no thread-local
// block); each entry is a sequence lock read and written with atomics, so
// that instances evaluated on several threads at once never see a torn entry:
// a reader that meets an entry being written searches, and a writer that
// meets one being written leaves it.
struct KneeMemo {
    std::atomic<uint32_t> sequence{0};  // 0: never written; odd: being written
    std::atomic<uint64_t> is{0}, mvt{0}, r{0}, knee{0};
};
static_assert(std::atomic<uint64_t>::is_always_lock_free);
constexpr int kMemoBits = 6;
KneeMemo knee_memo[1 << kMemoBits];

}  // namespace

double knee_search(double is, double mvt, double r) {
    const uint64_t a = std::bit_cast<uint64_t>(is);
    const uint64_t b = std::bit_cast<uint64_t>(mvt);
    const uint64_t c = std::bit_cast<uint64_t>(r);
    const uint64_t hash = a * 0x9E3779B97F4A7C15ull ^ b * 0xC2B2AE3D27D4EB4Full ^ c * 0x165667B19E3779F9ull;
    KneeMemo& memo = knee_memo[(hash ^ (hash >> 29)) >> (64 - kMemoBits)];

    const uint32_t before = memo.sequence.load(std::memory_order_acquire);
    if (before != 0 && (before & 1u) == 0) {
        const uint64_t seen_is = memo.is.load(std::memory_order_relaxed);
        const uint64_t seen_mvt = memo.mvt.load(std::memory_order_relaxed);
        const uint64_t seen_r = memo.r.load(std::memory_order_relaxed);
        const uint64_t seen_knee = memo.knee.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (memo.sequence.load(std::memory_order_relaxed) == before && seen_is == a && seen_mvt == b && seen_r == c)
            return std::bit_cast<double>(seen_knee);
    }

    const double knee = knee_newton(is, mvt, r);
    uint32_t expected = memo.sequence.load(std::memory_order_relaxed);
    if ((expected & 1u) == 0 &&
        memo.sequence.compare_exchange_strong(expected, expected + 1, std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_release);
        memo.is.store(a, std::memory_order_relaxed);
        memo.mvt.store(b, std::memory_order_relaxed);
        memo.r.store(c, std::memory_order_relaxed);
        memo.knee.store(std::bit_cast<uint64_t>(knee), std::memory_order_relaxed);
        // The sequence wraps after 2^31 writes; it skips 0 so that a reader
        // never takes the wrapped count for the empty table's.
        // cppcheck-suppress knownConditionTrueFalse ; true when expected is 0xFFFFFFFE (unsigned wrap)
        memo.sequence.store(expected + 2 == 0 ? 2 : expected + 2, std::memory_order_release);
    }
    return knee;
}

JunctionState junction_law(double x, double is, double mvt, double r, double knee) {
    if (!(x > 0.0)) return {0.0, 0.0, kKneeConductance, 0.0, false};
    if (knee < x) {
        return {x, r * x + mvt * std::log1p(x / is), (is + x) / mvt, mvt / (is + x) + r, true};
    }
    return {x, kKneeResistance * x, kKneeConductance, kKneeResistance, true};
}

}  // namespace korvel
