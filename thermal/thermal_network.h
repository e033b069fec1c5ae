// Junction-chip-case thermal network: temperatures from the solution, heat
// flows to ambient, the junction heat source and the network's entries.
#pragma once

#include <bit>
#include <cstdint>

#include "model/evaluation.h"
#include "model/steps.h"
#include "params/param_table.h"
#include "plugin/host_interface.h"
#include "thermal/heat_flow.h"

namespace korvel {

// Step 8: temperatures from x15..x17, or TEMPAMB when isothermal.
inline void read_temperatures(Evaluation& ev) {
    auto& s = ev.st.s;
    const double ambient = ev.param(TEMPAMB);
    if (ev.st.flags.therm_on) {
        s.temp_jnct = ev.xv(Unknown::RiseJunction) + ambient;
        s.temp_intr = ev.xv(Unknown::RiseChip) + ambient;
        s.temp_case = ev.xv(Unknown::RiseCase) + ambient;
        return;
    }
    // An isothermal device sits at ambient; the storages' references follow,
    // so a later transient network starts from there. Like every writer of a
    // parameter value, a new junction start forgets the memo.
    if (std::bit_cast<uint64_t>(+ev.st.params[TEMPJNCT0].value) != std::bit_cast<uint64_t>(ambient)) {
        ev.st.params[TEMPJNCT0].value = ambient;
        forget_memos(ev.st);
    }
    s.temp_jnct = s.temp_intr = s.temp_intr0 = s.temp_case = s.temp_case0 = ambient;
}

void heat_flows_and_source(Evaluation& ev);  // step 10: p_cond, p_conv, p_rad and the heat source r15
inline AmbientPath ambient_path(const Evaluation& ev) {
    return {ev.param(ALPHA_CONV), ev.param(A_CONV), ev.param(SIGMA_RAD), ev.param(A_RAD), ev.param(G_COND_AMB)};
}

// The network's entries with its three conductances, each pair of nodes as
// g, -g, -g, g, and the radiation row.
inline void stamp_network(Evaluation& ev, double g_i, double g_c, double g_amb, const AmbientPath& path) {
    ev.v(Entry::ThermJunctionJunction) = g_i;
    ev.v(Entry::ThermJunctionChip) = -g_i;
    ev.v(Entry::ThermChipJunction) = -g_i;
    ev.v(Entry::ThermChipChipInner) = g_i;
    ev.v(Entry::ThermChipChipCase) = g_c;
    ev.v(Entry::ThermChipCase) = -g_c;
    ev.v(Entry::ThermCaseChip) = -g_c;
    ev.v(Entry::ThermCaseCaseChip) = g_c;
    ev.v(Entry::ThermCaseAmbient) = g_amb;
    ev.v(Entry::ThermCaseRadiated) = 1.0;
    ev.v(Entry::RadiationRowCase) = radiation_slope(ev.st.s.temp_jnct, path);
    ev.v(Entry::RadiationRowOwn) = -1.0;
    ev.r(Unknown::RadiatedPower) = ev.xv(Unknown::RadiatedPower) - ev.st.s.p_rad;
}

// No storage: every storage row holds its heat at 0 and the nodes see none of
// it.
inline void stamp_storage_without_heat(Evaluation& ev) {
    ev.v(Entry::StoreJunctionNode) = 0.0;
    ev.v(Entry::StoreJunctionRowNode) = 0.0;
    ev.v(Entry::StoreJunctionRowOwn) = -1.0;
    ev.v(Entry::StoreChipNode) = 0.0;
    ev.v(Entry::StoreChipRowNode) = 0.0;
    ev.v(Entry::StoreChipRowOwn) = -1.0;
    ev.v(Entry::StoreCaseNode) = 0.0;
    ev.v(Entry::StoreCaseRowNode) = 0.0;
    ev.v(Entry::StoreCaseRowOwn) = -1.0;
    ev.r(Unknown::HeatJunction) = 0.0;
    ev.r(Unknown::HeatChip) = 0.0;
    ev.r(Unknown::HeatCase) = 0.0;
}

void stamp_thermal_network(Evaluation& ev);  // step 23: entries 51..62 and r14; stamp_entries
void stamp_thermal_storage(Evaluation& ev);  // step 24: entries 63..71 and r22..r24 (transient kind only)

}  // namespace korvel
