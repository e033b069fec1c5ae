// Placeholder of the evaluation sequence.
#include "plugin/handlers.h"

namespace korvel {
EvalOutcome evaluate(InstanceState& st, int, const double*, double*, const VectorView&, const MatrixView&) {
    refresh_parameters(st);
    validate_parameters(st);
    return EvalOutcome::Completed;
}
}  // namespace korvel
