// A netlist compiled into modified nodal equations for one analysis kind:
// node voltages first (the same numbering in every kind), then branch
// currents of V, E and L, then each plug-in instance's internal unknowns.
// Every element reserves its matrix positions once and stamps through them.
//
// Dynamic quantities are written as time derivatives of states: state j < n
// is unknown j, states from n on are the diode charges. The integrator gives
// d(state)/dt = a0 * state + hist[state] for the present step (a0 = 0 and
// hist = 0 for DC), so a capacitor, an inductor and every plug-in entry with
// flag 0x01 need nothing but a0 and the history of the state it
// differentiates.
#pragma once

#include <complex>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "host/condense.h"
#include "host/netlist.h"
#include "host/plugin_loader.h"
#include "host/sparse.h"
#include "host/worker_pool.h"

namespace korvel::sim {

enum class Quantity { Voltage, Current, Charge, Temperature, Power, Energy };

struct UnknownInfo {
    std::string name;  // "v(out)", "i(v1)", "nq1#7"
    Quantity quantity = Quantity::Voltage;
    bool is_node = false;
    std::string meaning;  // plug-in unknowns of a known layout: what they stand for
};

// What one load of the real system sees and reports.
struct LoadContext {
    const double* x = nullptr;     // present iterate
    double* a = nullptr;           // matrix values
    double* b = nullptr;           // right-hand side
    double* state = nullptr;       // present values of the extra states (diode charges)
    const double* hist = nullptr;  // history terms per state (null: none)
    double time = 0.0;             // in[1]: 0 throughout .op and .dc
    double a0 = 0.0;               // in[3]: integration coefficient, 0 outside transients
    double hmin = 0.0;             // in[5]
    double source_scale = 1.0;     // source stepping
    double gshunt = 0.0;           // gmin stepping: conductance from every node to ground
    double gmin = 1e-12;           // across junctions
    bool transient = false;        // dynamic elements take part
    bool waveforms = false;        // sources follow their waveforms (transient and its start)
    bool uic_start = false;        // initial conditions of C and L are imposed
    bool first_iteration = false;  // junction limiting starts from the previous point
    bool limited = false;          // an element limited its step: not converged yet
    bool step_request = false;     // a plug-in asked for a shorter step
    int singular = -1;             // an unknown whose instance found its internal block singular
    double step_proposal = 0.0;
    std::string step_from;
};

struct AcContext {
    double omega = 0.0;
    double frequency = 0.0;
    const double* op = nullptr;  // the operating point (real)
    double* a = nullptr;         // complex pairs
    double* b = nullptr;         // complex pairs
};

struct WaveContext {
    double tstep = 0.0, tstop = 0.0;
};

class Element {
public:
    virtual ~Element() = default;
    // Reserves matrix positions; bind() turns the reservations into positions after finalize().
    virtual void reserve(SparseMatrix& m) = 0;
    virtual void bind(const SparseMatrix& m) = 0;
    virtual void load(LoadContext& c) = 0;
    virtual void load_ac(AcContext& c) = 0;
    virtual void breakpoints(const WaveContext&, std::vector<double>&) const {}
    // Extra states are numbered after all unknowns, which are known only once every element exists.
    virtual void place_states(int /*first_extra_state*/) {}
    // Plug-in instances only: the device behind the element.
    virtual class PluginDevice* plugin() { return nullptr; }
    std::string name;
};

class PluginDevice;

struct ElementCard;

class Circuit {
public:
    // kind: ANALYSIS_TRANSIENT, ANALYSIS_DC or ANALYSIS_AC of the plug-in
    // instances. qp_folder: where kind 2 reads the QP files (request 20).
    Circuit(const Netlist& netlist, int kind, std::shared_ptr<PluginLibrary> library, HostContext& host,
            const std::string& qp_folder = "");
    ~Circuit();

    int size() const { return static_cast<int>(unknowns.size()); }
    // Unknowns of the sparse system: all of them, or, where the plug-in instances eliminate their internal
    // unknowns themselves, those before the first internal one (the internal unknowns are numbered last).
    int system_size() const { return system_size_; }
    bool condensed() const { return condensed_; }
    // After the system's solve (x holds its first system_size() unknowns): the eliminated unknowns.
    void expand(double* x);
    // Threads that evaluate the plug-in instances of a load at once (1: the loading thread alone).
    int threads() const { return pool_ ? pool_->threads() : 1; }
    // Gives up the condensation: the full system from now on (an instance's internal block was singular
    // although the whole system need not be: its terminal rows may fix what its own rows leave open).
    void uncondense();
    int node_count() const { return nodes_; }
    int state_count() const { return size() + extra_states_; }
    int node(const std::string& name) const;       // -1 for ground; throws for unknown names
    int branch(const std::string& element) const;  // branch current unknown of V/E/L, -1 when none
    // Source whose DC value a sweep sets.
    void set_source_value(const std::string& element, double value);
    double source_value(const std::string& element) const;

    void load(LoadContext& c);
    void load_ac(AcContext& c);
    std::vector<double> breakpoints(const WaveContext& w) const;
    // States whose truncation error the transient controls, with their kind.
    const std::vector<Quantity>& lte_states() const { return lte_quantity_; }
    const std::vector<uint8_t>& lte_enabled() const { return lte_enabled_; }
    // The coefficient c of a state's derivative in the equations (c d(state)/dt is a current or a voltage:
    // a capacitance, an inductance, 1 for a charge), the largest seen; 0 where none is known.
    const std::vector<double>& lte_scale() const { return lte_scale_; }
    void enable_lte(int state, Quantity q, double scale = 0.0);
    // Capacitors between unknowns p and q (-1: ground), whose charge C (v(p) - v(q)) the transient controls.
    struct CapacitorCharge {
        int p, q;
        double c;
    };
    const std::vector<CapacitorCharge>& capacitor_charges() const { return capacitor_charges_; }
    std::string describe_unknown(int index) const;
    int new_state();  // extra state (a diode charge), counted from 0 until place_states()

    std::vector<UnknownInfo> unknowns;
    SparseMatrix matrix;
    std::vector<std::unique_ptr<Element>> elements;
    std::vector<PluginDevice*> plugins;
    int kind = 1;
    WaveContext wave;

private:
    int add_unknown(const std::string& name, Quantity q, bool is_node, const std::string& meaning = "");
    int nodes_ = 0;
    int extra_states_ = 0;
    int system_size_ = 0;
    bool condensed_ = false;
    EliminationPlans elimination_plans_;  // shared by the instances' eliminations
    // Evaluates the plug-in instances of a load, and back-substitutes them, on several threads; null: none.
    std::unique_ptr<WorkerPool> pool_;
    // Condensed: what each instance's evaluation leaves for its stamp (see PluginDevice::set_stage).
    static constexpr int kStageLine = 8;
    struct alignas(64) StageLine {
        double values[kStageLine];
    };
    std::vector<StageLine> stage_;
    std::vector<Quantity> lte_quantity_;
    std::vector<uint8_t> lte_enabled_;
    std::vector<double> lte_scale_;
    std::vector<CapacitorCharge> capacitor_charges_;
    std::map<std::string, int> node_index_;
    std::map<std::string, int> branch_index_;
    std::map<std::string, Element*> by_name_;
    friend class PluginDevice;  // raises lte_scale_ in its load
};

// The plug-in device as an element of the circuit. The row convention of the
// plug-in's block and how the host assembles it is documented in circuit.cpp.
class PluginDevice : public Element {
public:
    PluginDevice(Circuit& circuit, std::unique_ptr<PluginInstance> instance, std::vector<int> terminals);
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
    int map(int k) const { return map_[k]; }
    // Gathers the instance's unknowns from a circuit solution (ground = 0).
    void gather(const double* x, std::vector<double>& local) const;
    // Condensed: the internal unknowns from the terminal values of the circuit's solution x.
    void expand(double* x);
    // Condensed: the doubles that evaluate() leaves for stamp(), and where they go. stage[0] is 0 when the
    // evaluation brought nothing but the reduced block (no message, error, step request, new flags or
    // singular block); then come the kept rows' right-hand side, the terminal columns' largest derivative
    // coefficients, and the reduced block's structurally nonzero cells row by row.
    int stage_size() const;
    void set_stage(double* stage) { stage_ = stage; }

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
    const EliminationPlan* staged_plan_ = nullptr;  // the plan kept_cells_ follow
    std::vector<int> kept_cells_;                   // matrix positions of the staged cells
    std::vector<int> kept_cell_slots_;              // their value slots in the elimination
    Circuit& circuit_;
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
        int entry, row, column;  // row: local; column: plug-in unknown (linearised) or circuit unknown (history)
    };
    std::vector<Term> linearised_terms_, history_terms_;  // row by row in the order of local_rows_
    // Per entry of local_rows_: where its row's linearised and history terms end, so that each row's
    // right-hand side is summed in a register and stored once.
    struct RowEnds {
        int linearised, history;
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
};

// The comma-separated list for one N element: instance values over model
// values over the catalogue's default texts, numbers as exact decimal text.
std::string plugin_parameter_list(const ElementCard& element, const ModelCard& model, const PluginLibrary& library);

// Source waveform value at time t (for the transient), SPICE defaults from w.
double waveform_value(const SourceCard& s, double t, const WaveContext& w, bool transient);

}  // namespace korvel::sim
