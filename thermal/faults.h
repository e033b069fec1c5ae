// Latched fault protection: the tests at a new time step, the step requests
// to the host and the fault resistances.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Resistance of a fault path that has not been latched.
inline constexpr double kOpenFaultResistance = 1e12;

// Entries 43..50. Until a latch is set both paths are open: their eight
// entries, which follow one another, are copied from one constant row (two
// at a time), inline at the call; a latched path's stamps are out of line.
// The five latches lie side by side in the flag words, tested at once.
void stamp_latched_fault_resistances(Evaluation& ev);
inline void stamp_fault_resistances(Evaluation& ev) {
    const auto& f = ev.st.flags;
    static_assert(offsetof(FlagWords, fault_temp) - offsetof(FlagWords, fault_vce) == 4 * sizeof(int16_t));
    uint64_t first_four;
    std::memcpy(&first_four, reinterpret_cast<const char*>(&f) + offsetof(FlagWords, fault_vce), sizeof first_four);
    if ((first_four | static_cast<uint16_t>(f.fault_temp)) != 0) {
        stamp_latched_fault_resistances(ev);
        return;
    }
    static_assert(index_of(Entry::FaultBeEmitterEmitter) + 1 == index_of(Entry::FaultCeCollectorCollector));
    static_assert(index_of(Entry::FaultCeEmitterEmitter) - index_of(Entry::FaultBeInnerEndInnerEnd) == 7);
    constexpr double kOpen = 1.0 / kOpenFaultResistance;  // bounded_conductance of a finite 1e12
    static constexpr double kOpenPaths[8] = {kOpen, -kOpen, -kOpen, kOpen, kOpen, -kOpen, -kOpen, kOpen};
    std::memcpy(&ev.v(Entry::FaultBeInnerEndInnerEnd), kOpenPaths, sizeof kOpenPaths);
}

}  // namespace korvel
