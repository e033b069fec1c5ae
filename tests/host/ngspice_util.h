// Running ngspice as an independent oracle: the netlist goes to a file of the
// test's own, ngspice runs in batch mode without a shell, and its raw file is
// read back through read_raw.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "host/output/results.h"

extern char** environ;

namespace korvel::sim::testing {

inline bool find_ngspice(std::string& path) {
    const char* env_path = std::getenv("PATH");
    std::string dirs = env_path ? env_path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/ngspice";
        if (access(candidate.c_str(), X_OK) == 0) {
            path = candidate;
            return true;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// Runs `netlist` in ngspice in batch mode; true when ngspice ran to its end. A netlist of control
// commands only runs no analysis, for which ngspice exits with 1, so the caller judges the files it wrote.
inline bool run_ngspice_batch(const std::string& netlist, const std::string& folder, const std::string& name,
                              std::string& error) {
    std::string exe;
    if (!find_ngspice(exe)) return error = "ngspice not found", false;
    std::string cir = folder + "/" + name + ".cir", log = folder + "/" + name + ".log";
    std::ofstream(cir) << netlist;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string a0 = "ngspice", a1 = "-b";
    char* argv[] = {a0.data(), a1.data(), cir.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return error = "cannot start ngspice", false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return error = "ngspice failed, see " + log, false;
    return true;
}

// Runs `netlist` in ngspice (batch mode, raw file output) and reads the raw file.
inline bool run_ngspice(const std::string& netlist, const std::string& folder, const std::string& name,
                        ResultTable& table, std::string& error) {
    std::string exe;
    if (!find_ngspice(exe)) return error = "ngspice not found", false;
    std::string cir = folder + "/" + name + ".cir", raw = folder + "/" + name + ".raw",
                log = folder + "/" + name + ".log";
    std::ofstream(cir) << netlist;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::string a0 = "ngspice", a1 = "-b", a2 = "-r";
    char* argv[] = {a0.data(), a1.data(), a2.data(), raw.data(), cir.data(), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return error = "cannot start ngspice", false;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return error = "ngspice failed, see " + log, false;
    return read_raw(raw, table, error);
}

}  // namespace korvel::sim::testing
