// The analyses of korvel-sim over a compiled Circuit.
//
// Newton: J(x_k) x_{k+1} = b(x_k), converged when every unknown moves by less
// than reltol * |x| plus the absolute tolerance of its quantity and no element
// limited its step. A hard operating point falls back to gmin stepping and
// then to source stepping.
//
// Transient: Gear-2 (BDF2, the default) or the trapezoidal rule, both started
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
#include "host/simulator.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <set>

#include "host/circuit.h"
#include "host/plugin_loader.h"
#include "host/progress.h"
#include "host/sparse.h"

namespace korvel::sim {

namespace {

enum class NewtonStatus { Converged, NoConvergence, Singular, StepRequest };

struct NewtonSettings {
    int max_iterations = 100;
    double time = 0.0, a0 = 0.0, hmin = 0.0;
    const double* hist = nullptr;
    bool transient = false, waveforms = false, uic_start = false;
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

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// Which vectors a table carries and how to fill one point from a solution.
class Recorder {
public:
    Recorder(Circuit& ckt, const Netlist& n, const PluginLibrary* library, ResultTable& table, const std::string& scale,
             const std::string& scale_type, bool complex)
        : ckt_(ckt), table_(table) {
        table.title = n.title;
        table.complex = complex;
        if (!scale.empty()) add_vector(scale, scale_type, -1, -1, -1);
        std::set<std::string> wanted(n.saves.begin(), n.saves.end());
        bool all = n.saves.empty() || n.save_all;
        auto keep = [&](const std::string& name) { return all || wanted.count(name) > 0; };
        for (int k = 0; k < ckt.node_count(); ++k)
            if (keep(ckt.unknowns[k].name)) add_vector(ckt.unknowns[k].name, "voltage", k, -1, -1);
        for (const auto& e : n.elements)
            if (e.type == 'v' && keep("i(" + e.name + ")"))
                add_vector("i(" + e.name + ")", "current", ckt.branch(e.name), -1, -1);
        // Inductor currents, from n+ through the inductor to n- (a power engineer's load current).
        for (const auto& e : n.elements)
            if (e.type == 'l' && keep("i(" + e.name + ")"))
                add_vector("i(" + e.name + ")", "current", ckt.branch(e.name), -1, -1);
        for (size_t p = 0; p < ckt.plugins.size(); ++p) {
            auto& inst = ckt.plugins[p]->instance();
            inst.bind_outputs();
            // The outputs are the catalogue's, in catalogue order.
            for (int o = 0; library && o < static_cast<int>(library->outputs().size()); ++o) {
                std::string full = inst.name() + "." + lower(library->outputs()[o].name);
                if (keep(full)) add_vector(full, type_from_name(full), -1, static_cast<int>(p), o);
            }
        }
        for (const auto& w : wanted)
            if (std::none_of(table.vectors.begin(), table.vectors.end(),
                             [&](const ResultVector& v) { return v.name == w; }))
                unknown_saves.push_back(w);
    }

    void record(double scale, const double* x) {
        size_t v = 0;
        if (has_scale_) table_.real[v++].push_back(scale);
        for (; v < sources_.size(); ++v) {
            const Source& s = sources_[v];
            double value = 0.0;
            if (s.unknown >= 0)
                value = x[s.unknown];
            else if (s.plugin >= 0)
                value = ckt_.plugins[s.plugin]->instance().output(s.output);
            else if (s.fixed)
                value = *s.fixed;
            table_.real[v].push_back(value);
        }
    }

    void record_complex(double scale, const double* xz) {
        size_t v = 0;
        if (has_scale_) table_.real[v].push_back(scale), table_.imag[v++].push_back(0.0);
        for (; v < sources_.size(); ++v) {
            const Source& s = sources_[v];
            double re = 0.0, im = 0.0;
            if (s.unknown >= 0)
                re = xz[2 * s.unknown], im = xz[2 * s.unknown + 1];
            else if (s.plugin >= 0)
                re = ckt_.plugins[s.plugin]->instance().output(s.output);
            table_.real[v].push_back(re);
            table_.imag[v].push_back(im);
        }
    }

    // A second swept source appears as a vector after the scale.
    void add_fixed(const std::string& name, const std::string& type, const double* value) {
        ResultVector rv{name, type};
        size_t at = has_scale_ ? 1 : 0;
        table_.vectors.insert(table_.vectors.begin() + at, rv);
        table_.real.insert(table_.real.begin() + at, std::vector<double>());
        if (table_.complex) table_.imag.insert(table_.imag.begin() + at, std::vector<double>());
        Source s;
        s.fixed = value;
        sources_.insert(sources_.begin() + at, s);
    }

    std::vector<std::string> unknown_saves;

private:
    struct Source {
        int unknown = -1, plugin = -1, output = -1;
        const double* fixed = nullptr;
    };
    void add_vector(const std::string& name, const std::string& type, int unknown, int plugin, int output) {
        if (unknown == -1 && plugin == -1 && table_.vectors.empty()) has_scale_ = true;
        table_.vectors.push_back({name, type});
        table_.real.emplace_back();
        if (table_.complex) table_.imag.emplace_back();
        sources_.push_back({unknown, plugin, output, nullptr});
    }
    Circuit& ckt_;
    ResultTable& table_;
    std::vector<Source> sources_;
    bool has_scale_ = false;
};

// The operating point from the guess x; when it does not converge, r is
// marked incomplete with `what` and the engine's account of where it stopped.
bool solve_operating_point(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r,
                           const char* what) {
    const NewtonOutcome out = eng.operating_point(x, s, r);
    r.iterations = eng.total_iterations;
    if (out.status == NewtonStatus::Converged) return true;
    r.complete = false;
    r.error = std::string(what) + ": " + eng.failure_text(out);
    return false;
}

class Runner {
public:
    Runner(const Netlist& n, const RunOptions& o) : net(n), opt(o) {
        host.temp_celsius = n.temp_celsius;
        for (const auto& [k, v] : n.params) host.param_names.push_back(k), host.param_values.push_back(v);
        if (o.plugin_message) {
            host.message = o.plugin_message;
        } else {
            host.message = [this](int severity, const std::string& text) {
                if (progress) progress->clear();
                const char* what = severity >= 3 ? "error" : severity == 2 ? "warning" : "note";
                std::cerr << "korvel-sim: plug-in " << what << ": " << text << "\n";
            };
        }
        set_host_context(&host);
        bool needs_plugin =
            std::any_of(n.elements.begin(), n.elements.end(), [](const ElementCard& e) { return e.type == 'n'; });
        if (needs_plugin) {
            std::string path = !o.plugin_path.empty()   ? o.plugin_path
                               : !n.plugin_path.empty() ? n.plugin_path
                                                        : default_plugin_path();
            try {
                library = PluginLibrary::load(path);
            } catch (const std::runtime_error& e) {
                if (!n.plugin_path.empty()) throw NetlistError(n.plugin_where, e.what());
                throw NetlistError({n.file, 0}, e.what());
            }
        }
        if (!o.out_dir.empty()) {
            qp_dir = o.out_dir;
        } else {
            // No output folder: the QP files go to a private temporary folder, removed at the end.
            std::string pattern = (std::filesystem::temp_directory_path() / "korvel-sim-XXXXXX").string();
            if (mkdtemp(pattern.data())) qp_dir = own_qp_dir = pattern;
        }
    }
    ~Runner() {
        set_host_context(nullptr);
        std::error_code ec;
        if (!own_qp_dir.empty()) std::filesystem::remove_all(own_qp_dir, ec);
    }

    // Every analysis points the host's node-voltage reads at a solution vector
    // of its own, which ends with it; no later read may reach it.
    void forget_solution() { host.solution = nullptr; }

    AnalysisResult op(const AnalysisCard&) {
        AnalysisResult r;
        r.name = "op";
        Circuit ckt(net, ANALYSIS_DC, library, host);
        Engine eng(ckt, net.options, host);
        std::vector<double> x(ckt.size(), 0.0);
        Recorder rec(ckt, net, library.get(), r.table, "", "", false);
        r.table.plotname = "Operating Point";
        warn_saves(rec);
        NewtonSettings s;
        s.max_iterations = net.options.itl1;
        if (!solve_operating_point(eng, x, s, r, "operating point")) return r;
        host.solution = x.data();
        rec.record(0.0, x.data());
        r.points = 1;
        return r;
    }

    AnalysisResult dc(const AnalysisCard& a) {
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
        if (a.sweeps.size() > 1)
            rec.add_fixed(a.sweeps[1].source, lower(a.sweeps[1].source)[0] == 'v' ? "voltage" : "current",
                          &outer_value);
        warn_saves(rec);
        auto values = [](const SweepCard& s) {
            std::vector<double> v;
            if (s.step == 0.0) return std::vector<double>{s.start};
            long count = static_cast<long>(std::floor((s.stop - s.start) / s.step + 1e-9)) + 1;
            for (long i = 0; i < count; ++i) v.push_back(s.start + i * s.step);
            return v;
        };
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
                NewtonOutcome out = eng.newton(x, s);
                if (out.status != NewtonStatus::Converged) out = eng.operating_point(x, s, r);
                r.iterations = eng.total_iterations;
                if (out.status != NewtonStatus::Converged) {
                    r.complete = false;
                    std::string where = inner.source + " = " + fmt(v);
                    if (a.sweeps.size() > 1) where += ", " + a.sweeps[1].source + " = " + fmt(ov);
                    r.error = "stopped at " + where + ": " + eng.failure_text(out) + "; the " +
                              std::to_string(r.points) + " points before it are kept";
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

    AnalysisResult tran(const AnalysisCard& a);
    AnalysisResult ac(const AnalysisCard& a);

    void warn_saves(const Recorder& rec) {
        for (const auto& s : rec.unknown_saves)
            if (!warned_saves.count(s)) {
                warned_saves.insert(s);
                std::cerr << "korvel-sim: warning: .save " << s << ": no such vector\n";
            }
    }

    const Netlist& net;
    const RunOptions& opt;
    HostContext host;
    std::shared_ptr<PluginLibrary> library;
    std::string qp_dir, own_qp_dir;
    std::set<std::string> warned_saves;
    Progress* progress = nullptr;  // the running transient's bar, cleared for messages
};

inline double at_index(const std::vector<double>& v, int k) {
    return k >= 0 ? v[k] : 0.0;
}

// Divided differences of order m (at most 4) over the times t[0] .. t[m]: of the points (t[0], v[0]) ..
// (t[m], v[m]) for any values v, with the differences of the times formed once for all of them.
class DividedDifference {
public:
    DividedDifference(const double* t, int m) : m_(m) {
        int j = 0;
        for (int k = 1; k <= m; ++k)
            for (int i = 0; i + k <= m; ++i) span_[j++] = t[i] - t[i + k];
    }
    double operator()(const double* v) const {
        double d[5];
        for (int i = 0; i <= m_; ++i) d[i] = v[i];
        int j = 0;
        for (int k = 1; k <= m_; ++k)
            for (int i = 0; i + k <= m_; ++i) d[i] = (d[i] - d[i + 1]) / span_[j++];
        return d[0];
    }
    // The same for an order M known at compile time (M == m), unrolled.
    template <int M>
    double of(const double* v) const {
        double d[M + 1];
        for (int i = 0; i <= M; ++i) d[i] = v[i];
        int j = 0;
        for (int k = 1; k <= M; ++k)
            for (int i = 0; i + k <= M; ++i) d[i] = (d[i] - d[i + 1]) / span_[j++];
        return d[0];
    }

private:
    int m_;
    double span_[10];
};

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

AnalysisResult Runner::ac(const AnalysisCard& a) {
    AnalysisResult r;
    r.name = "ac";
    // The operating point with the large-signal instances, whose QP files the AC instances then read.
    std::vector<double> op_x;
    std::vector<std::string> op_names;
    {
        Circuit ckt(net, ANALYSIS_DC, library, host);
        Engine eng(ckt, net.options, host);
        std::vector<double> x(ckt.size(), 0.0);
        NewtonSettings s;
        s.max_iterations = net.options.itl1;
        if (!solve_operating_point(eng, x, s, r, "operating point")) {
            r.table.plotname = "AC Analysis";
            return r;
        }
        for (auto* p : ckt.plugins) {
            std::string path = qp_dir + "/" + p->instance().name() + ".qp";
            p->instance().write_qp(path);
        }
        op_x = x;
        for (const auto& u : ckt.unknowns) op_names.push_back(u.name);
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
    std::vector<double> freqs;
    if (a.ac_scale == "lin") {
        for (int i = 0; i < a.ac_points; ++i)
            freqs.push_back(a.ac_points == 1 ? a.fstart : a.fstart + (a.fstop - a.fstart) * i / (a.ac_points - 1));
    } else {
        double base = a.ac_scale == "dec" ? 10.0 : 2.0;
        double ratio = std::pow(base, 1.0 / a.ac_points);
        for (int i = 0;; ++i) {
            double f = a.fstart * std::pow(ratio, i);
            if (f > a.fstop * (1 + 1e-9)) break;
            freqs.push_back(f);
            if (freqs.size() > 10000000) break;
        }
    }
    LinearSolver solver(true);
    std::vector<double> bz(2 * ckt.size());
    std::vector<double> local;
    for (double f : freqs) {
        AcContext c;
        c.frequency = f;
        c.omega = 2 * 3.14159265358979323846 * f;
        c.op = op.data();
        c.b = bz.data();
        ckt.load_ac(c);
        if (!solver.factor(ckt.matrix)) {
            r.complete = false;
            r.error = "at f = " + fmt(f) + " Hz: singular matrix at " + ckt.describe_unknown(solver.singular_column());
            break;
        }
        solver.solve(bz.data());
        // Evaluate each instance once more at the solution so that its outputs report this frequency.
        for (auto* p : ckt.plugins) {
            local.assign(2 * p->instance().unknowns(), 0.0);
            for (int j = 0; j < p->instance().unknowns(); ++j)
                if (p->map(j) >= 0) local[2 * j] = bz[2 * p->map(j)], local[2 * j + 1] = bz[2 * p->map(j) + 1];
            double o2[2];
            p->instance().evaluate(local.data(), f, 0.0, 0.0, o2);
        }
        rec.record_complex(f, bz.data());
        ++r.points;
    }
    return r;
}

}  // namespace

RunResult run_netlist(const Netlist& netlist, const RunOptions& options) {
    auto start = std::chrono::steady_clock::now();
    RunResult result;
    for (const auto& w : netlist.warnings)
        if (!options.quiet) std::cerr << "korvel-sim: warning: " << w << "\n";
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
        result.analyses.push_back(std::move(r));
    }
    result.plugin_messages = runner.host.messages;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace korvel::sim
