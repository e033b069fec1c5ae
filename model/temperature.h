// Temperature scaling of the model parameters at the junction temperature.
// Temperatures come in degrees Celsius and are turned into kelvin here; the
// scaled values follow a clamped power law (factor between 0.1 and 10), the
// transistor's saturation current follows the band-gap law alone.
#pragma once

#include <cmath>

#include "params/param_table.h"
#include "plugin/instance_state.h"

namespace korvel {

namespace scaling {
inline constexpr double kKelvinOffset = 273.15;
inline constexpr double kBoltzmannOverCharge = 8.616e-05;  // V/K
inline constexpr double kBandGapGuard = 1e-6;              // V, keeps the exponent's divisor away from 0
}  // namespace scaling

struct ScaledValues {
    double Vt;       // thermal voltage at the junction temperature
    double mVt_bjt;  // Vt times the transistor's ideality factor in use (previous evaluation's)
    double mVt_fd;   // Vt times the diode's ideality factor in use
    double Is_bjt_T;
    double Bn, Bi;  // power-law gains; the Early law replaces them before use
    double Uea_T, m_bjt_T, Rbb_bjt_T;
    double m_fd_T, Is_fd_T, Rbb_fd_T;
    double C0_be_T, C0_bc_T, C0_ce_T;
    double tau_be_T, tau_bc_T;
};

// Clamped power law: X (T/T0)^alpha with the factor held within 0.1 .. 10.
inline double power_law(double value, double ratio, double alpha) {
    // pow(x, +-0) and pow(1, y) are exactly 1 for every x and y, NaN included:
    // the isothermal device and the zero exponents skip the call.
    double f = (alpha == 0.0 || ratio == 1.0) ? 1.0 : std::pow(ratio, alpha);
    if (f < 0.1) f = 0.1;
    if (f > 10.0) f = 10.0;
    return f * value;
}

// Scales the parameters in `params` (the 70 slots) to `temp_jnct` (degC).
// The thermal voltages use the ideality factors `m_bjt_prev` and `m_fd_prev`
// that the previous evaluation produced, so they lag one evaluation behind a
// temperature change. A factor of 0 (nothing scaled yet since set-up) is
// replaced by this evaluation's scaled value, so the first evaluation starts
// from a usable thermal voltage instead of an overflowing band-gap exponent.
inline ScaledValues scale_temperature(const ParamSlot* p, double temp_jnct, double m_bjt_prev, double m_fd_prev) {
    using namespace scaling;
    const double T = temp_jnct + kKelvinOffset;
    const double T0 = p[TEMP0].value + kKelvinOffset;
    const double ratio = T / T0;

    // At the reference temperature every factor is exactly 1 (see power_law):
    // the value times the ratio, itself exactly 1, is the same product without
    // the two comparisons and the clamps.
    const bool reference_temperature = ratio == 1.0;
    const auto law = [p, ratio, reference_temperature](Param value, Param alpha) {
        return reference_temperature ? ratio * p[value].value : power_law(p[value].value, ratio, p[alpha].value);
    };

    ScaledValues v;
    v.Vt = T * kBoltzmannOverCharge;
    v.Bn = law(BN0, ALPHA_BN);
    v.Bi = law(BI0, ALPHA_BI);
    v.Uea_T = law(VEARLY, ALPHA_VEARLY);
    v.m_bjt_T = law(M0, ALPHA_M);
    v.Rbb_bjt_T = law(RB0, ALPHA_RB);
    v.m_fd_T = law(M0_FWD, ALPHA_M_FWD);
    v.Is_fd_T = law(ISAT0_FWD, ALPHA_ISAT_FWD);
    v.Rbb_fd_T = law(RB0_FWD, ALPHA_RB_FWD);
    v.C0_be_T = law(C0_BE, ALPHA_CBE);
    v.C0_bc_T = law(C0_BC, ALPHA_CBC);
    v.C0_ce_T = p[C0_CE].value;
    v.tau_be_T = law(TAU_BE, ALPHA_TAU_BE);
    v.tau_bc_T = law(TAU_BC, ALPHA_TAU_BC);

    v.mVt_bjt = v.Vt * (m_bjt_prev != 0.0 ? m_bjt_prev : v.m_bjt_T);
    v.mVt_fd = v.Vt * (m_fd_prev != 0.0 ? m_fd_prev : v.m_fd_T);

    // exp(+-0) is exactly 1: at the reference temperature the call is skipped.
    const double gap_exponent = p[VGAP].value * (T - T0) / ((v.mVt_bjt + kBandGapGuard) * T0);
    v.Is_bjt_T = p[ISAT0].value * (ratio * ratio * ratio) * (gap_exponent == 0.0 ? 1.0 : std::exp(gap_exponent));
    return v;
}

}  // namespace korvel
