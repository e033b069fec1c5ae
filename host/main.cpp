// korvel-sim: the reference host simulator of the korvel plug-in.
#include <cstring>
#include <iostream>
#include <string>

#include "host/analyses/simulator.h"
#include "host/cli.h"

#if __has_include("host/output/plot.h")
#include "host/output/plot.h"
// Both the help text and the dispatch in main test this, so a build without the plot header still
// compiles.
#define KORVEL_SIM_HAS_PLOT 1
#endif

namespace {

// Picks the command from the first argument and hands the rest to its handler, whose return value
// becomes the exit code. Help and version go to stdout and return 0. A missing or unknown command
// prints the usage to stderr and returns 2.
const char* kUsage = "korvel-sim " KORVEL_SIM_VERSION
                     " - reference host simulator for the korvel plug-in\n"
                     "usage:\n"
                     "  korvel-sim run NETLIST --out DIR [--quiet] [--raw-ascii] [--no-stress] [--plugin PATH]\n"
                     "                 [--threads N]\n"
                     "  korvel-sim plot FILE VECTOR... -o out.png|svg\n"
                     "  korvel-sim --help | --version\n";

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        // Every command with every option of it.
        std::cout << kUsage << "\n" << korvel::sim::run_usage();
#ifdef KORVEL_SIM_HAS_PLOT
        std::cout << "\n" << korvel::sim::plot_usage();
#endif
        std::cout << "\n  --version       the version\n";
        return 0;
    }
    if (cmd == "--version" || cmd == "-V") {
        std::cout << "korvel-sim " << KORVEL_SIM_VERSION << "\n";
        return 0;
    }
    // The handler's argv[0] is its first own argument, not a program name: "korvel-sim run a.cir
    // --out d" passes three arguments starting at a.cir.
    if (cmd == "run") return korvel::sim::run_command(argc - 2, argv + 2);
    if (cmd == "plot") {
#ifdef KORVEL_SIM_HAS_PLOT
        return korvel::sim::run_plot_command(argc - 2, argv + 2);
#else
        // The command is still recognised here, so the user gets this message instead of "unknown
        // command".
        std::cerr << "korvel-sim: plot: not available yet\n";
        return 2;
#endif
    }
    std::cerr << "korvel-sim: unknown command '" << cmd << "'\n" << kUsage;
    return 2;
}
