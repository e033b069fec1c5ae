// The transient's steps (see time_steps.h).
#include "host/analyses/time_steps.h"

#include <algorithm>
#include <cmath>

#include "host/analyses/text.h"
#include "host/devices/sources.h"

namespace korvel::sim {

namespace {

// The margins below the step the truncation error allows. A converged step is accepted while the step its error
// allows is at least kAcceptRatio times the one taken, as in SPICE, and a rejected step is retried at kRetrySafety
// of the step its error allows. Where the error per h^(order + 1) has grown since the last step (an edge coming),
// the successor is kGrowthSafety of the step the error allows (at most twice the last); elsewhere all of it.
// With the full allowed step the successor of every step on a switching edge, whose error grows faster from step
// to step than the estimate from the last two foresees, was rejected again: 813 rejections in the half-bridge
// example's 24 784 points, 70 in the astable multivibrator's 3301 (ngspice 248 and 35); with the margins 442
// and 41, at 2 % more points and 1 % fewer Newton iterations over the circuits of bench/step_count. The margin
// on every step rejected fewer still (336 and 43) but took 26 % more points on a smooth RC response.
constexpr double kAcceptRatio = 0.9, kGrowthSafety = 0.75, kRetrySafety = 0.8;

// Under method=auto a step is smooth where its error allows at least kSmoothAllowed times its width (the error
// below 0.3 of its tolerance), and the next step is trapezoidal after kSmoothSteps smooth steps in a row, else
// Gear-2 (time_steps.h). Over the circuits of bench/step_count, 1.2 took the edge errors furthest down but
// twice Gear-2's points on the over-current example's parasitic ringing, which the trapezoidal rule resolves
// undamped; 2 left the adder's edges as far off as under Gear-2; 1.5 keeps most of both gains. Each Gear-2
// step after an edge cuts what is left of the charge currents' error some 200 times: after one smooth step the
// trapezoidal rule took over 1.1 uA of it after a 10 V edge and carried it on to the end, after two none.
constexpr double kSmoothAllowed = 1.5;
constexpr int kSmoothSteps = 2;

// The default hmin: 1e-9 of the run, but no more than 1e-6 of the finest time scale the netlist states
// (tstep, tmax, the spacing of the sources' corners), so that a long run of short edges does not fail for
// the length of the run (a 10 ms run of the half-bridge's 100 ns edges needed steps below 1e-11 s). (Not
// smaller still: the plug-in latches a fault at a step of hmin, and the steps halve down to it. Corners of
// two sources that differ by rounding, closer than 1e-12 of the run, are one corner.)
double default_hmin(double tstep, double tmax, double tstop, const std::vector<double>& corners) {
    double finest = std::min(tstep > 0 ? tstep : tmax, tmax);
    for (size_t i = 0; i < corners.size(); ++i) {
        const double spacing = corners[i] - (i > 0 ? corners[i - 1] : 0.0);
        if (corners[i] > 0 && corners[i] < tstop && spacing > 1e-12 * tstop) finest = std::min(finest, spacing);
    }
    return std::min(1e-9 * tstop, 1e-6 * finest);
}

// The periods of the SIN sources, whose forced response a driven circuit follows: its damping does not
// accumulate from period to period as a free oscillation's does.
std::vector<double> source_periods(const Circuit& c, double tstop) {
    std::vector<double> periods;
    for (const auto& el : c.elements) {
        const SourceCard* s = nullptr;
        if (const auto* v = dynamic_cast<const VoltageSource*>(el.get())) s = &v->s_;
        if (const auto* i = dynamic_cast<const CurrentSource*>(el.get())) s = &i->s_;
        if (!s || s->wave.shape != Waveform::Shape::Sin) continue;
        const double f = s->wave.args.size() > 2 && s->wave.args[2] > 0 ? s->wave.args[2] : 1 / tstop;
        periods.push_back(1 / f);
    }
    return periods;
}

}  // namespace

bool TimeSteps::forced(double period) const {
    // The source's period or one of its first harmonics' (a nonlinear circuit's response has them).
    for (double t : source_periods_)
        for (int n = 1; n <= 8; ++n)
            if (std::fabs(period * n / t - 1) < 0.2) return true;
    return false;
}

TimeSteps::TimeSteps(const Circuit& c, const SimOptions& o, const AnalysisCard& a)
    : opt_(o), lte_(c, o), unknowns_(c.size()), states_(c.state_count()), tstop_(a.tstop), uic_(a.uic) {
    // Without a tmax the step is bounded as SPICE bounds it, by tstep or a fiftieth of the recorded span,
    // whichever is smaller (a netlist's tstep is its author's resolution), but not within ten of a given hmin
    // (whose steps could then not shrink).
    const double span = (a.tstart > 0 && a.tstart < tstop_ ? tstop_ - a.tstart : tstop_) / 50;
    tmax_ = a.tmax > 0 ? a.tmax : std::max(a.tstep > 0 ? std::min(a.tstep, span) : span, 10 * o.hmin);
    const std::vector<double> corners = c.breakpoints(c.wave);
    hmin_ = o.hmin > 0 ? o.hmin : default_hmin(a.tstep, tmax_, tstop_, corners);
    // The first step is a tenth of tstep, and never below hmin.
    h_ = std::max(std::min(a.tstep, tmax_) / 10, hmin_);
    // A corner closer than ten hmin to the start or to the corner before it is not a breakpoint of its own.
    for (double t : corners)
        if (t > 0 && t < tstop_ && t - (breaks_.empty() ? 0.0 : breaks_.back()) > hmin_ * 10) breaks_.push_back(t);
    breaks_.push_back(tstop_);
    source_periods_ = source_periods(c, tstop_);
    next_method_ = step_method(false);
    hist_.assign(states_, 0.0);
    xn_.resize(unknowns_);
    sn_.resize(states_);
}

NewtonSettings TimeSteps::start_settings() const {
    NewtonSettings s;
    s.max_iterations = opt_.itl1;
    s.waveforms = true;
    s.uic_start = uic_;
    s.hmin = hmin_;
    return s;
}

void TimeSteps::states_of(const std::vector<double>& x, const std::vector<double>& extra_states) {
    sn_.resize(states_);
    std::copy(x.begin(), x.end(), sn_.begin());
    for (int k = unknowns_; k < states_; ++k) sn_[k] = extra_states[k];
}

void TimeSteps::start(const std::vector<double>& x, const std::vector<double>& extra_states) {
    states_of(x, extra_states);
    points_.start(0.0, sn_);
}

double TimeSteps::choose_step() {
    const double to_break = breaks_[next_break_] - t_;
    h_ = std::min({h_, tmax_, to_break});
    if (request_cap_ > 0) h_ = std::min(h_, request_cap_);
    if (t_ < undamped_until_) h_ = std::min(h_, undamped_step_);
    // A step that would end within ten hmin of the breakpoint (where advance() takes it as reached) ends on it;
    // one that would leave less than itself before it, half way (no sliver before the breakpoint).
    if (to_break - h_ < hmin_ * 10)
        h_ = to_break;
    else if (to_break < 2 * h_)
        h_ = to_break / 2;
    return h_;
}

NewtonSettings TimeSteps::step_settings(double tn, double a0) const {
    NewtonSettings s;
    s.max_iterations = std::max(opt_.itl4, 20);
    s.time = tn;
    s.a0 = a0;
    s.hmin = hmin_;
    s.hist = hist_.data();
    s.transient = true;
    s.waveforms = true;
    return s;
}

TimeSteps::Outcome TimeSteps::stop(AnalysisResult& r, const std::string& why) const {
    r.complete = false;
    r.error = why;
    return Outcome::Stop;
}

TimeSteps::Outcome TimeSteps::take(Engine& engine, AnalysisResult& r) {
    if (choose_step() < hmin_)
        return stop(r, "at t = " + fmt(t_) + " s the step would fall below hmin = " + fmt(hmin_) + " s");
    const double tn = t_ + h_;
    const Integration k = integration_coefficients(next_method_, order_, h_, points_, hist_);
    predict(points_, since_restart_ >= 1, h_, xn_);
    const NewtonOutcome res = engine.newton(xn_, step_settings(tn, k.a0));
    r.iterations = engine.total_iterations;
    if (res.status != NewtonStatus::Converged) return failed_step(res, engine, r, tn);
    states_of(xn_, engine.state);
    if (const Outcome verdict = judge_error(tn, k, r); verdict != Outcome::Accepted) return verdict;
    accept(tn, k.a0);
    return Outcome::Accepted;
}

TimeSteps::Outcome TimeSteps::failed_step(const NewtonOutcome& res, const Engine& engine, AnalysisResult& r,
                                          double tn) {
    if (res.status == NewtonStatus::StepRequest) {
        // Repeated from the last accepted point with the width the plug-in proposes.
        ++r.step_requests;
        h_ = res.proposal > 0 && res.proposal < h_ ? res.proposal : h_ / 2;
        request_cap_ = h_;
        retried_after_request_ = true;
        if (h_ < hmin_)
            return stop(r, "at t = " + fmt(t_) + " s " + res.request_from +
                               " asks for a step below hmin = " + fmt(hmin_) + " s");
        return Outcome::Retry;
    }
    if (res.status == NewtonStatus::Singular) return stop(r, "at t = " + fmt(tn) + " s: " + engine.failure_text(res));
    ++r.rejected;
    h_ /= 8;
    order_ = 1;
    smooth_steps_ = 0;
    if (h_ < hmin_)
        return stop(r, "at t = " + fmt(t_) + " s the step must fall below hmin = " + fmt(hmin_) +
                           " s: " + engine.failure_text(res));
    return Outcome::Retry;
}

IntegrationMethod TimeSteps::step_method(bool smooth) const {
    if (opt_.method != IntegrationMethod::Auto) return opt_.method;
    return smooth ? IntegrationMethod::Trapezoidal : IntegrationMethod::Gear2;
}

TimeSteps::Outcome TimeSteps::judge_error(double tn, const Integration& k, AnalysisResult& r) {
    grow_ = 2.0;
    next_method_ = step_method(false);
    if (!TruncationError::estimable(k, points_, since_restart_)) {
        smooth_steps_ = 0;
        return Outcome::Accepted;
    }
    const int m = k.order + 1;
    const double worst = lte_.worst_ratio(tn, h_, sn_, k, hist_, points_);
    // The step the error allows, as a multiple of the one taken; the margins of its use are those above.
    const double allowed = worst > 0 ? std::pow(worst, -1.0 / m) : 2.0;
    smooth_steps_ = allowed >= kSmoothAllowed ? smooth_steps_ + 1 : 0;
    next_method_ = step_method(smooth_steps_ >= kSmoothSteps);
    // After a step of order 2 its error counts in Gear-2's units, and the next step's method may differ in its
    // error constant: the step it allows is larger or smaller by the cube root of their ratio (Gear-2 after the
    // trapezoidal rule 0.72 times).
    auto in_gear_units = [](IntegrationMethod method) {
        return error_constant(method, 2) / error_constant(IntegrationMethod::Gear2, 2);
    };
    const double units = k.order == 2 ? in_gear_units(k.method) : 1.0;
    const double method_scale = k.order == 2 ? std::cbrt(units / in_gear_units(next_method_)) : 1.0;
    if (allowed < kAcceptRatio) {
        just_rejected_ = true;
        ++r.rejected;
        h_ *= std::max(0.125, kRetrySafety * allowed * method_scale);
        if (h_ < hmin_)
            return stop(r,
                        "at t = " + fmt(t_) + " s the truncation error needs a step below hmin = " + fmt(hmin_) + " s");
        return Outcome::Retry;
    }
    // The error per h^m of this step against the last accepted one's: where it grows (an edge speeding up, a
    // junction turning off), the next step's error is foreseen to grow by as much again (at most 8 times), so
    // the step shrinks ahead of the edge instead of being rejected on it.
    // (In Gear-2's units, so that a change of method is no growth.)
    const double per_hm = worst / (units * std::pow(h_, m));
    double foreseen = allowed;
    if (last_per_hm_ > 0 && per_hm > 1.5 * last_per_hm_ && worst > 0)
        foreseen = std::pow(worst * std::min(per_hm / last_per_hm_, 8.0), -1.0 / m);
    const double margin = last_per_hm_ > 0 && per_hm > last_per_hm_ ? kGrowthSafety : 1.0;
    last_per_hm_ = per_hm;
    grow_ = std::max(0.5, std::min(just_rejected_ ? 1.0 : 2.0, margin * foreseen * method_scale));
    // Gear-2 on a free oscillation seen in three steps in a row (an edge or a step's own overshoot is not): the
    // bound on its damping holds for a period after the oscillation was last seen (near the extremes of a state
    // its derivatives lose the pattern for a step or two, and a step that then doubled would lose more than
    // the steps before saved).
    double period = 0.0;
    double damping = lte_.damping_ratio(tn, h_, sn_, k, points_, since_restart_, period);
    if (damping > 0 && forced(period)) damping = 0.0;
    // A free oscillation keeps its period from step to step; the fits to an edge's transient or to rounding
    // wander (in an RTL chain from 5 ns to 200 ns over a few steps), and one of them must not bound the steps.
    if (damping > 0) {
        const bool same_period = last_period_ > 0 && std::fabs(period / last_period_ - 1) < 0.25;
        oscillating_steps_ = same_period ? oscillating_steps_ + 1 : 1;
        last_period_ = period;
        if (oscillating_steps_ >= 3) {
            undamped_step_ = std::max(h_ * std::pow(damping, -1.0 / 3), hmin_ * 10);
            undamped_until_ = tn + period;
        }
    } else if (!(tn < undamped_until_)) {
        oscillating_steps_ = 0;
    }
    return Outcome::Accepted;
}

void TimeSteps::accept(double tn, double a0) {
    just_rejected_ = false;
    if (!retried_after_request_) request_cap_ = 0.0;
    retried_after_request_ = false;
    t_ = tn;
    points_.accept(t_, sn_, a0, hist_);
    ++since_restart_;
}

void TimeSteps::advance() {
    const double hprev = h_;
    h_ *= grow_;
    order_ = 2;
    if (std::fabs(t_ - breaks_[next_break_]) <= hmin_ * 10 || t_ >= breaks_[next_break_]) {
        // A source corner: restart with one backward-Euler step from a short step.
        t_ = std::max(t_, breaks_[next_break_]);
        if (next_break_ + 1 < breaks_.size()) ++next_break_;
        order_ = 1;
        since_restart_ = 0;
        points_.restart();
        last_per_hm_ = 0.0;
        undamped_until_ = 0.0;
        oscillating_steps_ = 0;
        last_period_ = 0.0;
        const double span = breaks_[next_break_] - t_;
        h_ = std::max(std::min(hprev, 0.1 * std::min(hprev, span > 0 ? span : hprev)), hmin_ * 20);
    }
}

}  // namespace korvel::sim
