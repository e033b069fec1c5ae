// The transient's local truncation error, the SPICE way: for every charge or
// flux c * x (a plug-in charge, a plug-in connector's L i, an inductor's L i,
// a capacitor's C (v+ - v-), a diode charge; c is the largest coefficient of
// the state's derivative the elements stamped) the error estimated from the
// divided difference of order + 1 over the new and the accepted points is
// held below trtol times the larger of (abstol + reltol |c dx/dt|) h and
// reltol max(|c x|, chgtol), and never below reltol |x| plus the absolute
// tolerance of x. A state whose coefficient is unknown keeps the test on its
// own value, relaxed in the same way by its change over the step. Node
// voltages are controlled through the charges of the capacitances on them.
#pragma once

#include <vector>

#include "host/analyses/integration.h"
#include "host/circuit/circuit.h"
#include "host/netlist/cards.h"

namespace korvel::sim {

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

// The truncation error of a step against its tolerance.
class TruncationError {
public:
    TruncationError(const Circuit& circuit, const SimOptions& options);

    // Whether the accepted points suffice for the estimate after the step of order k.order.
    static bool estimable(const Integration& k, const PointHistory& points, int since_restart);
    // The largest ratio of estimated error to tolerance over the controlled states and the host capacitors'
    // charges, for the step h to tn that found the states sn with the coefficients k and hist.
    double worst_ratio(double tn, double h, const std::vector<double>& sn, const Integration& k,
                       const std::vector<double>& hist, const PointHistory& points) const;

private:
    double ratio(double lte, double c, double smax, double dmax, double abs, double h) const;
    // The states, with the order of the divided difference (2 or 3) known to the compiler.
    template <int M>
    double states_worst(const DividedDifference& dd, double lte_factor, const std::vector<double>& sn, double a0,
                        const std::vector<double>& hist, const PointHistory& points, double h) const;
    double capacitors_worst(const DividedDifference& dd, int m, double lte_factor, const std::vector<double>& sn,
                            double a0, const std::vector<double>& hist, const PointHistory& points, double h) const;

    const Circuit& ckt_;
    const SimOptions& opt_;
    std::vector<double> abstol_;  // of each state's own value, from its quantity
};

}  // namespace korvel::sim
