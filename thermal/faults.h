// Latched fault protection: the tests at a new time step, the step requests
// to the host and the fault resistances.
#pragma once

#include "model/evaluation.h"

namespace korvel {

// Runs the fault tests, at the first evaluation of a new time step only;
// StepRequest when the host must repeat the step with out[0] = 1 and out[1] =
// half the step (the evaluation ends there). The test for a new step is
// inline: most evaluations are Newton iterations within a step.
EvalOutcome fault_tests(Evaluation& ev);
inline EvalOutcome fault_checks(Evaluation& ev) {
    return ev.st.flags.new_step ? fault_tests(ev) : EvalOutcome::Completed;
}
void stamp_fault_resistances(Evaluation& ev);  // entries 43..50

}  // namespace korvel
