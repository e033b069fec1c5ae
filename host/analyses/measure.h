// Evaluating .meas cards on a finished analysis's table, the way ngspice
// does: crossings and values between points by linear interpolation in the
// sweep's scale (time, the swept source's value, frequency), integrals by
// the trapezoidal rule. In AC results v(x) is the real part, vm/vdb/vp/vr/vi
// the magnitude, decibels, phase in radians, real and imaginary part.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "host/netlist/measure_cards.h"
#include "host/output/results.h"

namespace korvel::sim {

struct MeasureResult {
    std::string name;
    std::string analysis;  // the analysis's name as its files have it: "tran", "tran2", "ac"
    bool ok = false;
    double value = 0.0;
    std::string detail;  // trig/targ times, the interval; or why it failed
};

// The measures of `cards` that belong to analyses of the kind `kind` ("tran", "dc", "ac"), in order;
// PARAM expressions see `params` and the measures before them.
std::vector<MeasureResult> evaluate_measures(const std::vector<MeasureCard>& cards, const std::string& kind,
                                             const std::string& analysis, const ResultTable& table,
                                             const std::map<std::string, double>& params);

// "tdelay = 6.931587e-07 (trig 1.005e-06, targ 1.698159e-06)" for the terminal; exact: 17 digits for a file.
std::string measure_line(const MeasureResult& r, bool exact);

// DIR/meas.txt: one line per measure; false with `error` when it cannot be written.
bool write_measures(const std::string& path, const std::vector<MeasureResult>& results, std::string& error);

}  // namespace korvel::sim
