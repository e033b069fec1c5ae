// Transient steps through the fixture's backward-Euler Newton solver: the
// charge rows and the 0x01 entries make the depletion capacitances store
// charge the way the host integrates it.
#include <gtest/gtest.h>

#include <cmath>

#include "model/capacitance.h"
#include "tests/fixture/newton.h"
#include "tests/model/model_case.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr double kRb = 1e3;  // source resistance at BASE
constexpr double kC0Be = 2e-10, kC0Bc = 5e-11;

// Reverse-biased junctions: base pulled to `volts` through kRb, emitter and
// collector grounded. The base-collector capacitor's far node is tied to the
// inner collector (no series resistance); the collector-emitter capacitor
// sits between two grounded nodes.
struct ChargingCircuit {
    TestHost device{ANALYSIS_TRANSIENT};
    Circuit circuit{device};
    int source;

    ChargingCircuit(double type, double delta, double volts) {
        device.setup(parameter_list({{TYPE_BJT, type},
                                     {TYPE_DYN, 1},
                                     {C0_BE, kC0Be},
                                     {C0_BC, kC0Bc},
                                     {DELTA_BE, delta},
                                     {DELTA_BC, delta},
                                     {RB0, 1.0}}));
        device.resolve();
        const int supply = circuit.add_node();
        source = circuit.add_voltage_source(supply, Circuit::kGround, 0.0);
        circuit.add_resistor(supply, circuit.terminal(0), kRb);
        circuit.add_voltage_source(circuit.terminal(1), Circuit::kGround, 0.0);
        circuit.add_voltage_source(circuit.terminal(2), Circuit::kGround, 0.0);
        EXPECT_TRUE(circuit.solve().converged);
        circuit.set_source(source, type * volts);
    }
};

}  // namespace

TEST(Transient, ConstantCapacitancesFollowTheBackwardEulerRecurrence) {
    for (double type : {1.0, -1.0}) {
        SCOPED_TRACE(type > 0 ? "npn" : "pnp");
        ChargingCircuit c(type, 1.0, -2.0);
        // The base bulk resistance (0.9 of RB0 outside the laws) is in series.
        const double tau = (kRb + 0.9 * 1.0) * (kC0Be + kC0Bc);
        const double h = tau / 5.0;
        double expected = 0.0;
        for (int step = 1; step <= 10; ++step) {
            const SolveReport report = c.circuit.transient_step(step * h, h);
            ASSERT_TRUE(report.converged) << report.failure << " at step " << step;
            expected = (expected + h / tau * -2.0) / (1.0 + h / tau);
            // The 1e12 Ohm fault resistors, left out of the recurrence, shift it by a few nV.
            EXPECT_NEAR(type * c.circuit.voltage(3), expected, 1e-8) << "step " << step;
        }
        // The charges are the npn-oriented charges of the capacitances.
        const auto& x = c.circuit.solution();
        EXPECT_NEAR(x[25], kC0Be * type * x[3], 1e-21);
        EXPECT_NEAR(x[26], kC0Bc * type * x[3], 1e-21);
    }
}

TEST(Transient, SourceChargeEqualsTheStoredDepletionCharge) {
    // Voltage-dependent capacitances: what the source delivers over the steps
    // is what the two junction capacitances store, Q_be(U) + Q_bc(U).
    for (double type : {1.0, -1.0}) {
        SCOPED_TRACE(type > 0 ? "npn" : "pnp");
        ChargingCircuit c(type, 0.2, -5.0);
        const double h = 2e-8;
        double delivered = 0.0;
        for (int step = 1; step <= 40; ++step) {
            ASSERT_TRUE(c.circuit.transient_step(step * h, h).converged) << step;
            delivered += c.circuit.source_current(c.source) * h;
        }
        const double u = type * c.circuit.voltage(3);
        const double stored =
            depletion_charge(u, kC0Be, 0.2, 0.0, 0.6, 1.01, 0.5) + depletion_charge(u, kC0Bc, 0.2, 0.0, 0.6, 1.01, 0.5);
        EXPECT_LT(u, -4.0);
        EXPECT_NEAR(type * delivered / stored, 1.0, 1e-6);
    }
}
