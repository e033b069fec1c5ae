// SPICE bipolar transistors on the korvel plug-in: `.model NAME npn|pnp
// (...)` cards are mapped to korvel's catalogue parameters and `Q` lines
// become plug-in instances (the table is in host/README.md). What SPICE
// lacks is set neutral: no connector inductances, no collector-emitter
// capacitance, isothermal, no free-wheeling diode, an Early voltage of 1e18 V
// when VAF is not given. Parameters without a counterpart are listed in one
// note per model.
#pragma once

#include "host/netlist/cards.h"

namespace korvel::sim {

// The korvel parameters that a Gummel-Poon model card stands for, given its
// SPICE parameters (upper case) and polarity; `unmapped` receives the
// names of the given parameters that have no counterpart.
std::vector<std::pair<std::string, PluginValue>> gummel_poon_parameters(const std::map<std::string, double>& spice,
                                                                        bool pnp, std::vector<std::string>& unmapped);

// Turns every npn/pnp model card into a korvel model and every Q element into
// a plug-in instance (base, emitter, collector), with its area and the
// substrate capacitance CJS as a capacitor of its own. Throws NetlistError.
void map_bipolar_transistors(Netlist& netlist);

}  // namespace korvel::sim
