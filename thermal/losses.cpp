// Placeholder of the step bookkeeping and loss accounts.
#include "thermal/losses.h"

namespace korvel {

void step_bookkeeping(Evaluation& ev) {
    auto& s = ev.st.s;
    ev.st.flags.new_step = (ev.in[1] - s.t_now > 0.0) ? 1 : 0;
    if (ev.st.flags.new_step) s.t_prev = s.t_now;
    s.t_now = ev.in[1];
    s.delta_t = s.t_now - s.t_prev;
}

void loss_power(Evaluation& ev) {
    auto& s = ev.st.s;
    s.p_el = (ev.xv(Unknown::Collector) - ev.xv(Unknown::Emitter)) * ev.xv(Unknown::EmitterCurrent);
    if (s.p_el < 0.0) s.p_el = 0.0;
}

void cycle_accounting(Evaluation&) {}

}  // namespace korvel
