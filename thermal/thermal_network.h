// Junction-chip-case thermal network: temperatures from the solution, heat
// flows to ambient, the junction heat source and the network's entries.
#pragma once

#include "model/evaluation.h"
#include "model/steps.h"

namespace korvel {

void read_temperatures(Evaluation& ev);     // temperatures from x15..x17, or TEMPAMB when isothermal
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
