// The transient's local truncation error (see truncation_error.h).
#include "host/analyses/truncation_error.h"

#include <algorithm>
#include <cmath>

namespace korvel::sim {

namespace {

inline double at_index(const std::vector<double>& v, int k) {
    return k >= 0 ? v[k] : 0.0;
}

}  // namespace

TruncationError::TruncationError(const Circuit& c, const SimOptions& o) : ckt_(c), opt_(o) {
    abstol_.assign(c.state_count(), o.chgtol);
    for (int k = 0; k < c.size(); ++k) {
        const Quantity q = c.unknowns[k].quantity;
        abstol_[k] = q == Quantity::Voltage       ? o.vntol
                     : q == Quantity::Current     ? o.abstol
                     : q == Quantity::Temperature ? o.vntol
                                                  : o.chgtol;
    }
}

bool TruncationError::estimable(const Integration& k, const PointHistory& points, int since_restart) {
    const int m = k.order + 1;
    return since_restart >= m && static_cast<int>(points.size()) >= m;
}

double TruncationError::ratio(double lte, double c, double smax, double dmax, double abs, double h) const {
    const SimOptions& o = opt_;
    if (c > 0) {
        double tol = std::max((o.abstol + o.reltol * c * dmax) * h, o.reltol * std::max(c * smax, o.chgtol));
        return c * lte / (o.trtol * std::max(tol, c * (o.reltol * smax + abs)));
    }
    return lte / (o.trtol * std::max(o.reltol * smax + abs, o.reltol * dmax * h));
}

template <int M>
double TruncationError::states_worst(const DividedDifference& dd, double lte_factor, const std::vector<double>& sn,
                                     double a0, const std::vector<double>& hist, const PointHistory& points,
                                     double h) const {
    const auto& enabled = ckt_.lte_enabled();
    const auto& scale = ckt_.lte_scale();
    const TimePoint& prev = points[0];
    const double* past[M];
    for (int i = 0; i < M; ++i) past[i] = points[i].s.data();
    const int states = static_cast<int>(sn.size());
    double largest = 0.0;
    for (int k = 0; k < states; ++k) {
        if (!enabled[k]) continue;
        double v[M + 1];
        v[0] = sn[k];
        for (int i = 1; i <= M; ++i) v[i] = past[i - 1][k];
        double lte = lte_factor * std::fabs(dd.template of<M>(v));
        double smax = std::max(std::fabs(sn[k]), std::fabs(prev.s[k]));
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
        double dnow = std::fabs(at_index(hist, cap.p) - at_index(hist, cap.q) + a0 * vs[0]);
        double dprev = std::fabs(at_index(prev.sdot, cap.p) - at_index(prev.sdot, cap.q));
        double smax = std::max(std::fabs(vs[0]), std::fabs(vs[1]));
        worst = std::max(worst, ratio(lte, std::fabs(cap.c), smax, std::max(dnow, dprev), opt_.vntol, h));
    }
    return worst;
}

double TruncationError::worst_ratio(double tn, double h, const std::vector<double>& sn, const Integration& k,
                                    const std::vector<double>& hist, const PointHistory& points) const {
    const bool gear = opt_.method == IntegrationMethod::Gear2;
    const int m = k.order + 1;
    const double coef = k.order == 1 ? 0.5 : gear ? 2.0 / 9.0 : 1.0 / 12.0;
    const double fact = k.order == 1 ? 2.0 : 6.0;  // (order + 1)!
    double times[5];
    times[0] = tn;
    for (int i = 1; i <= m; ++i) times[i] = points[i - 1].t;
    const DividedDifference dd(times, m);
    const double lte_factor = coef * std::pow(h, m) * fact;
    const double worst = m == 2 ? states_worst<2>(dd, lte_factor, sn, k.a0, hist, points, h)
                                : states_worst<3>(dd, lte_factor, sn, k.a0, hist, points, h);
    return std::max(worst, capacitors_worst(dd, m, lte_factor, sn, k.a0, hist, points, h));
}

}  // namespace korvel::sim
