// DC operating points of the transistor in a bias circuit, solved by the
// fixture's Newton solver through the row convention, against the closed form
// of the model's own equations (junction laws with their series resistances,
// gains with the Early factor, transport currents), reduced to one unknown
// and solved by bisection.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/fixture/newton.h"
#include "tests/model/model_case.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr double kIs = 1e-14;
constexpr double kM = 1.35;
constexpr double kBn0 = 250.0;
constexpr double kBi0 = 2.0;
constexpr double kEarly = 50.0;
constexpr double kRbb = 2.0;    // RB0: 0.1 of it inside the junction laws, 0.9 linear
constexpr double kRbCon = 0.5;  // base connector
constexpr double kRcCon = 0.2;  // collector connector
constexpr double kReCon = 0.1;  // emitter connector
const double kMvt = (20.0 + 273.15) * 8.616e-05 * kM;

ParamValues bias_params(double type) {
    return {{TYPE_BJT, type}, {BN0, kBn0},  {BI0, kBi0},  {VEARLY, kEarly}, {M0, kM},      {ISAT0, kIs},
            {RB0, kRbb},      {RB, kRbCon}, {RC, kRcCon}, {RE, kReCon},     {TYPE_FWD, 0}, {TYPE_DYN, 0}};
}

double law_voltage(double i, double is, double rbb = kRbb) {
    return 0.1 * rbb * i + kMvt * std::log1p(i / is);
}

double early(double gain, double u) {
    return u > 0.0 ? gain * (1.0 + u / kEarly) : gain;
}

// Root of an increasing function on [lo, hi].
double bisect(const std::function<double(double)>& f, double lo, double hi) {
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (lo + hi);
        (f(mid) > 0.0 ? hi : lo) = mid;
    }
    return 0.5 * (lo + hi);
}

struct Currents {
    double base, collector;
};

// Forward active: base from vbb through rb, collector from vcc through rc,
// emitter to ground through re; the base-collector junction blocks.
Currents forward_active(double vbb, double rb, double vcc, double rc, double re, double rbb = kRbb) {
    const double r_c = rc + kRcCon, r_e = re + kReCon;
    const auto gain_at = [&](double ib) {
        // Uce = vcc - Bn ib r_c - (Bn + 1) ib r_e with Bn = BN0 (1 + Uce/VEARLY): linear in Uce.
        const double a = vcc - ib * r_e, b = ib * (r_c + r_e);
        const double uce = (a - b * kBn0) / (1.0 + b * kBn0 / kEarly);
        return early(kBn0, uce);
    };
    const auto loop = [&](double ib) {
        const double bn = gain_at(ib);
        return ib * (rb + kRbCon + 0.9 * rbb) + law_voltage(ib, kIs, rbb) + (bn + 1.0) * ib * r_e - vbb;
    };
    const double ib = bisect(loop, 1e-15, vbb / rb);
    return {ib, gain_at(ib) * ib};
}

// Saturation: base current ib forced into the base, collector from vcc
// through rc, emitter grounded; both junctions conduct.
Currents saturated(double ib, double vcc, double rc) {
    const double r_c = rc + kRcCon;
    const double is_bc = kIs * kBn0 / kBi0;
    struct Point {
        double ic, v5;
    };
    const auto point = [&](double i_bc) {
        const double i_be = ib - i_bc;
        double ic = 0.0, v5 = 0.0;
        // The Early factors depend on the inner voltages, which depend on ic
        // through the emitter connector; a few fixed-point rounds settle it.
        for (int round = 0; round < 60; ++round) {
            const double v4 = (ib + ic) * kReCon;
            const double v3 = v4 + law_voltage(i_be, kIs);
            v5 = v3 - law_voltage(i_bc, is_bc);
            ic = early(kBn0, v5 - v4) * i_be - (early(kBi0, v4 - v5) + 1.0) * i_bc;
        }
        return Point{ic, v5};
    };
    const double i_bc = bisect(
        [&](double i) {
            const Point p = point(i);
            return (vcc - p.ic * r_c) - p.v5;
        },
        1e-15, ib * (1 - 1e-12));
    return {ib, point(i_bc).ic};
}

// The bias circuit's base side: a supply vbb through rb into BASE.
void drive_base(Circuit& circuit, double vbb, double rb) {
    const int supply = circuit.add_node();
    circuit.add_voltage_source(supply, Circuit::kGround, vbb);
    circuit.add_resistor(supply, circuit.terminal(0), rb);
}

// The collector side: a rail vcc through rc into COLLECTOR; EMITTER to ground
// through re, or held at ground when re is 0.
void load_collector_and_emitter(Circuit& circuit, double vcc, double rc, double re) {
    const int rail = circuit.add_node();
    circuit.add_voltage_source(rail, Circuit::kGround, vcc);
    circuit.add_resistor(rail, circuit.terminal(2), rc);
    if (re > 0.0) {
        circuit.add_resistor(circuit.terminal(1), Circuit::kGround, re);
    } else {
        circuit.add_voltage_source(circuit.terminal(1), Circuit::kGround, 0.0);
    }
}

struct BiasCase {
    const char* name;
    bool saturation;
    double drive;  // vbb (forward active) or the forced base current (saturation)
    double rb, vcc, rc, re;
};

}  // namespace

TEST(DcBias, ConvergedCurrentsMatchTheClosedForm) {
    const BiasCase cases[] = {
        {"forward active", false, 1.5, 100e3, 10.0, 1e3, 10.0},
        {"forward active, strong Early effect", false, 2.0, 20e3, 20.0, 200.0, 0.0},
        {"saturation", true, 1e-3, 0.0, 1.0, 1e3, 0.0},
        {"soft saturation", true, 2e-5, 0.0, 5.0, 2e3, 0.0},
    };
    for (double type : {1.0, -1.0}) {
        for (const BiasCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type > 0 ? " npn" : " pnp"));
            TestHost device(ANALYSIS_DC);
            device.setup(parameter_list(bias_params(type)));
            device.resolve();
            Circuit circuit(device);
            if (c.saturation) {
                circuit.add_current_source(Circuit::kGround, circuit.terminal(0), type * c.drive);
            } else {
                drive_base(circuit, type * c.drive, c.rb);
            }
            load_collector_and_emitter(circuit, type * c.vcc, c.rc, c.re);

            const SolveReport report = circuit.solve();
            ASSERT_TRUE(report.converged) << report.failure << " after " << report.iterations;
            const Currents expected =
                c.saturation ? saturated(c.drive, c.vcc, c.rc) : forward_active(c.drive, c.rb, c.vcc, c.rc, c.re);
            // Base and collector connector currents, npn-oriented; the 1e12 Ohm
            // fault resistors, left out of the closed form, account for about 1e-7.
            const auto& s = device.state().s;
            EXPECT_NEAR(s.I_bb / expected.base, 1.0, 1e-5);
            EXPECT_NEAR(s.I_cc / expected.collector, 1.0, 1e-5);
            EXPECT_NEAR(circuit.solution()[8] * type, s.I_bb, 0.0);
            const bool bc_conducting = s.I_bc > 0.0;
            EXPECT_EQ(bc_conducting, c.saturation);
            // The model's own transport currents hold at the solution.
            EXPECT_NEAR(s.I_c / s.I_cc, 1.0, 1e-6);
            EXPECT_NEAR(s.I_b / s.I_bb, 1.0, 1e-6);
            EXPECT_TRUE(device.guards_intact());
        }
    }
}

TEST(DcBias, WithoutDynamicsATransientStepKeepsTheOperatingPoint) {
    TestHost device(ANALYSIS_TRANSIENT);
    device.setup(parameter_list(bias_params(1.0)));
    device.resolve();
    Circuit circuit(device);
    drive_base(circuit, 1.5, 100e3);
    load_collector_and_emitter(circuit, 10.0, 1e3, 10.0);
    ASSERT_TRUE(circuit.solve().converged);
    const std::vector<double> dc = circuit.solution();
    for (int step = 1; step <= 3; ++step) {
        const SolveReport report = circuit.transient_step(step * 1e-6, 1e-6);
        ASSERT_TRUE(report.converged) << report.failure;
    }
    // The charges stay at their zero start and the nodes at the operating point.
    for (int q = 25; q <= 27; ++q) EXPECT_EQ(circuit.solution()[q], 0.0) << q;
    for (int node = 0; node <= 6; ++node) EXPECT_NEAR(circuit.solution()[node], dc[node], 1e-9) << node;
}

TEST(DcBias, FreewheelingDiodeCarriesTheReverseCurrent) {
    // Emitter driven above the collector through a resistor, base tied to the
    // collector: only the diode conducts, through its own bulk resistance and
    // the emitter and collector connectors.
    constexpr double kIsFd = 1e-12, kMFd = 1.6, kRbbFd = 0.05;
    const double mvt_fd = (20.0 + 273.15) * 8.616e-05 * kMFd;
    const double v = 3.0, r = 100.0;
    const double expected =
        bisect([&](double i) { return i * (r + kReCon + kRcCon + kRbbFd) + mvt_fd * std::log1p(i / kIsFd) - v; }, 1e-15,
               v / r);
    for (double type : {1.0, -1.0}) {
        SCOPED_TRACE(type > 0 ? "npn" : "pnp");
        TestHost device(ANALYSIS_DC);
        device.setup(parameter_list(
            with(bias_params(type), {{TYPE_FWD, 1}, {ISAT0_FWD, kIsFd}, {M0_FWD, kMFd}, {RB0_FWD, kRbbFd}})));
        device.resolve();
        Circuit circuit(device);
        const int supply = circuit.add_node();
        circuit.add_voltage_source(supply, Circuit::kGround, type * v);
        circuit.add_resistor(supply, circuit.terminal(1), r);
        circuit.add_voltage_source(circuit.terminal(2), Circuit::kGround, 0.0);
        circuit.add_resistor(circuit.terminal(0), circuit.terminal(2), 1e3);
        const SolveReport report = circuit.solve();
        ASSERT_TRUE(report.converged) << report.failure;
        const auto& s = device.state().s;
        EXPECT_NEAR(s.I_fd / expected, 1.0, 1e-6);
        EXPECT_NEAR(-s.I_cc / expected, 1.0, 1e-6);  // the current leaves through COLLECTOR
        EXPECT_EQ(+s.I_be, 0.0);
    }
}

TEST(DcBias, ZeroBaseBulkResistanceConverges) {
    // The bulk resistor is stamped at its 1e-6 Ohm floor: 1e6 S, whose node
    // residuals carry about 1e-10 A of rounding, so the tolerance is looser.
    TestHost device(ANALYSIS_DC);
    device.setup(parameter_list(with(bias_params(1.0), {{RB0, 0.0}})));
    device.resolve();
    Circuit circuit(device);
    drive_base(circuit, 5.0, 10e3);
    load_collector_and_emitter(circuit, 10.0, 10.0, 1.0);
    SolveOptions options;
    options.rel_tol = 1e-6;
    const SolveReport report = circuit.solve(options);
    ASSERT_TRUE(report.converged) << report.failure;
    const Currents expected = forward_active(5.0, 10e3, 10.0, 10.0, 1.0, 0.0);
    EXPECT_EQ(+device.state().s.I_bc, 0.0);
    EXPECT_NEAR(device.state().s.I_bb / expected.base, 1.0, 1e-5);
    EXPECT_NEAR(device.state().s.I_cc / expected.collector, 1.0, 1e-5);
}
