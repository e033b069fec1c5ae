// The `run` command of korvel-sim.
#pragma once

namespace korvel::sim {

// The command line: korvel-sim run NETLIST --out DIR [--quiet] [--raw-ascii] [--no-stress] ...
int run_command(int argc, char** argv);
// Every option of `run`, as `run --help` and `korvel-sim --help` print them.
const char* run_usage();

}  // namespace korvel::sim
