// Time-step bookkeeping, loss power and switching-cycle accounting.
//
// The host calls the evaluation several times per time point (its Newton
// iterations) and may retry a rejected step at an earlier time; a new time
// step is recognised only when the time increases. The histories shifted
// here are read by the fault tests and, through p_el_prev, by the junction
// heat source. The accounting runs one evaluation behind the solution: I_bb
// and I_cc still hold what the previous evaluation left.
#include "thermal/losses.h"

#include "plugin/host_interface.h"
#include "thermal/heat_flow.h"

namespace korvel {

namespace {

constexpr int32_t kStepCountLimit = 1000;

void start_cycle(StateDoubles& s, int16_t& charge, int32_t& fall_count) {
    s.t_cycle = s.t_now - s.t_cycle_start;
    s.p_switch = s.t_cycle > s.delta_t ? s.e_switch / s.t_cycle : 0.0;
    s.e_switch = 0.0;
    s.t_cycle_start = s.t_now;
    charge = 1;
    fall_count = 1;
}

}  // namespace

void start_step(InstanceState& st) {
    auto& s = st.s;
    auto& f = st.flags;
    auto& w = st.words;
    f.new_step = 1;
    if (w.step_count < kStepCountLimit) ++w.step_count;
    s.t_prev = s.t_now;
    f.step_clock = f.step_clock == 0 ? 1 : 0;
    s.Ube_prev = s.Ube;
    s.Uce_prev2 = s.Uce_prev;
    s.Uce_prev = s.Uce;
    s.temp_jnct_prev = s.temp_jnct;
}

void count_step(Evaluation& ev) {
    auto& s = ev.st.s;
    auto& f = ev.st.flags;
    auto& w = ev.st.words;
    // Only the first step of a run of like steps acts; an edge of one kind
    // marks the other kind's counter as used.
    switch (classify_edge(s.I_bb_prev3 + s.I_bb_prev4, s.I_bb + s.I_bb_prev, s.i_edge)) {
        case Edge::Rising:
            if (++w.rise_count == 1) start_cycle(s, f.charge, w.fall_count);
            break;
        case Edge::Falling:
            if (++w.fall_count == 1) {
                f.charge = 0;
                w.rise_count = 1;
            }
            break;
        case Edge::None:
            w.rise_count = 0;
            w.fall_count = 0;
            break;
    }

    const double energy = s.delta_t * s.p_el;
    s.e_switch += energy;
    s.e_tot += energy;
    s.p_tot = s.t_now > 1e-12 ? s.e_tot / s.t_now : 0.0;

    s.I_bb_prev4 = s.I_bb_prev3;
    s.I_bb_prev3 = s.I_bb_prev2;
    s.I_bb_prev2 = s.I_bb_prev;
    s.I_bb_prev = s.I_bb;
    s.I_cc_prev2 = s.I_cc_prev;
    s.I_cc_prev = s.I_cc;
    s.p_el_prev = s.p_el;
}

}  // namespace korvel
