// korvel's host side inside the OSDI library: the handshake with the plug-in
// (linked in, reached through its exports as any host reaches them), the two
// callbacks it talks back through, the catalogue, and the plug-in instances
// (sessions) of the OSDI instances, one of the transient and one of the DC
// kind each, their blocks taken from the global-memory stand-in. Nothing of the model lives here: every value comes
// from UDMMain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

namespace korvel::osdi {

// The transient kind's counts: the OSDI device has its unknowns and entries.
inline constexpr int kUnknowns = 3 + kKindCounts[ANALYSIS_TRANSIENT].internal_count;
inline constexpr int kEntries = kKindCounts[ANALYSIS_TRANSIENT].entry_count;

struct CatalogueText {
    std::string name, description, default_text;
};

struct Catalogue {
    std::vector<CatalogueText> outputs, parameters, nodes;
    uint16_t state_size = 0;  // bytes of one instance block, from the handshake
};

// Runs the handshake (once per process) and reads the catalogue.
const Catalogue& plugin_catalogue();

// What one evaluation hands back: pattern, values, flags, right-hand side and
// the step request, all read in place from the pinned blocks.
struct EvaluationView {
    const int32_t* rows;
    const int32_t* cols;
    const double* values;
    const uint8_t* flags;
    const double* rhs;
    int entries;  // of the session's kind
    bool step_request;
    double proposed_step;
};

// Who the plug-in is talking to while a request runs: the instance's circuit
// temperature for the TEMP import, and the simulator's handle for its log.
struct CallContext {
    double temperature_celsius = 27.0;
    void* log_handle = nullptr;
    bool quiet = false;  // the plug-in's messages are dropped (a scratch instance's)
};

// One plug-in instance. Plain data, so that it can live inside the
// simulator's instance memory; all handles are 0 until open().
struct PluginSession {
    int32_t kind;  // ANALYSIS_TRANSIENT or ANALYSIS_DC
    uint32_t state, record, vectors, matrix;
    double* solution;  // pinned vector block: solution, then right-hand side
    uint8_t* pinned_matrix;
};

// Set-up (phase 1 with the comma-separated list) and resolution (phase 2) of
// an instance of `kind`. Any earlier instance of the session is released first.
void open_session(PluginSession& s, int kind, const std::string& list, const CallContext& context);
// Phase 3 at `x` (kUnknowns values; the DC kind reads the first 18). The
// derivative coefficient is 1, so that every entry that carries it holds its
// bare coefficient: the reactive Jacobian.
EvaluationView evaluate_session(PluginSession& s, const double* x, double time, double smallest_step,
                                const CallContext& context);
// Phase 6: the value of channel `channel` (1 to 51).
double channel_value(PluginSession& s, int channel, const CallContext& context);
// Phase 5 on any open session: the channel number of an output name, 0 for none.
int channel_of(PluginSession& s, const std::string& name, const CallContext& context);
// Phase 7 and the blocks freed.
void close_session(PluginSession& s);

// Sends text to the simulator's log (or stderr), as the plug-in's messages go.
void log_message(void* handle, int severity, const std::string& text);

}  // namespace korvel::osdi
