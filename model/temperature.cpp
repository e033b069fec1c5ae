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

    ScaledValues v;
    v.Vt = T * kBoltzmannOverCharge;
    v.Bn = power_law(p[BN0].value, ratio, p[ALPHA_BN].value);
    v.Bi = power_law(p[BI0].value, ratio, p[ALPHA_BI].value);
    v.Uea_T = power_law(p[VEARLY].value, ratio, p[ALPHA_VEARLY].value);
    v.m_bjt_T = power_law(p[M0].value, ratio, p[ALPHA_M].value);
    v.Rbb_bjt_T = power_law(p[RB0].value, ratio, p[ALPHA_RB].value);
    v.m_fd_T = power_law(p[M0_FWD].value, ratio, p[ALPHA_M_FWD].value);
    v.Is_fd_T = power_law(p[ISAT0_FWD].value, ratio, p[ALPHA_ISAT_FWD].value);
    v.Rbb_fd_T = power_law(p[RB0_FWD].value, ratio, p[ALPHA_RB_FWD].value);
    v.C0_be_T = power_law(p[C0_BE].value, ratio, p[ALPHA_CBE].value);
    v.C0_bc_T = power_law(p[C0_BC].value, ratio, p[ALPHA_CBC].value);
    v.C0_ce_T = p[C0_CE].value;
    v.tau_be_T = power_law(p[TAU_BE].value, ratio, p[ALPHA_TAU_BE].value);
    v.tau_bc_T = power_law(p[TAU_BC].value, ratio, p[ALPHA_TAU_BC].value);

    v.mVt_bjt = v.Vt * (m_bjt_prev != 0.0 ? m_bjt_prev : v.m_bjt_T);
    v.mVt_fd = v.Vt * (m_fd_prev != 0.0 ? m_fd_prev : v.m_fd_T);

    // exp(+-0) is exactly 1: at the reference temperature the call is skipped.
    const double gap_exponent = p[VGAP].value * (T - T0) / ((v.mVt_bjt + kBandGapGuard) * T0);
    v.Is_bjt_T = p[ISAT0].value * (ratio * ratio * ratio) * (gap_exponent == 0.0 ? 1.0 : std::exp(gap_exponent));
    return v;
}

}  // namespace korvel
