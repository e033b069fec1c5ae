// The `run` command of korvel-sim.
#pragma once

namespace korvel::sim {

// The command line: korvel-sim run NETLIST --out DIR [--quiet] [--raw-ascii] [--no-stress] ...
int run_command(int argc, char** argv);

}  // namespace korvel::sim
