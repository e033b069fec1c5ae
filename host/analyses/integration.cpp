// The transient's integration (see integration.h).
#include "host/analyses/integration.h"

#include <algorithm>
#include <utility>

namespace korvel::sim {

void PointHistory::start(double t, const std::vector<double>& s) {
    points_.clear();
    points_.push_back({t, s, std::vector<double>(s.size(), 0.0)});
}

void PointHistory::accept(double t, std::vector<double>& s, double a0, const std::vector<double>& hist) {
    // The new point in the storage of the oldest, which it displaces, or of one dropped before.
    const size_t states = s.size();
    // Once four points are held, the oldest gives up its vectors; below that a spare is used if
    // there is one, and only otherwise are new vectors allocated.
    TimePoint fresh;
    if (points_.size() >= 4) {
        fresh = std::move(points_.back());
        points_.pop_back();
    } else if (!spare_.empty()) {
        fresh = std::move(spare_.back());
        spare_.pop_back();
    }
    fresh.t = t;
    fresh.s.swap(s);
    // The swap leaves the caller with recycled storage of possibly another size. The resize
    // restores the length but not the values, so s must be filled anew before it is read.
    s.resize(states);
    fresh.sdot.resize(states);
    // a0 and hist must be those of the step that produced these states. For backward Euler with h
    // = 0.5 from 1 to 2, a0 = 2 and hist = -2, giving 2 * 2 - 2 = 2, the slope of the step.
    for (size_t k = 0; k < states; ++k) fresh.sdot[k] = a0 * fresh.s[k] + hist[k];
    points_.insert(points_.begin(), std::move(fresh));
}

void PointHistory::restart() {
    while (points_.size() > 1) {
        spare_.push_back(std::move(points_.back()));
        points_.pop_back();
    }
}

double error_constant(IntegrationMethod method, int order) {
    return order == 1 ? 0.5 : method == IntegrationMethod::Trapezoidal ? 1.0 / 12.0 : 2.0 / 9.0;
}

Integration integration_coefficients(IntegrationMethod method, int order, double h, const PointHistory& points,
                                     std::vector<double>& hist) {
    const int states = static_cast<int>(hist.size());
    const TimePoint& p1 = points[0];
    const bool gear = method == IntegrationMethod::Gear2;
    Integration k;
    k.method = method;
    // Gear-2 needs two accepted points and drops to order 1 without them. The trapezoidal rule
    // needs only the newest, because that point carries its derivative.
    k.order = (order == 2 && (!gear || points.size() >= 2)) ? 2 : 1;
    if (k.order == 1) {
        k.a0 = 1.0 / h;
        for (int j = 0; j < states; ++j) hist[j] = -p1.s[j] / h;
    } else if (!gear) {
        k.a0 = 2.0 / h;
        for (int j = 0; j < states; ++j) hist[j] = -k.a0 * p1.s[j] - p1.sdot[j];
    } else {
        const TimePoint& p2 = points[1];
        const double h1 = p1.t - p2.t;
        const double rho = h / h1;
        // The weights follow the ratio of the new step to the last one. At equal steps they are
        // 1.5/h, -2/h and 0.5/h; at any ratio they sum to zero, so a constant state has no
        // derivative.
        k.a0 = (1 + 2 * rho) / (h * (1 + rho));
        const double a1 = -(1 + rho) / h, a2 = rho * rho / (h * (1 + rho));
        for (int j = 0; j < states; ++j) hist[j] = a1 * p1.s[j] + a2 * p2.s[j];
    }
    return k;
}

void predict(const PointHistory& points, bool extrapolate, double h, std::vector<double>& x) {
    const size_t n = x.size();
    if (points.size() >= 2 && extrapolate) {
        const TimePoint& q1 = points[0];
        const TimePoint& q2 = points[1];
        // With 2 at t = 0.5, 3 at t = 1 and h = 0.25, f is 0.5 and the prediction 3.5.
        const double f = h / (q1.t - q2.t);
        for (size_t k = 0; k < n; ++k) x[k] = q1.s[k] + f * (q1.s[k] - q2.s[k]);
    } else {
        // The states begin with the unknowns, so the first n of them are the starting point; x
        // keeps its size.
        std::copy(points[0].s.begin(), points[0].s.begin() + n, x.begin());
    }
}

}  // namespace korvel::sim
