// The fault thresholds of the plug-in instances, as the stress report sets
// them beside the peaks: the values the host passes each instance in its
// parameter list for VBREAK_CE, VBREAK_BE, IBREAK_C and TEMPBREAK.
#pragma once

#include <string>
#include <vector>

#include "host/devices/plugin_loader.h"
#include "host/netlist/cards.h"
#include "host/output/stress_report.h"

namespace korvel::sim {

// One field of a parameter list as the instance will read it: a number in the plug-in's notation (one
// suffix letter t g k m u n p f, m for milli), TEMP (the circuit temperature) or a .param name. NaN for a
// field the host cannot tell in advance: a node voltage, an unknown name, or an empty field (the
// instance then keeps a value of its own).
double parameter_field_value(const std::string& field, const Netlist& netlist);

// The plug-in instances of the netlist in its order, named and with the thresholds of kFaultChecks; none
// when the plug-in's catalogue lacks a channel of stress_channels().
std::vector<DeviceStress> stress_devices(const Netlist& netlist, const PluginLibrary& library);

}  // namespace korvel::sim
