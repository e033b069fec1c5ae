// Time-step bookkeeping, loss power and switching-cycle accounting.
#pragma once

#include <cstdint>

#include "model/evaluation.h"

namespace korvel {

void step_bookkeeping(Evaluation& ev);  // new step detection, step clock, histories
void loss_power(Evaluation& ev);        // p_el from the solution

// Counted steps start once this many new steps have passed.
inline constexpr int32_t kStartupSteps = 5;

// Switching cycles and energies, at the first evaluation of a counted step
// only; the test for one is inline, most evaluations being Newton iterations
// within a step.
void count_step(Evaluation& ev);
inline void cycle_accounting(Evaluation& ev) {
    if (ev.st.words.step_count > kStartupSteps && ev.st.flags.new_step) count_step(ev);
}

}  // namespace korvel
