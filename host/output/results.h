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
    // In a complex table: a real quantity (its imaginary part kept at 0), written as one real column and in
    // the raw file as a real plot after the complex one.
    bool real_only = false;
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
// A file with several plots gives its first one.
bool read_raw(const std::string& path, ResultTable& table, std::string& error);

// Every plot of a raw file, in file order.
bool read_raw_plots(const std::string& path, std::vector<ResultTable>& plots, std::string& error);
// Reads a CSV file written by write_csv: vector types follow from the names
// (time, frequency, v(...), i(...)); re(x) and im(x) columns make complex x.
bool read_csv(const std::string& path, ResultTable& table, std::string& error);
// Raw or CSV, told apart by the file's first line.
bool read_result_file(const std::string& path, ResultTable& table, std::string& error);

// False with `error` when the table's shape is inconsistent (vector count,
// point counts, imaginary parts).
bool check_table(const ResultTable& table, std::string& error);
// The raw-file type that a vector name implies: "time", "frequency",
// "voltage" for v(...), "current" for i(...); for a plug-in channel
// <instance>.<channel> the type of its quantity ("voltage" for VBE, VBC,
// VCE; "current" for IC, IB, I_C, I_B; "temperature" for TEMPJNCT, TEMPINTR,
// TEMPC; "power" for PEL, PCOND, PCONV, PRAD, P_SWITCH, P_TOT; "capacitance"
// for CBE, CBC, CCE; all types ngspice knows); else "notype".
std::string type_from_name(const std::string& name);

}  // namespace korvel::sim
