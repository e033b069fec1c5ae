// The `run` command of korvel-sim: arguments, output folder, the summary.
#include "host/cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "host/analyses/simulator.h"
#include "host/netlist/reader.h"

namespace korvel::sim {

namespace {

const char* kRunUsage =
    "usage: korvel-sim run NETLIST --out DIR [--quiet] [--raw-ascii] [--plugin PATH] [--threads N]\n"
    "  Runs the analyses of NETLIST (.op .dc .tran .ac) and writes DIR/<analysis>.csv and\n"
    "  DIR/<analysis>.raw, and DIR/meas.txt for .meas cards. AC analyses also leave the\n"
    "  plug-in instances' QP files DIR/<instance>.qp.\n"
    "options:\n"
    "  -o, --out DIR   the output folder (required; created when missing)\n"
    "  -q, --quiet     no summary, warnings, operating-point table or measures on the terminal\n"
    "  --raw-ascii     ASCII raw files instead of binary ones\n"
    "  --plugin PATH   the plug-in library (over the netlist's .plugin and the default beside korvel-sim)\n"
    "  --threads N     threads that evaluate the plug-in instances (0: from the circuit's size;\n"
    "                  over the netlist's .options threads)\n"
    "  -h, --help      this text\n";

}  // namespace

const char* run_usage() {
    return kRunUsage;
}

int run_command(int argc, char** argv) {
    std::string netlist_path, out_dir;
    RunOptions options;
    int threads = -1;  // -1: as the netlist says
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--out" || a == "-o") {
            if (++i >= argc) return std::cerr << "korvel-sim: --out needs a folder\n", 2;
            out_dir = argv[i];
        } else if (a == "--quiet" || a == "-q") {
            options.quiet = true;
        } else if (a == "--raw-ascii") {
            options.raw_ascii = true;
        } else if (a == "--plugin") {
            if (++i >= argc) return std::cerr << "korvel-sim: --plugin needs a path\n", 2;
            options.plugin_path = argv[i];
        } else if (a == "--threads") {
            if (++i >= argc) return std::cerr << "korvel-sim: --threads needs a number\n", 2;
            char* end = nullptr;
            const long n = std::strtol(argv[i], &end, 10);
            if (end == argv[i] || *end != '\0' || n < 0 || n > 256)
                return std::cerr << "korvel-sim: --threads takes a whole number from 0 to 256\n", 2;
            threads = static_cast<int>(n);
        } else if (a == "--help" || a == "-h") {
            std::cout << kRunUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "korvel-sim: unknown option " << a << "\n" << kRunUsage;
            return 2;
        } else if (netlist_path.empty()) {
            netlist_path = a;
        } else {
            std::cerr << "korvel-sim: more than one netlist given\n" << kRunUsage;
            return 2;
        }
    }
    if (netlist_path.empty()) return std::cerr << kRunUsage, 2;
    if (out_dir.empty()) return std::cerr << "korvel-sim: --out DIR is required\n" << kRunUsage, 2;
    Netlist netlist;
    try {
        netlist = read_netlist(netlist_path);
    } catch (const NetlistError& e) {
        std::cerr << "korvel-sim: " << e.what() << "\n";
        return 1;
    }
    if (threads >= 0) netlist.options.threads = threads;
    if (netlist.analyses.empty()) {
        std::cerr << "korvel-sim: " << netlist_path << ": no analysis (.op, .dc, .tran or .ac)\n";
        return 1;
    }
    std::error_code ec;
    std::filesystem::create_directories(out_dir, ec);
    if (!std::filesystem::is_directory(out_dir, ec)) {
        std::cerr << "korvel-sim: cannot create the output folder " << out_dir << "\n";
        return 1;
    }
    options.out_dir = out_dir;
    RunResult result;
    try {
        result = run_netlist(netlist, options);
    } catch (const NetlistError& e) {
        std::cerr << "korvel-sim: " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "korvel-sim: " << e.what() << "\n";
        return 1;
    }
    for (const auto& a : result.analyses) {
        if (!a.complete) std::cerr << "korvel-sim: " << a.name << ": " << a.error << "\n";
        if (options.quiet) continue;
        std::cerr << "korvel-sim: " << a.name << ": " << a.points << (a.name == "tran" ? " timepoints" : " points")
                  << ", " << a.iterations << " Newton iterations";
        if (a.name == "tran")
            std::cerr << ", " << a.rejected << " rejected steps, " << a.step_requests << " step requests";
        if (a.gmin_stepping) std::cerr << ", gmin stepping";
        if (a.source_stepping) std::cerr << ", source stepping";
        std::cerr << "\n";
    }
    if (!options.quiet) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f s", result.seconds);
        std::cerr << "korvel-sim: " << result.files.size() << " files in " << out_dir << ", " << buf << "\n";
    }
    return result.ok ? 0 : 3;
}

}  // namespace korvel::sim
