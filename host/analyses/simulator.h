// Running a netlist's analyses (.op, .dc sweeps, the variable-step transient
// and the AC sweep), each filling a ResultTable that is written as CSV and
// raw file: the options of a run and what it reports.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/analyses/measure.h"
#include "host/netlist/cards.h"
#include "host/output/results.h"
#include "host/output/stress_report.h"

namespace korvel::sim {

struct RunOptions {
    std::string out_dir;  // empty: no files
    bool quiet = false;
    bool raw_ascii = false;
    bool progress = true;     // progress bar when stderr is a terminal
    bool stress = true;       // the stress report after every transient (table, stress.csv, stress.png)
    std::string plugin_path;  // overrides .plugin and the default
    // Messages of the plug-in (severity, text); default: stderr.
    std::function<void(int, const std::string&)> plugin_message;
};

struct AnalysisResult {
    std::string name;  // "op", "dc", "tran", "ac"
    ResultTable table;
    bool complete = true;
    std::string error;  // why it stopped
    int points = 0;
    long iterations = 0;
    int rejected = 0;
    int step_requests = 0;
    long instance_evaluations = 0, instance_bypasses = 0;  // plug-in instance loads (tran)
    bool gmin_stepping = false, source_stepping = false;
    StressReport stress;             // tran with plug-in instances: their channels, whatever .save says, and summary
    std::vector<std::string> files;  // written in the output folder by the analysis itself (AC: QP files)
};

struct RunResult {
    std::vector<AnalysisResult> analyses;
    std::vector<MeasureResult> measures;     // .meas results, in the order of the analyses
    std::vector<std::string> files;          // every file written in the output folder, in order
    std::vector<std::string> partial_files;  // of them, those of an analysis that stopped: its points before
    bool ok = true;
    bool write_failed = false;  // a result file could not be written (its analysis may have succeeded)
    double seconds = 0.0;
    int plugin_messages = 0;
    int plugin_errors = 0;  // messages of severity 3: the plug-in carried on, its results are suspect
};

// Runs every analysis of the netlist. Problems of the circuit that only
// show when it is built (an unknown plug-in parameter) throw NetlistError;
// a failing analysis ends with complete = false and keeps its points.
RunResult run_netlist(const Netlist& netlist, const RunOptions& options);

}  // namespace korvel::sim
