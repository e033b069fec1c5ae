// The small-signal sweep: the operating point with the large-signal
// instances, their QP files, then the complex system at every frequency.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/analyses/newton.h"
#include "host/analyses/runner.h"
#include "host/analyses/text.h"
#include "host/devices/qp_file.h"

namespace korvel::sim {

namespace {

// The sweep's frequencies: linear, or per decade or octave from fstart up to fstop.
std::vector<double> sweep_frequencies(const AnalysisCard& a) {
    std::vector<double> freqs;
    if (a.ac_scale == "lin") {
        for (int i = 0; i < a.ac_points; ++i)
            freqs.push_back(a.ac_points == 1 ? a.fstart : a.fstart + (a.fstop - a.fstart) * i / (a.ac_points - 1));
        return freqs;
    }
    double base = a.ac_scale == "dec" ? 10.0 : 2.0;
    double ratio = std::pow(base, 1.0 / a.ac_points);
    for (int i = 0;; ++i) {
        double f = a.fstart * std::pow(ratio, i);
        if (f > a.fstop * (1 + 1e-9)) break;
        freqs.push_back(f);
        if (freqs.size() > 10000000) break;
    }
    return freqs;
}

// Evaluates each instance once more at the solution so that its outputs report this frequency.
void evaluate_outputs(Circuit& ckt, const std::vector<double>& bz, double f, std::vector<double>& local) {
    for (auto* p : ckt.plugins) {
        local.assign(2 * p->instance().unknowns(), 0.0);
        for (int j = 0; j < p->instance().unknowns(); ++j)
            if (p->map(j) >= 0) local[2 * j] = bz[2 * p->map(j)], local[2 * j + 1] = bz[2 * p->map(j) + 1];
        double o2[2];
        p->instance().evaluate(local.data(), f, 0.0, 0.0, o2);
    }
}

}  // namespace

bool Runner::ac_operating_point(AnalysisResult& r, std::vector<double>& x, std::vector<std::string>& names) {
    // The operating point with the large-signal instances, whose QP files the AC instances then read.
    Circuit ckt(net, ANALYSIS_DC, library, host);
    Engine eng(ckt, net.options, host);
    x.assign(ckt.size(), 0.0);
    NewtonSettings s;
    s.max_iterations = net.options.itl1;
    if (!solve_operating_point(eng, x, s, r, "operating point")) return false;
    // Without its QP file an AC instance would start from a zero operating point: no gain, no error.
    std::string why;
    for (auto* p : ckt.plugins)
        if (qp_dir.empty() || !write_qp_file(p->instance(), qp_file_path(qp_dir, p->instance().name()), why)) {
            r.complete = false;
            r.error = qp_dir.empty() ? "no folder for the QP files" : why;
            return false;
        } else if (own_qp_dir.empty()) {
            r.files.push_back(qp_file_path(qp_dir, p->instance().name()));
        }
    for (const auto& u : ckt.unknowns) names.push_back(u.name);
    return true;
}

AnalysisResult Runner::ac(const AnalysisCard& a) {
    AnalysisResult r;
    r.name = "ac";
    std::vector<double> op_x;
    std::vector<std::string> op_names;
    if (!ac_operating_point(r, op_x, op_names)) {
        r.table.plotname = "AC Analysis";
        return r;
    }
    Circuit ckt(net, ANALYSIS_AC, library, host, qp_dir);
    std::vector<double> op(ckt.size(), 0.0);
    for (int k = 0; k < ckt.size(); ++k) {
        auto it = std::find(op_names.begin(), op_names.end(), ckt.unknowns[k].name);
        if (it != op_names.end()) op[k] = op_x[it - op_names.begin()];
    }
    host.solution = op.data();
    Recorder rec(ckt, net, library.get(), r.table, "frequency", "frequency", true);
    r.table.plotname = "AC Analysis";
    warn_saves(rec);
    LinearSolver solver(true);
    std::vector<double> bz(2 * ckt.size());
    std::vector<double> local;
    for (double f : sweep_frequencies(a)) {
        AcContext c;
        c.frequency = f;
        c.omega = 2 * 3.14159265358979323846 * f;
        c.op = op.data();
        c.b = bz.data();
        ckt.load_ac(c);
        if (!solver.factor(ckt.matrix)) {
            const std::string stamp = ckt.non_finite_stamp();
            r.complete = false;
            r.error = "at f = " + fmt(f) + " Hz: " +
                      (stamp.empty() ? "singular matrix at " + ckt.describe_unknown(solver.singular_column()) : stamp);
            break;
        }
        solver.solve(bz.data());
        if (!std::all_of(bz.begin(), bz.end(), [](double v) { return std::isfinite(v); })) {
            const std::string stamp = ckt.non_finite_stamp();
            r.complete = false;
            r.error = "at f = " + fmt(f) + " Hz: " + (stamp.empty() ? "the solution is not finite" : stamp);
            break;
        }
        evaluate_outputs(ckt, bz, f, local);
        rec.record_complex(f, bz.data());
        ++r.points;
    }
    return r;
}

}  // namespace korvel::sim
