// The netlist reader of korvel-sim: a SPICE-shaped circuit description read
// from a file (title line, `*` and `;` comments, `+` continuation,
// case-insensitive names, SPICE number suffixes, .param expressions, .include
// relative to the including file). The reader checks everything it can
// without the plug-in; errors carry the file and line they come from.
#pragma once

#include <cstdint>
#include <string>

#include "host/netlist/cards.h"

namespace korvel::sim {

// How far the includes of one netlist may reach: nesting depth, files
// included in all (a file that includes the next one four times makes 4^n
// inclusions at depth n), and the bytes of the netlist and every inclusion.
// Subcircuits likewise: instances inside instances, and the lines all X lines
// expand to (a body that places the next subcircuit four times makes 4^n
// lines at depth n), counted before any is read.
struct ReadLimits {
    int include_depth = 64;
    long included_files = 10000;
    uintmax_t total_bytes = uintmax_t{1} << 30;
    int subcircuit_depth = 64;
    long expanded_lines = 1'000'000;
};

// Reads a netlist file (with its includes). Throws NetlistError.
Netlist read_netlist(const std::string& path);
// Reads a netlist from text; `name` stands for the file in messages and as
// the folder that relative paths start from.
Netlist parse_netlist(const std::string& text, const std::string& name, const ReadLimits& limits = {});

}  // namespace korvel::sim
