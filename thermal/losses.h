// Time-step bookkeeping, loss power and switching-cycle accounting.
#pragma once

#include <cstdint>

#include "model/evaluation.h"
#include "plugin/host_interface.h"

namespace korvel {

// Step 6: new step detection, step clock, histories.
void start_step(InstanceState& st);
inline void step_bookkeeping(Evaluation& ev) {
    auto& s = ev.st.s;
    const double time = ev.in[1];
    if (time - s.t_now > 0.0) {
        start_step(ev.st);
    } else {
        ev.st.flags.new_step = 0;
    }
    s.t_now = time;
    s.delta_t = s.t_now - s.t_prev;
}

// Step 9: p_el from the solution.
inline void loss_power(Evaluation& ev) {
    auto& s = ev.st.s;
    const double p = (ev.xv(Unknown::Collector) - ev.xv(Unknown::Emitter)) * ev.xv(Unknown::EmitterCurrent);
    s.p_el = p < 0.0 ? 0.0 : p;
    // An operating point heats with its own loss at once.
    if (ev.kind == ANALYSIS_DC) s.p_el_prev = s.p_el;
}

// Counted steps start once this many new steps have passed.
inline constexpr int32_t kStartupSteps = 5;

// Step 11: switching cycles and energies, at the first evaluation of a
// counted step only.
void count_step(Evaluation& ev);
inline void cycle_accounting(Evaluation& ev) {
    if (ev.st.words.step_count > kStartupSteps && ev.st.flags.new_step) count_step(ev);
}

}  // namespace korvel
