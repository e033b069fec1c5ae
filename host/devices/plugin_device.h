// The plug-in device as an element of the circuit: one instance of the
// loaded plug-in, its unknowns mapped into the circuit's, its block stamped
// whole or condensed onto its terminals.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/devices/element.h"
#include "host/devices/plugin_loader.h"
#include "host/solver/condense.h"
#include "host/solver/sparse.h"

namespace korvel::sim {

// The plug-in device as an element of the circuit. The row convention of the
// plug-in's block and how the host assembles it is documented in plugin_device.cpp.
class PluginDevice : public Element {
public:
    PluginDevice(std::unique_ptr<PluginInstance> instance, std::vector<int> terminals);
    // How the circuit solves the instance's unknowns, set before reserve(): condensed, the circuit's sparse
    // system holds only its first system_size unknowns and the instance eliminates the rest of its own,
    // planned with the circuit's shared plans; with plans null the instance stamps its whole block.
    struct Condensation {
        int system_size = 0;
        EliminationPlans* plans = nullptr;
    };
    void set_condensation(const Condensation& condensation) { condensation_ = condensation; }
    bool condensed() const { return condensation_.plans != nullptr; }
    // The instance's own unknowns are the circuit's first, first + 1, ... (numbered after all others).
    void place_internals(int first);
    void reserve(SparseMatrix& m) override;
    void bind(const SparseMatrix& m) override;
    // A load in two halves: evaluate() touches nothing but the instance and its own lists (the circuit runs
    // it for all its instances at once, on several threads), stamp() then adds what it found into the
    // circuit's system, in the circuit's order of elements. load() is the one after the other.
    void evaluate(const LoadContext& c);
    void stamp(LoadContext& c);
    void load(LoadContext& c) override;
    void load_ac(AcContext& c) override;
    PluginDevice* plugin() override { return this; }
    PluginInstance& instance() { return *instance_; }
    // The instance's unknowns: its terminals first, then its own.
    int terminals() const { return instance_->terminals(); }
    int unknowns() const { return instance_->unknowns(); }
    int map(int k) const { return map_[k]; }
    // Gathers the instance's unknowns from a circuit solution (ground = 0).
    void gather(const double* x, std::vector<double>& local) const;
    // Condensed: the step of the internal unknowns from the terminals' step in the circuit's step dx.
    void expand(double* dx);
    // Condensed: the doubles that evaluate() leaves for stamp(), and where they go. stage[0] is 0 when the
    // evaluation brought nothing but the reduced block (no message, error, step request, new flags or
    // singular block); then come the kept rows' right-hand side, the terminal columns' largest derivative
    // coefficients, and the reduced block's structurally nonzero cells row by row.
    int stage_size() const;
    void set_stage(double* stage) { stage_ = stage; }

    // Latent-instance bypass (condensed only). A load with LoadContext::may_bypass re-stamps the staged
    // reduced block and right-hand side of the instance's last evaluation, the instance's linear model about
    // that point, when every input moved by at most reltol * max(|v|, |v_then|) + abstol since then: its
    // terminals and the node voltages it imports, the terminal currents as the kept model predicts them
    // (its reduced block times the terminals' move), and, in the step the evaluation's back-substitution
    // gave them, its own unknowns (at most their quantity's tolerance). The plug-in's request, the
    // elimination and the back-substitution are skipped: the instance's own unknowns stay where they are
    // until settle(). Only a clean evaluation (no message, step request, new flags or singular block) is
    // kept, only for loads at the same time and integration coefficient. The circuit sets it up from `.options bypass`.
    struct Bypass {
        double reltol = 0.0, vntol = 0.0, abstol = 0.0;  // abstol: of the terminal currents
        std::vector<int> inputs;                         // circuit unknowns it reads besides its terminals
        std::vector<double> internal_abstol;             // per own unknown (local unknown kept() + i)
    };
    void set_bypass(Bypass bypass);
    bool bypassed() const { return bypassed_; }
    // After Newton has converged on x: the own unknowns held through bypassed loads, brought to the kept
    // linear model's values at x's terminals (the back-substitution from the last evaluation's point).
    // Returns whether it moved any; a load after it evaluates.
    bool settle(double* x);
    // Loads that evaluated the instance, and loads that bypassed it, so far.
    long evaluations() const { return evaluations_; }
    long bypasses() const { return bypasses_; }

private:
    // Re-reads the flags the plug-in wrote (it sets 0x01 bits in the evaluations that first need them).
    // Returns whether they changed.
    bool read_flags(const uint8_t* flags);
    void reserve_condensed(SparseMatrix& m);
    // Condensed: the instance's block into its elimination (evaluate), the reduced block into the circuit
    // (stamp).
    void eliminate(const LoadContext& c);
    void stamp_condensed(LoadContext& c);
    void stamp_scales(LoadContext& c) const;
    void assemble(const double* values, const double* rhs, const double* hist, double a0);
    // Bypass: whether this load may re-stamp the kept linear model; what the next ones compare with.
    bool keeps_model(const LoadContext& c) const;
    void keep_model(const LoadContext& c);
    bool step_within_tolerance(const double* dx) const;

    // What evaluate() found, for stamp().
    struct Evaluation {
        int32_t result = 0;          // of the plug-in's request
        double out[2] = {0, 0};      // its out[0] (1: a shorter step asked for) and out[1] (the step)
        bool flags_changed = false;  // the derivative entries' columns are to be enabled for the error control
        int singular = -1;           // condensed: the local unknown without a pivot, or -1
        PluginInstance::Results blocks{};
        std::vector<PluginMessage> messages;  // sent during the evaluation
        std::exception_ptr error;             // thrown by it
    };
    Evaluation evaluation_;
    double* stage_ = nullptr;
    const EliminationPlan* staged_plan_ = nullptr;   // the plan kept_cells_ follow
    std::vector<int> kept_cells_;                    // matrix positions of the staged cells
    std::vector<int> kept_cell_slots_;               // their value slots in the elimination
    std::vector<std::pair<int, int>> kept_cell_at_;  // their local row and column
    Condensation condensation_;
    std::unique_ptr<PluginInstance> instance_;
    std::vector<int> map_;  // plug-in unknown -> circuit unknown, -1 ground
    std::vector<int> pos_;  // matrix position per entry
    std::vector<double> local_, local_complex_;
    // Rows of the plug-in that are circuit rows: (plug-in row, circuit row).
    std::vector<std::pair<int, int>> rows_;
    // Entries that add to the right-hand side (0x80, or 0x01 with an unknown column), in entry order, with
    // what their flags decide; rebuilt only when the flags change.
    struct RhsEntry {
        int entry;
        int row;        // circuit row
        int local_row;  // row of the condensed block
        int local_col;  // plug-in unknown of the column
        int col;        // circuit unknown of the column, -1 ground
        bool linearised, derivative;
    };
    std::vector<RhsEntry> rhs_entries_;
    struct Term {                // a right-hand-side term of the condensed assembly
        int entry, row, column;  // row: local; column: plug-in unknown (linear) or circuit unknown (history)
    };
    // The entries without flag 0x80 (whose products with the present solution make the residual) and the
    // derivative entries (whose history terms do), row by row in the order of local_rows_.
    std::vector<Term> linear_terms_, history_terms_;
    // Per entry of local_rows_: where its row's linear and history terms end, so that each row's residual
    // is summed in a register and stored once.
    struct RowEnds {
        int linear, history;
    };
    std::vector<RowEnds> row_ends_;
    std::vector<Term> scale_terms_;  // every derivative entry: (entry, -, circuit unknown of its column)
    std::vector<uint8_t> flags_seen_;
    bool flags_read_ = false;

    // Condensation (the circuit's condensed()): local unknowns are the grounded-free terminals first, then
    // the instance's own unknowns.
    DeviceElimination elimination_;
    std::vector<int> local_of_;                    // plug-in unknown -> local unknown, -1 for a grounded terminal
    std::vector<int> unknown_of_local_;            // local unknown -> plug-in unknown
    std::vector<int> circuit_of_local_;            // local unknown -> circuit unknown
    std::vector<int> kept_positions_;              // circuit matrix positions of the reduced block, row by row
    std::vector<std::pair<int, int>> local_rows_;  // (plug-in row, local row)

    // Bypass (see set_bypass): the instance's last evaluation, the point local_ holds, is the kept linear
    // model while model_kept_; it is forgotten at every evaluation, when the back-substitution after it
    // moves an own unknown beyond the tolerance, and at settle().
    Bypass bypass_;
    bool bypass_on_ = false;
    bool model_kept_ = false;
    bool bypassed_ = false;  // this load re-stamped the kept model
    bool held_ = false;      // own unknowns held since (settle() pending)
    double kept_time_ = 0.0, kept_a0_ = 0.0;
    std::vector<double> kept_inputs_;    // bypass_.inputs at the evaluation
    std::vector<double> kept_currents_;  // the terminal currents the kept model gives at the evaluation
    std::vector<double> settled_;        // settle(): local steps from the evaluation's point
    long evaluations_ = 0, bypasses_ = 0;
};

}  // namespace korvel::sim
