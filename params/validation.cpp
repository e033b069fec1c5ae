// Placeholder of the range check.
#include "plugin/handlers.h"

namespace korvel {
void validate_parameters(InstanceState&) {}
}  // namespace korvel
