// The transient analysis: from the operating point (or the initial
// conditions), one step after the other until tstop, each accepted point
// recorded. Under method=auto (the default) the trapezoidal rule on the
// smooth stretches between edges and Gear-2 (BDF2) on the edges, where it
// damps what the trapezoidal rule would carry on (time_steps.h); gear or trap
// hold one of them throughout. Every method starts, and restarts after every
// breakpoint, with one backward-Euler step. The step follows the local
// truncation error (truncation_error.h); the plug-in's step requests
// (out[0] = 1) repeat the step from the last accepted point with the width it
// proposes (time_steps.h).
#include <vector>

#include "host/analyses/newton.h"
#include "host/analyses/runner.h"
#include "host/analyses/time_steps.h"
#include "host/output/progress.h"

namespace korvel::sim {

AnalysisResult Runner::tran(const AnalysisCard& a) {
    AnalysisResult r;
    r.name = "tran";
    Circuit ckt(net, ANALYSIS_TRANSIENT, library, host);
    ckt.wave = {a.tstep, a.tstop};
    Engine eng(ckt, net.options, host);
    Recorder rec(ckt, net, library.get(), r.table, "time", "time", false);
    r.table.plotname = "Transient Analysis";
    warn_saves(rec);
    Recorder stress_rec = stress_recorder(ckt, net, opt.stress ? library.get() : nullptr, r.stress);
    TimeSteps steps(ckt, net.options, a);
    // Start: the operating point with dynamic elements open, or the initial conditions.
    std::vector<double> x(ckt.size(), 0.0);
    if (!solve_operating_point(eng, x, steps.start_settings(), r, "initial operating point")) return r;
    steps.start(x, eng.state);
    host.solution = x.data();
    if (a.tstart <= 0) rec.record(0.0, x.data()), stress_rec.record(0.0, x.data()), ++r.points;

    Progress bar(a.tstop, opt.progress && !opt.quiet);
    progress = &bar;
    struct Unset {
        Progress*& p;
        ~Unset() { p = nullptr; }
    } unset{progress};
    while (!steps.done()) {
        const TimeSteps::Outcome outcome = steps.take(eng, r);
        if (outcome == TimeSteps::Outcome::Stop) break;
        if (outcome == TimeSteps::Outcome::Retry) continue;
        host.solution = steps.solution();
        if (steps.time() >= a.tstart) {
            rec.record(steps.time(), steps.solution());
            stress_rec.record(steps.time(), steps.solution());
            ++r.points;
        }
        bar.update(steps.time());
        steps.advance();
    }
    bar.finish();
    progress = nullptr;
    r.instance_evaluations = ckt.instance_evaluations();
    r.instance_bypasses = ckt.instance_bypasses();
    return r;
}

}  // namespace korvel::sim
