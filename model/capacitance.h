// Depletion capacitance law and its exact charge integral. Reverse bias
// follows the power law C0 (delta + (1 - delta)/(1 - x/Ud)^alpha); forward
// bias leaves the power law before its pole and saturates exponentially
// towards k C0, meeting the reverse branch at x = 0 with equal value and slope.
// The forward branch's voltage constant tau = (k - 1) Ud / (1 - delta) / alpha
// is infinite for a constant capacitance (delta = 1 or alpha = 0); the charge
// then takes the branch's limit C0 x instead of infinity times zero.
#pragma once

#include <cmath>

namespace korvel {

// At every use the knee offset is 0 V and the saturation ratio 1.01.
inline constexpr double kCapKneeOffset = 0.0;
inline constexpr double kCapSaturation = 1.01;
// Reference capacitances up to this value count as no capacitance.
inline constexpr double kNegligibleCapacitance = 1e-15;

namespace depletion {

// log1p(+-0) and expm1(+-0) are exactly +-0, pow(1, y) and pow(x, +-0) exactly
// 1: such arguments (the charge's lower limit U0 = 0 among them) skip the call.
inline double log1p_of(double v) {
    return v == 0.0 ? v : std::log1p(v);
}
inline double expm1_of(double v) {
    return v == 0.0 ? v : std::expm1(v);
}
inline double pow_of(double base, double exponent) {
    return (base == 1.0 || exponent == 0.0) ? 1.0 : std::pow(base, exponent);
}

inline double forward_tau(double delta, double vdiff, double k, double alpha) {
    return ((k - 1.0) * vdiff / (1.0 - delta)) / alpha;
}

// Every branch of the antiderivative is c0 times a shape of the law's other
// parameters; the shapes below are those factors, and the antiderivatives
// multiply them by c0 last, so that a shape kept for the same parameters
// gives the same antiderivative bit for bit.

// The reverse branch's shape (x <= 0) from its depth ln(1 - x/Ud).
inline double reverse_shape(double x, double depth, double delta, double vdiff, double alpha) {
    if (alpha == 1.0) return delta * x - (1.0 - delta) * vdiff * depth;
    return delta * x - (1.0 - delta) * vdiff / (1.0 - alpha) * expm1_of((1.0 - alpha) * depth);
}
inline double reverse_antiderivative(double x, double depth, double c0, double delta, double vdiff, double alpha) {
    return c0 * reverse_shape(x, depth, delta, vdiff, alpha);
}

// Shape of the antiderivative in x = U - U0 with F(0) = 0.
inline double antiderivative_shape(double x, double delta, double vdiff, double k, double alpha) {
    if (x <= 0.0) return reverse_shape(x, log1p_of(-x / vdiff), delta, vdiff, alpha);
    if (k == 1.0) return x;
    const double tau = forward_tau(delta, vdiff, k, alpha);
    if (std::isinf(tau)) return x;
    return k * x + (k - 1.0) * tau * expm1_of(-x / tau);
}
inline double antiderivative(double x, double c0, double delta, double vdiff, double k, double alpha) {
    return c0 * antiderivative_shape(x, delta, vdiff, k, alpha);
}

// The law itself in x = U - U0: the reverse branch (x <= 0) and the forward one.
inline double reverse_capacitance(double x, double c0, double delta, double vdiff, double alpha) {
    return c0 * (delta + (1.0 - delta) / pow_of(1.0 - x / vdiff, alpha));
}
inline double forward_capacitance(double x, double c0, double k, double tau) {
    return c0 * (1.0 + (k - 1.0) * (-expm1_of(-x / tau)));
}

}  // namespace depletion

// C(U) in F; 0 when c0 is 1e-15 or less. `tau` is the forward voltage
// constant of the same arguments (depletion_forward_tau), which a caller may
// have kept.
inline double depletion_capacitance_from(double u, double c0, double delta, double u0, double vdiff, double k,
                                         double alpha, double tau) {
    using namespace depletion;
    if (c0 <= kNegligibleCapacitance) return 0.0;
    const double x = u - u0;
    if (x <= 0.0) return reverse_capacitance(x, c0, delta, vdiff, alpha);
    if (k == 1.0) return c0;
    return forward_capacitance(x, c0, k, tau);
}
inline double depletion_capacitance(double u, double c0, double delta, double u0, double vdiff, double k,
                                    double alpha) {
    return depletion_capacitance_from(u, c0, delta, u0, vdiff, k, alpha,
                                      depletion::forward_tau(delta, vdiff, k, alpha));
}

// Q(U) in C, the integral of C from 0 V to U (c0 is not tested here).
inline double depletion_charge(double u, double c0, double delta, double u0, double vdiff, double k, double alpha) {
    using namespace depletion;
    return antiderivative(u - u0, c0, delta, vdiff, k, alpha) - antiderivative(-u0, c0, delta, vdiff, k, alpha);
}

// The charge's lower limit F(-U0): the parameters' part of every charge,
// depletion_charge(u, ...) = F(u - U0) - F(-U0). It is c0 times its shape,
// which does not depend on c0; at U0 = 0 the shape is a signed zero for every
// law with finite parameters.
inline double depletion_lower_shape(double delta, double u0, double vdiff, double k, double alpha) {
    return depletion::antiderivative_shape(-u0, delta, vdiff, k, alpha);
}
inline double depletion_lower_limit(double c0, double delta, double u0, double vdiff, double k, double alpha) {
    return c0 * depletion_lower_shape(delta, u0, vdiff, k, alpha);
}

// The forward branch's voltage constant of the law's parameters.
inline double depletion_forward_tau(double delta, double vdiff, double k, double alpha) {
    return depletion::forward_tau(delta, vdiff, k, alpha);
}

// Both at one voltage, each bit for bit as the two functions give it; in
// forward bias they share one exponential. `lower` and `tau` are the lower
// limit and the forward voltage constant of the same arguments
// (depletion_lower_limit, depletion_forward_tau), which a caller may have kept.
struct DepletionPoint {
    double capacitance;
    double charge;
};
inline DepletionPoint depletion_point_from(double u, double c0, double delta, double u0, double vdiff, double k,
                                           double alpha, double lower, double tau) {
    using namespace depletion;
    const double x = u - u0;
    if (x <= 0.0) {
        const double capacitance = c0 <= kNegligibleCapacitance ? 0.0 : reverse_capacitance(x, c0, delta, vdiff, alpha);
        const double depth = log1p_of(-x / vdiff);
        return {capacitance, reverse_antiderivative(x, depth, c0, delta, vdiff, alpha) - lower};
    }
    // Forward bias: both laws share the voltage constant and the exponential.
    const bool negligible = c0 <= kNegligibleCapacitance;
    if (k == 1.0) return {negligible ? 0.0 : c0, c0 * x - lower};
    const double e = expm1_of(-x / tau);
    const double capacitance = negligible ? 0.0 : c0 * (1.0 + (k - 1.0) * (-e));
    const double upper = std::isinf(tau) ? c0 * x : c0 * (k * x + (k - 1.0) * tau * e);
    return {capacitance, upper - lower};
}
inline DepletionPoint depletion_point(double u, double c0, double delta, double u0, double vdiff, double k,
                                      double alpha) {
    return depletion_point_from(u, c0, delta, u0, vdiff, k, alpha,
                                depletion_lower_limit(c0, delta, u0, vdiff, k, alpha),
                                depletion::forward_tau(delta, vdiff, k, alpha));
}

}  // namespace korvel
