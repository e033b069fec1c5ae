// Depletion capacitance law and its exact charge integral. Reverse bias
// follows the power law C0 (delta + (1 - delta)/(1 - x/Ud)^alpha); forward
// bias leaves the power law before its pole and saturates exponentially
// towards k C0, meeting the reverse branch at x = 0 with equal value and slope.
#pragma once

namespace korvel {

// At every use the knee offset is 0 V and the saturation ratio 1.01.
inline constexpr double kCapKneeOffset = 0.0;
inline constexpr double kCapSaturation = 1.01;
// Reference capacitances up to this value count as no capacitance.
inline constexpr double kNegligibleCapacitance = 1e-15;

// C(U) in F; 0 when c0 is 1e-15 or less.
double depletion_capacitance(double u, double c0, double delta, double u0, double vdiff, double k, double alpha);

// Q(U) in C, the integral of C from 0 V to U (c0 is not tested here).
double depletion_charge(double u, double c0, double delta, double u0, double vdiff, double k, double alpha);

// Both at one voltage, each bit for bit as the two functions give it; in
// forward bias they share one exponential.
struct DepletionPoint {
    double capacitance;
    double charge;
};
DepletionPoint depletion_point(double u, double c0, double delta, double u0, double vdiff, double k, double alpha);

}  // namespace korvel
