// Current-controlled junction laws. Each junction's current is an unknown of
// the host's system; the law gives the junction voltage at that current:
// U(I) = R I + mVt ln(1 + I/Is) above the knee current, a 1 GOhm resistor
// below it, and no current at all when the unknown is not positive. All
// quantities are in npn orientation.
#pragma once

#include <cmath>

namespace korvel {

// Resistance of the junction below its knee, and its inverse: a junction
// never conducts less than 1e-9 S.
inline constexpr double kKneeResistance = 1e9;
inline constexpr double kKneeConductance = 1e-9;

struct JunctionState {
    double current;      // clamped current: the unknown when positive, else 0
    double voltage;      // law voltage U(I)
    double conductance;  // (Is + I)/mVt above the knee, 1e-9 S otherwise
    double slope;        // dU/dI of the law as the row uses it (0 while blocking)
    bool conducting;     // the current unknown is positive
};

// Knee current: the positive current where the diode law's voltage meets
// 1e9 times the current (Newton's method from 10 A, at most 20 steps). It
// tends to 0 when the law's initial slope mVt/Is is below 1e9. A pure
// function: the evaluation remembers each junction's last result in the
// instance (see model/stamps.cpp).
double knee_search(double is, double mvt, double r);

inline JunctionState junction_law(double x, double is, double mvt, double r, double knee) {
    if (!(x > 0.0)) return {0.0, 0.0, kKneeConductance, 0.0, false};
    if (knee < x) {
        return {x, r * x + mvt * std::log1p(x / is), (is + x) / mvt, mvt / (is + x) + r, true};
    }
    return {x, kKneeResistance * x, kKneeConductance, kKneeResistance, true};
}

// Current gain with the Early factor: gain (1 + u/uea) for a positive u.
inline double early_gain(double gain, double u, double uea) {
    return u > 0.0 ? gain * (1.0 + u / uea) : gain;
}

}  // namespace korvel
