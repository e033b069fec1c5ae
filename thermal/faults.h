// Latched fault protection: the tests at a new time step, the step requests
// to the host and the fault resistances.
#pragma once

#include "model/evaluation.h"

namespace korvel {

// Step 14: the fault tests, at the first evaluation of a new time step only;
// StepRequest when the host must repeat the step with out[0] = 1 and out[1] =
// half the step (the evaluation ends there).
EvalOutcome fault_tests(Evaluation& ev);
inline EvalOutcome fault_checks(Evaluation& ev) {
    return ev.st.flags.new_step ? fault_tests(ev) : EvalOutcome::Completed;
}

// Resistance of a fault path that has not been latched, and its conductance
// as stamped: a constant, so an open path costs no division.
inline constexpr double kOpenFaultResistance = 1e12;
inline constexpr double kOpenFaultConductance = 1.0 / kOpenFaultResistance;

// Step 22: entries 43..50, the fault paths open (1e12 Ohm) until latched.
void stamp_fault_resistances(Evaluation& ev);

}  // namespace korvel
