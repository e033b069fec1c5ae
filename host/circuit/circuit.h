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

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/devices/element.h"
#include "host/devices/plugin_device.h"
#include "host/devices/plugin_loader.h"
#include "host/netlist/cards.h"
#include "host/solver/condense.h"
#include "host/solver/sparse.h"
#include "host/solver/worker_pool.h"

namespace korvel::sim {

// The absolute part of Newton's tolerance for an unknown of quantity q: vntol for voltages and temperatures,
// abstol for currents, chgtol for charges and heat contents, 1000 abstol for powers.
double absolute_tolerance(Quantity q, const SimOptions& o);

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
    // After the solve for Newton's step (dx holds the step of the first system_size() unknowns): the step of
    // the eliminated unknowns, from the instances' last load.
    void expand(double* dx);
    // After Newton has converged on x: the own unknowns of the instances that bypassed the last loads, brought
    // to their kept linear models (PluginDevice::settle). Returns whether any moved.
    bool settle_bypassed(double* x);
    // Plug-in instance loads so far: evaluated, and bypassed.
    long instance_evaluations() const;
    long instance_bypasses() const;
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
    // States whose truncation error the transient controls.
    const std::vector<uint8_t>& lte_enabled() const { return lte_enabled_; }
    // The coefficient c of a state's derivative in the equations (c d(state)/dt is a current or a voltage:
    // a capacitance, an inductance, 1 for a charge), the largest seen; 0 where none is known.
    const std::vector<double>& lte_scale() const { return lte_scale_; }
    void enable_lte(int state, double scale);
    // Capacitors between unknowns p and q (-1: ground), whose charge C (v(p) - v(q)) the transient controls.
    struct CapacitorCharge {
        int p, q;
        double c;
    };
    const std::vector<CapacitorCharge>& capacitor_charges() const { return capacitor_charges_; }
    std::string describe_unknown(int index) const;
    // The first value of the last load that a plug-in instance wrote as NaN or
    // infinite (matrix entry or right-hand side), named with its instance and
    // place; empty when every value is finite. Read when a solve fails: such a
    // stamp, not the circuit, is then the cause.
    std::string non_finite_stamp();
    int new_state();  // extra state (a diode charge), counted from 0 until place_states()

    std::vector<UnknownInfo> unknowns;
    SparseMatrix matrix;
    std::vector<std::unique_ptr<Element>> elements;
    std::vector<PluginDevice*> plugins;
    int nodesets = 0;  // .nodeset holds among the elements
    int kind = 1;
    WaveContext wave;

private:
    // Where plug-in instances come from: the library, and the folder of the QP files (small-signal kind).
    struct PluginSource {
        std::shared_ptr<PluginLibrary> library;
        std::string qp_folder;
        HostContext* host;  // where the instances' resolutions report the nodes they import
    };
    // The element factory's steps, in the constructor's order.
    void number_nodes(const Netlist& netlist);
    std::unique_ptr<Element> make_element(const ElementCard& e, const Netlist& netlist, const PluginSource& source);
    std::unique_ptr<Element> make_plugin_device(const ElementCard& e, const ModelCard& model,
                                                const std::vector<int>& terminals, const PluginSource& source);
    void add_node_holds(const Netlist& netlist);  // .ic and .nodeset, after the netlist's elements
    void number_plugin_internals();
    void set_up_error_control();
    void reserve_matrix();
    void stage_instances();
    void set_up_bypass(const SimOptions& options);
    int add_branch(const std::string& element);  // the branch current unknown of a V, E or L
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
    // Per plug-in instance: the circuit unknowns it imports (v(node) values in its parameter list).
    std::vector<std::vector<int>> plugin_inputs_;
    std::vector<uint8_t> lte_enabled_;
    std::vector<double> lte_scale_;
    std::vector<CapacitorCharge> capacitor_charges_;
    std::map<std::string, int> node_index_;
    std::map<std::string, int> branch_index_;
    std::map<std::string, Element*> by_name_;
};

// The comma-separated list for one N element: instance values over model
// values over the catalogue's default texts, numbers as exact decimal text.
std::string plugin_parameter_list(const ElementCard& element, const ModelCard& model, const PluginLibrary& library);

}  // namespace korvel::sim
