// Placeholder of the catalogue.
#include "params/catalogue.h"

#include <cstring>

namespace korvel {
const OutputDef kOutputs[33] = {};
const OutputDef kNodes[3] = {
    {"BASE", "Base Connector"}, {"EMITTER", "Emitter Connector"}, {"COLLECTOR", "Collector Connector"}};
NodeInfoRecord* catalogue_entry(uint32_t) {
    return nullptr;
}
}  // namespace korvel
