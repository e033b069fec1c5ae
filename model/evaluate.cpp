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
// tests along the steps fold away.
template <int Kind>
EvalOutcome evaluate_large_signal(InstanceState& st, const double* in, double* out, const double* x, double* rhs,
                                  double* values, uint8_t* flags) {
    Evaluation ev{st, Kind, in, out, x, rhs, values, flags};
    step_bookkeeping(ev);                         // 6
    clear_rhs(ev);                                // 7
    read_temperatures(ev);                        // 8
    loss_power(ev);                               // 9
    heat_flows_and_source(ev);                    // 10
    cycle_accounting(ev);                         // 11
    temperature_scaling(ev);                      // 12
    node_voltages_and_capacitances(ev);           // 13
    const EvalOutcome faults = fault_checks(ev);  // 14
    if (faults == EvalOutcome::StepRequest) {
        // The transient kind's step-13 voltages and capacitances, left to this
        // point, and the scaled gains, which a remembered scaling leaves to
        // the Early law.
        if (Kind == ANALYSIS_TRANSIENT) {
            node_voltages(ev);
            reported_capacitances(ev);
        }
        scaled_gains(ev);
        return faults;
    }
    transistor_stamps(ev);        // 15 to 21
    stamp_fault_resistances(ev);  // 22
    st.words.stamp_entries = kDcEntries;
    thermal_stamps(ev);  // 23, 24 (transient kind)
    if (Kind == ANALYSIS_TRANSIENT) {
        stamp_charges(ev);  // 25, and step 26's capacitances
        // The charge rows' entries beyond the ones just counted.
        st.words.stamp_spare = kTransientEntries - kDcEntries;
        copy_conductances(st);  // 26
    } else {
        copy_diagnostics(st);  // 26
    }
    // 27, with the count just written (copy_stamp_traces reads it back).
    st.words.trace[1] = kDcEntries;
    st.words.trace[3] = st.words.stamp_spare;
    st.words.trace[5] = st.words.ac_stamp_spare;
    return EvalOutcome::Completed;
}

}  // namespace

EvalOutcome evaluate(InstanceState& st, int kind, const double* in, double* out, const double* x, double* rhs,
                     double* values, uint8_t* flags) {
    refresh_parameters(st);                     // 2
    validate_parameters(st);                    // 3
    if (!switches_known(st)) set_switches(st);  // 4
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

namespace {

// A fixed row of stores, which the compiler pairs where SSE2 is there (a fill
// of unknown length becomes a string instruction whose start-up costs more
// than the 30 stores). Plain stores of doubles, not the SSE2 intrinsic's,
// which may alias anything and made the compiler read the evaluation's
// pointers anew after them.
template <int Count>
void clear(double* rhs) {
    static_assert(Count % 2 == 0);
#pragma GCC unroll 32
    for (int i = 0; i < Count; ++i) rhs[i] = 0.0;
}

}  // namespace

void clear_rhs(Evaluation& ev) {
    if (ev.kind == ANALYSIS_TRANSIENT) {
        clear<kTransientUnknowns>(ev.rhs);
    } else {
        clear<kDcUnknowns>(ev.rhs);
    }
}

namespace {

// The full scaling, kept out of line: the remembered case stays short.
[[gnu::noinline]] void scale_and_remember(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    const double m_bjt_prev = s.m_bjt_T;
    const ScaledValues v = scale_temperature(st.params, s.temp_jnct, m_bjt_prev, s.m_fd_T);
    ev.Vt = v.Vt;
    ev.mVt_bjt = v.mVt_bjt;
    ev.mVt_fd = v.mVt_fd;
    ev.Is_bjt_T = v.Is_bjt_T;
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

    const double m_in_use = m_bjt_prev != 0.0 ? m_bjt_prev : v.m_bjt_T;
    const bool settled = std::bit_cast<uint64_t>(m_in_use) == std::bit_cast<uint64_t>(v.m_bjt_T);
    st.flags.scaling_memo_valid = settled ? 1 : 0;
    forget_charge_lower_limits(st);  // they follow the scaled capacitances
    forget_knee_inputs(st);
    s.scaling_memo_temp = s.temp_jnct;
    s.scaling_memo_is = v.Is_bjt_T;
}

}  // namespace

// While the scaling memo holds, the parameter values are those it was taken
// with (whatever changes them forgets it, see switches_known), so the
// scaling's inputs are the junction temperature and the two ideality factors
// of the previous evaluation, and its results all sit in the instance (Bn and
// Bi until the Early law replaces them, see scaled_gains) except Is_bjt_T and
// the thermal voltages. The instance remembers the temperature and Is_bjt_T of a scaling
// whose transistor factor had settled (the factor in use was this scaling's
// own): at the same temperature bit for bit, every scaled value it holds is
// what the scaling would write again, the factors in use are those very
// values, and Is_bjt_T, which depends on them, is the remembered one. An
// isothermal device scales once. Set-up clears the memo.
void temperature_scaling(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    // Copies first: bit_cast takes a reference, and the packed fields lie on 4 bytes.
    const double temp_jnct = s.temp_jnct, memo_temp = s.scaling_memo_temp;
    const bool same_inputs = st.flags.scaling_memo_valid == 1 &&
                             std::bit_cast<uint64_t>(temp_jnct) == std::bit_cast<uint64_t>(memo_temp);
    if (!same_inputs) {
        scale_and_remember(ev);
        return;
    }
    ev.Vt = (s.temp_jnct + scaling::kKelvinOffset) * scaling::kBoltzmannOverCharge;
    ev.mVt_bjt = ev.Vt * s.m_bjt_T;
    ev.mVt_fd = ev.Vt * s.m_fd_T;
    ev.Is_bjt_T = s.scaling_memo_is;
}

void scaled_gains(Evaluation& ev) {
    auto& s = ev.st.s;
    const ScaledValues v = scale_temperature(ev.st.params, s.temp_jnct, s.m_bjt_T, s.m_fd_T);
    s.Bn = v.Bn;
    s.Bi = v.Bi;
}

void copy_conductances(InstanceState& st) {
    st.dd[0] = st.s.g_be;
    st.dd[1] = st.s.g_ce;
}

void copy_diagnostics(InstanceState& st) {
    copy_conductances(st);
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
