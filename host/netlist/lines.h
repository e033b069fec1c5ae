// One logical line of a netlist: continuations joined, comments dropped, with
// the file and line it starts at.
#pragma once

#include <string>

#include "host/netlist/cards.h"

namespace korvel::sim {

struct Line {
    std::string text;
    SourceLocation where;
};

}  // namespace korvel::sim
