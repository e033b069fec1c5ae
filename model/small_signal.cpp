// Placeholder of the small-signal evaluation.
#include "plugin/handlers.h"

namespace korvel {
void declare_small_signal_pattern(InstanceState&, const MatrixView&) {}
void evaluate_small_signal(InstanceState&, const double*, const VectorView&, const MatrixView&) {}
}  // namespace korvel
