// The model's self-description: 33 outputs, 70 parameters, 3 nodes, one
// NodeInfoRecord per index.
#pragma once

#include <cstdint>

#include "plugin/host_interface.h"

namespace korvel {

struct OutputDef {
    const char* name;
    const char* description;
};

// Catalogue outputs 0..32 (channel = index + 1).
extern const OutputDef kOutputs[33];
// Nodes in terminal order BASE, EMITTER, COLLECTOR.
extern const OutputDef kNodes[3];

// Rewrites the one static record for `index` and returns it, or returns null
// (record all zero) for an index above 105.
NodeInfoRecord* catalogue_entry(uint32_t index);

}  // namespace korvel
