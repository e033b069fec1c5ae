// Latched fault protection: the tests at a new time step, the step requests
// to the host and the fault resistances.
#pragma once

#include "model/evaluation.h"

namespace korvel {

// Runs the fault tests; StepRequest when the host must repeat the step with
// out[0] = 1 and out[1] = half the step (the evaluation ends there).
EvalOutcome fault_checks(Evaluation& ev);
void stamp_fault_resistances(Evaluation& ev);  // entries 43..50

}  // namespace korvel
