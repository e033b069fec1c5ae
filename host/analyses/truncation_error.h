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

// Gear-2 damps an oscillation: at w h per step it loses (w h)^4 / 4 of the amplitude, (pi / 2) (w h)^3 per
// period, where the trapezoidal rule loses none. Its local truncation error is then mostly an error of phase
// and lets too few points per period through (some 27 at the default trtol and reltol, which take a tank with
// a Q of 31 600 from 1 to 0.19 in 95 periods). A host capacitor's voltage that oscillates, whose derivatives from the
// divided differences of the new and the last four points satisfy x''' = -w^2 x' and x'''' = -w^2 x'' for one w (to
// half of their size; an exponential does not) with an amplitude beyond the state's tolerance, is held to losing at
// most reltol / 10 of its amplitude A per period, or its absolute tolerance (a hundred periods of the tank then lose
// 0.93 % at the default reltol, at 172 points per period): the ratio returned is that loss over its bound, of order 3
// in h.
class OscillationBound {
public:
    OscillationBound(const double* t, double reltol) : d1_(t, 1), d2_(t, 2), d3_(t, 3), d4_(t, 4), reltol_(reltol) {
        for (int k = 0; k < 4; ++k) shift_[k] = t[k] - t[2];
    }
    // v: the five values, newest first; an oscillating state's period goes to `period`.
    double ratio(const double* v, double h, double abs, double& period) const;

private:
    DividedDifference d1_, d2_, d3_, d4_;
    double reltol_;
    double shift_[4];  // the times of the Newton form from the middle point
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
                       const std::vector<double>& hist, const PointHistory& points);
    // Gear-2's damping of the oscillating states against its bound (OscillationBound; 0 after a step of the
    // trapezoidal rule and before five points lie after the last restart), of order 3 in h, and the period of the state
    // that sets it.
    double damping_ratio(double tn, double h, const std::vector<double>& sn, const Integration& k,
                         const PointHistory& points, int since_restart, double& period) const;

private:
    double ratio(double lte, double c, double smax, double dmax, double abs, double h) const;
    // The states, with the order of the divided difference (2 or 3) known to the compiler.
    template <int M>
    double states_worst(const DividedDifference& dd, double lte_factor, const std::vector<double>& sn, double a0,
                        const std::vector<double>& hist, const PointHistory& points, double h,
                        const std::vector<int>& states) const;
    double capacitors_worst(const DividedDifference& dd, int m, double lte_factor, const std::vector<double>& sn,
                            double a0, const std::vector<double>& hist, const PointHistory& points, double h) const;

    // Gear-2's bound on the damping of the oscillating states (OscillationBound), once five points lie after the
    // last restart.
    double oscillation_worst(const OscillationBound& bound, const std::vector<double>& sn, const PointHistory& points,
                             double h, double& period) const;

    // The states whose error is controlled, from the circuit's switches (a plug-in's derivative entries turn
    // theirs on in the evaluation that first flags them, so the list is rebuilt when the switches differ from
    // the copy it was built from).
    const std::vector<int>& controlled_states();

    const Circuit& ckt_;
    const SimOptions& opt_;
    std::vector<double> abstol_;  // of each state's own value, from its quantity
    std::vector<int> controlled_;
    std::vector<uint8_t> controlled_from_;  // the circuit's switches that controlled_ was built from
};

}  // namespace korvel::sim
