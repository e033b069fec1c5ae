// Loading a device-model plug-in with dlopen and talking to it: the
// handshake (GetPlugIn, UDMInit), the catalogue read through ListNodeInfo,
// the host's two callbacks, and one PluginInstance per device and analysis
// kind with its InstanceState, HostCallRecord and the vector and matrix
// blocks, all allocated through the global-memory handle table that the
// plug-in shares.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

namespace korvel::sim {

struct CatalogueEntry {
    std::string name;
    std::string description;
    std::string default_text;
};

class PluginLibrary {
public:
    // Loads the library and runs the handshake; throws std::runtime_error with
    // the reason (missing file, missing export, failed handshake).
    static std::shared_ptr<PluginLibrary> load(const std::string& path);
    ~PluginLibrary();

    const std::string& path() const { return path_; }
    uint16_t state_size() const { return state_size_; }
    const std::vector<CatalogueEntry>& outputs() const { return outputs_; }
    const std::vector<CatalogueEntry>& parameters() const { return parameters_; }
    const std::vector<CatalogueEntry>& nodes() const { return nodes_; }
    // Catalogue index of a parameter by name (any case); -1 when unknown.
    int parameter_index(const std::string& name) const;

    int32_t call(int32_t request, char* text, const double* in, double* out, uint32_t instance, uint32_t record) const {
        return main_(request, text, in, out, instance, record);
    }

private:
    PluginLibrary() = default;
    std::string path_;
    void* handle_ = nullptr;
    UDMMainFn main_ = nullptr;
    uint16_t state_size_ = 0;
    std::vector<CatalogueEntry> outputs_, parameters_, nodes_;
    std::map<std::string, int> parameter_of_;  // lower-case name -> catalogue index (the first of a name)
};

// The host quantities a plug-in may import by name, and where messages go.
// One context is active at a time (the callbacks are process-wide); during a
// circuit's load it is only read, from every thread that evaluates instances.
struct HostContext {
    double temp_celsius = 27.0;
    std::vector<std::string> param_names;  // lower case
    std::vector<double> param_values;
    std::map<std::string, int> node_index;  // node name -> unknown, -1 ground
    const double* solution = nullptr;       // present solution of the system being evaluated
    // While set (an instance's resolution), every node an import grants is added once: the node voltages the
    // instance reads afresh at each evaluation.
    std::vector<int>* imported_nodes = nullptr;
    std::function<void(int severity, const std::string& text)> message;
    int messages = 0;
    int errors = 0;  // messages of severity 3 and above
};
void set_host_context(HostContext* context);

// A message of the plug-in as it was sent (the instance's name in front where the text lacks it).
struct PluginMessage {
    int severity;
    std::string text;
};
// While alive, the plug-in's messages sent on this thread are kept in `into` instead of delivered, so
// that instances evaluated at once on several threads report in the circuit's order all the same.
namespace detail {
extern constinit thread_local std::vector<PluginMessage>* deferred_messages;  // null: deliver at once
}
class MessageDeferral {
public:
    explicit MessageDeferral(std::vector<PluginMessage>& into) : saved_(detail::deferred_messages) {
        detail::deferred_messages = &into;
    }
    ~MessageDeferral() { detail::deferred_messages = saved_; }
    MessageDeferral(const MessageDeferral&) = delete;
    MessageDeferral& operator=(const MessageDeferral&) = delete;

private:
    std::vector<PluginMessage>* saved_;
};
// Delivers kept messages in their order (to the context's handler, counted, or to stderr) and clears them.
void deliver_messages(std::vector<PluginMessage>& messages);
HostContext* host_context();

// One instance of the plug-in for one analysis kind.
class PluginInstance {
public:
    PluginInstance(std::shared_ptr<PluginLibrary> library, std::string name, int kind);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    // Phase 1 with the comma-separated list; reads the counts and sizes the blocks.
    void setup(const std::string& list);
    // Phase 2 (text: the QP file for kind 2); reads the pattern.
    void resolve(const std::string& text = "");
    // Phase 3. `solution` holds terminals() + internal_count unknowns (kind 2: complex
    // pairs). Returns the UDMMain result; out receives out[0], out[1].
    int32_t evaluate(const double* solution, double time, double coefficient, double smallest_step, double out[2]);
    // Phase 3 without the copies (kind 0 and 1): the solution is written into the block and the results stay
    // where the plug-in wrote them, readable between lock_results() and unlock_results().
    int32_t evaluate_in_place(const double* solution, double time, double coefficient, double smallest_step,
                              double out[2]);
    struct Results {
        const double* values;
        const uint8_t* flags;
        const double* rhs;
    };
    Results lock_results();
    void unlock_results();
    // The solution and result blocks locked for good (until release()), or no longer.
    void pin();
    void unpin();
    // Request 2056 to `path`.
    int32_t write_qp(const std::string& path);
    // Phase 5 for every catalogue output, then phase 6 reads their values.
    void bind_outputs();
    double output(int index);  // index into the catalogue outputs
    void release();

    const std::string& name() const { return name_; }
    int kind() const { return kind_; }
    // The catalogue's nodes are the instance's terminals, its first unknowns; its own (internal) unknowns
    // follow, as many as its set-up reported.
    int terminals() const { return static_cast<int>(lib_->nodes().size()); }
    int unknowns() const { return terminals() + internal_; }
    int entries() const { return entries_; }
    int row(int e) const { return rows_[e]; }
    int col(int e) const { return cols_[e]; }
    // After evaluate(): values (kind 2: pairs), flags, right-hand side.
    const double* values() const { return values_.data(); }
    const uint8_t* flags() const { return flags_.data(); }
    const double* rhs() const { return rhs_.data(); }
    uint32_t instance_handle() const { return state_; }

private:
    // Request 3 of the instance's kind with the solution already in its block.
    int32_t request_evaluation(double time, double coefficient, double smallest_step, double out[2]);
    void read_back();
    int value_size() const { return kind_ == ANALYSIS_AC ? 16 : 8; }

    std::shared_ptr<PluginLibrary> lib_;
    std::string name_;
    int kind_;
    uint32_t state_ = 0, record_ = 0, vectors_ = 0, matrix_ = 0;
    int internal_ = 0, entries_ = 0;
    bool released_ = false;
    std::vector<int32_t> rows_, cols_;
    std::vector<double> values_, rhs_;
    std::vector<uint8_t> flags_;
    std::vector<double> channels_;
    uint8_t* pinned_vectors_ = nullptr;
    uint8_t* pinned_matrix_ = nullptr;
    size_t solution_offset_ = 0, rhs_offset_ = 0, col_offset_ = 0, row_offset_ = 0, value_offset_ = 0, flag_offset_ = 0;
};

// The library built beside the running executable.
std::string default_plugin_path();

}  // namespace korvel::sim
