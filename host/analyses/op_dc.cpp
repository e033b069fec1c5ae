// The operating point and the DC sweep.
#include <cmath>
#include <vector>

#include "host/analyses/newton.h"
#include "host/analyses/runner.h"
#include "host/analyses/text.h"

namespace korvel::sim {

// Solves a single point from an all-zero guess, nodesets first, and records it as a table of one
// row. When the solve fails, the result comes back marked incomplete with its error text and no
// row.
AnalysisResult Runner::op(const AnalysisCard&) {
    AnalysisResult r;
    r.name = "op";
    Circuit ckt(net, ANALYSIS_DC, library, host);
    Engine eng(ckt, net.options, host);
    std::vector<double> x(ckt.size(), 0.0);
    // The empty scale name leaves the table without a scale column, so the 0.0 given to record()
    // is dropped, and makes the recorder keep its additional operating-point channels by default.
    Recorder rec(ckt, net, library.get(), r.table, "", "", false);
    r.table.plotname = "Operating Point";
    warn_saves(rec);
    NewtonSettings s;
    s.max_iterations = net.options.itl1;
    if (!solve_operating_point(eng, x, s, r, "operating point")) return r;
    // Newton swaps x's storage with its right-hand side, so the pointer is taken afresh after the
    // solve.
    host.solution = x.data();
    rec.record(0.0, x.data());
    r.points = 1;
    return r;
}

// Runs the inner sweep once per outer value; x carries over, so each solved point is the next
// one's initial guess.
AnalysisResult Runner::dc(const AnalysisCard& a) {
    AnalysisResult r;
    r.name = "dc";
    Circuit ckt(net, ANALYSIS_DC, library, host);
    Engine eng(ckt, net.options, host);
    std::vector<double> x(ckt.size(), 0.0);
    const SweepCard& inner = a.sweeps[0];
    bool is_v = lower(inner.source)[0] == 'v';
    Recorder rec(ckt, net, library.get(), r.table, inner.source, is_v ? "voltage" : "current", false);
    r.table.plotname = "DC transfer characteristic";
    double outer_value = 0.0;
    // The recorder keeps the address of outer_value and reads it at each record(), so the loop has
    // to update it before recording.
    if (a.sweeps.size() > 1)
        rec.add_fixed(a.sweeps[1].source, lower(a.sweeps[1].source)[0] == 'v' ? "voltage" : "current", &outer_value);
    warn_saves(rec);
    auto values = [](const SweepCard& s) {
        std::vector<double> v;
        if (s.step == 0.0) return std::vector<double>{s.start};
        // The 1e-9 saves the end point from rounding: 0 to 0.3 by 0.1 divides to just under 3, yet
        // gives 4 points. A step pointing away from stop gives none.
        long count = static_cast<long>(std::floor((s.stop - s.start) / s.step + 1e-9)) + 1;
        for (long i = 0; i < count; ++i) v.push_back(s.start + i * s.step);
        return v;
    };
    // Without a second sweep, the one dummy value runs the outer loop once and sets no source.
    std::vector<double> outer = a.sweeps.size() > 1 ? values(a.sweeps[1]) : std::vector<double>{0.0};
    std::vector<double> inner_values = values(inner);
    double saved_inner = ckt.source_value(inner.source);
    bool first = true;
    for (double ov : outer) {
        outer_value = ov;
        if (a.sweeps.size() > 1) ckt.set_source_value(a.sweeps[1].source, ov);
        for (double v : inner_values) {
            ckt.set_source_value(inner.source, v);
            NewtonSettings s;
            s.max_iterations = first ? net.options.itl1 : net.options.itl2;
            if (first) start_from_nodesets(eng, x, s, r);
            NewtonOutcome out = eng.newton(x, s);
            // The fall-backs start from where the failed iteration left x.
            if (out.status != NewtonStatus::Converged) out = eng.operating_point(x, s, r);
            r.iterations = eng.total_iterations;
            if (out.status != NewtonStatus::Converged) {
                r.complete = false;
                std::string where = inner.source + " = " + fmt(v);
                if (a.sweeps.size() > 1) where += ", " + a.sweeps[1].source + " = " + fmt(ov);
                r.error = "stopped at " + where + ": " + eng.failure_text(out) + "; the " + std::to_string(r.points) +
                          " points before it are kept";
                return r;
            }
            first = false;
            host.solution = x.data();
            rec.record(v, x.data());
            ++r.points;
        }
    }
    ckt.set_source_value(inner.source, saved_inner);
    return r;
}

}  // namespace korvel::sim
