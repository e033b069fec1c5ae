// Formatting the operating point: one column of names, values with 6
// significant digits, units in the headings.
#include "host/output/op_table.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace korvel::sim {

namespace {

// Turns the result table of a bias point into aligned text. One pass sorts the vectors by the form
// of their names into node voltages, branch currents and instance channels, and widens a shared
// name column as it goes. The output is then built group by group with that width, and a group
// without entries gets no heading.
constexpr int kColumn = 14;

std::string cell(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*.6g", kColumn, v);
    return buf;
}

std::string heading(const char* text) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%*s", kColumn, text);
    return buf;
}

// Keeps at least one space after the name, even when the name is as long as the column or longer.
std::string padded(const std::string& s, size_t width) {
    std::string out = s;
    out.resize(std::max(width, s.size() + 1), ' ');
    return out;
}

}  // namespace

std::string operating_point_table(const ResultTable& op) {
    if (op.points() == 0) return "";
    struct Row {
        std::string name;
        double value;
    };
    std::vector<Row> nodes, currents;
    const char* channels[] = {"ic", "ib", "vce", "vbe", "tempjnct", "p_tot"};
    std::map<std::string, std::map<std::string, double>> instances;  // instance -> channel -> value
    std::vector<std::string> instance_order;
    size_t width = 8;
    for (size_t i = 0; i < op.vectors.size(); ++i) {  // an operating point has no scale
        const std::string& name = op.vectors[i].name;
        const double v = op.real[i][0];
        // The two letters and the closing bracket are cut off: "v(out)" has 6 characters, so
        // substr(2, 3) gives "out".
        if (name.rfind("v(", 0) == 0) {
            nodes.push_back({name.substr(2, name.size() - 3), v});
        } else if (name.rfind("i(", 0) == 0) {
            currents.push_back({name.substr(2, name.size() - 3), v});
        } else if (size_t dot = name.rfind('.'); dot != std::string::npos) {
            // The last dot separates the channel, so "x1.q1.ic" gives instance "x1.q1" and channel
            // "ic".
            const std::string inst = name.substr(0, dot), channel = name.substr(dot + 1);
            for (const char* c : channels)
                if (channel == c) {
                    // The map sorts by name, so this list keeps the order of first appearance. The
                    // test must come before the next line, whose operator[] creates the entry.
                    if (!instances.count(inst)) instance_order.push_back(inst);
                    instances[inst][channel] = v;
                }
            width = std::max(width, inst.size() + 2);
            continue;
        } else {
            continue;
        }
        width = std::max(width, name.size());
    }
    std::string out = "Operating point\n";
    if (!nodes.empty()) {
        out += "  " + padded("node", width) + heading("voltage (V)") + "\n";
        for (const auto& r : nodes) out += "  " + padded(r.name, width) + cell(r.value) + "\n";
    }
    if (!currents.empty()) {
        out += "  " + padded("branch", width) + heading("current (A)") + "\n";
        for (const auto& r : currents) out += "  " + padded(r.name, width) + cell(r.value) + "\n";
    }
    if (!instance_order.empty()) {
        out += "  " + padded("instance", width);
        for (const char* h : {"IC (A)", "IB (A)", "VCE (V)", "VBE (V)", "TEMPJNCT (C)", "P_TOT (W)"}) out += heading(h);
        out += "\n";
        for (const auto& inst : instance_order) {
            out += "  " + padded(inst, width);
            for (const char* c : channels) {
                auto it = instances[inst].find(c);
                // A channel that the table lacks shows a dash of the same width, which keeps later
                // values under their headings.
                out += it == instances[inst].end() ? heading("-") : cell(it->second);
            }
            out += "\n";
        }
    }
    return out;
}

}  // namespace korvel::sim
