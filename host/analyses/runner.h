// The runner of a netlist's analyses: the plug-in library, the host
// quantities it imports, and one method per analysis.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/analyses/recorder.h"
#include "host/analyses/simulator.h"
#include "host/devices/plugin_loader.h"
#include "host/netlist/cards.h"
#include "host/output/progress.h"

namespace korvel::sim {

class Runner {
public:
    Runner(const Netlist& n, const RunOptions& o);
    ~Runner();

    // Every analysis points the host's node-voltage reads at a solution vector
    // of its own, which ends with it; no later read may reach it.
    void forget_solution() { host.solution = nullptr; }

    AnalysisResult op(const AnalysisCard& a);
    AnalysisResult dc(const AnalysisCard& a);

    AnalysisResult tran(const AnalysisCard& a);
    AnalysisResult ac(const AnalysisCard& a);
    // The AC sweep's operating point (solution x, unknowns' names) and the instances' QP files.
    bool ac_operating_point(AnalysisResult& r, std::vector<double>& x, std::vector<std::string>& names);

    // Warns once per run of each .save name that names no vector.
    void warn_saves(const Recorder& rec);

    const Netlist& net;
    const RunOptions& opt;
    HostContext host;
    std::shared_ptr<PluginLibrary> library;
    std::string qp_dir, own_qp_dir;
    std::set<std::string> warned_saves;
    Progress* progress = nullptr;  // the running transient's bar, cleared for messages
};

}  // namespace korvel::sim
