// The transient analysis: Gear-2 (BDF2, the default) or the trapezoidal rule, both started
// and restarted after every breakpoint with one backward-Euler step. Gear-2
// is the default because the plug-in's capacitor currents are time
// derivatives of charge unknowns: the trapezoidal rule carries an error in a
// derivative on undamped from step to step, so after a fast edge those
// currents ring around the true value, while Gear-2 damps it. The step
// follows the local truncation error of the charges and fluxes c * x (plug-in
// charges and connector currents, inductor currents, capacitor voltages, diode
// charges), estimated from divided differences of the accepted points and
// judged against their currents or voltages c * dx/dt as SPICE does; the plug-in's step requests (out[0] = 1) repeat
// the step from the last accepted point with the width it proposes.
#include <algorithm>
#include <cmath>
#include <vector>

#include "host/analyses/newton.h"
#include "host/analyses/runner.h"
#include "host/analyses/truncation_error.h"
#include "host/output/progress.h"

namespace korvel::sim {

AnalysisResult Runner::tran(const AnalysisCard& a) {
    AnalysisResult r;
    r.name = "tran";
    Circuit ckt(net, ANALYSIS_TRANSIENT, library, host);
    ckt.wave = {a.tstep, a.tstop};
    Engine eng(ckt, net.options, host);
    const SimOptions& o = net.options;
    const int n = ckt.size();
    const int S = ckt.state_count();
    Recorder rec(ckt, net, library.get(), r.table, "time", "time", false);
    r.table.plotname = "Transient Analysis";
    warn_saves(rec);
    double tstop = a.tstop;
    double tmax = a.tmax > 0 ? a.tmax : tstop / 50;
    double hmin = o.hmin > 0 ? o.hmin : tstop * 1e-9;
    double h0 = std::min(a.tstep, tmax) / 10;
    std::vector<double> bps = ckt.breakpoints(ckt.wave);
    std::vector<double> breaks;
    for (double t : bps)
        if (t > 0 && t < tstop && (breaks.empty() || t - breaks.back() > hmin * 10)) breaks.push_back(t);
    breaks.push_back(tstop);
    size_t next_break = 0;

    // Start: the operating point with dynamic elements open, or the initial conditions.
    std::vector<double> x(n, 0.0);
    NewtonSettings s;
    s.max_iterations = o.itl1;
    s.waveforms = true;
    s.uic_start = a.uic;
    s.hmin = hmin;
    if (!solve_operating_point(eng, x, s, r, "initial operating point")) return r;
    // Accepted points, newest first: time, states, state derivatives.
    struct Point {
        double t;
        std::vector<double> s, sdot;
    };
    std::vector<Point> hist_points, spare_points;  // spare: the storage of points dropped, for new ones
    auto states_of = [&](const std::vector<double>& xs, std::vector<double>& st) {
        st.resize(S);
        std::copy(xs.begin(), xs.end(), st.begin());
        for (int k = n; k < S; ++k) st[k] = eng.state[k];
    };
    hist_points.push_back({0.0, {}, std::vector<double>(S, 0.0)});
    states_of(x, hist_points[0].s);
    // The absolute tolerance of each state's truncation error, from its quantity.
    std::vector<double> lte_abstol(S, o.chgtol);
    for (int k = 0; k < n; ++k) {
        const Quantity q = ckt.unknowns[k].quantity;
        lte_abstol[k] = q == Quantity::Voltage       ? o.vntol
                        : q == Quantity::Current     ? o.abstol
                        : q == Quantity::Temperature ? o.vntol
                                                     : o.chgtol;
    }
    host.solution = x.data();
    if (a.tstart <= 0) rec.record(0.0, x.data()), ++r.points;

    Progress bar(tstop, opt.progress && !opt.quiet);
    progress = &bar;
    struct Unset {
        Progress*& p;
        ~Unset() { p = nullptr; }
    } unset{progress};
    double t = 0.0, h = h0;
    int order = 1;
    int since_restart = 0;  // accepted points since the last breakpoint
    std::vector<double> hist(S, 0.0), xn(n), sn(S);
    // After a step request the steps stay at most as long as the plug-in proposed, so that each new step
    // the plug-in finds over its threshold is shorter again, until it latches at in[5].
    double request_cap = 0.0;
    bool retried_after_request = false;
    bool just_rejected = false;  // the step after a truncation-error rejection does not grow
    while (t < tstop * (1 - 1e-12)) {
        double to_break = breaks[next_break] - t;
        h = std::min({h, tmax, to_break});
        if (request_cap > 0) h = std::min(h, request_cap);
        if (to_break - h < hmin * 10 || to_break < 1.1 * h) h = std::min(h, to_break);
        if (to_break > h && to_break < 2 * h) h = to_break / 2;  // no sliver before the breakpoint
        if (h < hmin) {
            r.complete = false;
            r.error = "at t = " + fmt(t) + " s the step would fall below hmin = " + fmt(hmin) + " s";
            break;
        }
        double tn = t + h;
        // Integration coefficients: d(state)/dt = a0 * state + hist.
        double a0;
        const Point& p1 = hist_points[0];
        bool gear = o.method == IntegrationMethod::Gear2;
        int use_order = (order == 2 && (!gear || hist_points.size() >= 2)) ? 2 : 1;
        if (use_order == 1) {
            a0 = 1.0 / h;
            for (int k = 0; k < S; ++k) hist[k] = -p1.s[k] / h;
        } else if (!gear) {
            a0 = 2.0 / h;
            for (int k = 0; k < S; ++k) hist[k] = -a0 * p1.s[k] - p1.sdot[k];
        } else {
            const Point& p2 = hist_points[1];
            double h1 = p1.t - p2.t;
            double rho = h / h1;
            a0 = (1 + 2 * rho) / (h * (1 + rho));
            double a1 = -(1 + rho) / h, a2 = rho * rho / (h * (1 + rho));
            for (int k = 0; k < S; ++k) hist[k] = a1 * p1.s[k] + a2 * p2.s[k];
        }
        // Newton starts from the linear extrapolation of the last two accepted points.
        if (hist_points.size() >= 2 && since_restart >= 1) {
            const Point& q1 = hist_points[0];
            const Point& q2 = hist_points[1];
            double f = h / (q1.t - q2.t);
            for (int k = 0; k < n; ++k) xn[k] = q1.s[k] + f * (q1.s[k] - q2.s[k]);
        } else {
            std::copy(hist_points[0].s.begin(), hist_points[0].s.begin() + n, xn.begin());
        }
        NewtonSettings ts;
        ts.max_iterations = std::max(o.itl4, 20);
        ts.time = tn;
        ts.a0 = a0;
        ts.hmin = hmin;
        ts.hist = hist.data();
        ts.transient = true;
        ts.waveforms = true;
        NewtonOutcome res = eng.newton(xn, ts);
        r.iterations = eng.total_iterations;
        if (res.status == NewtonStatus::StepRequest) {
            ++r.step_requests;
            h = res.proposal > 0 && res.proposal < h ? res.proposal : h / 2;
            request_cap = h;
            retried_after_request = true;
            if (h < hmin) {
                r.complete = false;
                r.error =
                    "at t = " + fmt(t) + " s " + res.request_from + " asks for a step below hmin = " + fmt(hmin) + " s";
                break;
            }
            continue;
        }
        if (res.status == NewtonStatus::Singular) {
            r.complete = false;
            r.error = "at t = " + fmt(tn) + " s: " + eng.failure_text(res);
            break;
        }
        if (res.status == NewtonStatus::NoConvergence) {
            ++r.rejected;
            h /= 8;
            order = 1;
            if (h < hmin) {
                r.complete = false;
                r.error = "at t = " + fmt(t) + " s the step must fall below hmin = " + fmt(hmin) +
                          " s: " + eng.failure_text(res);
                break;
            }
            continue;
        }
        states_of(xn, sn);
        // Local truncation error from the divided difference of order use_order + 1.
        double grow = 2.0;
        int m = use_order + 1;
        if (since_restart >= m && static_cast<int>(hist_points.size()) >= m) {
            double coef = use_order == 1 ? 0.5 : gear ? 2.0 / 9.0 : 1.0 / 12.0;
            double fact = use_order == 1 ? 2.0 : 6.0;  // (order + 1)!
            double worst = 0.0;
            double ts_[5], vs[5];
            ts_[0] = tn;
            for (int i = 1; i <= m; ++i) ts_[i] = hist_points[i - 1].t;
            const DividedDifference divided_difference(ts_, m);
            const double lte_factor = coef * std::pow(h, m) * fact;
            // The SPICE test: the error of a charge (or flux) c * state against reltol times the larger of
            // its current (or voltage) c * d(state)/dt over the step, plus abstol, and reltol times the
            // charge itself with chgtol as its floor. A state whose coefficient c is unknown keeps the test on
            // its own value, relaxed in the same way by its change over the step.
            const auto& enabled = ckt.lte_enabled();
            const auto& scale = ckt.lte_scale();
            const Point& prev = hist_points[0];
            auto error_ratio = [&](double lte, double c, double smax, double dmax, double abs) {
                if (c > 0) {
                    double tol =
                        std::max((o.abstol + o.reltol * c * dmax) * h, o.reltol * std::max(c * smax, o.chgtol));
                    return c * lte / (o.trtol * std::max(tol, c * (o.reltol * smax + abs)));
                }
                return lte / (o.trtol * std::max(o.reltol * smax + abs, o.reltol * dmax * h));
            };
            // The states, with the order of the divided difference (2 or 3) known to the compiler.
            const double* past[3];
            for (int i = 0; i < m; ++i) past[i] = hist_points[i].s.data();
            auto states_worst = [&]<int M>() {
                double largest = 0.0;
                for (int k = 0; k < S; ++k) {
                    if (!enabled[k]) continue;
                    double v[M + 1];
                    v[0] = sn[k];
                    for (int i = 1; i <= M; ++i) v[i] = past[i - 1][k];
                    double lte = lte_factor * std::fabs(divided_difference.template of<M>(v));
                    double smax = std::max(std::fabs(sn[k]), std::fabs(prev.s[k]));
                    double dmax = std::max(std::fabs(a0 * sn[k] + hist[k]), std::fabs(prev.sdot[k]));
                    double ratio = error_ratio(lte, scale[k], smax, dmax, lte_abstol[k]);
                    largest = std::max(largest, ratio);
                }
                return largest;
            };
            worst = m == 2 ? states_worst.template operator()<2>() : states_worst.template operator()<3>();
            // Host capacitors: the charge C (v(p) - v(q)) of their node voltages.
            for (const auto& cap : ckt.capacitor_charges()) {
                auto diff = [&](const std::vector<double>& st) { return at_index(st, cap.p) - at_index(st, cap.q); };
                vs[0] = diff(sn);
                for (int i = 1; i <= m; ++i) vs[i] = diff(hist_points[i - 1].s);
                double lte = lte_factor * std::fabs(divided_difference(vs));
                double dnow = std::fabs(at_index(hist, cap.p) - at_index(hist, cap.q) + a0 * vs[0]);
                double dprev = std::fabs(at_index(prev.sdot, cap.p) - at_index(prev.sdot, cap.q));
                double smax = std::max(std::fabs(vs[0]), std::fabs(vs[1]));
                double ratio = error_ratio(lte, std::fabs(cap.c), smax, std::max(dnow, dprev), o.vntol);
                worst = std::max(worst, ratio);
            }
            // As SPICE does: the step is repeated only when the step the error allows falls below 0.9 times
            // the one taken; an accepted step's successor is the step the error allows, at most twice as long.
            double allowed = worst > 0 ? std::pow(worst, -1.0 / m) : 2.0;
            if (allowed < 0.9) {
                just_rejected = true;
                ++r.rejected;
                h *= std::max(0.125, 0.9 * allowed);
                if (h < hmin) {
                    r.complete = false;
                    r.error =
                        "at t = " + fmt(t) + " s the truncation error needs a step below hmin = " + fmt(hmin) + " s";
                    break;
                }
                continue;
            }
            grow = std::max(0.5, std::min(just_rejected ? 1.0 : 2.0, allowed));
        }
        // Accept.
        just_rejected = false;
        if (!retried_after_request) request_cap = 0.0;
        retried_after_request = false;
        // The new point in the storage of the oldest, which it displaces, or of one dropped before.
        t = tn;
        Point fresh;
        if (hist_points.size() >= 4) {
            fresh = std::move(hist_points.back());
            hist_points.pop_back();
        } else if (!spare_points.empty()) {
            fresh = std::move(spare_points.back());
            spare_points.pop_back();
        }
        fresh.t = t;
        fresh.s.swap(sn);
        sn.resize(S);
        fresh.sdot.resize(S);
        for (int k = 0; k < S; ++k) fresh.sdot[k] = a0 * fresh.s[k] + hist[k];
        hist_points.insert(hist_points.begin(), std::move(fresh));
        ++since_restart;
        host.solution = xn.data();
        if (t >= a.tstart) rec.record(t, xn.data()), ++r.points;
        bar.update(t);
        double hprev = h;
        h *= grow;
        order = 2;
        if (std::fabs(t - breaks[next_break]) <= hmin * 10 || t >= breaks[next_break]) {
            // A source corner: restart with one backward-Euler step from a short step.
            t = std::max(t, breaks[next_break]);
            if (next_break + 1 < breaks.size()) ++next_break;
            order = 1;
            since_restart = 0;
            while (hist_points.size() > 1) {
                spare_points.push_back(std::move(hist_points.back()));
                hist_points.pop_back();
            }
            double span = breaks[next_break] - t;
            h = std::max(std::min(hprev, 0.1 * std::min(hprev, span > 0 ? span : hprev)), hmin * 20);
        }
    }
    bar.finish();
    progress = nullptr;
    return r;
}

}  // namespace korvel::sim
