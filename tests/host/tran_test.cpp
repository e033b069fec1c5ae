// Transient analysis: RC and RL steps against the exact exponentials with
// both integration methods, independence of the output step, breakpoints,
// initial conditions, the plug-in's charges and inductances with Gear-2
// against the trapezoidal rule, the transient thermal network, and the
// plug-in's step requests down to in[5] and its latch.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/circuit/circuit.h"
#include "host/devices/sources.h"
#include "tests/host/host_test_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

// A 1 V step with a 1 ns rise into RC = 1 ms and into L/R = 1 ms; tmax = tstop / 50, so that the truncation
// error, not the bound, sets the steps.
std::string rc_rl(const std::string& method, const std::string& reltol, const std::string& tstep = "10u") {
    return "rc rl\n.options method=" + method + " reltol=" + reltol +
           "\nV1 in 0 PULSE(0 1 0 1n 1n 1 2)\nR1 in out 1k\nC1 out 0 1u\n"
           "V2 in2 0 PULSE(0 1 0 1n 1n 1 2)\nL1 in2 lo 1m\nR2 lo 0 1\n.tran " +
           tstep + " 5m 0 100u\n";
}

// Worst deviation from 1 - exp(-(t - 0.5 ns)/1 ms), the response to the short ramp.
double worst_error(const ResultTable& t, const std::string& name) {
    const auto& ts = vec(t, "time");
    const auto& v = vec(t, name);
    double worst = 0;
    for (size_t i = 0; i < ts.size(); ++i) {
        if (ts[i] < 1e-9) continue;
        worst = std::max(worst, std::fabs(v[i] - (1 - std::exp(-(ts[i] - 0.5e-9) / 1e-3))));
    }
    return worst;
}

}  // namespace

TEST(Transient, RcAndRlFollowTheExponentialWithEveryMethod) {
    // The global error is the sum of local errors each held below trtol * reltol.
    for (const char* method : {"auto", "gear", "trap"}) {
        auto loose = run_text(rc_rl(method, "1e-3"));
        ASSERT_TRUE(loose.ok) << loose.analyses[0].error;
        const auto& t = loose.analyses[0].table;
        EXPECT_LT(worst_error(t, "v(out)"), 3e-3) << method;
        EXPECT_LT(worst_error(t, "v(lo)"), 3e-3) << method;
        auto tight = run_text(rc_rl(method, "1e-6"));
        EXPECT_LT(worst_error(tight.analyses[0].table, "v(out)"), 3e-4) << method;
        EXPECT_LT(worst_error(tight.analyses[0].table, "v(lo)"), 3e-4) << method;
        EXPECT_GT(tight.analyses[0].points, loose.analyses[0].points);
    }
}

TEST(Transient, BetweenEdgesTheDefaultIsAsCloseAsTheTrapezoidalRule) {
    // An RC low-pass (tau = 1 ms) driven by a 1 kHz sine from rest, at 50 steps a period: the truncation
    // error lets every step reach the bound, where the global error follows the method's error constant
    // (the trapezoidal rule's 3/8 of Gear-2's; measured 4 times closer). The default takes the trapezoidal
    // rule on such a smooth stretch: against the closed form it is as close as the trapezoidal rule, but for
    // the Gear-2 steps of its start (measured 1.13 times the trapezoidal rule's error, 0.28 times Gear-2's).
    auto worst_error = [](const char* method) {
        const RunResult r = run_text(std::string("rc sine\n.options method=") + method +
                                     "\nV1 in 0 SIN(0 1 1k)\nR1 in out 1k\nC1 out 0 1u\n.tran 20u 10m\n");
        EXPECT_TRUE(r.ok) << method << ": " << r.analyses[0].error;
        const double w = 2 * M_PI * 1e3, tau = 1e-3, wt = w * tau;
        const auto& ts = vec(r.analyses[0].table, "time");
        const auto& v = vec(r.analyses[0].table, "v(out)");
        double worst = 0;
        for (size_t k = 0; k < ts.size(); ++k) {
            const double t = ts[k];
            const double exact = (std::sin(w * t) - wt * std::cos(w * t) + wt * std::exp(-t / tau)) / (1 + wt * wt);
            worst = std::max(worst, std::fabs(v[k] - exact));
        }
        return worst;
    };
    const double automatic = worst_error("auto"), trap = worst_error("trap"), gear = worst_error("gear");
    EXPECT_LT(automatic, 1.25 * trap) << "auto " << automatic << ", trap " << trap;
    EXPECT_LT(automatic, 0.4 * gear) << "auto " << automatic << ", gear " << gear;
}

TEST(Transient, ResultsDoNotDependOnTheOutputStep) {
    auto a = run_text(rc_rl("gear", "1e-3", "10u"));
    auto b = run_text(rc_rl("gear", "1e-3", "1u"));
    for (double t : {0.3e-3, 1e-3, 2.5e-3, 4.9e-3})
        EXPECT_NEAR(at_time(a.analyses[0].table, "v(out)", t), at_time(b.analyses[0].table, "v(out)", t), 3e-3) << t;
}

TEST(Transient, BreakpointsAreHitExactly) {
    auto r = run_text("pwl\nV1 a 0 PWL(0 0 1.234m 1 2m 1 2.5m 0)\nR1 a 0 1k\n.tran 100u 3m\n");
    ASSERT_TRUE(r.ok);
    const auto& ts = vec(r.analyses[0].table, "time");
    for (double corner : {1.234e-3, 2e-3, 2.5e-3}) {
        bool hit = std::any_of(ts.begin(), ts.end(), [&](double t) { return std::fabs(t - corner) < 1e-15; });
        EXPECT_TRUE(hit) << corner;
    }
    EXPECT_NEAR(at_time(r.analyses[0].table, "v(a)", 1.234e-3), 1.0, 1e-9);
    EXPECT_NEAR(ts.back(), 3e-3, 1e-15);
}

TEST(Transient, UicStartsFromTheGivenInitialConditions) {
    auto r = run_text("uic\nR1 a 0 1k\nC1 a 0 1u ic=2\nL1 b 0 1m ic=1m\nR2 b 0 1\n.tran 10u 3m uic\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& t = r.analyses[0].table;
    EXPECT_NEAR(vec(t, "v(a)")[0], 2.0, 1e-3);
    EXPECT_NEAR(at_time(t, "v(a)", 1e-3), 2 * std::exp(-1.0), 5e-3);
    // The inductor's 1 mA flows up through R2: v(b) = -1 mV, decaying with L/R = 1 ms.
    EXPECT_NEAR(at_time(t, "v(b)", 1e-3), -1e-3 * std::exp(-1.0), 5e-6);
    EXPECT_NEAR(at_time(t, "i(l1)", 1e-3), 1e-3 * std::exp(-1.0), 5e-6);
}

TEST(Transient, SineSourceAndDiodeRectifier) {
    auto r = run_text(
        "rect\nV1 a 0 SIN(0 10 1k)\nD1 a b dm\nR1 b 0 1k\nC1 b 0 10u\n.model dm d(IS=1e-14 CJO=10p TT=5n)\n"
        ".tran 10u 5m\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    double peak = 0;
    for (double v : vec(r.analyses[0].table, "v(b)")) peak = std::max(peak, v);
    EXPECT_GT(peak, 9.0);
    EXPECT_LT(peak, 9.5);
}

namespace {

std::string plugin_switch(const std::string& method, const std::string& tstep, const std::string& extra = "") {
    return "switch\n.options method=" + method +
           "\n.model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2 VEARLY=50 LC=10n LE=5n C0_BE=1n C0_BC=100p "
           "C0_CE=200p TAU_BE=100n TAU_BC=200n " +
           extra +
           "\nVB in 0 PULSE(0 5 1u 50n 50n 5u 10u)\nRB in b 1k\nVCC vcc 0 20\nRL vcc c 20\nNQ1 b 0 c qm\n.tran " +
           tstep + " 20u\n";
}

}  // namespace

TEST(Transient, PluginConnectorInductancesMatchAnEquivalentCircuit) {
    // The plug-in's free-wheeling diode conducting through its emitter and collector connectors (LE + LC,
    // RE + RC) against the host's own inductor and diode with the same law: this checks the 0x01 entries of
    // the connector inductances and the history terms the host adds for them, with both methods.
    const double n = 1.5 * 8.616e-5 / (1.380649e-23 / 1.602176634e-19);
    for (const char* method : {"auto", "gear", "trap"}) {
        char diode[200];
        std::snprintf(diode, sizeof diode, ".model dfwd d(IS=1e-12 N=%.17g RS=0.1)\n", n);
        auto r = run_text(std::string("fwd\n.options reltol=1e-6 method=") + method +
                          "\n.model qm korvel TYPE_DYN=1 TYPE_FWD=1 ISAT0=1e-18 ISAT0_FWD=1e-12 M0_FWD=1.5 "
                          "RB0_FWD=0.05 LE=4u LC=6u RE=0.02 RC=0.03 C0_BE=0 C0_BC=0 C0_CE=0 TAU_BE=0 TAU_BC=0\n"
                          "V1 a 0 PULSE(0 5 1u 1n 1n 10u 30u)\nR1 a e 10\nVBB bb 0 -10\nN1 bb e 0 qm\n"
                          "V2 a2 0 PULSE(0 5 1u 1n 1n 10u 30u)\nR2 a2 e2 10\nL2 e2 d2 10u\nD2 d2 0 dfwd\n" +
                          diode + ".tran 10n 8u\n");
        ASSERT_TRUE(r.ok) << r.analyses[0].error;
        const auto& t = r.analyses[0].table;
        const auto& ve = vec(t, "v(e)");
        const auto& ve2 = vec(t, "v(e2)");
        double worst = 0;
        for (size_t i = 0; i < ve.size(); ++i) worst = std::max(worst, std::fabs(ve[i] - ve2[i]));
        EXPECT_LT(worst, 1e-6) << method;
        // The current has risen with L/R = 1 us towards (5 V - diode drop) / 10 Ohm.
        EXPECT_NEAR(-vec(t, "n1.ic").back(), (5 - ve.back()) / 10.0, 1e-6);
        EXPECT_GT(-vec(t, "n1.ic").back(), 0.35);
    }
}

TEST(Transient, PluginChargeCurrentsEqualCapacitanceTimesSlope) {
    // A collector ramp of 1 V/us across the blocking transistor (base and emitter grounded, no connector
    // inductances): the current is the time derivative of the collector-emitter and base-collector depletion
    // charges, C(U) dU/dt, with C(U) the plug-in's reported capacitances. This checks the 0x01 charge entries
    // and the history terms of the charge unknowns.
    for (const char* method : {"auto", "gear", "trap"}) {
        auto r = run_text(std::string("charge\n.options reltol=1e-6 method=") + method +
                          "\n.model qm korvel TYPE_DYN=1 ISAT0=1e-14 C0_CE=100p C0_BC=20p C0_BE=0 TAU_BE=0 TAU_BC=0 "
                          "LC=0 LB=0 LE=0\nVC c 0 PWL(0 0 10u 10)\nN1 0 0 c qm\n.tran 10n 10u\n.save all\n");
        ASSERT_TRUE(r.ok) << r.analyses[0].error;
        const auto& t = r.analyses[0].table;
        const auto& i = vec(t, "i(vc)");
        const auto& cce = vec(t, "n1.cce");
        const auto& cbc = vec(t, "n1.cbc");
        for (size_t k = 2; k < i.size(); ++k) {
            double expected = -(cce[k] + cbc[k]) * 1e6;
            EXPECT_NEAR(i[k], expected, 0.01 * std::fabs(expected)) << method << " t = " << vec(t, "time")[k];
        }
    }
}

TEST(Transient, GearDampsThePluginChargeCurrentsAfterAFastEdgeWhereTrapRings) {
    // A 10 V edge across the blocking transistor: after it the depletion charges sit behind the 1 mOhm
    // connector resistances (a time constant of femtoseconds), so their current must vanish at once.
    // Gear-2 damps it within a few steps; the trapezoidal rule carries the error on with alternating sign,
    // which is why the default takes Gear-2 steps on edges and keeps the trapezoidal rule for the smooth
    // stretches after them.
    auto current_after_edge = [](const char* method) {
        auto r = run_text(std::string("edge\n.options method=") + method +
                          "\n.model qm korvel TYPE_DYN=1 ISAT0=1e-14 C0_CE=100p C0_BC=20p C0_BE=0 TAU_BE=0 "
                          "TAU_BC=0 LC=0 LB=0 LE=0\nVC c 0 PULSE(0 10 1u 1n 1n 1 2)\nN1 0 0 c qm\n.tran 10n 3u\n");
        EXPECT_TRUE(r.ok) << r.analyses[0].error;
        double worst = 0;
        const auto& t = vec(r.analyses[0].table, "time");
        const auto& i = vec(r.analyses[0].table, "i(vc)");
        for (size_t k = 0; k < t.size(); ++k)
            if (t[k] > 1.1e-6) worst = std::max(worst, std::fabs(i[k]));
        return worst;
    };
    EXPECT_LT(current_after_edge("gear"), 1e-8);
    EXPECT_LT(current_after_edge("auto"), 1e-8);
    EXPECT_GT(current_after_edge("trap"), 1e-4);
}

TEST(Transient, PluginChargesAndInductancesAgreeBetweenMethodsAndSteps) {
    auto gear = run_text(plugin_switch("gear", "10n"));
    auto trap = run_text(plugin_switch("trap", "10n"));
    auto mixed = run_text(plugin_switch("auto", "10n"));
    auto gear2 = run_text(plugin_switch("gear", "2n"));
    ASSERT_TRUE(gear.ok) << gear.analyses[0].error;
    ASSERT_TRUE(trap.ok) << trap.analyses[0].error;
    ASSERT_TRUE(mixed.ok) << mixed.analyses[0].error;
    ASSERT_TRUE(gear2.ok) << gear2.analyses[0].error;
    // Away from the edges the waveforms agree within the truncation tolerance of the 20 V swing.
    for (double t : {0.5e-6, 3e-6, 5e-6, 8e-6, 13e-6, 19e-6}) {
        double g = at_time(gear.analyses[0].table, "v(c)", t);
        EXPECT_NEAR(g, at_time(trap.analyses[0].table, "v(c)", t), 0.05) << t;
        EXPECT_NEAR(g, at_time(mixed.analyses[0].table, "v(c)", t), 0.05) << t;
        EXPECT_NEAR(g, at_time(gear2.analyses[0].table, "v(c)", t), 0.05) << t;
        double ig = at_time(gear.analyses[0].table, "nq1.ic", t);
        EXPECT_NEAR(ig, at_time(trap.analyses[0].table, "nq1.ic", t), 2.5e-3) << t;
        EXPECT_NEAR(ig, at_time(mixed.analyses[0].table, "nq1.ic", t), 2.5e-3) << t;
    }
    // The transistor switches: saturated near 0.5 A while the base is driven.
    EXPECT_NEAR(at_time(gear.analyses[0].table, "nq1.ic", 4e-6), 0.5, 0.01);
    EXPECT_NEAR(at_time(gear.analyses[0].table, "v(c)", 8e-6), 20.0, 0.05);
}

TEST(Transient, ThermalNetworkAgreesBetweenMethodsAndSteps) {
    const std::string thermal = "TYPE_THERM=2 C_THERM_J=1e-6 C_THERM_I=1e-5 C_THERM_AMB=1e-4";
    auto gear = run_text(plugin_switch("gear", "10n", thermal));
    auto trap = run_text(plugin_switch("trap", "10n", thermal));
    auto mixed = run_text(plugin_switch("auto", "10n", thermal));
    auto gear2 = run_text(plugin_switch("gear", "2n", thermal));
    ASSERT_TRUE(gear.ok) << gear.analyses[0].error;
    ASSERT_TRUE(trap.ok) << trap.analyses[0].error;
    ASSERT_TRUE(mixed.ok) << mixed.analyses[0].error;
    ASSERT_TRUE(gear2.ok) << gear2.analyses[0].error;
    const auto& tj = vec(gear.analyses[0].table, "nq1.tempjnct");
    double rise = *std::max_element(tj.begin(), tj.end()) - tj.front();
    EXPECT_GT(rise, 0.0) << "the junction heats while it conducts";
    for (double t : {3e-6, 6e-6, 13e-6, 19e-6}) {
        double g = at_time(gear.analyses[0].table, "nq1.tempjnct", t);
        // The heat source follows the losses one step late: allow 2 % of the rise on top.
        EXPECT_NEAR(g, at_time(trap.analyses[0].table, "nq1.tempjnct", t), 0.02 * rise + 1e-3) << t;
        EXPECT_NEAR(g, at_time(mixed.analyses[0].table, "nq1.tempjnct", t), 0.02 * rise + 1e-3) << t;
        EXPECT_NEAR(g, at_time(gear2.analyses[0].table, "nq1.tempjnct", t), 0.02 * rise + 1e-3) << t;
    }
}

TEST(Transient, StepRequestsHalveTheStepUntilHminThenLatch) {
    auto r = run_text(plugin_switch("gear", "10n", "IBREAK_C=0.3 RFAULT_CE=1") + ".options hmin=1e-13\n.save all\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& a = r.analyses[0];
    EXPECT_GT(a.step_requests, 5);
    const auto& t = a.table;
    const auto& fault = vec(t, "nq1.fault_ic");
    const auto& dt = vec(t, "nq1.delta_t");
    size_t latch = 0;
    while (latch < fault.size() && fault[latch] == 0) ++latch;
    ASSERT_LT(latch, fault.size()) << "the fault latches";
    // The latching step is the first whose half no longer exceeds in[5].
    EXPECT_LE(dt[latch] / 2, 1e-13 * (1 + 1e-9));
    EXPECT_GT(dt[latch], 0.0);
    // Once latched the fault resistor carries the load current to the end of the run.
    EXPECT_NEAR(vec(t, "time").back(), 20e-6, 1e-15);
    EXPECT_NEAR(vec(t, "nq1.ic").back(), 20.0 / 21.0, 0.02);
}

TEST(Waveforms, ValuesOfTheSourceShapes) {
    WaveContext w{1e-6, 1e-3};
    auto source = [](Waveform::Shape shape, std::vector<double> args) {
        SourceCard s;
        s.wave.shape = shape;
        s.wave.args = std::move(args);
        s.dc = -99;  // must not leak into a transient value
        return s;
    };
    auto pulse = source(Waveform::Shape::Pulse, {0, 5, 1e-6, 1e-6, 2e-6, 5e-6, 20e-6});
    struct Case {
        double t, v;
    } pulse_cases[] = {{0, 0},      {1e-6, 0}, {1.5e-6, 2.5}, {2e-6, 5},      {7e-6, 5},
                       {8e-6, 2.5}, {9e-6, 0}, {15e-6, 0},    {21.5e-6, 2.5}, {27e-6, 5}};
    for (auto c : pulse_cases) EXPECT_NEAR(waveform_value(pulse, c.t, w, true), c.v, 1e-9) << c.t;
    // Zero rise and fall times take tstep, as in SPICE.
    auto sharp = source(Waveform::Shape::Pulse, {0, 1, 0, 0, 0, 1});
    EXPECT_NEAR(waveform_value(sharp, 0.5e-6, w, true), 0.5, 1e-9);
    auto sine = source(Waveform::Shape::Sin, {1, 2, 1e3, 1e-4, 0, 90});
    EXPECT_NEAR(waveform_value(sine, 0, w, true), 3, 1e-12);  // before td: vo + va sin(phase)
    EXPECT_NEAR(waveform_value(sine, 1e-4 + 0.25e-3, w, true), 1, 1e-9);
    auto damped = source(Waveform::Shape::Sin, {0, 1, 1e3, 0, 1e3});
    EXPECT_NEAR(waveform_value(damped, 0.25e-3, w, true), std::exp(-0.25), 1e-9);
    auto pwl = source(Waveform::Shape::Pwl, {1e-6, 1, 2e-6, 3, 2e-6, -1, 4e-6, 0});
    EXPECT_NEAR(waveform_value(pwl, 0, w, true), 1, 1e-12);
    EXPECT_NEAR(waveform_value(pwl, 1.5e-6, w, true), 2, 1e-9);
    EXPECT_NEAR(waveform_value(pwl, 3e-6, w, true), -0.5, 1e-9);
    EXPECT_NEAR(waveform_value(pwl, 1, w, true), 0, 1e-12);
    auto exp = source(Waveform::Shape::Exp, {0, 1, 1e-6, 1e-6, 5e-6, 2e-6});
    EXPECT_NEAR(waveform_value(exp, 2e-6, w, true), 1 - std::exp(-1.0), 1e-9);
    double at6 = (1 - std::exp(-5.0)) - (1 - std::exp(-0.5));
    EXPECT_NEAR(waveform_value(exp, 6e-6, w, true), at6, 1e-9);
    // Outside the transient a source gives its DC value.
    EXPECT_EQ(waveform_value(pulse, 5e-6, w, false), -99);
}

namespace {

// The half-bridge example with other connector inductances and a shorter run.
std::string half_bridge(const std::string& inductances, const std::string& tstop) {
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/examples/half_bridge.cir");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = std::regex_replace(ss.str(), std::regex(R"(LC=\S+ LE=\S+ LB=\S+)"), inductances);
    return std::regex_replace(text, std::regex(R"(\.tran (\S+) \S+)"), ".tran $1 " + tstop);
}

// A chain of RTL inverters of plug-in transistors driven by a pulse, as in the benchmark circuits.
std::string rtl_chain(int stages) {
    std::string text =
        "rtl chain\n.options method=gear\n.model rtl korvel TYPE_BJT=1 TYPE_FWD=0 TYPE_THERM=0 TYPE_DYN=1 "
        "TEMPAMB=27 TEMP0=27 ISAT0=1e-16 BN0=100 BI0=1 VEARLY=50 M0=1 RB0=10 C0_BE=1e-12 VDIFF_BE=0.75 "
        "ALPHA_BE=0.33 DELTA_BE=0 C0_BC=5e-13 VDIFF_BC=0.6 ALPHA_BC=0.5 DELTA_BC=0 C0_CE=0 TAU_BE=1e-10 "
        "TAU_BC=5e-09 RB=0 RC=0 RE=0 LC=0 LB=0 LE=0\nvcc vcc 0 dc 5\nvin c0 0 dc 0 pulse(0 5 10n 5n 5n 200n 400n)\n";
    for (int k = 1; k <= stages; ++k) {
        std::string s = std::to_string(k), p = std::to_string(k - 1);
        text += "rc" + s + " vcc c" + s + " 1000\nrb" + s + " c" + p + " b" + s + " 10000\nnq" + s + " b" + s + " 0 c" +
                s + " rtl\n";
    }
    return text + ".tran 1n 1u 0 1n\n";
}

}  // namespace

TEST(Transient, HalfBridgeWithConnectorInductancesRunsThroughItsEdges) {
    // With connector inductances the switching edges ring with the junction capacitances, and the short steps
    // this takes make charge and small branch-current unknowns out of large neighbours: the run stopped at
    // the first turn-off (25.7 us, "step must fall below hmin") while Newton's tests asked those unknowns for
    // more than rounding leaves them. Both turn-off and turn-on must pass.
    for (const char* inductances : {"LC=1n LE=0 LB=0", "LC=5n LE=2n LB=0"}) {
        auto r = run_text(half_bridge(inductances, "60u"));
        const auto& a = r.analyses[0];
        ASSERT_TRUE(r.ok) << inductances << ": " << a.error;
        const auto& t = a.table;
        EXPECT_NEAR(vec(t, "time").back(), 60e-6, 1e-15) << inductances;
        // Conducting (40 us, on since 50 us): the load current flows through the lower device.
        EXPECT_GT(at_time(t, "nlo.ic", 60e-6), 1.0) << inductances;
        // Blocking (25 to 50 us): it free-wheels through the upper device's diode.
        EXPECT_LT(at_time(t, "nhi.ic", 45e-6), -1.0) << inductances;
        EXPECT_LT(a.rejected, a.points) << inductances;
    }
}

TEST(Transient, PluginChainTakesItsStepsWithoutTruncationErrorRejections) {
    // A chain of inverters switching one after another: the step follows the charges of the plug-in (and
    // of capacitors), not the voltage of every node, which took three times the points of ngspice and one
    // rejection in three as each collector entered saturation.
    auto r = run_text(rtl_chain(10));
    const auto& a = r.analyses[0];
    ASSERT_TRUE(r.ok) << a.error;
    EXPECT_LT(a.points, 1200);  // tmax = 1 ns over 1 us: at least 1000
    EXPECT_LT(a.rejected, 20);
    // Every stage inverts, and the input's rising edge (10 to 15 ns) reaches the last stage.
    const auto& t = a.table;
    EXPECT_GT(at_time(t, "v(c9)", 5e-9), 4.0);
    EXPECT_LT(at_time(t, "v(c10)", 5e-9), 0.3);
    EXPECT_LT(at_time(t, "v(c1)", 150e-9), 0.3);
    EXPECT_GT(at_time(t, "v(c2)", 150e-9), 4.0);
    EXPECT_LT(at_time(t, "v(c9)", 150e-9), 0.3);
    EXPECT_GT(at_time(t, "v(c10)", 150e-9), 4.0);
}
