// .control ... .endc blocks. korvel-sim runs no script, but a netlist whose
// analyses are written only as control commands (`op`, `dc ...`, `tran ...`,
// `ac ...`, then `run`) runs them as their dot-card forms; `meas` commands
// are .meas cards; every other command is skipped, and one warning names
// them.
#pragma once

#include <string>
#include <vector>

#include "host/netlist/lines.h"

namespace korvel::sim {

struct ControlPlan {
    std::vector<Line> cards;  // ".tran 1n 1u" and the like, with the command's file and line
    std::string warning;      // empty when nothing was skipped
};

// `control` holds the lines between .control and .endc; `has_analyses` says
// whether the netlist has analysis cards of its own, which then take
// precedence.
ControlPlan plan_control(const std::vector<Line>& control, bool has_analyses);

}  // namespace korvel::sim
