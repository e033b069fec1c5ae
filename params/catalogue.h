// The model's self-description: 33 outputs, 70 parameters, 3 nodes, one
// NodeInfoRecord per index. Entry 33 + n is parameter slot n of the parameter
// table; entries 0..32 are output channels 1..33.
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

// What the default-text field of a parameter entry reports.
enum class CatalogueVariant { DefaultTexts, VariableNames };

// The variant this build reports (the build option selects it).
#if defined(KORVEL_CATALOGUE_VARIABLE_NAMES) && KORVEL_CATALOGUE_VARIABLE_NAMES
inline constexpr CatalogueVariant kCatalogueVariant = CatalogueVariant::VariableNames;
#else
inline constexpr CatalogueVariant kCatalogueVariant = CatalogueVariant::DefaultTexts;
#endif

// Rewrites the one static record for `index` and returns it, or returns null
// (record all zero) for an index above 105. Not re-entrant: every call
// overwrites the record.
NodeInfoRecord* catalogue_entry(uint32_t index);
// The same for a chosen variant (both variants are testable in one build).
NodeInfoRecord* catalogue_entry(uint32_t index, CatalogueVariant variant);

}  // namespace korvel
