// Pure laws of the thermal network and of the loss accounts: heat flows from
// the case to ambient, the conductances of the junction-chip-case chain, the
// slope of the radiation row and the edge classification of the switching
// cycles. Temperatures are in degrees Celsius; the laws work in kelvin.
#pragma once

#include <cmath>

namespace korvel {

inline constexpr double kKelvinOffset = 273.15;
// Conductance that pins an isothermal network's rises to zero.
inline constexpr double kIsothermalConductance = 1e9;

struct AmbientPath {
    double alpha_conv;  // convection coefficient per area
    double a_conv;      // convection area
    double sigma_rad;   // radiation coefficient per area
    double a_rad;       // radiation area
    double g_cond;      // conduction to ambient
};

struct HeatFlows {
    double conduction;
    double convection;
    double radiation;
};

// Heat leaving the case towards ambient. The radiation uses the scaled powers
// (T/100)^4 so that the difference of two large fourth powers keeps its digits.
inline HeatFlows heat_flows(double temp_case, double temp_amb, const AmbientPath& path) {
    const double tc = temp_case + kKelvinOffset;
    const double ta = temp_amb + kKelvinOffset;
    const double sc = tc / 100.0;
    const double sa = ta / 100.0;
    const double rise = tc - ta;
    return {rise * path.g_cond, rise * path.alpha_conv * path.a_conv,
            path.sigma_rad * 1e8 * path.a_rad * (sc * sc * sc * sc - sa * sa * sa * sa)};
}

// Linear conductance from the case to ambient (convection and conduction).
inline double ambient_conductance(const AmbientPath& path) {
    return path.a_conv * path.alpha_conv + path.g_cond;
}

// Slope of the radiation row with respect to the case rise: the derivative of
// the radiated heat sigma A (T^4 - Ta^4), 4 sigma A T^3, taken at the
// junction temperature of the evaluation, so that the host's Newton converges
// under strong radiation (large A_RAD) too. The converged radiated heat does
// not depend on the slope.
inline double radiation_slope(double temp_jnct, const AmbientPath& path) {
    const double tj = (temp_jnct + kKelvinOffset) / 100.0;
    return 4.0 * path.sigma_rad * 1e6 * path.a_rad * tj * tj * tj;
}

// Conductance of a resistance as stamped. A resistance at or below zero
// (which the range check reports) would put an infinite or negative
// conductance into the host's matrix, and so would one too small for its
// inverse to be a finite number; such a resistance is taken at `smallest`,
// the range check's lower bound, instead. Any other resistance, one below
// the range included, is stamped as given.
inline double bounded_conductance(double resistance, double smallest) {
    const double g = 1.0 / resistance;
    return resistance > 0.0 && std::isfinite(g) ? g : 1.0 / smallest;
}

enum class Edge { None, Rising, Falling };

// Classifies a counted step from the sums of the two newest and the two oldest
// base currents. With i_edge = 0 the edges are sign changes of the two sums.
inline Edge classify_edge(double sum_old, double sum_new, double i_edge) {
    const double lo = i_edge / 1000.0;
    const double hi = i_edge / 10.0;
    if (sum_old < lo && sum_new > hi) return Edge::Rising;
    if (sum_old > -lo && sum_new < -hi) return Edge::Falling;
    return Edge::None;
}

}  // namespace korvel
