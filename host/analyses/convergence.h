// Newton's convergence criterion, the one test of every iteration: unknown k
// has converged when its move |b - x| from the iterate x to the new solution
// b is within
//     reltol * max(|b|, |x|) + abstol(quantity of k)
// (vntol for voltages and temperatures, abstol for currents, chgtol for
// charges and heat contents, 1000 abstol for powers). In time steps two kinds
// of plug-in unknowns are judged on a wider scale, as a SPICE device judges
// its currents against its terminal currents:
// - an internal branch current (connector, capacitance branch) against
//   reltol times the largest internal current of its instance: beside amperes
//   in the same device a small branch current carries their rounding noise;
// - a charge through the current a0 q + hist it makes, judged like those
//   currents, or by the change a vntol step of the voltages makes in a
//   capacitance of |q| per volt (a test on the charge's own current alone
//   asked the voltages for far more than their own test at short steps).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "host/circuit/circuit.h"
#include "host/netlist/cards.h"

namespace korvel::sim {

// What a time step's test needs of the integration (a0 = 0 and hist null outside time steps).
struct StepTerms {
    double a0 = 0.0;
    const double* hist = nullptr;
};

struct MoveTest {
    bool converged = false;
    double norm = 0.0;  // measured: the largest move against its tolerance
    int worst = -1;     // measured: the first unknown with that largest ratio (-1: none moved)
    int bad = -1;       // the first unknown of b that is not finite, where the test stops
};

class ConvergenceTest {
public:
    ConvergenceTest(const Circuit& circuit, const SimOptions& options);

    // The moves from x to b. The criterion is judged only where it can pass (can_converge: no element limited
    // its step and it is not the first iteration), and there it stops at the first unknown that fails unless
    // the sizes are measured; the finiteness of b is checked always.
    MoveTest check(const double* x, const double* b, const StepTerms& step, bool can_converge, bool measure);

private:
    // The criterion: how far unknown k may move from xk to bk (after measure_device_currents() for the same b).
    double tolerance(int k, double bk, double xk, const StepTerms& step) const;
    // The criterion's common part: reltol times the larger of the two values, plus the absolute tolerance.
    double common_tolerance(double size_b, double size_x, double abstol) const {
        return opt_.reltol * std::max(size_b, size_x) + abstol;
    }
    // Whether every unknown passes, without the sizes: the finiteness of all, then the unknown that failed
    // the last quick check (in a quarter of the failed checks of an inverter chain the next fails there too,
    // which spares the walk up to it), then the common part over the unknowns it decides (in time steps those
    // not judged on a wider scale, which pass it through an infinite absolute tolerance), then the wider ones.
    bool all_within(const double* x, const double* b, const StepTerms& step, int& bad);
    // Whether unknown k fails the quick check's part that it belongs to (after measure_device_currents() for
    // the same b when it is a wide one).
    bool fails(int k, const double* x, const double* b, const StepTerms& step) const;
    int first_not_finite(const double* b) const;
    // The largest internal branch current of each instance in the solution b (time steps only).
    void measure_device_currents(const double* b, const StepTerms& step);

    // How each unknown's convergence is judged.
    enum Kind : uint8_t { kPlain, kDeviceCurrent, kCharge, kDeviceCharge };
    std::vector<uint8_t> kind_;
    std::vector<double> abstol_;  // per unknown, from its quantity
    // The unknowns judged on a wider scale in time steps are the instances' branch currents (internal_currents_)
    // and the charges; the others are decided by the common part alone.
    std::vector<int> charges_, narrow_;
    std::vector<int> device_of_;                          // unknown -> instance of an internal current or charge
    std::vector<std::pair<int, int>> internal_currents_;  // (unknown, instance) of the instances' branch currents
    std::vector<double> device_current_;                  // per instance: its largest internal branch current
    // The unknown at which the last quick check failed, or -1: where the next one looks first. Only the order
    // of the look changes, never the verdict, so any value is valid; each quick check that fails sets it.
    int last_failed_ = -1;
    const SimOptions& opt_;
    int size_;
};

}  // namespace korvel::sim
