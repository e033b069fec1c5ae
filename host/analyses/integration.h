// The transient's integration: the accepted points it remembers, the
// coefficients of a step and the predictor that starts Newton.
//
// Dynamic quantities are states (the circuit's unknowns, then its extra
// states such as diode charges); the integration writes the derivative of
// every state at the new point as d(state)/dt = a0 * state + hist[state].
// Backward Euler (order 1) starts the transient and every restart after a
// breakpoint; a step of order 2 is Gear-2 (BDF2) or the trapezoidal rule.
#pragma once

#include <cstddef>
#include <vector>

#include "host/netlist/cards.h"

namespace korvel::sim {

// An accepted point: its time, its states and their derivatives.
struct TimePoint {
    double t = 0.0;
    std::vector<double> s, sdot;
};

// The last accepted points, newest first (at most four), reusing the storage of the points they drop.
class PointHistory {
public:
    const TimePoint& operator[](size_t i) const { return points_[i]; }
    size_t size() const { return points_.size(); }
    // The first point, at rest (derivatives 0).
    void start(double t, const std::vector<double>& s);
    // A new newest point with the states s, whose derivatives follow from the step's coefficients; s is
    // exchanged for the storage of a dropped point.
    void accept(double t, std::vector<double>& s, double a0, const std::vector<double>& hist);
    // After a breakpoint: the newest point alone.
    void restart();

private:
    std::vector<TimePoint> points_, spare_;  // spare: the storage of points dropped, for new ones
};

struct Integration {
    double a0 = 0.0;
    int order = 1;  // the order used: 2 only where the method has the points it needs
    IntegrationMethod method = IntegrationMethod::Gear2;  // of a step of order 2: Gear2 or Trapezoidal
};

// The constant C of a step's local truncation error C h^(order + 1) x^(order + 1): 1/2 for backward Euler,
// 2/9 for Gear-2, 1/12 for the trapezoidal rule (at equal steps).
double error_constant(IntegrationMethod method, int order);

// The coefficients of a step h from the newest accepted point with the method (Gear2 or Trapezoidal) at
// `order` (1 or 2): a0, and hist for every state.
Integration integration_coefficients(IntegrationMethod method, int order, double h, const PointHistory& points,
                                     std::vector<double>& hist);

// Newton's starting point for the n unknowns at the step h: the linear extrapolation of the last two
// accepted points (extrapolate: both lie after the last restart), else the newest point.
void predict(const PointHistory& points, bool extrapolate, double h, std::vector<double>& x);

}  // namespace korvel::sim
