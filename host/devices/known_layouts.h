// What the unknowns of a plug-in of a known layout stand for. The host reads
// every count from the plug-in itself (its catalogue's nodes, the internal
// and entry counts of set-up); where those counts match korvel's layout for
// the analysis kind, its unknowns get their quantity (which sets their
// convergence and truncation-error tolerances) and a name in the model's
// terms for messages. Any other plug-in's internal unknowns are currents.
#pragma once

#include "host/devices/element.h"

namespace korvel::sim {

struct UnknownRole {
    Quantity quantity;
    const char* meaning;
};

// The role of unknown j (terminals first) of an instance with `terminals` nodes and `internal` unknowns of its
// own in analysis `kind`, or null when the layout is not korvel's.
const UnknownRole* known_unknown_role(int kind, int terminals, int internal, int j);

}  // namespace korvel::sim
