// Knee search and junction law.
#include "model/junction.h"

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
// nearly every search of a circuit's load is found here. One table per thread
// (the host may evaluate instances on several threads), direct-mapped.
struct KneeMemo {
    uint64_t is, mvt, r;
    double knee;
    bool valid;
};
constexpr int kMemoBits = 6;
thread_local KneeMemo knee_memo[1 << kMemoBits];

}  // namespace

double knee_search(double is, double mvt, double r) {
    const uint64_t a = std::bit_cast<uint64_t>(is);
    const uint64_t b = std::bit_cast<uint64_t>(mvt);
    const uint64_t c = std::bit_cast<uint64_t>(r);
    const uint64_t hash = a * 0x9E3779B97F4A7C15ull ^ b * 0xC2B2AE3D27D4EB4Full ^ c * 0x165667B19E3779F9ull;
    KneeMemo& memo = knee_memo[(hash ^ (hash >> 29)) >> (64 - kMemoBits)];
    if (memo.valid && memo.is == a && memo.mvt == b && memo.r == c) return memo.knee;
    const double knee = knee_newton(is, mvt, r);
    memo = {a, b, c, knee, true};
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
