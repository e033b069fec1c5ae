// Admittance laws of the small-signal (AC) model: pure functions of their
// arguments, shared by the kind-2 evaluation and its tests.
#pragma once

namespace korvel {

struct Admittance {
    double re;
    double im;
};

// Angular frequency of a small-signal evaluation, from in[1] in hertz.
inline constexpr double kTwoPi = 6.283185308;

// Smallest connector resistance of the small-signal model; a smaller one
// (a missing connector) would make the admittance infinite.
inline constexpr double kAcMinResistance = 1e-6;

// A connector: R in series with L, 1/(R + jwL); without the dynamic elements
// only 1/R. R is raised to kAcMinResistance first.
Admittance connector_admittance(double r, double l, double omega, bool dynamic);

// A junction capacitance C in series with its damping resistance Rs, in
// parallel with the junction conductance g: g + jwC/(1 + jwRsC).
Admittance junction_admittance(double g, double c, double rs, double omega);

}  // namespace korvel
