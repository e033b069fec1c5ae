// Junction-chip-case thermal network: temperatures from the solution, heat
// flows to ambient, the junction heat source and the network's entries.
#pragma once

#include <bit>
#include <cstdint>

#include "model/evaluation.h"
#include "model/steps.h"
#include "params/param_table.h"

namespace korvel {

// Step 8: temperatures from x15..x17, or TEMPAMB when isothermal. Inline: a
// few loads and stores, at every evaluation.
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
    // so a later transient network starts from there. A new value is one the
    // range check has not seen.
    if (std::bit_cast<uint64_t>(+ev.st.params[TEMPJNCT0].value) != std::bit_cast<uint64_t>(ambient)) {
        ev.st.params[TEMPJNCT0].value = ambient;
        ev.st.flags.param_notes = static_cast<int16_t>(ev.st.flags.param_notes & ~kRangeChecked);
    }
    s.temp_jnct = s.temp_intr = s.temp_intr0 = s.temp_case = s.temp_case0 = ambient;
}

void heat_flows_from_case(Evaluation& ev);  // p_cond, p_conv, p_rad and the heat source r15

// Step 10. An isothermal device's flows depend on parameter values alone (its
// case sits at ambient). Once the switches are known (model/steps.h) an
// evaluation of these very values has stored them, and nothing else writes
// them; it does not heat. That case is tested inline.
inline void heat_flows_and_source(Evaluation& ev) {
    if (!ev.st.flags.therm_on && switches_known(ev.st)) {
        ev.r(Unknown::RiseJunction) = 0.0;
        return;
    }
    heat_flows_from_case(ev);
}
void stamp_thermal_network(Evaluation& ev);  // entries 51..62 and r14
void stamp_thermal_storage(Evaluation& ev);  // entries 63..71 and r22..r24 (transient kind only)
void thermal_stamps(Evaluation& ev);         // the two above, in their order, in one body

}  // namespace korvel
