// Temperature scaling: band-gap law for the transistor's saturation current,
// clamped power laws for everything else.
#include "model/temperature.h"

#include <cmath>

#include "params/param_table.h"

namespace korvel {

namespace {
constexpr double kKelvinOffset = 273.15;
constexpr double kBoltzmannOverCharge = 8.616e-05;  // V/K
constexpr double kBandGapGuard = 1e-6;              // V, keeps the exponent's divisor away from 0
}  // namespace

double power_law(double value, double ratio, double alpha) {
    // pow(x, +-0) and pow(1, y) are exactly 1 for every x and y, NaN included:
    // the isothermal device and the zero exponents skip the call.
    double f = (alpha == 0.0 || ratio == 1.0) ? 1.0 : std::pow(ratio, alpha);
    if (f < 0.1) f = 0.1;
    if (f > 10.0) f = 10.0;
    return f * value;
}

ScaledValues scale_temperature(const ParamSlot* p, double temp_jnct, double m_bjt_prev, double m_fd_prev) {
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
