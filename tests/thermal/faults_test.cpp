// Fault tests, step requests, latches and fault resistances on a hand-built
// evaluation. The electrical step that leaves Ube, Uce, I_bb and I_cc after
// each evaluation is played by the test.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/thermal/thermal_bench.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Values the electrical steps leave behind at the end of every evaluation.
struct Left {
    double Ube = 0.7, Uce = 5.0, I_bb = 1e-3, I_cc = 0.5;
};

void leave(ThermalBench& b, const Left& l) {
    b.st.s.Ube = l.Ube;
    b.st.s.Uce = l.Uce;
    b.st.s.I_bb = l.I_bb;
    b.st.s.I_cc = l.I_cc;
}

void low_thresholds(ThermalBench& b) {
    b.set(VBREAK_BE, 10.0);
    b.set(VBREAK_CE, 100.0);
    b.set(IBREAK_B, 1.0);
    b.set(IBREAK_C, 50.0);
    b.set(TEMPBREAK, 150.0);
}

// Runs steps of length h from 1 to `steps`, returning the step whose first
// evaluation asked for a smaller step (0 for none).
int run_until_request(ThermalBench& b, int steps, double h, const std::function<Left(int)>& left,
                      double smallest = 0.0) {
    for (int step = 1; step <= steps; ++step) {
        const EvalOutcome outcome = b.evaluate(step * h, 1.0 / h, smallest);
        if (outcome == EvalOutcome::StepRequest) return step;
        leave(b, left(step));
        b.evaluate(step * h, 1.0 / h, smallest);  // a second Newton iteration
        leave(b, left(step));
    }
    return 0;
}

TEST(FaultTests, CollectorEmitterOvervoltageTripsTwoStepsLater) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    const int request = run_until_request(b, 10, 1e-3, [](int step) {
        Left l;
        l.Uce = step >= 4 ? -150.0 : 50.0;  // exceeded in magnitude at the end of step 4
        return l;
    });
    EXPECT_EQ(request, 6);
    EXPECT_EQ(b.out[0], 1.0);
    EXPECT_DOUBLE_EQ(b.out[1], 0.5e-3);
    EXPECT_EQ(b.st.flags.fault_vce, 0);
}

struct SingleFault {
    const char* name;
    std::function<void(ThermalBench&)> arrange;  // before the new step
    int16_t FlagWords::*latch;
    bool trips;
};

class SingleTrip : public ::testing::TestWithParam<SingleFault> {};

// One new step after the arrangement, with a host that accepts any step.
TEST_P(SingleTrip, LatchesWhenHalfTheStepIsAccepted) {
    const SingleFault& c = GetParam();
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.evaluate(1.0, 1.0, 1.0);
    c.arrange(b);
    EXPECT_EQ(b.evaluate(2.0, 1.0, 1.0), EvalOutcome::Completed);
    EXPECT_EQ(b.st.flags.*c.latch, c.trips ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Thresholds, SingleTrip,
    ::testing::Values(SingleFault{"BaseEmitterAboveMagnitude", [](ThermalBench& b) { b.st.s.Ube = -10.5; },
                                  &FlagWords::fault_vbe, true},
                      SingleFault{"BaseEmitterAtThreshold", [](ThermalBench& b) { b.st.s.Ube = 10.0; },
                                  &FlagWords::fault_vbe, false},
                      SingleFault{"BaseCurrentMagnitude", [](ThermalBench& b) { b.st.s.I_bb_prev = -1.5; },
                                  &FlagWords::fault_ib, true},
                      SingleFault{"NegativeBaseThresholdInMagnitude",
                                  [](ThermalBench& b) {
                                      b.set(IBREAK_B, -1.0);
                                      b.st.s.I_bb_prev = 0.5;
                                  },
                                  &FlagWords::fault_ib, false},
                      SingleFault{"CollectorCurrentWithSign", [](ThermalBench& b) { b.st.s.I_cc_prev = -60.0; },
                                  &FlagWords::fault_ic, true},
                      SingleFault{"NegativeCollectorThresholdAlwaysTrips",
                                  [](ThermalBench& b) { b.set(IBREAK_C, -1.0); }, &FlagWords::fault_ic, true},
                      SingleFault{"TemperatureAbove",
                                  [](ThermalBench& b) {
                                      b.set(TYPE_THERM, 1.0);
                                      b.xv(Unknown::RiseJunction) = 140.0;  // 160 degrees from the read-back
                                      b.evaluate(1.0, 1.0, 1.0);
                                  },
                                  &FlagWords::fault_temp, true},
                      SingleFault{"TemperatureExactlyAtThreshold", [](ThermalBench& b) { b.st.s.temp_jnct = 150.0; },
                                  &FlagWords::fault_temp, false}),
    [](const ::testing::TestParamInfo<SingleFault>& info) { return std::string(info.param.name); });

TEST(StepRequests, ZeroSmallestStepHalvesForeverAndNeverLatches) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.evaluate(1.0);
    double t = 1.0;
    double h = 0.5;
    for (int attempt = 0; attempt < 30; ++attempt) {
        b.st.s.Ube = 20.0;  // every completed evaluation leaves the overvoltage
        ASSERT_EQ(b.evaluate(t + h, 1.0 / h, 0.0), EvalOutcome::StepRequest) << attempt;
        EXPECT_EQ(b.out[0], 1.0);
        EXPECT_DOUBLE_EQ(b.out[1], 0.5 * h);
        EXPECT_EQ(b.st.flags.fault_vbe, 0);
        h = b.out[1];
        // The host repeats at an earlier time: no new step, no tests.
        ASSERT_EQ(b.evaluate(t + h, 1.0 / h, 0.0), EvalOutcome::Completed);
        t += h;
        h *= 2.0;  // and tries a longer step again
    }
    EXPECT_EQ(b.st.flags.fault_vbe, 0);
}

TEST(StepRequests, LatchOnceHalfTheStepReachesTheSmallestStep) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.evaluate(1.0);
    b.st.s.Ube = 20.0;
    const double smallest = 0.1;
    double t = 1.0;
    double h = 1.0;
    int requests = 0;
    while (b.evaluate(t + h, 1.0 / h, smallest) == EvalOutcome::StepRequest) {
        ++requests;
        h = b.out[1];
        b.evaluate(t + h * 0.5, 1.0 / h, smallest);  // a retry behind the abandoned attempt
        t += h * 0.5;
        b.st.s.Ube = 20.0;
    }
    EXPECT_EQ(b.st.flags.fault_vbe, 1);
    EXPECT_LE(0.5 * b.st.s.delta_t, smallest);
    EXPECT_GT(requests, 0);
}

TEST(StepRequests, FirstTripEndsTheTestsLaterOnesWaitForTheNextNewStep) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.evaluate(1.0);
    b.st.s.Ube = 20.0;
    b.st.s.I_cc_prev = 80.0;
    b.st.s.temp_jnct = 200.0;
    ASSERT_EQ(b.evaluate(3.0, 0.5, 0.6), EvalOutcome::StepRequest);
    EXPECT_DOUBLE_EQ(b.out[1], 1.0);
    EXPECT_EQ(b.st.flags.fault_vbe, 0);
    EXPECT_EQ(b.st.flags.fault_ic, 0);
    EXPECT_EQ(b.st.flags.fault_temp, 0);

    b.evaluate(2.0, 1.0, 0.6);  // the host's repetition: no new step, no tests
    EXPECT_EQ(b.st.flags.fault_vbe, 0);
    // The next new step is short enough: every exceeded test latches in order.
    ASSERT_EQ(b.evaluate(2.5, 2.0, 0.6), EvalOutcome::Completed);
    EXPECT_EQ(b.st.flags.fault_vbe, 1);
    EXPECT_EQ(b.st.flags.fault_ic, 1);
    EXPECT_EQ(b.st.flags.fault_temp, 0);  // 2.0's isothermal read-back left ambient in the history
}

TEST(StepRequests, LatchedTestIsSkipped) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.st.flags.fault_vbe = 1;
    b.evaluate(1.0);
    b.st.s.Ube = 20.0;
    EXPECT_EQ(b.evaluate(2.0, 1.0, 0.0), EvalOutcome::Completed);
    b.st.s.I_cc_prev = 80.0;
    EXPECT_EQ(b.evaluate(3.0, 1.0, 0.0), EvalOutcome::StepRequest);  // the next test in order
}

TEST(StepRequests, RequestEndsBeforeAnyEntryOrBeyondTheHeatSource) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.set(TYPE_THERM, 2.0);
    b.st.s.p_el_prev = 4.0;
    b.evaluate(1.0);
    b.values.fill(-7.0);
    b.st.s.Ube = 20.0;
    b.xv(Unknown::RadiatedPower) = 3.0;
    ASSERT_EQ(b.evaluate(2.0, 1.0, 0.0), EvalOutcome::StepRequest);
    for (int e = 0; e < kTransientEntries; ++e) EXPECT_EQ(b.values[e], -7.0) << e;
    for (int k = 0; k < kTransientUnknowns; ++k)
        EXPECT_EQ(b.rhs[k], k == index_of(Unknown::RiseJunction) ? 4.0 : 0.0) << k;
}

TEST(StepRequests, OnlyNewStepsAreTested) {
    ThermalBench b(ANALYSIS_DC);
    low_thresholds(b);
    b.st.s.Ube = 20.0;
    EXPECT_EQ(b.evaluate(0.0), EvalOutcome::Completed);  // no new step
    EXPECT_EQ(b.st.flags.fault_vbe, 0);
    // A DC request with an increasing time runs the same tests.
    EXPECT_EQ(b.evaluate(1.0, 0.0, 0.0), EvalOutcome::StepRequest);
}

struct Resistors {
    const char* name;
    int16_t FlagWords::*latch;
    double be, ce;  // expected resistances
};

class FaultResistors : public ::testing::TestWithParam<Resistors> {};

TEST_P(FaultResistors, LatchSelectsThePath) {
    ThermalBench b(ANALYSIS_DC);
    b.set(RFAULT_BE, 2e-3);
    b.set(RFAULT_CE, 5e-3);
    if (GetParam().latch) b.st.flags.*GetParam().latch = 1;
    b.evaluate();
    const double gbe = 1.0 / GetParam().be;
    const double gce = 1.0 / GetParam().ce;
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultBeInnerEndInnerEnd), gbe);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultBeInnerEndEmitter), -gbe);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultBeEmitterInnerEnd), -gbe);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultBeEmitterEmitter), gbe);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultCeCollectorCollector), gce);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultCeCollectorEmitter), -gce);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultCeEmitterCollector), -gce);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultCeEmitterEmitter), gce);
}

INSTANTIATE_TEST_SUITE_P(Latches, FaultResistors,
                         ::testing::Values(Resistors{"NoLatch", nullptr, 1e12, 1e12},
                                           Resistors{"BaseEmitterVoltage", &FlagWords::fault_vbe, 2e-3, 1e12},
                                           Resistors{"BaseCurrent", &FlagWords::fault_ib, 2e-3, 1e12},
                                           Resistors{"CollectorEmitterVoltage", &FlagWords::fault_vce, 1e12, 5e-3},
                                           Resistors{"CollectorCurrent", &FlagWords::fault_ic, 1e12, 5e-3},
                                           Resistors{"Temperature", &FlagWords::fault_temp, 1e12, 5e-3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaultResistors, LatchStampsTheResistorInTheSameEvaluation) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.evaluate(1.0);
    b.st.s.Ube = 20.0;
    ASSERT_EQ(b.evaluate(2.0, 1.0, 10.0), EvalOutcome::Completed);
    EXPECT_EQ(b.st.flags.fault_vbe, 1);
    EXPECT_DOUBLE_EQ(b.v(Entry::FaultBeInnerEndInnerEnd), 1.0 / b.param(RFAULT_BE));
}

TEST(FaultResistors, NonPositiveFaultResistanceStampsTheSmallestAccepted) {
    ThermalBench b(ANALYSIS_DC);
    b.set(RFAULT_BE, 0.0);
    b.set(RFAULT_CE, -1.0);
    b.st.flags.fault_vbe = b.st.flags.fault_vce = 1;
    b.evaluate();
    EXPECT_EQ(b.v(Entry::FaultBeInnerEndInnerEnd), 1e6);
    EXPECT_EQ(b.v(Entry::FaultCeCollectorCollector), 1e6);
}

// After a collector-emitter type latch the junction no longer heats: the
// heat source of the latching evaluation is already written, from the next
// one on it is 0 and the rises relax towards ambient.
TEST(FaultHeat, CollectorEmitterLatchEndsTheSelfHeating) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    low_thresholds(b);
    b.set(TYPE_THERM, 2.0);
    b.set(TEMPAMB, 20.0);
    b.set(TEMPJNCT0, 20.0);
    b.set(C_THERM_J, 0.02);
    b.set(C_THERM_I, 0.05);
    b.set(C_THERM_AMB, 0.5);
    b.set(TEMPBREAK, 1000.0);
    b.set_loss(20.0, 1.0);
    ThermalNewton newton(b);
    const double h = 0.05;
    int step = 1;
    for (; step <= 200; ++step) ASSERT_GT(newton.time_step(step * h, h), 0);
    const double heated = b.xv(Unknown::RiseJunction);
    EXPECT_GT(heated, 10.0);

    b.st.s.Uce = 500.0;  // left by two steps: the collector-emitter test trips
    ASSERT_GT(newton.time_step(step * h, h), 0);
    b.st.s.Uce = 500.0;
    ++step;
    b.evaluate(step * h, 1.0 / h, 1.0);
    ASSERT_EQ(b.st.flags.fault_vce, 1);
    EXPECT_EQ(b.r(Unknown::RiseJunction), 20.0);  // written before the test
    for (int k = 0; k < 400; ++k, ++step) {
        ASSERT_GT(newton.time_step(step * h, h), 0);
        EXPECT_EQ(b.r(Unknown::RiseJunction), 0.0);
    }
    EXPECT_LT(b.xv(Unknown::RiseJunction), 0.01 * heated);
}

TEST(FaultHeat, BaseSideLatchKeepsHeating) {
    ThermalBench b(ANALYSIS_DC);
    b.set(TYPE_THERM, 1.0);
    b.st.flags.fault_vbe = b.st.flags.fault_ib = 1;
    b.set_loss(20.0, 1.0);
    b.evaluate();
    EXPECT_EQ(b.r(Unknown::RiseJunction), 20.0);
}

}  // namespace
