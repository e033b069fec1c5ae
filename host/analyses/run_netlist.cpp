// Running every analysis of a netlist and writing its tables.
#include <chrono>
#include <iostream>
#include <map>

#include "host/analyses/runner.h"
#include "host/analyses/simulator.h"
#include "host/output/op_table.h"
#include "host/output/output_folder.h"
#include "host/output/results.h"
#include "host/output/stress_report.h"

namespace korvel::sim {

namespace {

void write_failed(RunResult& result, const std::string& what, std::string& err) {
    std::cerr << "korvel-sim: " << what << ": " << err << "\n";
    result.ok = false;
    result.write_failed = true;
    err.clear();
}

// The CSV and raw file of one analysis. An earlier run's pair goes first, also when this run has no points
// to write: a failed write (a full disk) then leaves no old file beside a new one.
void write_result_set(const RunOptions& options, const std::string& base, const ResultTable& table, RunResult& result) {
    std::string err;
    auto failed = [&](const std::string& what) { write_failed(result, what, err); };
    if (!remove_result_set(options.out_dir, base, err)) return failed("cannot replace the results of " + base);
    if (table.points() == 0) return;
    const std::string csv = options.out_dir + "/" + base + ".csv";
    const std::string raw = options.out_dir + "/" + base + ".raw";
    if (write_csv(csv, table, err))
        result.files.push_back(csv);
    else
        failed("cannot write " + csv);
    if (write_raw(raw, table, !options.raw_ascii, err))
        result.files.push_back(raw);
    else
        failed("cannot write " + raw);
}

// A transient's stress report: summarised from its channels, then stress.csv and its sheets (stress2.csv, ...
// for a later .tran) in place of an earlier run's, which go also when no report is written now.
void write_stress_report(const RunOptions& options, const std::string& base, StressReport& stress, RunResult& result) {
    std::string err;
    if (!stress.devices.empty() && stress.channels.points() > 0 && !summarise_stress(stress, err)) {
        std::cerr << "korvel-sim: " << err << "\n";
        result.ok = false;
    }
    if (options.out_dir.empty()) return;
    const std::string stem = options.out_dir + "/stress" + base.substr(4);
    if (!remove_stress_files(stem, err)) return write_failed(result, "cannot replace the stress report", err);
    if (stress.summarised && !write_stress_files(stress, stem, options.quiet, result.files, std::cerr, err))
        write_failed(result, "stress report", err);
}

// The measures on the terminal and in DIR/meas.txt. An earlier run's meas.txt goes first, also when this
// netlist has none, so that the folder never shows measures of another run beside these results.
void report_measures(RunResult& result, const RunOptions& options) {
    if (!options.quiet)
        for (const auto& m : result.measures)
            std::cerr << "korvel-sim: meas " << m.analysis << ": " << printable(measure_line(m, false)) << "\n";
    if (options.out_dir.empty()) return;
    std::string err, path = options.out_dir + "/meas.txt";
    if (!remove_earlier_file(path, err) || (!result.measures.empty() && !write_measures(path, result.measures, err))) {
        std::cerr << "korvel-sim: " << err << "\n";
        result.ok = false;
        result.write_failed = true;
    } else if (!result.measures.empty())
        result.files.push_back(path);
}

}  // namespace

RunResult run_netlist(const Netlist& netlist, const RunOptions& options) {
    auto start = std::chrono::steady_clock::now();
    RunResult result;
    for (const auto& w : netlist.warnings)
        if (!options.quiet) std::cerr << "korvel-sim: warning: " << printable(w) << "\n";
    Runner runner(netlist, options);
    std::map<std::string, int> count;
    for (const auto& a : netlist.analyses) {
        AnalysisResult r;
        try {
            switch (a.kind) {
                case AnalysisCard::Kind::Op:
                    r = runner.op(a);
                    break;
                case AnalysisCard::Kind::Dc:
                    r = runner.dc(a);
                    break;
                case AnalysisCard::Kind::Tran:
                    r = runner.tran(a);
                    break;
                case AnalysisCard::Kind::Ac:
                    r = runner.ac(a);
                    break;
            }
        } catch (const NetlistError&) {
            throw;
        } catch (const std::exception& e) {
            r.complete = false;
            r.error = e.what();
        }
        runner.forget_solution();
        if (!r.complete) result.ok = false;
        int k = ++count[r.name];
        std::string base = k == 1 ? r.name : r.name + std::to_string(k);
        const size_t written = result.files.size();
        result.files.insert(result.files.end(), r.files.begin(), r.files.end());
        if (!options.out_dir.empty()) write_result_set(options, base, r.table, result);
        if (r.name == "op" && r.complete && !options.quiet) std::cout << operating_point_table(r.table);
        for (auto& m : evaluate_measures(netlist.measures, r.name, base, r.table, netlist.params))
            result.measures.push_back(std::move(m));
        if (a.kind == AnalysisCard::Kind::Tran) write_stress_report(options, base, r.stress, result);
        if (!r.complete)
            result.partial_files.insert(result.partial_files.end(), result.files.begin() + written, result.files.end());
        result.analyses.push_back(std::move(r));
    }
    report_measures(result, options);
    result.plugin_messages = runner.host.messages;
    result.plugin_errors = runner.host.errors;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace korvel::sim
