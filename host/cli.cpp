// The `run` command of korvel-sim: arguments, output folder, the summary.
#include "host/cli.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "host/analyses/simulator.h"
#include "host/netlist/reader.h"
#include "host/output/output_folder.h"
#include "host/output/stress_report.h"
#include "host/run_record.h"

namespace korvel::sim {

namespace {

// Carries one run command from its arguments to an exit status. The arguments are parsed and the
// netlist read before the output folder is touched; then the folder is cleared, the analyses run,
// the summary is printed and the run is recorded. RunArguments holds the settings on the way in,
// and a RunRecordInput gathers what run.txt needs, for a refused simulation as well as a finished
// one. Steps that fail report on stderr and end the command with a status of their own.
const char* kRunUsage =
    "usage: korvel-sim run NETLIST --out DIR [--quiet] [--raw-ascii] [--no-stress] [--plugin PATH] [--threads N]\n"
    "  Runs the analyses of NETLIST (.op .dc .tran .ac) and writes DIR/<analysis>.csv and\n"
    "  DIR/<analysis>.raw, and DIR/meas.txt for .meas cards. AC analyses also leave the\n"
    "  plug-in instances' QP files DIR/<instance>.qp. DIR/run.txt records the run; the files\n"
    "  an earlier run wrote in DIR (listed in DIR/.korvel-sim-manifest) are removed first.\n"
    "options:\n"
    "  -o, --out DIR   the output folder (required; created when missing)\n"
    "  -q, --quiet     no summary, warnings, operating-point table or measures on the terminal\n"
    "  --raw-ascii     ASCII raw files instead of binary ones\n"
    "  --no-stress     no stress report after a transient (by default its table on the terminal,\n"
    "                  DIR/stress.csv and DIR/stress.png for the plug-in instances)\n"
    "  --plugin PATH   the plug-in library (over the netlist's .plugin and the default beside korvel-sim)\n"
    "  --threads N     threads that evaluate the plug-in instances (0: from the circuit's size;\n"
    "                  over the netlist's .options threads)\n"
    "  -h, --help      this text\n"
    "exit status: 0 done, 1 netlist refused, 2 usage, 3 an analysis failed, 4 results not written,\n"
    "  5 the plug-in reported an error (severity 3) in a run that is otherwise complete\n";

// The command line's settings.
struct RunArguments {
    // Empty means not given. parse_arguments tests both after its loop, so options and netlist may
    // come in any order.
    std::string netlist_path, out_dir;
    RunOptions options;
    int threads = -1;  // -1: as the netlist says
};

// Reads the arguments; an exit status where the command ends here (help, a usage error), else -1.
int parse_arguments(int argc, char** argv, RunArguments& r) {
    // argv starts after the word run, so the count begins at 0 and not 1.
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--out" || a == "-o") {
            // The comma operator prints the message and then yields 2 as the status. The next
            // argument is taken as it stands, even one that begins with a dash.
            if (++i >= argc) return std::cerr << "korvel-sim: --out needs a folder\n", 2;
            r.out_dir = argv[i];
        } else if (a == "--quiet" || a == "-q") {
            r.options.quiet = true;
        } else if (a == "--no-stress") {
            r.options.stress = false;
        } else if (a == "--raw-ascii") {
            r.options.raw_ascii = true;
        } else if (a == "--plugin") {
            if (++i >= argc) return std::cerr << "korvel-sim: --plugin needs a path\n", 2;
            r.options.plugin_path = argv[i];
        } else if (a == "--threads") {
            if (++i >= argc) return std::cerr << "korvel-sim: --threads needs a number\n", 2;
            char* end = nullptr;
            const long n = std::strtol(argv[i], &end, 10);
            // end == argv[i] means no digits at all, and *end catches a tail as in 4x. A number
            // too large for long comes back as the largest long and fails the upper bound.
            // Refusing negatives keeps -1 free as the mark for not given.
            if (end == argv[i] || *end != '\0' || n < 0 || n > 256)
                return std::cerr << "korvel-sim: --threads takes a whole number from 0 to 256\n", 2;
            r.threads = static_cast<int>(n);
        } else if (a == "--help" || a == "-h") {
            std::cout << kRunUsage;
            // Zero ends the command with success, so nothing after --help is read.
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "korvel-sim: unknown option " << a << "\n" << kRunUsage;
            return 2;
        } else if (r.netlist_path.empty()) {
            r.netlist_path = a;
        } else {
            std::cerr << "korvel-sim: more than one netlist given\n" << kRunUsage;
            return 2;
        }
    }
    if (r.netlist_path.empty()) return std::cerr << kRunUsage, 2;
    if (r.out_dir.empty()) return std::cerr << "korvel-sim: --out DIR is required\n" << kRunUsage, 2;
    return -1;
}

// The failures always; unless quiet, each analysis's counts and the files written.
void print_summary(const RunResult& result, const RunOptions& options, const std::string& out_dir) {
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
        // The table goes to stdout while the lines around it go to stderr; the flush sends it out
        // before the next analysis is reported.
        if (a.stress.summarised && !a.stress.devices.empty()) std::cout << stress_table(a.stress) << std::flush;
    }
    if (result.plugin_errors > 0)
        std::cerr << "korvel-sim: the plug-in reported " << result.plugin_errors
                  << " error(s) of severity 3; its results are suspect\n";
    if (!options.quiet) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.3f s", result.seconds);
        std::cerr << "korvel-sim: " << result.files.size() << " files in " << out_dir << ", " << buf << "\n";
    }
}

// Writes DIR/run.txt and the manifest of the files this run wrote; false (reported) when they cannot be.
bool record_run(const RunArguments& args, RunRecordInput& record) {
    std::string err;
    const std::string path = args.out_dir + "/run.txt";
    // A refused simulation has no result, so its manifest lists run.txt alone.
    std::vector<std::string> files = record.result ? record.result->files : std::vector<std::string>();
    if (write_text_file(path, run_record_text(record), err)) files.push_back(path);
    // When run.txt could not be written, err is set and no manifest is attempted. The manifest
    // comes last because it has to list run.txt.
    if (err.empty() && write_manifest(args.out_dir, files, err)) return true;
    std::cerr << "korvel-sim: cannot record the run: " << err << "\n";
    return false;
}

// The output folder made writable and cleared of an earlier run's files and temporaries; false (reported)
// when it cannot be.
bool clear_output_folder(const RunArguments& args) {
    std::string why;
    if (!prepare_output_folder(args.out_dir, why)) {
        std::cerr << "korvel-sim: " << why << "\n";
        return false;
    }
    if (const int stale = remove_stale_temporaries(args.out_dir); stale > 0 && !args.options.quiet)
        std::cerr << "korvel-sim: removed " << stale << " temporary file(s) of an interrupted run from " << args.out_dir
                  << "\n";
    // Below zero means failure, with the reason in why; any other return lets the run go on.
    if (remove_previous_run(args.out_dir, why) < 0) {
        std::cerr << "korvel-sim: " << why << "\n";
        return false;
    }
    return true;
}

}  // namespace

const char* run_usage() {
    return kRunUsage;
}

int run_command(int argc, char** argv) {
    RunArguments args;
    // -1 means go on; 0 is a finished --help and so must end the command here too.
    if (const int status = parse_arguments(argc, argv, args); status >= 0) return status;
    Netlist netlist;
    try {
        netlist = read_netlist(args.netlist_path);
    } catch (const NetlistError& e) {
        std::cerr << "korvel-sim: " << e.what() << "\n";
        return kExitNetlistRefused;
    }
    // 0 counts as given and replaces the netlist's own setting; -1 leaves that setting alone.
    if (args.threads >= 0) netlist.options.threads = args.threads;
    // Tested before the folder is cleared, so a netlist with nothing to run leaves an earlier
    // run's files in place.
    if (netlist.analyses.empty()) {
        std::cerr << "korvel-sim: " << args.netlist_path << ": no analysis (.op, .dc, .tran or .ac)\n";
        return kExitNetlistRefused;
    }
    // Before the simulation: a folder that cannot take the results is found before the time is spent.
    if (!clear_output_folder(args)) return kExitWriteFailed;
    args.options.out_dir = args.out_dir;
    RunRecordInput record;
    record.netlist_path = args.netlist_path;
    record.command = {"korvel-sim", "run"};
    record.command.insert(record.command.end(), argv, argv + argc);
    // The record points to netlist and result and owns neither, so both must live until the last
    // record_run.
    record.netlist = &netlist;
    RunResult result;
    try {
        result = run_netlist(netlist, args.options);
    } catch (const std::exception& e) {  // NetlistError and any other
        std::cerr << "korvel-sim: " << e.what() << "\n";
        record.refusal = e.what();
        record.exit_status = kExitNetlistRefused;
        // record_run reports its own failure; the status stays that of the refusal either way.
        record_run(args, record);
        return kExitNetlistRefused;
    }
    print_summary(result, args.options, args.out_dir);
    record.result = &result;
    // Set before record_run, which turns the record into the text of run.txt.
    record.exit_status = run_exit_status(result);
    // A record that cannot be written takes precedence over the analyses' status, so a run that
    // failed in both ways ends with kExitWriteFailed.
    if (!record_run(args, record)) return kExitWriteFailed;
    return record.exit_status;
}

}  // namespace korvel::sim
