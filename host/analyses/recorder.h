// The recorder: which vectors an analysis's table carries, and how one point
// is filled from a solution.
#pragma once

#include <string>
#include <vector>

#include "host/circuit/circuit.h"
#include "host/netlist/cards.h"
#include "host/output/results.h"
#include "host/output/stress_report.h"

namespace korvel::sim {

// Which vectors a table carries and how to fill one point from a solution.
class Recorder {
public:
    // `channels`: just these plug-in channels (lower case) of every instance, whatever .save keeps.
    Recorder(Circuit& ckt, const Netlist& n, const PluginLibrary* library, ResultTable& table, const std::string& scale,
             const std::string& scale_type, bool complex, const std::vector<std::string>* channels = nullptr);

    // One point at `scale` from the real solution x, or (AC) from the complex pairs xz; the plug-in's outputs
    // are read from the instances' last evaluation.
    void record(double scale, const double* x);
    void record_complex(double scale, const double* xz);

    // A second swept source appears as a vector after the scale.
    void add_fixed(const std::string& name, const std::string& type, const double* value);

    std::vector<std::string> unknown_saves;

private:
    struct Source {
        int unknown = -1, plugin = -1, output = -1;
        const double* fixed = nullptr;
    };
    void add_vector(const std::string& name, const std::string& type, int unknown, int plugin, int output);
    Circuit& ckt_;
    ResultTable& table_;
    std::vector<Source> sources_;
    bool has_scale_ = false;
};

// The stress report's recorder of a transient: the plug-in instances and their thresholds into `report`,
// and a recorder of their channels at every point; one that records nothing without `library` (no report
// asked for) or when the plug-in has no report.
Recorder stress_recorder(Circuit& ckt, const Netlist& n, const PluginLibrary* library, StressReport& report);

}  // namespace korvel::sim
