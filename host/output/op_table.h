// The operating point as a table for the terminal: node voltages, source and
// inductor currents, and per plug-in instance its collector and base
// currents, VCE, VBE, junction temperature and loss power (what a user reads
// first of a bias point). Built from the op analysis's result table, so it
// shows what .save kept.
#pragma once

#include <string>

#include "host/output/results.h"

namespace korvel::sim {

std::string operating_point_table(const ResultTable& op);

}  // namespace korvel::sim
