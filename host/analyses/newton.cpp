// Newton's iteration and the operating point's fall-backs.
#include "host/analyses/newton.h"

#include <algorithm>
#include <cmath>

namespace korvel::sim {

namespace {

constexpr double kRunawayVoltage = 1e9;

}  // namespace

Engine::Engine(Circuit& c, const SimOptions& o, HostContext& h)
    : ckt_(c), opt_(o), host_(h), solver_(false), convergence_(c, o) {
    b_.assign(c.size(), 0.0);
    state.assign(c.state_count(), 0.0);
    for (int k = 0; k < c.size(); ++k) {
        if (c.unknowns[k].is_node) nodes_.push_back(k);
        const std::string& m = c.unknowns[k].meaning;
        if (m.find("junction current") != std::string::npos || m.find("diode current") != std::string::npos)
            junction_currents_.push_back(k);
    }
}

bool Engine::limit_junction_currents(const std::vector<double>& x, bool time_step) {
    // The plug-in's junctions are current-controlled, U(I) = R I + mVt ln(1 + I/Is). Newton's linear step in I
    // misjudges the law both ways where the current spans decades:
    // - on the way up it moves the current as if the law were linear, ln(1 + dI/I) for the dI/I the step
    //   asks, so a junction turning on climbs a decade in several iterations; the step is taken along the
    //   law instead, I exp(dI/I) (Newton's step in the junction voltage, dU = mVt dI/I for I >> Is), that
    //   voltage rise held to 10 mVt an iteration, as pnjlim holds a voltage-controlled junction's (in time
    //   steps, where junctions turn on from a conducting start; an operating point's start at x = 0 has them
    //   all below their knee, and along the law its path from there parted between the condensed and the
    //   full solve of an inverter chain: 14 against 21 iterations);
    // - on the way down two mVt take a conducting junction past zero into its 1 GOhm blocking branch: in an
    //   operating point, whose iterates travel from far away, such a current falls to a tenth instead (its
    //   voltage by about mVt ln 10). Not in sweeps and time steps, which start next to their solution: there
    //   the bounded path parted by rounding between the condensed and the full solve where a circuit
    //   converges only linearly.
    // Only the iterates change; above 1000 abstol, beyond any junction's knee (where the law is ln, not the
    // 1 GOhm branch). A fall that was bounded leaves the iteration unconverged.
    constexpr double kDecade = 0.1, kRise = 10.0;
    const double conducting = 1000 * opt_.abstol;
    bool limited = false;
    for (int k : junction_currents_) {
        if (!(x[k] > conducting)) continue;
        if (time_step && b_[k] > x[k])
            b_[k] = x[k] * std::exp(std::min((b_[k] - x[k]) / x[k], kRise));
        else if (limit_junctions_ && b_[k] <= 0.0)
            b_[k] = kDecade * x[k], limited = true;
    }
    return limited;
}

LoadContext Engine::load_context(const std::vector<double>& x, const NewtonSettings& s, int iteration) {
    LoadContext c;
    c.x = x.data();
    c.b = b_.data();
    c.state = state.data();
    c.hist = s.hist;
    c.time = s.time;
    c.a0 = s.a0;
    c.hmin = s.hmin;
    c.source_scale = s.source_scale;
    c.gshunt = s.gshunt;
    c.gmin = opt_.gmin;
    c.transient = s.transient;
    c.waveforms = s.waveforms;
    c.uic_start = s.uic_start;
    c.nodeset = s.nodeset;
    c.first_iteration = iteration == 1;
    // Time points only (an operating point keeps Newton's quadratic end, and its last evaluation gives the
    // small-signal parameters), and never in a time point's first load.
    c.may_bypass = opt_.bypass && s.transient && iteration > 1;
    return c;
}

bool Engine::solve(const std::vector<double>& x, NewtonOutcome& r) {
    if (!solver_.factor(ckt_.matrix)) {
        r.status = NewtonStatus::Singular;
        r.singular = solver_.singular_column();
        return false;
    }
    // Newton's step from the residual, not its next iterate from the right-hand side: a solve's rounding is
    // then relative to the step rather than to the solution. (Solved for the iterate, an instance's internal
    // branch current through a milliohm connector came out of the difference of its two end voltages,
    // rounding at 50 V making picoamperes, and the condensed and the full solve rounded differently by more
    // than the tolerances of such currents.)
    ckt_.matrix.subtract_product(x.data(), b_.data());
    solver_.solve(b_.data());
    ckt_.expand(b_.data());
    const int n = ckt_.size();
    for (int k = 0; k < n; ++k) b_[k] += x[k];
    return true;
}

bool Engine::ran_away(const std::vector<double>& x, NewtonOutcome& r) const {
    // A group of nodes whose only path to ground runs through the 1e12 Ohm resistors or 1 GOhm junctions
    // inside a plug-in. (Iterates on the way may overshoot.)
    for (int k : nodes_)
        if (std::fabs(x[k]) > kRunawayVoltage) {
            r.status = NewtonStatus::NoConvergence;
            r.worst = k;
            r.runaway = true;
            return true;
        }
    return false;
}

NewtonOutcome Engine::newton(std::vector<double>& x, const NewtonSettings& s) {
    NewtonOutcome r;
    const int n = ckt_.size();
    const StepTerms step{s.a0, s.hist};
    double last_norm = 1e300;
    for (int it = 1; it <= s.max_iterations; ++it) {
        r.iterations = it;
        ++total_iterations;
        LoadContext c = load_context(x, s, it);
        host_.solution = x.data();
        ckt_.load(c);
        if (c.step_request) {
            r.status = NewtonStatus::StepRequest;
            r.proposal = c.step_proposal;
            r.request_from = c.step_from;
            return r;
        }
        if (c.singular >= 0) {
            // An instance could not eliminate its own unknowns: the iteration again on the full system,
            // whose pivots may come from the terminal rows (or whose factorisation names the culprit).
            ckt_.uncondense();
            solver_.reset();
            --it;
            --total_iterations;
            continue;
        }
        if (!solve(x, r)) return r;
        if (limit_junction_currents(x, s.transient)) c.limited = true;
        // The test can pass only without limiting and after the first iteration; the sizes of the moves
        // matter only in the late iterations (the damping below, and where Newton gives up, the unknown
        // that moves most).
        const bool measure = 2 * it >= s.max_iterations;
        MoveTest t = convergence_.check(x.data(), b_.data(), step, !c.limited && it > 1, measure);
        // Bypass: the own unknowns of instances that kept their linear model stood still; converged, they take
        // that model's values, and the test judges their move again (how far the model takes them from where
        // they stood).
        if (t.converged && ckt_.settle_bypassed(b_.data()))
            t = convergence_.check(x.data(), b_.data(), step, true, measure);
        if (t.bad >= 0) {
            r.status = NewtonStatus::NoConvergence;
            r.worst = t.bad;
            r.runaway = true;
            return r;
        }
        if (t.worst >= 0) r.worst = t.worst;
        // Damping where it helps: a late iteration that moves further than the one before goes half way.
        if (it > s.max_iterations / 2 && t.norm > last_norm)
            for (int k = 0; k < n; ++k) b_[k] = 0.5 * (b_[k] + x[k]);
        last_norm = t.norm;
        // The new iterate is b; the old one's storage takes the next right-hand side (the load clears the
        // system's part, the back-substitution writes the rest).
        x.swap(b_);
        host_.solution = x.data();
        if (t.converged) {
            if (!ran_away(x, r)) r.status = NewtonStatus::Converged;
            return r;
        }
    }
    r.status = NewtonStatus::NoConvergence;
    // On a matrix that is singular in all but rounding, Newton solved for its step does not settle: the
    // unknown that moves most is a node that keeps moving beyond any circuit's reach.
    if (r.worst >= 0 && ckt_.unknowns[r.worst].is_node && std::fabs(x[r.worst]) > kRunawayVoltage) r.runaway = true;
    return r;
}

bool Engine::gmin_stepping(std::vector<double>& x, const NewtonSettings& s) {
    // The shunt falls from 1e-2 S to gmin by a factor of ten while each shunt converges. Where one does not
    // (a long inverter chain's last stage, whose iterate runs off at a tenth of the shunt before), Newton
    // starts again from the last shunt that converged with the square root of the factor, which grows back
    // after each success, until the factor is all but 1 or the steps have taken ten times the iterations one
    // operating point may take.
    constexpr double kFirst = 1e-2, kFactor = 10.0, kSmallestFactor = 1.00005;
    double g = kFirst, factor = kFactor, last = 0.0;
    std::vector<double> good = x;
    const long budget = total_iterations + 10L * s.max_iterations;
    while (total_iterations < budget) {
        NewtonSettings t = s;
        t.gshunt = g;
        if (newton(x, t).status == NewtonStatus::Converged) {
            if (g <= opt_.gmin) return true;
            good = x;
            last = g;
            factor = std::min(kFactor, factor * std::sqrt(factor));
            g = std::max(g / factor, opt_.gmin);
        } else {
            if (last == 0.0) return false;
            x = good;
            factor = std::sqrt(factor);
            if (factor < kSmallestFactor) return false;
            g = std::max(last / factor, opt_.gmin);
        }
    }
    return false;
}

bool Engine::source_stepping(std::vector<double>& x, const NewtonSettings& s) {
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
    return scale >= 1.0;
}

NewtonOutcome Engine::operating_point(std::vector<double>& x, NewtonSettings s, AnalysisResult& stats) {
    struct Limiting {
        bool& on;
        ~Limiting() { on = false; }
    } limiting{limit_junctions_ = true};
    std::vector<double> start = x;
    NewtonOutcome r = newton(x, s);
    if (r.status == NewtonStatus::Converged || r.status == NewtonStatus::StepRequest) return r;
    NewtonOutcome first = r;
    // gmin stepping: shunt every node to ground and relax the shunt decade by decade.
    stats.gmin_stepping = true;
    x = start;
    if (gmin_stepping(x, s)) {
        r = newton(x, s);
        if (r.status == NewtonStatus::Converged) return r;
    }
    // Source stepping: ramp every independent source up from zero.
    stats.source_stepping = true;
    if (source_stepping(x, s)) {
        r = newton(x, s);
        if (r.status == NewtonStatus::Converged) return r;
    }
    x = start;
    return first.status == NewtonStatus::Singular ? first : r;
}

std::string Engine::failure_text(const NewtonOutcome& r) const {
    if (std::string stamp = ckt_.non_finite_stamp(); !stamp.empty()) return stamp;
    if (r.status == NewtonStatus::Singular)
        return "singular matrix at " + ckt_.describe_unknown(r.singular) +
               " (a floating node, a loop of voltage sources or inductors, or a cut set of current sources)";
    if (r.status == NewtonStatus::StepRequest) return "step request from " + r.request_from;
    if (r.runaway)
        return "the solution runs away at " + ckt_.describe_unknown(r.worst) +
               " (beyond 1e9 V or not finite: is there a node or a group of nodes without a DC path to ground?)";
    return "Newton iteration does not converge; it moves most at " + ckt_.describe_unknown(r.worst);
}

void start_from_nodesets(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r) {
    if (!eng.has_nodesets()) return;
    // Where the nodesets lead; if they lead nowhere the guess stays as it was.
    NewtonSettings held = s;
    held.nodeset = true;
    std::vector<double> guess = x;
    if (eng.operating_point(guess, held, r).status == NewtonStatus::Converged) x = guess;
}

bool solve_operating_point(Engine& eng, std::vector<double>& x, const NewtonSettings& s, AnalysisResult& r,
                           const char* what) {
    start_from_nodesets(eng, x, s, r);
    const NewtonOutcome out = eng.operating_point(x, s, r);
    r.iterations = eng.total_iterations;
    if (out.status == NewtonStatus::Converged) return true;
    r.complete = false;
    r.error = std::string(what) + ": " + eng.failure_text(out);
    return false;
}

}  // namespace korvel::sim
