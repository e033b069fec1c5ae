// The transient's local truncation error (see truncation_error.h).
#include "host/analyses/truncation_error.h"

#include <algorithm>
#include <cmath>

namespace korvel::sim {

namespace {

// Turns one converged step into two figures, each an error divided by what is allowed, so a value
// above 1 means beyond the bound. The first scales a divided difference over the new and the
// accepted points to the integration error and keeps the largest ratio over the controlled states
// and the capacitor charges. The second fits a sinusoid to five points of each capacitor voltage
// and weighs the amplitude Gear-2 takes from it. The check for enough points since the restart has
// to come before the first figure, which indexes the history without testing its length.
inline double at_index(const std::vector<double>& v, int k) {
    return k >= 0 ? v[k] : 0.0;
}

}  // namespace

double OscillationBound::ratio(const double* v, double h, double abs, double& period) const {
    // The derivatives of the quartic through the five points, all at the middle one: q holds its Taylor
    // coefficients there, built from the Newton form c0 + (t - t0) (c1 + (t - t1) (c2 + ...)).
    const double c[5] = {v[0], d1_(v), d2_(v), d3_(v), d4_(v)};
    double q[5] = {c[4], 0, 0, 0, 0};
    // Horner's scheme on the Newton form: each pass multiplies the polynomial by (t - t_k) and
    // adds c[k]. j runs downwards so that q[j - 1] is still the previous pass's coefficient.
    for (int k = 3, deg = 0; k >= 0; --k, ++deg) {
        for (int j = deg + 1; j >= 1; --j) q[j] = q[j - 1] - shift_[k] * q[j];
        q[0] = c[k] - shift_[k] * q[0];
    }
    const double x1 = q[1], x2 = 2 * q[2], x3 = 6 * q[3], x4 = 24 * q[4];
    // w^2 fitted to x''' = -w^2 x' and x'''' = -w^2 x'' at once, exact for a sinusoid at any phase.
    const double norm = x1 * x1 + x2 * x2;
    if (!(norm > 0)) return 0.0;
    // Least squares over both equations. For sin(w t) at t = 0, x1 = w and x3 = -w^3 give w^2; for
    // an exponential exp(s t) the result is -s^2, which the next test turns away.
    const double w2 = -(x1 * x3 + x2 * x4) / norm;
    if (!(w2 > 0)) return 0.0;
    const double w = std::sqrt(w2);
    // Dividing the second residual by w brings it to the unit of x''', so the two can be summed.
    // The limit 0.25 on the squares is half of the size.
    const double r3 = x3 + w2 * x1, r4 = (x4 + w2 * x2) / w;
    if (r3 * r3 + r4 * r4 > 0.25 * (x3 * x3 + x4 * x4 / w2)) return 0.0;
    // For A sin(w t + p) the two arguments are A cos p and -A sin p, so the hypotenuse is A
    // wherever in the swing the middle point lies.
    const double amplitude = std::hypot(x1 / w, x2 / w2);
    // An oscillation within the state's tolerance (a latent state's rounding) is no oscillation to keep.
    if (amplitude <= abs + reltol_ * std::fabs(v[0])) return 0.0;
    const double wh = w * h;
    const double loss = 0.5 * M_PI * wh * wh * wh * amplitude;
    period = 2 * M_PI / w;
    // With w h = 0.04 the loss is 1.005e-4 of the amplitude; at reltol = 1e-3 the bound is 1e-4 of
    // it, so a large swing gives a ratio of 1.005.
    return loss / std::max(0.1 * reltol_ * amplitude, abs);
}

TruncationError::TruncationError(const Circuit& c, const SimOptions& o) : ckt_(c), opt_(o) {
    // The extra states behind the unknowns are charges and keep chgtol; the loop below overwrites
    // the entries of the unknowns alone.
    abstol_.assign(c.state_count(), o.chgtol);
    for (int k = 0; k < c.size(); ++k) {
        const Quantity q = c.unknowns[k].quantity;
        abstol_[k] = q == Quantity::Voltage       ? o.vntol
                     : q == Quantity::Current     ? o.abstol
                     : q == Quantity::Temperature ? o.vntol
                                                  : o.chgtol;
    }
}

// A difference of order m needs m + 1 points, the new one and m accepted: two after backward
// Euler, three after a step of order 2. Counting from the restart keeps a source corner out of the
// difference.
bool TruncationError::estimable(const Integration& k, const PointHistory& points, int since_restart) {
    const int m = k.order + 1;
    return since_restart >= m && static_cast<int>(points.size()) >= m;
}

double TruncationError::ratio(double lte, double c, double smax, double dmax, double abs, double h) const {
    const SimOptions& o = opt_;
    // With c = 1e-9, smax = 5, reltol = 1e-3 and abs = 1e-6 the floor is 5.001e-12; an lte of 0.01
    // at trtol = 7 then gives 1e-11 / 3.5e-11 = 0.29, if the current term is smaller.
    if (c > 0) {
        double tol = std::max((o.abstol + o.reltol * c * dmax) * h, o.reltol * std::max(c * smax, o.chgtol));
        return c * lte / (o.trtol * std::max(tol, c * (o.reltol * smax + abs)));
    }
    return lte / (o.trtol * std::max(o.reltol * smax + abs, o.reltol * dmax * h));
}

template <int M>
double TruncationError::states_worst(const DividedDifference& dd, double lte_factor, const std::vector<double>& sn,
                                     double a0, const std::vector<double>& hist, const PointHistory& points, double h,
                                     const std::vector<int>& states) const {
    const auto& scale = ckt_.lte_scale();
    const TimePoint& prev = points[0];
    const double* past[M];
    for (int i = 0; i < M; ++i) past[i] = points[i].s.data();
    double largest = 0.0;
    for (const int k : states) {
        double v[M + 1];
        v[0] = sn[k];
        for (int i = 1; i <= M; ++i) v[i] = past[i - 1][k];
        double lte = lte_factor * std::fabs(dd.template of<M>(v));
        double smax = std::max(std::fabs(sn[k]), std::fabs(prev.s[k]));
        // a0 x + hist is the derivative the integration formula assigns to the new point; the
        // larger of it and the previous one sets the tolerance, so a current that just fell to
        // zero does not tighten it at once.
        double dmax = std::max(std::fabs(a0 * sn[k] + hist[k]), std::fabs(prev.sdot[k]));
        largest = std::max(largest, ratio(lte, scale[k], smax, dmax, abstol_[k], h));
    }
    return largest;
}

double TruncationError::capacitors_worst(const DividedDifference& dd, int m, double lte_factor,
                                         const std::vector<double>& sn, double a0, const std::vector<double>& hist,
                                         const PointHistory& points, double h) const {
    // The charge C (v(p) - v(q)) of each host capacitor from its node voltages.
    const TimePoint& prev = points[0];
    double worst = 0.0, vs[5] = {};
    for (const auto& cap : ckt_.capacitor_charges()) {
        auto diff = [&](const std::vector<double>& st) { return at_index(st, cap.p) - at_index(st, cap.q); };
        vs[0] = diff(sn);
        for (int i = 1; i <= m; ++i) vs[i] = diff(points[i - 1].s);
        double lte = lte_factor * std::fabs(dd(vs));
        // The formula is linear, so the difference of the two nodes' histories is the history of
        // the voltage across the capacitor; a grounded side contributes 0.
        double dnow = std::fabs(at_index(hist, cap.p) - at_index(hist, cap.q) + a0 * vs[0]);
        double dprev = std::fabs(at_index(prev.sdot, cap.p) - at_index(prev.sdot, cap.q));
        double smax = std::max(std::fabs(vs[0]), std::fabs(vs[1]));
        worst = std::max(worst, ratio(lte, std::fabs(cap.c), smax, std::max(dnow, dprev), opt_.vntol, h));
    }
    return worst;
}

double TruncationError::oscillation_worst(const OscillationBound& bound, const std::vector<double>& sn,
                                          const PointHistory& points, double h, double& period) const {
    // The host's capacitors, whose voltages carry every lumped tank's swing; the plug-in's own charges and
    // connector currents may ring a little at their parasitic resonances, which no one watches for its decay.
    double worst = 0.0, v[5], p = 0.0;
    // p is what the latest bound.ratio() call wrote. A ratio of 0 leaves p stale, but 0 never
    // exceeds worst, so a stale period is not passed on.
    auto keep_worst = [&](double r) {
        if (r > worst) worst = r, period = p;
    };
    for (const auto& cap : ckt_.capacitor_charges()) {
        auto diff = [&](const std::vector<double>& st) { return at_index(st, cap.p) - at_index(st, cap.q); };
        v[0] = diff(sn);
        for (int i = 1; i <= 4; ++i) v[i] = diff(points[i - 1].s);
        keep_worst(bound.ratio(v, h, opt_.vntol, p));
    }
    return worst;
}

const std::vector<int>& TruncationError::controlled_states() {
    const std::vector<uint8_t>& enabled = ckt_.lte_enabled();
    if (enabled == controlled_from_) return controlled_;
    controlled_from_ = enabled;
    controlled_.clear();
    for (size_t k = 0; k < enabled.size(); ++k)
        if (enabled[k]) controlled_.push_back(static_cast<int>(k));
    return controlled_;
}

double TruncationError::worst_ratio(double tn, double h, const std::vector<double>& sn, const Integration& k,
                                    const std::vector<double>& hist, const PointHistory& points) {
    const int m = k.order + 1;
    const double coef = error_constant(k.method, k.order);
    const double fact = k.order == 1 ? 2.0 : 6.0;  // (order + 1)!
    double times[5];
    times[0] = tn;
    for (int i = 1; i <= m; ++i) times[i] = points[i - 1].t;
    const DividedDifference dd(times, m);
    // The m-th derivative is about m! times the divided difference: for x = t^3 the third
    // difference is 1 and the derivative 6, hence the factor.
    const double lte_factor = coef * std::pow(h, m) * fact;
    const std::vector<int>& states = controlled_states();
    const double worst = m == 2 ? states_worst<2>(dd, lte_factor, sn, k.a0, hist, points, h, states)
                                : states_worst<3>(dd, lte_factor, sn, k.a0, hist, points, h, states);
    return std::max(worst, capacitors_worst(dd, m, lte_factor, sn, k.a0, hist, points, h));
}

double TruncationError::damping_ratio(double tn, double h, const std::vector<double>& sn, const Integration& k,
                                      const PointHistory& points, int since_restart, double& period) const {
    // The early return leaves period untouched, so the caller may read it only when the ratio is
    // above 0.
    if (k.method != IntegrationMethod::Gear2 || k.order != 2 || since_restart < 4 || points.size() < 4) return 0.0;
    double times[5] = {tn};
    for (int i = 1; i <= 4; ++i) times[i] = points[i - 1].t;
    return oscillation_worst(OscillationBound(times, opt_.reltol), sn, points, h, period);
}

}  // namespace korvel::sim
