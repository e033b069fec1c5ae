// Placeholder: set-up reports the equation counts of the kind.
#include "plugin/handlers.h"

namespace korvel {

void setup_instance(InstanceState&, HostCallRecord& record, int kind, char*, uint32_t) {
    record.internal_count = kKindCounts[kind].internal_count;
    record.entry_count = kKindCounts[kind].entry_count;
    record.aux_count = 0;
}
void resolve_parameters(InstanceState&, uint32_t) {}
void refresh_parameters(InstanceState&) {}
void release_instance(InstanceState&) {}

}  // namespace korvel
