// The `run` command of korvel-sim: arguments, output folder, the summary.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "host/netlist.h"
#include "host/simulator.h"

namespace korvel::sim {

namespace {

const char* kRunUsage =
    "usage: korvel-sim run NETLIST --out DIR [--quiet] [--raw-ascii] [--plugin PATH]\n"
    "  Runs the analyses of NETLIST (.op .dc .tran .ac) and writes DIR/<analysis>.csv and\n"
    "  DIR/<analysis>.raw (binary; ASCII with --raw-ascii). AC analyses also leave the\n"
    "  plug-in instances' QP files DIR/<instance>.qp.\n";

}  // namespace

int run_command(int argc, char** argv) {
    std::string netlist_path, out_dir;
    RunOptions options;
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
