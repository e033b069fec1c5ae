// Knee search (the junction law itself is inline in junction.h).
#include "model/junction.h"

#include <cmath>

namespace korvel {

namespace {
constexpr double kKneeStart = 10.0;  // A
constexpr int kKneeSteps = 20;
constexpr double kKneeTolerance = 1e-12;
}  // namespace

// Newton's method on G(I) = 1e9 I - mVt ln(1 + I/Is) - R I from 10 A.
double knee_search(double is, double mvt, double r) {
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

}  // namespace korvel
