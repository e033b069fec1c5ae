// DIR/run.txt (see run_record.h).
#include "host/run_record.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace korvel::sim {

namespace {

// Builds the plain-text record of a run as one string and maps a run's outcome to its exit status.
// The text grows from top to bottom: netlist and command, options, one line per analysis, files,
// message and measure counts, exit status, summary. Either pointer in the input may be null, and
// the parts that depend on it are then left out or replaced by the refusal. Nothing here writes to
// disk; the caller gets the string.
std::string number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

const char* method_name(IntegrationMethod m) {
    // Any value other than the first two prints as "auto".
    return m == IntegrationMethod::Trapezoidal ? "trap" : m == IntegrationMethod::Gear2 ? "gear" : "auto";
}

std::string options_line(const Netlist& n) {
    const SimOptions& o = n.options;
    return "reltol=" + number(o.reltol) + " abstol=" + number(o.abstol) + " vntol=" + number(o.vntol) +
           " chgtol=" + number(o.chgtol) + " gmin=" + number(o.gmin) + " trtol=" + number(o.trtol) +
           " hmin=" + number(o.hmin) + " itl1=" + std::to_string(o.itl1) + " itl2=" + std::to_string(o.itl2) +
           " itl4=" + std::to_string(o.itl4) + " method=" + method_name(o.method) +
           " condense=" + (o.condense ? "1" : "0") + " bypass=" + (o.bypass ? "1" : "0") +
           " threads=" + std::to_string(o.threads) + " temp=" + number(n.temp_celsius);
}

std::string analysis_line(const AnalysisResult& a, const AnalysisCard* card) {
    std::string line = "  " + a.name;
    // Without a card the line simply lacks its file and line reference.
    if (card) line += " (" + card->where.file + ":" + std::to_string(card->where.line) + ")";
    line += a.complete ? ": complete, " : ": FAILED, ";
    line += std::to_string(a.points) + (a.name == "tran" ? " timepoints" : " points") + ", " +
            std::to_string(a.iterations) + " Newton iterations";
    // The total is bypassed plus evaluated loads: 30 bypasses and 70 evaluations print "30 of
    // 100".
    if (a.instance_bypasses > 0)
        line += ", " + std::to_string(a.instance_bypasses) + " of " +
                std::to_string(a.instance_bypasses + a.instance_evaluations) + " instance loads bypassed";
    if (!a.complete) line += "; " + a.error;
    return line + "\n";
}

std::string files_part(const RunResult& r) {
    std::string out = "files:\n";
    if (r.files.empty()) out += "  none\n";
    for (const auto& f : r.files) {
        // The match is on the full path, so both lists must spell it alike; only the printed name
        // is cut to its last component.
        const bool partial = std::count(r.partial_files.begin(), r.partial_files.end(), f) > 0;
        out += "  " + std::filesystem::path(f).filename().string() +
               (partial ? ": partial, the points before its analysis stopped\n" : ": complete\n");
    }
    if (r.write_failed) out += "  (a file of this run could not be written: only the files above exist)\n";
    return out;
}

}  // namespace

const char* exit_meaning(int status) {
    switch (status) {
        case kExitDone:
            return "every analysis complete, every file written";
        case kExitNetlistRefused:
            return "the netlist is refused or its plug-in cannot be loaded";
        case kExitUsage:
            return "the command line is wrong";
        case kExitAnalysisFailed:
            return "an analysis failed";
        case kExitWriteFailed:
            return "a result file could not be written";
        case kExitPluginError:
            return "the plug-in reported an error (severity 3)";
    }
    // Reached only by a number outside the enumeration, since status is a plain int.
    return "unknown";
}

// The order of the tests is the precedence: a run with both an unwritten file and a failed
// analysis returns 4, not 3, and plug-in errors count only when nothing else went wrong.
int run_exit_status(const RunResult& result) {
    if (result.write_failed) return kExitWriteFailed;
    if (!result.ok) return kExitAnalysisFailed;
    if (result.plugin_errors > 0) return kExitPluginError;
    return kExitDone;
}

std::string run_record_text(const RunRecordInput& in) {
    std::string out = "korvel-sim run record\n";
    out += "netlist: " + in.netlist_path + "\n";
    if (in.netlist) out += "title: " + in.netlist->title + "\n";
    out += "command:";
    for (const auto& a : in.command) out += " " + a;
    out += "\n";
    if (in.netlist) out += "options: " + options_line(*in.netlist) + "\n";
    out += "analyses:\n";
    if (!in.result) out += "  none run: " + in.refusal + "\n";
    // Testing in.result first keeps the loop from dereferencing null when no analysis ran.
    for (size_t i = 0; in.result && i < in.result->analyses.size(); ++i) {
        // Results and cards are paired by position, so result i must come from card i; the bound
        // check yields null when there are fewer cards.
        const AnalysisCard* card = in.netlist && i < in.netlist->analyses.size() ? &in.netlist->analyses[i] : nullptr;
        out += analysis_line(in.result->analyses[i], card);
    }
    if (in.result) {
        out += files_part(*in.result);
        out += "plug-in messages: " + std::to_string(in.result->plugin_messages) +
               ", of severity 3: " + std::to_string(in.result->plugin_errors) + "\n";
        out += "measures: " + std::to_string(in.result->measures.size()) + "\n";
    }
    // The status is printed as the caller set it, not derived from the result here.
    out += "exit status: " + std::to_string(in.exit_status) + " (" + exit_meaning(in.exit_status) + ")\n";
    if (in.result) {
        out += "summary: " + std::to_string(in.result->files.size()) + " files, " + number(in.result->seconds) + " s\n";
    }
    return out;
}

}  // namespace korvel::sim
