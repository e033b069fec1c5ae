// The electrical steps of one large-signal evaluation, in the order in which
// `evaluate` calls them (model/evaluate.cpp). The thermal, loss and fault
// steps between them live in thermal/.
#pragma once

#include "model/evaluation.h"
#include "plugin/host_interface.h"

namespace korvel {

void set_switches(InstanceState& st);  // bjt_sign, fwd_on, dyn_on, therm_on, therm_transient, init_done
void clear_rhs(Evaluation& ev);
void temperature_scaling(Evaluation& ev);
void node_voltages(Evaluation& ev);          // Ube, Ubc, Uce of step 13
void reported_capacitances(Evaluation& ev);  // C_be, C_bc, C_ce of step 13
// Step 13. The transient kind's completed evaluation writes Ube, Ubc and Uce
// again (junctions, probe) before anything reads them, and replaces the
// reported capacitances at its charge rows (step 25): it forms all of them
// only when a step request ends the evaluation first (model/evaluate.cpp).
inline void node_voltages_and_capacitances(Evaluation& ev) {
    if (ev.kind == ANALYSIS_TRANSIENT) return;
    node_voltages(ev);
    reported_capacitances(ev);
}
void base_collector_junction(Evaluation& ev);  // entries 0..6, r11, Ubc, U_fd
void base_emitter_junction(Evaluation& ev);    // entries 7..13, r10
void transistor_currents(Evaluation& ev);      // I_c, I_b, S_bjt, g_ce
void freewheeling_diode(Evaluation& ev);       // entries 14..19, r12, leakage in r4, r5
void probe_node_voltages(Evaluation& ev);      // Ube again (after step 16), r13
void stamp_connectors(Evaluation& ev);         // entries 25, 26, 31, 32, 37, 38
void stamp_base_bulk(Evaluation& ev);          // entries 39..42
void transistor_stamps(Evaluation& ev);        // the seven steps above, in their order
void stamp_charges(Evaluation& ev);            // entries 72..104, r25..r27, dd[2..4] (transient kind only)
void copy_conductances(InstanceState& st);     // dd[0], dd[1]
void copy_diagnostics(InstanceState& st);      // dd[0..4]
void copy_stamp_traces(InstanceState& st);     // trace[1], trace[3], trace[5]

}  // namespace korvel
