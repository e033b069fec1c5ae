// Temperature scaling of the model parameters at the junction temperature.
// Temperatures come in degrees Celsius and are turned into kelvin here; the
// scaled values follow a clamped power law (factor between 0.1 and 10), the
// transistor's saturation current follows the band-gap law alone.
#pragma once

#include "plugin/instance_state.h"

namespace korvel {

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
double power_law(double value, double ratio, double alpha);

// Scales the parameters in `params` (the 70 slots) to `temp_jnct` (degC).
// The thermal voltages use the ideality factors `m_bjt_prev` and `m_fd_prev`
// that the previous evaluation produced, so they lag one evaluation behind a
// temperature change. A factor of 0 (nothing scaled yet since set-up) is
// replaced by this evaluation's scaled value, so the first evaluation starts
// from a usable thermal voltage instead of an overflowing band-gap exponent.
ScaledValues scale_temperature(const ParamSlot* params, double temp_jnct, double m_bjt_prev, double m_fd_prev);

}  // namespace korvel
