// One evaluation request of any kind, as the fixed sequence of its steps,
// numbered in their order (step 1, checking and locking both blocks, is the
// frame's in plugin/frame.cpp, which also unlocks them in the order the
// returned outcome asks for). Kind 2 shares only steps 2 to 4 and the closing
// trace copies. A step request at the fault checks ends the evaluation before
// any stamp is written. Nothing here allocates.
#include <bit>
#include <cstdint>

#include "model/steps.h"
#include "model/temperature.h"
#include "params/param_table.h"
#include "plugin/handlers.h"
#include "thermal/faults.h"
#include "thermal/losses.h"
#include "thermal/thermal_network.h"

namespace korvel {

namespace {

// Steps 6 to 27 of one large-signal kind, known when compiled: the kind's
// tests along the steps fold away. Each step leaves its results in the
// instance fields the model names, and later steps read them there.
template <int Kind>
[[gnu::flatten]] EvalOutcome evaluate_large_signal(InstanceState& st, const double* in, double* out, const double* x,
                                                   double* rhs, double* values, uint8_t* flags) {
    Evaluation ev{st, Kind, in, out, x, rhs, values, flags};
    step_bookkeeping(ev);                                // 6
    clear_rhs(ev);                                       // 7
    read_temperatures(ev);                               // 8
    loss_power(ev);                                      // 9
    heat_flows_and_source(ev);                           // 10
    cycle_accounting(ev);                                // 11
    temperature_scaling(ev);                             // 12
    node_voltages(ev);                                   // 13
    if (Kind == ANALYSIS_DC) reported_capacitances(ev);  // 13
    if (fault_checks(ev) == EvalOutcome::StepRequest) {  // 14
        // A completed transient evaluation reports its charge rows'
        // capacitances (25); one that ends here reports those of step 13.
        if (Kind == ANALYSIS_TRANSIENT) reported_capacitances(ev);  // 13
        return EvalOutcome::StepRequest;
    }
    base_collector_junction(ev);  // 15
    base_emitter_junction(ev);    // 16
    transistor_currents(ev);      // 17
    freewheeling_diode(ev);       // 18
    probe_node_voltages(ev);      // 19
    stamp_connectors(ev);         // 20
    stamp_base_bulk(ev);          // 21
    stamp_fault_resistances(ev);  // 22
    stamp_thermal_network(ev);    // 23
    if (Kind == ANALYSIS_TRANSIENT) {
        stamp_thermal_storage(ev);  // 24
        stamp_charges(ev);          // 25
    }
    copy_diagnostics(st);   // 26
    copy_stamp_traces(st);  // 27
    return EvalOutcome::Completed;
}

}  // namespace

EvalOutcome evaluate(InstanceState& st, int kind, const double* in, double* out, const double* x, double* rhs,
                     double* values, uint8_t* flags) {
    refresh_parameters(st);   // 2
    validate_parameters(st);  // 3
    set_switches(st);         // 4
    if (kind == ANALYSIS_AC) {
        evaluate_small_signal(st, in, {x, rhs}, {nullptr, nullptr, values, flags});  // 5
        copy_stamp_traces(st);                                                       // 27
        return EvalOutcome::Completed;
    }
    return kind == ANALYSIS_TRANSIENT ? evaluate_large_signal<ANALYSIS_TRANSIENT>(st, in, out, x, rhs, values, flags)
                                      : evaluate_large_signal<ANALYSIS_DC>(st, in, out, x, rhs, values, flags);
}

void set_switches(InstanceState& st) {
    const auto value = [&st](Param p) { return st.params[p].value; };
    st.s.bjt_sign = value(TYPE_BJT) < 0.0 ? -1.0 : 1.0;
    st.flags.fwd_on = value(TYPE_FWD) > kSwitchOn ? 1 : 0;
    st.flags.dyn_on = value(TYPE_DYN) > kSwitchOn ? 1 : 0;
    st.flags.therm_on = value(TYPE_THERM) > kSwitchOn ? 1 : 0;
    st.flags.therm_transient = value(TYPE_THERM) > kThermTransient ? 1 : 0;
    if (st.flags.init_done == 0) st.flags.init_done = 1;
}

void clear_rhs(Evaluation& ev) {
    const int unknowns = ev.kind == ANALYSIS_TRANSIENT ? kTransientUnknowns : kDcUnknowns;
    for (int i = 0; i < unknowns; ++i) ev.rhs[i] = 0.0;
}

namespace {

void write_scaled_values(InstanceState& st, const ScaledValues& v) {
    auto& s = st.s;
    s.Bn = v.Bn;
    s.Bi = v.Bi;
    s.Uea_T = v.Uea_T;
    s.m_bjt_T = v.m_bjt_T;
    s.Rbb_bjt_T = v.Rbb_bjt_T;
    s.m_fd_T = v.m_fd_T;
    s.Is_fd_T = v.Is_fd_T;
    s.Rbb_fd_T = v.Rbb_fd_T;
    s.C0_be_T = v.C0_be_T;
    s.C0_bc_T = v.C0_bc_T;
    s.C0_ce_T = v.C0_ce_T;
    s.tau_be_T = v.tau_be_T;
    s.tau_bc_T = v.tau_bc_T;
}

// The scaling's inputs are the parameter values, the junction temperature and
// the two ideality factors of the previous evaluation; its results are the
// scaled values in the instance, Is_bjt_T and the thermal voltages. While the
// memo holds, the parameter values are those it was taken with. It is kept
// only for a scaling whose transistor factor had settled (the factor in use
// was the scaling's own result): at the same temperature, bit for bit, a new
// scaling would then write every scaled value the instance holds again, use
// those very factors, and give the remembered Is_bjt_T, Bn and Bi (the
// instance's Bn and Bi are the Early law's by then). An isothermal device
// scales once.
bool scaling_remembered(const InstanceState& st) {
    // Copies first: bit_cast takes a reference, and the packed fields lie on 4 bytes.
    const double temp_jnct = st.s.temp_jnct, memo_temp = st.s.memo_scaling_temp;
    return memo_holds(st.flags, kMemoScaling) &&
           std::bit_cast<uint64_t>(temp_jnct) == std::bit_cast<uint64_t>(memo_temp);
}

void remember_scaling(InstanceState& st, const ScaledValues& v, double m_bjt_prev) {
    auto& s = st.s;
    const double m_in_use = m_bjt_prev != 0.0 ? m_bjt_prev : v.m_bjt_T;
    if (std::bit_cast<uint64_t>(m_in_use) != std::bit_cast<uint64_t>(v.m_bjt_T)) {
        memo_drop(st.flags, kMemoScaling);
        return;
    }
    s.memo_scaling_temp = s.temp_jnct;
    s.memo_scaling_is = v.Is_bjt_T;
    s.memo_scaling_bn = v.Bn;
    s.memo_scaling_bi = v.Bi;
    memo_keep(st.flags, kMemoScaling);
}

}  // namespace

void temperature_scaling(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    if (scaling_remembered(st)) {
        ev.Vt = (s.temp_jnct + scaling::kKelvinOffset) * scaling::kBoltzmannOverCharge;
        ev.mVt_bjt = ev.Vt * s.m_bjt_T;
        ev.mVt_fd = ev.Vt * s.m_fd_T;
        ev.Is_bjt_T = s.memo_scaling_is;
        s.Bn = s.memo_scaling_bn;
        s.Bi = s.memo_scaling_bi;
        return;
    }
    const double m_bjt_prev = s.m_bjt_T;
    const ScaledValues v = scale_temperature(st.params, s.temp_jnct, m_bjt_prev, s.m_fd_T);
    ev.Vt = v.Vt;
    ev.mVt_bjt = v.mVt_bjt;
    ev.mVt_fd = v.mVt_fd;
    ev.Is_bjt_T = v.Is_bjt_T;
    write_scaled_values(st, v);
    remember_scaling(st, v, m_bjt_prev);
}

void copy_diagnostics(InstanceState& st) {
    st.dd[0] = st.s.g_be;
    st.dd[1] = st.s.g_ce;
    st.dd[2] = st.s.C_be;
    st.dd[3] = st.s.C_bc;
    st.dd[4] = st.s.C_ce;
}

void copy_stamp_traces(InstanceState& st) {
    st.words.trace[1] = st.words.stamp_entries;
    st.words.trace[3] = st.words.stamp_spare;
    st.words.trace[5] = st.words.ac_stamp_spare;
}

}  // namespace korvel
