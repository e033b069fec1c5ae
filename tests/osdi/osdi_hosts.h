// The two hosts of the OSDI tests on one circuit: korvel-sim in this process,
// and ngspice 46 with korvel.osdi (build/ngspice-osdi) in batch mode. A test
// writes the circuit once (title, .model cards, elements) and adds each host's
// analysis: korvel-sim's cards, ngspice's .control commands, which write their
// vectors to a raw file read back here. Without an OSDI ngspice the tests
// skip with the reason the build found.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"

namespace korvel::osdi::testing {

using sim::ResultTable;

#define SKIP_WITHOUT_OSDI_NGSPICE()                                                                   \
    do {                                                                                              \
        if (std::string(KORVEL_OSDI_NGSPICE).empty())                                                 \
            GTEST_SKIP() << "no OSDI-enabled ngspice (Debian's ngspice 46 from bookworm-backports): " \
                         << KORVEL_OSDI_NGSPICE_MISSING;                                              \
    } while (0)

inline std::string read_text(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct NgspiceRun {
    bool exited = false;
    int status = -1;
    std::string log;  // stdout and stderr
};

// Runs build/ngspice-osdi -b on `netlist` in `folder`.
inline NgspiceRun run_ngspice_osdi(const std::string& netlist, const std::string& folder, const std::string& name) {
    const std::string cir = folder + "/" + name + ".cir", log = folder + "/" + name + ".log";
    std::ofstream(cir) << netlist;
    const std::string exe = std::string(KORVEL_BUILD_DIR) + "/ngspice-osdi";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string a0 = "ngspice-osdi", a1 = "-b";
    std::string path = cir;
    char* argv[] = {a0.data(), a1.data(), path.data(), nullptr};
    NgspiceRun r;
    pid_t pid;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -1;
    r.log = read_text(log);
    return r;
}

// korvel-sim's run of a circuit, every channel of every instance kept (its
// default .save keeps four per instance; the comparisons read them all).
inline sim::RunResult run_korvel_sim(const std::string& netlist, const std::string& out_dir = "") {
    const size_t title_end = netlist.find('\n');
    return sim::testing::run_text(netlist.substr(0, title_end + 1) + ".save all\n" + netlist.substr(title_end + 1),
                                  out_dir);
}

// The circuit with ngspice's control commands; they write `raw` themselves.
inline std::string ngspice_netlist(const std::string& circuit, const std::string& control) {
    return circuit + ".control\n" + control + "\n.endc\n.end\n";
}

// Runs the circuit in ngspice and reads the raw file the commands wrote.
inline bool ngspice_table(const std::string& circuit, const std::string& control, const std::string& folder,
                          const std::string& name, ResultTable& table, std::string& error) {
    const NgspiceRun r = run_ngspice_osdi(ngspice_netlist(circuit, control), folder, name);
    if (!r.exited) return error = "ngspice-osdi did not run", false;
    if (!sim::read_raw(folder + "/" + name + ".raw", table, error)) return error += "\n" + r.log, false;
    return true;
}

// ngspice commands that save the operating-point variables of an instance as
// vectors "<inst>.<channel>" of the present plot.
inline std::string save_channels(const std::string& inst, const std::vector<std::string>& channels) {
    std::string s;
    for (const auto& c : channels) s += "let " + inst + "." + c + " = @" + inst + "[" + c + "]\n";
    return s;
}

// A vector of a table by name, null when there is none.
inline const std::vector<double>* find_vec(const ResultTable& t, const std::string& name) {
    for (size_t i = 0; i < t.vectors.size(); ++i)
        if (t.vectors[i].name == name) return &t.real[i];
    return nullptr;
}

// ngspice names a node voltage by the bare node name in a written plot.
inline const std::vector<double>* ngspice_vec(const ResultTable& t, const std::string& name) {
    if (const auto* v = find_vec(t, name)) return v;
    if (name.size() > 3 && name.rfind("v(", 0) == 0) return find_vec(t, name.substr(2, name.size() - 3));
    if (name.size() > 3 && name.rfind("i(", 0) == 0) return find_vec(t, name.substr(2, name.size() - 3) + "#branch");
    return nullptr;
}

inline double relative_difference(double a, double b, double floor) {
    return std::fabs(a - b) / std::max({std::fabs(a), std::fabs(b), floor});
}

}  // namespace korvel::osdi::testing
