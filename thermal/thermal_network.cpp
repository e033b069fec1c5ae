// Placeholder of the thermal network: an isothermal device.
#include "thermal/thermal_network.h"

#include "params/param_table.h"

namespace korvel {

void read_temperatures(Evaluation& ev) {
    auto& s = ev.st.s;
    const double ambient = ev.param(TEMPAMB);
    ev.st.params[TEMPJNCT0].value = ambient;
    s.temp_jnct = s.temp_intr = s.temp_intr0 = s.temp_case = s.temp_case0 = ambient;
}

void heat_flows_and_source(Evaluation& ev) {
    ev.st.s.p_rad = ev.st.s.p_conv = ev.st.s.p_cond = 0.0;
    ev.r(Unknown::RiseJunction) = 0.0;
}

void stamp_thermal_network(Evaluation& ev) {
    const double g = 1e9;
    ev.v(Entry::ThermJunctionJunction) = g;
    ev.v(Entry::ThermJunctionChip) = -g;
    ev.v(Entry::ThermChipJunction) = -g;
    ev.v(Entry::ThermChipChipInner) = g;
    ev.v(Entry::ThermChipChipCase) = g;
    ev.v(Entry::ThermChipCase) = -g;
    ev.v(Entry::ThermCaseChip) = -g;
    ev.v(Entry::ThermCaseCaseChip) = g;
    ev.v(Entry::ThermCaseAmbient) = g;
    ev.v(Entry::ThermCaseRadiated) = 1.0;
    ev.v(Entry::RadiationRowCase) = 0.0;
    ev.v(Entry::RadiationRowOwn) = -1.0;
    ev.r(Unknown::RadiatedPower) = ev.xv(Unknown::RadiatedPower) - ev.st.s.p_rad;
}

void stamp_thermal_storage(Evaluation& ev) {
    ev.v(Entry::StoreJunctionNode) = ev.v(Entry::StoreChipNode) = ev.v(Entry::StoreCaseNode) = 0.0;
    ev.v(Entry::StoreJunctionRowNode) = ev.v(Entry::StoreChipRowNode) = ev.v(Entry::StoreCaseRowNode) = 0.0;
    ev.v(Entry::StoreJunctionRowOwn) = ev.v(Entry::StoreChipRowOwn) = ev.v(Entry::StoreCaseRowOwn) = -1.0;
    ev.r(Unknown::HeatJunction) = ev.r(Unknown::HeatChip) = ev.r(Unknown::HeatCase) = 0.0;
}

}  // namespace korvel
