// Placeholder of the pattern declaration.
#include "plugin/handlers.h"

namespace korvel {
void declare_pattern(InstanceState& st, int kind, const MatrixView& matrix) {
    if (kind == ANALYSIS_AC) declare_small_signal_pattern(st, matrix);
}
}  // namespace korvel
