// The diode's temperature laws.
#include "host/devices/diode.h"

#include <cmath>

namespace korvel::sim {

// Moves IS, VJ and CJO from 27 degC to the given temperature: VJ and CJO are first taken back to
// their values at the reference temperature and then forward to t, while the other parameters stay
// as given.
DiodeModel diode_at_temperature(DiodeModel m, double celsius) {
    constexpr double kBoltzmann = 1.380649e-23, kCharge = 1.602176634e-19, kRefTemp = 300.15;
    constexpr double eg = 1.11, xti = 3.0;
    const double t = celsius + 273.15, tnom = kRefTemp;
    if (std::fabs(t - tnom) < 1e-9) return m;
    const double vt = kBoltzmann * t / kCharge, vtnom = kBoltzmann * tnom / kCharge;
    auto gap = [](double temp) { return 1.16 - 7.02e-4 * temp * temp / (temp + 1108); };
    auto pb_factor = [&](double temp, double v) {
        double arg = -gap(temp) / (2 * kBoltzmann * temp) + 1.1150877 / (2 * kBoltzmann * kRefTemp);
        return -2 * v * (1.5 * std::log(temp / kRefTemp) + kCharge * arg);
    };
    const double pbo = (m.vj - pb_factor(tnom, vtnom)) / (tnom / kRefTemp);
    const double gma_old = (m.vj - pbo) / pbo;
    double cap = m.cjo / (1 + m.m * (4e-4 * (tnom - kRefTemp) - gma_old));
    const double vj = pb_factor(t, vt) + t / kRefTemp * pbo;
    const double gma_new = (vj - pbo) / pbo;
    cap *= 1 + m.m * (4e-4 * (t - kRefTemp) - gma_new);
    // Both terms vanish at t = tnom. With N = 1, 77 degC makes the exponent about 6.59, so IS
    // grows roughly 730 times.
    m.is *= std::exp((t / tnom - 1) * eg / (m.n * vt) + xti / m.n * std::log(t / tnom));
    m.vj = vj;
    m.cjo = cap;
    return m;
}

}  // namespace korvel::sim
