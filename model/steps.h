// The electrical steps of one evaluation, numbered as `evaluate` calls them
// (model/evaluate.cpp), with the instance fields each leaves. The thermal,
// loss and fault steps between them live in thermal/.
#pragma once

#include "model/evaluation.h"
#include "plugin/host_interface.h"

namespace korvel {

void set_switches(InstanceState& st);          // 4: bjt_sign, fwd_on, dyn_on, therm_on, therm_transient, init_done
void clear_rhs(Evaluation& ev);                // 7
void temperature_scaling(Evaluation& ev);      // 12: the scaled values, Vt, mVt_bjt, mVt_fd, Is_bjt_T
void node_voltages(Evaluation& ev);            // 13: Ube, Ubc, Uce
void reported_capacitances(Evaluation& ev);    // 13: C_be, C_bc, C_ce at Ube, Ubc, Uce
void base_collector_junction(Evaluation& ev);  // 15: entries 0..6, r11; Bi, I_bc, g_bc
void base_emitter_junction(Evaluation& ev);    // 16: entries 7..13, r10; Bn, I_be, g_be
void transistor_currents(Evaluation& ev);      // 17: I_c, I_b, S_bjt, g_ce
void freewheeling_diode(Evaluation& ev);       // 18: entries 14..19, r12, leakage in r4, r5; U_fd
void probe_node_voltages(Evaluation& ev);      // 19: Ube, Ubc again, r13
void stamp_connectors(Evaluation& ev);         // 20: entries 25, 26, 31, 32, 37, 38; I_cc, I_bb
void stamp_base_bulk(Evaluation& ev);          // 21: entries 39..42
void stamp_charges(Evaluation& ev);            // 25: entries 72..104, r25..r27; C_be, C_bc, C_ce
void copy_diagnostics(InstanceState& st);      // 26: dd[0..4]
void copy_stamp_traces(InstanceState& st);     // 27: trace[1], trace[3], trace[5]

}  // namespace korvel
