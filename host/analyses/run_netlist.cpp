// Running every analysis of a netlist and writing its tables.
#include <chrono>
#include <iostream>
#include <map>

#include "host/analyses/runner.h"
#include "host/analyses/simulator.h"
#include "host/output/op_table.h"
#include "host/output/results.h"

namespace korvel::sim {

namespace {

// The measures on the terminal and in DIR/meas.txt.
void report_measures(RunResult& result, const RunOptions& options) {
    if (result.measures.empty()) return;
    if (!options.quiet)
        for (const auto& m : result.measures)
            std::cerr << "korvel-sim: meas " << m.analysis << ": " << printable(measure_line(m, false)) << "\n";
    if (options.out_dir.empty()) return;
    std::string err, path = options.out_dir + "/meas.txt";
    if (write_measures(path, result.measures, err))
        result.files.push_back(path);
    else
        std::cerr << "korvel-sim: cannot write " << path << ": " << err << "\n", result.ok = false;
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
        if (!options.out_dir.empty() && r.table.points() > 0) {
            std::string err;
            std::string csv = options.out_dir + "/" + base + ".csv";
            std::string raw = options.out_dir + "/" + base + ".raw";
            if (write_csv(csv, r.table, err))
                result.files.push_back(csv);
            else
                std::cerr << "korvel-sim: cannot write " << csv << ": " << err << "\n", result.ok = false;
            err.clear();
            if (write_raw(raw, r.table, !options.raw_ascii, err))
                result.files.push_back(raw);
            else
                std::cerr << "korvel-sim: cannot write " << raw << ": " << err << "\n", result.ok = false;
        }
        if (r.name == "op" && r.complete && !options.quiet) std::cout << operating_point_table(r.table);
        for (auto& m : evaluate_measures(netlist.measures, r.name, base, r.table, netlist.params))
            result.measures.push_back(std::move(m));
        result.analyses.push_back(std::move(r));
    }
    report_measures(result, options);
    result.plugin_messages = runner.host.messages;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace korvel::sim
