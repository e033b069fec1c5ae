// The transient's steps: where the next one ends, what it costs in Newton
// iterations, and whether it is accepted. One step is
//   choose the width (tmax, breakpoints, the plug-in's step requests),
//   the integration coefficients, the predictor, Newton,
//   the truncation error, then acceptance and the next width;
// a breakpoint (a source corner, hit exactly) restarts the integration with
// one backward-Euler step from a short step.
//
// Under method=auto (the default) each step of order 2 is trapezoidal where
// the two steps before it were smooth (their truncation error well below its
// tolerance) and Gear-2 where the error sets the step. The trapezoidal rule's
// error constant is 3/8 of Gear-2's, and between edges the steps sit at their
// bound, where the error accumulates: there it keeps the edges of logic and
// timing circuits 1.7 to 3.5 times closer. On an edge Gear-2 damps what the
// edge excites: the parasitic resonances of connector inductances and
// junction capacitances, and the currents of charges behind milliohm
// connectors, which the trapezoidal rule carries on from step to step with
// alternating sign (with it throughout, ngspice heats the half-bridge
// example's switched-off transistor by 7 K in 200 us, against 0.3 K under
// Gear-2). A Gear-2 step keeps no derivative from the step before, so a
// trapezoidal stretch starts from the consistent derivatives of the Gear-2
// step that ended the edge.
#pragma once

#include <string>
#include <vector>

#include "host/analyses/integration.h"
#include "host/analyses/newton.h"
#include "host/analyses/simulator.h"
#include "host/analyses/truncation_error.h"
#include "host/circuit/circuit.h"
#include "host/netlist/cards.h"

namespace korvel::sim {

class TimeSteps {
public:
    TimeSteps(const Circuit& circuit, const SimOptions& options, const AnalysisCard& analysis);

    // Newton's settings for the operating point the transient starts from (or its initial conditions).
    NewtonSettings start_settings() const;
    // The first accepted point: the start's solution x and extra states.
    void start(const std::vector<double>& x, const std::vector<double>& extra_states);
    bool done() const { return !(t_ < tstop_ * (1 - 1e-12)); }

    enum class Outcome { Accepted, Retry, Stop };
    // One attempt at the next step; Stop marks r incomplete with the reason.
    Outcome take(Engine& engine, AnalysisResult& r);
    // After an accepted step (recorded at time() from solution()): the next width, and a restart at a
    // breakpoint just reached.
    void advance();
    double time() const { return t_; }
    const double* solution() const { return xn_.data(); }

private:
    // The width of the next step from the last one, cut to tmax, the step requests' cap and the next
    // breakpoint (no sliver before it); below hmin the transient stops.
    double choose_step();
    NewtonSettings step_settings(double tn, double a0) const;
    // The method of the next step of order 2 after a smooth step or another one.
    IntegrationMethod step_method(bool smooth) const;
    // A step whose Newton iteration did not converge: shorter, or the end.
    Outcome failed_step(const NewtonOutcome& res, const Engine& engine, AnalysisResult& r, double tn);
    // The truncation error's verdict on the converged step: accepted (with the next step's growth in
    // grow_), repeated shorter, or the end.
    Outcome judge_error(double tn, const Integration& k, AnalysisResult& r);
    void accept(double tn, double a0);
    Outcome stop(AnalysisResult& r, const std::string& why) const;
    // Whether an oscillation of this period is the response to a SIN source (or its harmonics).
    bool forced(double period) const;
    void states_of(const std::vector<double>& x, const std::vector<double>& extra_states);

    const SimOptions& opt_;
    TruncationError lte_;
    int unknowns_, states_;
    double tstop_, tmax_, hmin_;
    std::vector<double> breaks_;  // breakpoints after 0, then tstop
    std::vector<double> source_periods_;
    size_t next_break_ = 0;
    bool uic_;

    PointHistory points_;
    double t_ = 0.0, h_ = 0.0;  // the last accepted time, the width to try next
    int order_ = 1;
    IntegrationMethod next_method_ = IntegrationMethod::Gear2;  // the next step's, if of order 2
    int smooth_steps_ = 0;                                      // smooth steps in a row since the last restart
    int since_restart_ = 0;                                     // accepted points since the last breakpoint
    double grow_ = 2.0;                                         // the accepted step's successor, as a multiple of it
    // After a step request the steps stay at most as long as the plug-in proposed, so that each new step the
    // plug-in finds over its threshold is shorter again, until it latches at in[5].
    double request_cap_ = 0.0;
    bool retried_after_request_ = false;
    bool just_rejected_ = false;  // the step after a truncation-error rejection does not grow
    double last_per_hm_ = 0.0;    // the last accepted step's error ratio per h^(order + 1); 0 after a restart
    // Gear-2's bound on the step of an oscillation (TruncationError::damping_ratio), valid until undamped_until_
    // (a period after the oscillation was last seen; forgotten at a breakpoint), and the accepted steps in a row
    // that have seen it with one period (gaps while the bound holds do not count), the last period seen.
    double undamped_step_ = 0.0, undamped_until_ = 0.0, last_period_ = 0.0;
    int oscillating_steps_ = 0;
    std::vector<double> hist_, xn_, sn_;
};

}  // namespace korvel::sim
