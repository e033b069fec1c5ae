// .meas (.measure) cards in ngspice's common forms, read into what they ask
// for; numbers stay expression texts, evaluated when the analysis is done
// with the netlist's parameters and the measures before them
// (host/analyses/measure.h).
//
//   .meas tran|dc|ac NAME TRIG vec VAL=v [TD=t] [RISE|FALL|CROSS=n|LAST] TARG vec VAL=v ...
//   .meas ... NAME TRIG AT=t TARG ...
//   .meas ... NAME WHEN vec=v [TD=t] [RISE|FALL|CROSS=n|LAST]     (also vec=vec2)
//   .meas ... NAME FIND vec AT=t
//   .meas ... NAME FIND vec WHEN vec2=v [TD=t] [RISE|FALL|CROSS=n|LAST]
//   .meas ... NAME AVG|RMS|MIN|MAX|PP|INTEG vec [FROM=t] [TO=t]
//   .meas ... NAME PARAM='expression'
#pragma once

#include <string>
#include <vector>

#include "host/netlist/cards.h"

namespace korvel::sim {

// `text` is the line after ".meas". Throws NetlistError.
MeasureCard parse_measure(const std::string& text, const SourceLocation& where);

// The result vectors a measure reads (v(a), i(v1), q1.ic), so that a .save
// list can keep them.
std::vector<std::string> measure_vectors(const MeasureCard& card);

}  // namespace korvel::sim
