// DIR/run.txt, the record of one run of korvel-sim: the netlist, the command
// line and the options in effect, each analysis with its outcome, every file
// the run wrote and whether it is complete, the exit status and the summary.
// It is written last, also when the run failed, so that a folder never shows
// results without saying which run made them and how far it got.
#pragma once

#include <string>
#include <vector>

#include "host/analyses/simulator.h"
#include "host/netlist/cards.h"

namespace korvel::sim {

// Exit statuses of `korvel-sim run` (host/README.md).
enum ExitStatus : int {
    kExitDone = 0,
    kExitNetlistRefused = 1,  // the netlist is refused, or its plug-in cannot be loaded
    kExitUsage = 2,
    kExitAnalysisFailed = 3,
    kExitWriteFailed = 4,
    kExitPluginError = 5,  // every analysis complete, but the plug-in sent a message of severity 3
};

// What a status means, in a few words.
const char* exit_meaning(int status);

// The status of a run that got as far as its analyses: a file not written over an analysis that failed
// over a severity-3 message of the plug-in.
int run_exit_status(const RunResult& result);

struct RunRecordInput {
    std::string netlist_path;
    std::vector<std::string> command;   // the command line as given
    const Netlist* netlist = nullptr;   // null: not read
    const RunResult* result = nullptr;  // null: no analysis ran
    std::string refusal;                // why the run ended before its analyses
    int exit_status = kExitDone;
};

std::string run_record_text(const RunRecordInput& in);

}  // namespace korvel::sim
