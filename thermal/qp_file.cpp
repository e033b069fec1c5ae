// Placeholder of the QP file.
#include "plugin/handlers.h"

namespace korvel {
void write_qp_file(const InstanceState&, const char*) {}
void read_qp_file(InstanceState&, const char*) {}
}  // namespace korvel
