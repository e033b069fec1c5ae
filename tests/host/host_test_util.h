// Helpers shared by the host tests: run a netlist given as text and look up
// result vectors by name.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/analyses/simulator.h"
#include "host/netlist/reader.h"
#include "host/output/results.h"

namespace korvel::sim::testing {

inline std::string temp_folder(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("korvel_host_" + name + "_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline RunResult run_text(const std::string& text, const std::string& out_dir = "") {
    Netlist n = parse_netlist(text, out_dir.empty() ? "test.cir" : out_dir + "/test.cir");
    RunOptions o;
    o.out_dir = out_dir;
    o.quiet = true;
    o.progress = false;
    o.plugin_path = std::string(KORVEL_BUILD_DIR) + "/libkorvel.so";
    return run_netlist(n, o);
}

// A netlist read as the file at path (its includes relative to it), run without files, stress report or
// plug-in messages: for comparing two runs of one circuit.
inline RunResult run_silently(const std::string& text, const std::string& path) {
    Netlist n = parse_netlist(text, path);
    RunOptions o;
    o.quiet = true;
    o.progress = false;
    o.stress = false;
    o.plugin_path = std::string(KORVEL_BUILD_DIR) + "/libkorvel.so";
    o.plugin_message = [](int, const std::string&) {};
    return run_netlist(n, o);
}

inline const std::vector<double>& vec(const ResultTable& t, const std::string& name) {
    for (size_t i = 0; i < t.vectors.size(); ++i)
        if (t.vectors[i].name == name) return t.real[i];
    ADD_FAILURE() << "no vector " << name;
    static std::vector<double> empty;
    return empty;
}

inline const std::vector<double>& ivec(const ResultTable& t, const std::string& name) {
    for (size_t i = 0; i < t.vectors.size(); ++i)
        if (t.vectors[i].name == name) return t.imag[i];
    ADD_FAILURE() << "no vector " << name;
    static std::vector<double> empty;
    return empty;
}

inline bool has_vec(const ResultTable& t, const std::string& name) {
    for (const auto& v : t.vectors)
        if (v.name == name) return true;
    return false;
}

// Linear interpolation of a transient vector at time t.
inline double at_time(const ResultTable& t, const std::string& name, double time) {
    const auto& ts = vec(t, "time");
    const auto& v = vec(t, name);
    for (size_t i = 1; i < ts.size(); ++i)
        if (ts[i] >= time) {
            double f = (time - ts[i - 1]) / (ts[i] - ts[i - 1]);
            return v[i - 1] + f * (v[i] - v[i - 1]);
        }
    return v.empty() ? 0.0 : v.back();
}

}  // namespace korvel::sim::testing
