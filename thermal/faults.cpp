// Placeholder of the fault protection: a device without faults.
#include "thermal/faults.h"

namespace korvel {

EvalOutcome fault_checks(Evaluation&) {
    return EvalOutcome::Completed;
}

void stamp_fault_resistances(Evaluation& ev) {
    const double g = 1e-12;
    ev.v(Entry::FaultBeInnerEndInnerEnd) = g;
    ev.v(Entry::FaultBeInnerEndEmitter) = -g;
    ev.v(Entry::FaultBeEmitterInnerEnd) = -g;
    ev.v(Entry::FaultBeEmitterEmitter) = g;
    ev.v(Entry::FaultCeCollectorCollector) = g;
    ev.v(Entry::FaultCeCollectorEmitter) = -g;
    ev.v(Entry::FaultCeEmitterCollector) = -g;
    ev.v(Entry::FaultCeEmitterEmitter) = g;
}

}  // namespace korvel
