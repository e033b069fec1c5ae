// Newton's iteration over a compiled circuit, with the operating point's
// fall-backs (gmin stepping, then source stepping).
//
// Newton: J(x_k) x_{k+1} = b(x_k), converged when every unknown moves by less
// than reltol * |x| plus the absolute tolerance of its quantity and no element
// limited its step. A hard operating point falls back to gmin stepping and
// then to source stepping.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/analyses/simulator.h"
#include "host/circuit/circuit.h"
#include "host/solver/sparse.h"

namespace korvel::sim {

enum class NewtonStatus { Converged, NoConvergence, Singular, StepRequest };

struct NewtonSettings {
    int max_iterations = 100;
    double time = 0.0, a0 = 0.0, hmin = 0.0;
    const double* hist = nullptr;
    bool transient = false, waveforms = false, uic_start = false, nodeset = false;
    double gshunt = 0.0, source_scale = 1.0;
};

struct NewtonOutcome {
    NewtonStatus status = NewtonStatus::NoConvergence;
    int iterations = 0;
    int worst = -1;     // unknown that moved most against its tolerance
    int singular = -1;  // singular column
    double proposal = 0.0;
    std::string request_from;
    bool runaway = false;  // a node voltage ran away (or became NaN)
};

constexpr double kRunawayVoltage = 1e9;

// Two doubles at a time, in the vector extension of GCC and Clang (SSE2 on x86-64): the convergence test
// is a reduction over all unknowns, which the compiler does not vectorise by itself without reassociating
// floating-point sums.
using Pair = double __attribute__((vector_size(16)));
using PairMask = long long __attribute__((vector_size(16)));
inline Pair load_pair(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline Pair abs_pair(Pair v) {
    return (Pair)((PairMask)v & 0x7fffffffffffffffLL);
}

class Engine {
public:
    Engine(Circuit& c, const SimOptions& o, HostContext& h) : ckt(c), opt(o), host(h), solver(false) {
        b.assign(c.size(), 0.0);
        state.assign(c.state_count(), 0.0);
        // The internal branch currents of each plug-in instance (connector and capacitance branches).
        device_of.assign(c.size(), -1);
        for (size_t g = 0; g < c.plugins.size(); ++g) {
            auto& inst = c.plugins[g]->instance();
            for (int j = 3; j < inst.unknowns(); ++j) {
                int k = c.plugins[g]->map(j);
                if (k >= 0 &&
                    (c.unknowns[k].quantity == Quantity::Current || c.unknowns[k].quantity == Quantity::Charge))
                    device_of[k] = static_cast<int>(g);
            }
        }
        device_current.assign(c.plugins.size(), 0.0);
        quantity.resize(c.size());
        is_node.resize(c.size());
        for (int k = 0; k < c.size(); ++k) quantity[k] = c.unknowns[k].quantity, is_node[k] = c.unknowns[k].is_node;
        abstol.resize(c.size());
        tests.resize(c.size());
        for (int k = 0; k < c.size(); ++k) {
            abstol[k] = abs_tol(k);
            const bool internal = device_of[k] >= 0;
            if (quantity[k] == Quantity::Charge)
                tests[k] = internal ? kDeviceCharge : kCharge;
            else
                tests[k] = internal && quantity[k] == Quantity::Current ? kDeviceCurrent : kPlain;
            if (tests[k] == kDeviceCurrent) internal_currents.push_back({k, device_of[k]});
            if (tests[k] >= kCharge) charge_unknowns.push_back({k, tests[k] == kDeviceCharge ? device_of[k] : -1});
            if (is_node[k]) nodes.push_back(k);
        }
        // In time steps the instances' branch currents and the charges have tests of their own: the common
        // test over all unknowns passes them by an infinite absolute tolerance.
        abstol_tran = abstol;
        for (int k = 0; k < c.size(); ++k)
            if (tests[k] != kPlain) abstol_tran[k] = std::numeric_limits<double>::infinity();
    }

    double abs_tol(int k) const {
        switch (quantity[k]) {
            case Quantity::Voltage:
                return opt.vntol;
            case Quantity::Current:
                return opt.abstol;
            case Quantity::Charge:
                return opt.chgtol;
            case Quantity::Temperature:
                return opt.vntol;
            case Quantity::Power:
                return 1e3 * opt.abstol;
            case Quantity::Energy:
                return opt.chgtol;
        }
        return opt.abstol;
    }

    // The largest internal branch current of each instance in the present solution b (time steps only).
    void measure_device_currents(const NewtonSettings& s) {
        std::fill(device_current.begin(), device_current.end(), 0.0);
        if (s.a0 > 0)
            for (auto [k, g] : internal_currents)
                if (std::isfinite(b[k])) device_current[g] = std::max(device_current[g], std::fabs(b[k]));
    }

    // The first unknown of the solution b that is not finite, or -1.
    int first_not_finite() const {
        const int n = ckt.size();
        const double* bv = b.data();
        const int pairs = n & ~1;
        return finite(add_differences(bv, 0, pairs, Pair{0.0, 0.0}), bv, pairs, n) ? -1 : first_not_finite_from(0);
    }
    int first_not_finite_from(int k) const {
        for (; k < ckt.size(); ++k)
            if (!std::isfinite(b[k])) return k;
        return -1;
    }
    // The sink plus v - v over the values v[k, pairs) (k and pairs even), four at a time.
    static Pair add_differences(const double* v, int k, int pairs, Pair sink) {
        Pair other = {0.0, 0.0};
        for (; k + 4 <= pairs; k += 4) {
            const Pair p = load_pair(v + k), q = load_pair(v + k + 2);
            sink += p - p;
            other += q - q;
        }
        if (k < pairs) {
            const Pair p = load_pair(v + k);
            sink += p - p;
        }
        return sink + other;
    }
    // Whether the sink of v - v over all values is 0 (v - v is 0 for a finite v and NaN for any other),
    // with the values v[k, n) added to it.
    static bool finite(Pair sink, const double* v, int k, int n) {
        double sum = sink[0] + sink[1];
        for (; k < n; ++k) sum += v[k] - v[k];
        return sum == 0.0;
    }

    // Newton's test of every unknown's move from x to b, one after the other, with the size of each move
    // against its tolerance: norm, the largest, and worst, the first unknown that makes it (unchanged
    // where none moves). Returns whether every unknown passes (and can_converge); bad is the first
    // unknown that is not finite, where the test stops.
    bool test_each(const double* x, const NewtonSettings& s, bool can_converge, double& norm, int& worst, int& bad) {
        const int n = ckt.size();
        // A plug-in's internal branch current has converged relative to the largest current of its
        // instance, as a SPICE device checks its currents against its terminal currents: a small branch
        // current beside amperes in the same device (a capacitance branch during a switching edge) carries
        // rounding noise of the large ones, far above abstol plus reltol times its own value.
        // (In time steps only, where the short steps make such currents from large charges and fluxes.)
        measure_device_currents(s);
        const bool charges = s.a0 > 0 && s.hist;
        const double reltol = opt.reltol;
        bool converged = can_converge;
        double largest = 0.0;
        for (int k = 0; k < n; ++k) {
            const double bk = b[k], xk = x[k];
            if (!std::isfinite(bk)) {
                bad = k;
                return false;
            }
            const double d = std::fabs(bk - xk);
            double scale = std::max(std::fabs(bk), std::fabs(xk));
            const uint8_t test = tests[k];
            if (test == kDeviceCurrent) scale = std::max(scale, device_current[device_of[k]]);
            double tol = reltol * scale + abstol[k];
            if (charges && test >= kCharge) {
                // A charge unknown makes the current a0 q + hist: it has converged when that current has,
                // judged like the instance's branch currents against the largest of them, or when its
                // change is one that a node-voltage change of vntol makes in a capacitance of |q| per volt
                // (a test on the charge's own current alone asked the voltages for far more than their
                // own test: a0 C dv below abstol at short steps).
                double current = std::fabs(s.a0 * bk + s.hist[k]);
                if (test == kDeviceCharge) current = std::max(current, device_current[device_of[k]]);
                double floor = opt.vntol * std::max(std::fabs(bk), std::fabs(xk));
                tol = std::min(tol, std::max((reltol * current + opt.abstol) / s.a0, floor));
            }
            if (d > tol) converged = false;
            const double ratio = d / tol;
            norm = std::max(norm, ratio);
            if (ratio > largest) largest = ratio, worst = k;
        }
        return converged;
    }

    // The same test as test_each() without the sizes of the moves: one pass over all unknowns with the
    // common test (reltol times the larger of old and new value, plus the absolute tolerance), two at a
    // time, then the instances' branch currents and the charges with tests of their own.
    bool moves_within_tolerance(const double* x, const NewtonSettings& s, int& bad) {
        const bool tran = s.a0 > 0;
        if (tran && !s.hist) {
            double norm = 0.0;
            int worst = -1;
            return test_each(x, s, true, norm, worst, bad);
        }
        const int n = ckt.size();
        const double* bv = b.data();
        const double* tol0 = tran ? abstol_tran.data() : abstol.data();
        const double reltol = opt.reltol;
        // Two unknowns at a time, a block at a time until one fails; from there on the finiteness only.
        const Pair rel = {reltol, reltol};
        Pair sink = {0.0, 0.0};
        PairMask fail = {0, 0};
        bool failed = false;
        constexpr int kBlock = 64;
        const int pairs = n & ~1;
        int k = 0;
        while (k < pairs && !failed) {
            for (const int end = std::min(k + kBlock, pairs); k < end; k += 2) {
                const Pair bk = load_pair(bv + k), xk = load_pair(x + k);
                const Pair ab = abs_pair(bk), ax = abs_pair(xk);
                const Pair tol = rel * (ab < ax ? ax : ab) + load_pair(tol0 + k);
                sink += bk - bk;
                fail |= abs_pair(bk - xk) > tol;
            }
            failed = (fail[0] | fail[1]) != 0;
        }
        sink = add_differences(bv, k, pairs, sink);
        if (!failed)
            for (int j = pairs; j < n; ++j)
                if (std::fabs(bv[j] - x[j]) > reltol * std::max(std::fabs(bv[j]), std::fabs(x[j])) + tol0[j])
                    failed = true;
        if (!finite(sink, bv, pairs, n)) {
            bad = first_not_finite_from(0);
            return false;
        }
        if (failed || !tran) return !failed;
        measure_device_currents(s);
        for (auto [k, g] : internal_currents) {
            const double bk = bv[k], xk = x[k];
            const double scale = std::max(std::max(std::fabs(bk), std::fabs(xk)), device_current[g]);
            if (std::fabs(bk - xk) > reltol * scale + abstol[k]) return false;
        }
        // (See test_each() for the charges' test.)
        for (auto [k, g] : charge_unknowns) {
            const double bk = bv[k], xk = x[k];
            const double size = std::max(std::fabs(bk), std::fabs(xk));
            double current = std::fabs(s.a0 * bk + s.hist[k]);
            if (g >= 0) current = std::max(current, device_current[g]);
            const double tol =
                std::min(reltol * size + abstol[k], std::max((reltol * current + opt.abstol) / s.a0, opt.vntol * size));
            if (std::fabs(bk - xk) > tol) return false;
        }
        return true;
    }

    NewtonOutcome newton(std::vector<double>& x, const NewtonSettings& s) {
        NewtonOutcome r;
        const int n = ckt.size();
        double last_norm = 1e300;
        for (int it = 1; it <= s.max_iterations; ++it) {
            r.iterations = it;
            ++total_iterations;
            LoadContext c;
            c.x = x.data();
            c.b = b.data();
            c.state = state.data();
            c.hist = s.hist;
            c.time = s.time;
            c.a0 = s.a0;
            c.hmin = s.hmin;
            c.source_scale = s.source_scale;
            c.gshunt = s.gshunt;
            c.gmin = opt.gmin;
            c.transient = s.transient;
            c.waveforms = s.waveforms;
            c.uic_start = s.uic_start;
            c.nodeset = s.nodeset;
            c.first_iteration = it == 1;
            host.solution = x.data();
            ckt.load(c);
            if (c.step_request) {
                r.status = NewtonStatus::StepRequest;
                r.proposal = c.step_proposal;
                r.request_from = c.step_from;
                return r;
            }
            if (c.singular >= 0) {
                // An instance could not eliminate its own unknowns: the iteration again on the full system,
                // whose pivots may come from the terminal rows (or whose factorisation names the culprit).
                ckt.uncondense();
                solver.reset();
                --it;
                --total_iterations;
                continue;
            }
            if (!solver.factor(ckt.matrix)) {
                r.status = NewtonStatus::Singular;
                r.singular = solver.singular_column();
                return r;
            }
            solver.solve(b.data());
            ckt.expand(b.data());
            // The test can pass only without limiting and after the first iteration; otherwise the
            // unknowns' moves matter only in the late iterations (the damping below, and where Newton gives
            // up, the unknown that moves most), and the solution's finiteness always.
            const bool measure = 2 * it >= s.max_iterations;
            const bool can_converge = !c.limited && it > 1;
            double norm = 0.0;
            int bad = -1;  // the first unknown that is not finite
            bool converged = false;
            if (measure) {
                int worst = -1;
                converged = test_each(x.data(), s, can_converge, norm, worst, bad);
                if (worst >= 0) r.worst = worst;
            } else if (can_converge)
                converged = moves_within_tolerance(x.data(), s, bad);
            else
                bad = first_not_finite();
            if (bad >= 0) {
                r.status = NewtonStatus::NoConvergence;
                r.worst = bad;
                r.runaway = true;
                return r;
            }
            // Damping where it helps: a late iteration that moves further than the one before goes half way.
            if (it > s.max_iterations / 2 && norm > last_norm)
                for (int k = 0; k < n; ++k) b[k] = 0.5 * (b[k] + x[k]);
            last_norm = norm;
            // The new iterate is b; the old one's storage takes the next right-hand side (the load clears the
            // system's part, the back-substitution writes the rest).
            x.swap(b);
            host.solution = x.data();
            if (converged) {
                // A converged node voltage beyond any circuit's reach means the matrix was singular in all
                // but rounding: a group of nodes whose only path to ground runs through the 1e12 Ohm
                // resistors or 1 GOhm junctions inside a plug-in. (Iterates on the way may overshoot.)
                for (int k : nodes)
                    if (std::fabs(x[k]) > kRunawayVoltage) {
                        r.status = NewtonStatus::NoConvergence;
                        r.worst = k;
                        r.runaway = true;
                        return r;
                    }
                r.status = NewtonStatus::Converged;
                return r;
            }
        }
        r.status = NewtonStatus::NoConvergence;
        return r;
    }

    // Operating point with fall-backs; x is the initial guess and the result.
    NewtonOutcome operating_point(std::vector<double>& x, NewtonSettings s, AnalysisResult& stats) {
        std::vector<double> start = x;
        NewtonOutcome r = newton(x, s);
        if (r.status == NewtonStatus::Converged || r.status == NewtonStatus::StepRequest) return r;
        NewtonOutcome first = r;
        // gmin stepping: shunt every node to ground and relax the shunt decade by decade.
        stats.gmin_stepping = true;
        x = start;
        bool ok = true;
        for (double g = 1e-2; g >= opt.gmin * 0.99 && ok; g /= 10) {
            NewtonSettings t = s;
            t.gshunt = g;
            ok = newton(x, t).status == NewtonStatus::Converged;
        }
        if (ok) {
            r = newton(x, s);
            if (r.status == NewtonStatus::Converged) return r;
        }
        // Source stepping: ramp every independent source up from zero.
        stats.source_stepping = true;
        x.assign(x.size(), 0.0);
        double scale = 0.0, step = 0.1;
        std::vector<double> good = x;
        while (scale < 1.0) {
            double next = std::min(1.0, scale + step);
            NewtonSettings t = s;
            t.source_scale = next;
            if (newton(x, t).status == NewtonStatus::Converged) {
                scale = next;
                good = x;
                step = std::min(step * 2, 0.25);
            } else {
                x = good;
                step /= 4;
                if (step < 1e-4) break;
            }
        }
        if (scale >= 1.0) {
            r = newton(x, s);
            if (r.status == NewtonStatus::Converged) return r;
        }
        x = start;
        return first.status == NewtonStatus::Singular ? first : r;
    }

    std::string failure_text(const NewtonOutcome& r) const {
        if (r.status == NewtonStatus::Singular)
            return "singular matrix at " + ckt.describe_unknown(r.singular) +
                   " (a floating node, a loop of voltage sources or inductors, or a cut set of current sources)";
        if (r.status == NewtonStatus::StepRequest) return "step request from " + r.request_from;
        if (r.runaway)
            return "the solution runs away at " + ckt.describe_unknown(r.worst) +
                   " (beyond 1e9 V or not finite: is there a node or a group of nodes without a DC path to ground?)";
        return "Newton iteration does not converge; it moves most at " + ckt.describe_unknown(r.worst);
    }

    // How each unknown's convergence is judged (see newton()).
    static constexpr uint8_t kPlain = 0, kDeviceCurrent = 1, kCharge = 2, kDeviceCharge = 3;
    std::vector<uint8_t> tests;
    std::vector<double> abstol;                          // per unknown, from its quantity
    std::vector<double> abstol_tran;                     // the same, infinite for tests of their own
    std::vector<std::pair<int, int>> charge_unknowns;    // (unknown, instance or -1) of the charges
    std::vector<int> nodes;                              // the node voltages
    std::vector<std::pair<int, int>> internal_currents;  // (unknown, instance) of the instances' branch currents
    std::vector<int> device_of;          // unknown -> plug-in instance of an internal current or charge, or -1
    std::vector<double> device_current;  // per instance: its largest internal branch current this iteration
    std::vector<Quantity> quantity;      // per unknown, as the circuit's unknowns say (for the tolerances)
    std::vector<uint8_t> is_node;
    Circuit& ckt;
    const SimOptions& opt;
    HostContext& host;
    LinearSolver solver;
    std::vector<double> b, state;
    long total_iterations = 0;
};

// With .nodeset cards: x becomes the operating point with the nodesets held, the guess from which the
// caller solves with them released.
void start_from_nodesets(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r);

// The operating point from the guess x (after the nodesets); when it does not converge, r is
// marked incomplete with `what` and the engine's account of where it stopped.
bool solve_operating_point(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r,
                           const char* what);

}  // namespace korvel::sim
