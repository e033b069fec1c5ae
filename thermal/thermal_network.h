// Junction-chip-case thermal network: temperatures from the solution, heat
// flows to ambient, the junction heat source and the network's entries.
#pragma once

#include "model/evaluation.h"

namespace korvel {

void read_temperatures(Evaluation& ev);      // temperatures from x15..x17, or TEMPAMB when isothermal
void heat_flows_and_source(Evaluation& ev);  // p_cond, p_conv, p_rad and the heat source r15
void stamp_thermal_network(Evaluation& ev);  // entries 51..62 and r14
void stamp_thermal_storage(Evaluation& ev);  // entries 63..71 and r22..r24 (transient kind only)

}  // namespace korvel
