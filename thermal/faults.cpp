// Latched fault protection. At the first evaluation of every new time step
// the five breakthrough tests look at the values the previous steps left
// (histories of the step bookkeeping). A trip first makes the host halve the
// step, so that the switch to the fault resistor lands on a fine time grid;
// once half the step is no longer than the host's smallest step, the latch is
// set for good. The latches switch low fault resistors across the damaged
// path; the collector-emitter type also ends the self-heating.
#include "thermal/faults.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "params/param_table.h"
#include "thermal/heat_flow.h"

namespace korvel {

namespace {

void stamp_conductance(Evaluation& ev, double g, Entry diag_a, Entry off_ab, Entry off_ba, Entry diag_b) {
    ev.v(diag_a) = g;
    ev.v(off_ab) = -g;
    ev.v(off_ba) = -g;
    ev.v(diag_b) = g;
}

// Base-emitter path from the base connector's inner end to the inner emitter;
// collector-emitter path between the inner collector and emitter.
void stamp_fault_paths(Evaluation& ev, double g_be, double g_ce) {
    stamp_conductance(ev, g_be, Entry::FaultBeInnerEndInnerEnd, Entry::FaultBeInnerEndEmitter,
                      Entry::FaultBeEmitterInnerEnd, Entry::FaultBeEmitterEmitter);
    stamp_conductance(ev, g_ce, Entry::FaultCeCollectorCollector, Entry::FaultCeCollectorEmitter,
                      Entry::FaultCeEmitterCollector, Entry::FaultCeEmitterEmitter);
}

}  // namespace

EvalOutcome fault_tests(Evaluation& ev) {
    auto& st = ev.st;
    const auto& s = st.s;

    // In order; the voltage and base current tests compare magnitudes, the
    // collector current threshold keeps its sign and the temperature is
    // compared in degrees Celsius.
    struct Test {
        int16_t& latch;
        bool tripped;
    };
    Test tests[] = {
        {st.flags.fault_vbe, std::fabs(s.Ube_prev) > std::fabs(ev.param(VBREAK_BE))},
        {st.flags.fault_vce, std::fabs(s.Uce_prev2) > std::fabs(ev.param(VBREAK_CE))},
        {st.flags.fault_ib, std::fabs(s.I_bb_prev) > std::fabs(ev.param(IBREAK_B))},
        {st.flags.fault_ic, std::fabs(s.I_cc_prev) > ev.param(IBREAK_C)},
        {st.flags.fault_temp, s.temp_jnct_prev > ev.param(TEMPBREAK)},
    };
    for (Test& test : tests) {
        if (test.latch || !test.tripped) continue;
        if (0.5 * s.delta_t > ev.in[5]) {
            ev.out[0] = 1.0;
            ev.out[1] = 0.5 * s.delta_t;
            return EvalOutcome::StepRequest;
        }
        test.latch = 1;
    }
    return EvalOutcome::Completed;
}

void stamp_fault_resistances(Evaluation& ev) {
    const auto& f = ev.st.flags;
    const bool be_latched = f.fault_vbe || f.fault_ib;
    const bool ce_latched = f.fault_vce || f.fault_ic || f.fault_temp;
    const double g_be =
        be_latched ? bounded_conductance(ev.param(RFAULT_BE), kParams[RFAULT_BE].lower) : kOpenFaultConductance;
    const double g_ce =
        ce_latched ? bounded_conductance(ev.param(RFAULT_CE), kParams[RFAULT_CE].lower) : kOpenFaultConductance;
    stamp_fault_paths(ev, g_be, g_ce);
}

}  // namespace korvel
