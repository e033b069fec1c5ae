// Placeholder of the output channels.
#include "plugin/handlers.h"

namespace korvel {
double output_index(const char*) {
    return 0.0;
}
bool output_value(const InstanceState&, uint16_t, double& value) {
    value = 0.0;
    return false;
}
}  // namespace korvel
