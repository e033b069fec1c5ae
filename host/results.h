// Result tables of korvel-sim's analyses and the files written from them:
// CSV (17 significant digits, written to a temporary name and renamed) and
// ngspice-compatible raw files (binary or ASCII).
#pragma once

#include <string>
#include <vector>

namespace korvel::sim {

struct ResultVector {
    std::string name;  // e.g. "time", "v(out)", "i(v1)", "q1.vbe"
    std::string type;  // raw-file type: "time", "frequency", "voltage", "current", "notype"
};

struct ResultTable {
    std::string title;     // netlist title line
    std::string plotname;  // "Operating Point", "DC transfer characteristic", "Transient Analysis", "AC Analysis"
    bool complex = false;
    std::vector<ResultVector> vectors;      // vectors[0] is the scale
    std::vector<std::vector<double>> real;  // real[vector][point]
    std::vector<std::vector<double>> imag;  // imag[vector][point], only when complex

    size_t points() const { return real.empty() ? 0 : real[0].size(); }
};

// Both return false (and leave no partial file at `path`) when writing fails;
// `error` then says why.
bool write_csv(const std::string& path, const ResultTable& table, std::string& error);
bool write_raw(const std::string& path, const ResultTable& table, bool binary, std::string& error);
// Reads a raw file written by write_raw (or by ngspice); false with `error` on failure.
bool read_raw(const std::string& path, ResultTable& table, std::string& error);

}  // namespace korvel::sim
