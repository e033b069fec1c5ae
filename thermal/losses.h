// Time-step bookkeeping, loss power and switching-cycle accounting.
#pragma once

#include "model/evaluation.h"

namespace korvel {

void step_bookkeeping(Evaluation& ev);  // new step detection, step clock, histories
void loss_power(Evaluation& ev);        // p_el from the solution
void cycle_accounting(Evaluation& ev);  // switching cycles and energies, counted steps only

}  // namespace korvel
