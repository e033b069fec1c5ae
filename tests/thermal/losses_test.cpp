// Step bookkeeping, loss power and switching-cycle accounting on a
// hand-built evaluation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fixture/param_names.h"
#include "tests/thermal/thermal_bench.h"
#include "thermal/heat_flow.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

struct Expect {
    double time;
    int16_t new_step;
    int16_t step_clock;
    int32_t step_count;
    double delta_t;
};

struct StepSequence {
    const char* name;
    std::vector<Expect> evaluations;
};

class StepBookkeeping : public ::testing::TestWithParam<StepSequence> {};

TEST_P(StepBookkeeping, TimeSequence) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    int i = 0;
    for (const Expect& e : GetParam().evaluations) {
        b.evaluate(e.time, 1.0);
        EXPECT_EQ(b.st.flags.new_step, e.new_step) << "evaluation " << i;
        EXPECT_EQ(b.st.flags.step_clock, e.step_clock) << "evaluation " << i;
        EXPECT_EQ(b.st.words.step_count, e.step_count) << "evaluation " << i;
        EXPECT_DOUBLE_EQ(b.st.s.delta_t, e.delta_t) << "evaluation " << i;
        EXPECT_EQ(+b.st.s.t_now, e.time) << "evaluation " << i;
        ++i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, StepBookkeeping,
    ::testing::Values(
        StepSequence{"RepeatedTimes",
                     {{1e-3, 1, 1, 1, 1e-3}, {1e-3, 0, 1, 1, 1e-3}, {1e-3, 0, 1, 1, 1e-3}, {2e-3, 1, 0, 2, 1e-3}}},
        StepSequence{"RetriedEarlierTime",
                     {{1.0, 1, 1, 1, 1.0},
                      {2.0, 1, 0, 2, 1.0},
                      {2.0, 0, 0, 2, 1.0},
                      {1.5, 0, 0, 2, 0.5},  // the retry is no new step; the step shrinks
                      {1.5, 0, 0, 2, 0.5},
                      {1.75, 1, 1, 3, 0.25}}},
        StepSequence{"ClockTogglesOnlyOnNewSteps",
                     {{0.1, 1, 1, 1, 0.1},
                      {0.2, 1, 0, 2, 0.1},
                      {0.2, 0, 0, 2, 0.1},
                      {0.3, 1, 1, 3, 0.1},
                      {0.5, 1, 0, 4, 0.2},
                      {0.5, 0, 0, 4, 0.2},
                      {0.6, 1, 1, 5, 0.1}}},
        StepSequence{"ZeroTimeIsNoNewStep", {{0.0, 0, 0, 0, 0.0}, {0.0, 0, 0, 0, 0.0}, {1e-9, 1, 1, 1, 1e-9}}}),
    [](const ::testing::TestParamInfo<StepSequence>& info) { return std::string(info.param.name); });

TEST(StepBookkeeping, HistoriesShiftOncePerNewStep) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    b.st.s.Ube = 0.7;
    b.st.s.Uce = 5.0;
    b.st.s.temp_jnct = 33.0;
    b.evaluate(1.0);
    b.st.s.Uce = 6.0;  // as the step's later iterations leave it
    b.evaluate(1.0);
    EXPECT_EQ(+b.st.s.Ube_prev, 0.7);
    EXPECT_EQ(+b.st.s.Uce_prev, 5.0);
    EXPECT_EQ(+b.st.s.Uce_prev2, 0.0);
    b.evaluate(2.0);
    EXPECT_EQ(+b.st.s.Uce_prev, 6.0);
    EXPECT_EQ(+b.st.s.Uce_prev2, 5.0);
    EXPECT_EQ(+b.st.s.temp_jnct_prev, b.param(TEMPAMB));  // the isothermal read-back of step 1
}

TEST(StepBookkeeping, StepCountHeldAtThousandWhileAccountingGoesOn) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    b.set_loss(2.0, 0.5);
    for (int step = 1; step <= 1005; ++step) b.evaluate(step * 1e-3);
    EXPECT_EQ(b.st.words.step_count, 1000);
    // Counted steps 6..1005, one joule per second of loss.
    EXPECT_NEAR(b.st.s.e_tot, 1000 * 1e-3 * 1.0, 1e-9);
    EXPECT_EQ(b.st.flags.step_clock, 1);  // 1005 toggles
}

// Energy counts from the sixth new step on: the loss of each counted step's
// first evaluation times the step, added once however many iterations follow.
TEST(Energies, AccumulateFromTheSixthNewStepOnce) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    const double h = 1e-3;
    for (int step = 1; step <= 8; ++step) {
        b.set_loss(10.0, 0.1 * step);  // P = step watts at the step's first evaluation
        b.evaluate(step * h);
        b.set_loss(10.0, 100.0);  // later iterations do not count
        b.evaluate(step * h);
        b.evaluate(step * h);
        double expected = 0.0;
        for (int k = 6; k <= step; ++k) expected += h * k;
        EXPECT_NEAR(b.st.s.e_tot, expected, 1e-12) << step;
        EXPECT_NEAR(b.st.s.p_tot, step >= 6 ? expected / (step * h) : 0.0, 1e-9) << step;
        EXPECT_EQ(b.st.words.step_count, step);
    }
    EXPECT_EQ(+b.st.s.p_el, 1000.0);
}

TEST(Energies, RejectedAttemptStaysCountedAndRetryUsesItsShorterStep) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    b.set_loss(1.0, 1.0);
    for (int step = 1; step <= 6; ++step) b.evaluate(step * 1.0);
    EXPECT_NEAR(b.st.s.e_tot, 1.0, 1e-12);
    b.evaluate(8.0);  // an attempt of length 2, then rejected
    EXPECT_NEAR(b.st.s.e_tot, 3.0, 1e-12);
    b.evaluate(6.5);  // the retry: no new step
    EXPECT_NEAR(b.st.s.delta_t, 0.5, 1e-12);
    EXPECT_NEAR(b.st.s.e_tot, 3.0, 1e-12);
    b.evaluate(7.0);  // next new step, length 0.5
    EXPECT_NEAR(b.st.s.e_tot, 3.5, 1e-12);
}

TEST(Energies, NegativeLossCountsAsZero) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    b.set_loss(1.0, 2.0);
    for (int step = 1; step <= 7; ++step) b.evaluate(step * 1.0);
    const double before = b.st.s.e_tot;
    b.set_loss(-3.0, 2.0);
    b.evaluate(8.0);
    EXPECT_EQ(+b.st.s.p_el, 0.0);
    EXPECT_EQ(+b.st.s.e_tot, before);
}

TEST(Energies, TotalPowerZeroAtTimesUpToPicoseconds) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    b.set_loss(1.0, 1.0);
    for (int step = 1; step <= 7; ++step) b.evaluate(step * 1e-13);
    EXPECT_GT(+b.st.s.e_tot, 0.0);
    EXPECT_EQ(+b.st.s.p_tot, 0.0);
}

TEST(LossPower, DcHeatsWithTheSameEvaluationsLoss) {
    ThermalBench b(ANALYSIS_DC);
    b.set_loss(3.0, 2.0);
    b.evaluate();
    EXPECT_EQ(+b.st.s.p_el, 6.0);
    EXPECT_EQ(+b.st.s.p_el_prev, 6.0);

    ThermalBench t(ANALYSIS_TRANSIENT);
    t.set_loss(3.0, 2.0);
    t.evaluate(1.0);
    EXPECT_EQ(+t.st.s.p_el, 6.0);
    EXPECT_EQ(+t.st.s.p_el_prev, 0.0);  // kept for the counted steps
}

// Base current switching between +a and -a, four steps per phase, one
// second per step; the electrical step that would leave I_bb after each
// evaluation is played by the test.
TEST(CycleAccounting, SwitchingBaseCurrent) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    const double a = 2e-3;
    auto base_current = [&](int step) { return ((step - 1) / 4) % 2 == 0 ? a : -a; };
    auto loss = [](int step) { return 1.0 + 0.1 * step; };

    double energy_since_rise = 0.0;
    double energy_before_first_rise = 0.0;
    double p_switch_before = 0.0;
    int rises = 0;
    int last_rise = 0;    // latest rising step, first or not
    int cycle_start = 0;  // latest step that started a cycle
    for (int step = 1; step <= 40; ++step) {
        b.set_loss(loss(step), 1.0);
        b.evaluate(step);
        b.st.s.I_bb = base_current(step);
        b.evaluate(step);  // a Newton iteration: no accounting
        b.st.s.I_bb = base_current(step);

        // The window sees the currents the two previous steps left: a rise
        // shows two steps after the current turned positive.
        const bool rise = step >= 11 && base_current(step - 1) > 0 && base_current(step - 2) > 0 &&
                          base_current(step - 4) < 0 && base_current(step - 5) < 0;
        const int16_t charge = step >= 11 && base_current(step - 2) > 0 ? 1 : 0;
        EXPECT_EQ(b.st.flags.charge, charge) << step;
        const bool first_rise = rise && (step - last_rise > 1);
        if (first_rise) {
            ++rises;
            if (rises == 1) {
                // The first cycle closes an interval that began at time 0.
                EXPECT_NEAR(b.st.s.p_switch, energy_before_first_rise / step, 1e-12) << step;
            } else {
                EXPECT_NEAR(b.st.s.p_switch, energy_since_rise / (step - cycle_start), 1e-12) << step;
                EXPECT_NEAR(b.st.s.t_cycle, 8.0, 1e-12);
            }
            EXPECT_EQ(+b.st.s.t_cycle_start, step);
            energy_since_rise = 0.0;
            cycle_start = step;
        } else {
            EXPECT_EQ(+b.st.s.p_switch, p_switch_before) << step;  // changes only at rises
        }
        if (rise) last_rise = step;
        if (step >= 6) {
            energy_since_rise += loss(step);
            if (rises == 0) energy_before_first_rise += loss(step);
        }
        if (rises > 0) {
            EXPECT_NEAR(b.st.s.e_switch, energy_since_rise, 1e-12) << step;
        }
        p_switch_before = b.st.s.p_switch;
    }
    EXPECT_EQ(rises, 4);  // steps 11, 19, 27, 35
}

TEST(CycleAccounting, BaseCurrentRestingAtZeroNeverRises) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    for (int step = 1; step <= 30; ++step) {
        b.evaluate(step);
        b.st.s.I_bb = (step / 5) % 2 ? 1e-3 : 0.0;
    }
    EXPECT_EQ(b.st.flags.charge, 0);
    EXPECT_EQ(+b.st.s.t_cycle_start, 0.0);
}

struct CycleLength {
    double t_cycle_start;
    double p_switch;
};

class ShortCycle : public ::testing::TestWithParam<CycleLength> {};

// A cycle start at t = 10 after a step of length 1 with 4 J in the cycle.
TEST_P(ShortCycle, CycleNotLongerThanTheStepGivesNoPower) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    auto& s = b.st.s;
    b.st.words.step_count = 10;
    s.t_now = 9.0;
    s.t_cycle_start = GetParam().t_cycle_start;
    s.e_switch = 4.0;
    s.I_bb_prev4 = s.I_bb_prev3 = -1e-3;
    s.I_bb_prev = s.I_bb = 1e-3;
    b.evaluate(10.0);
    EXPECT_EQ(b.st.words.rise_count, 1);
    EXPECT_DOUBLE_EQ(s.p_switch, GetParam().p_switch);
    EXPECT_EQ(+s.t_cycle_start, 10.0);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortCycle,
                         ::testing::Values(CycleLength{9.5, 0.0}, CycleLength{9.0, 0.0}, CycleLength{8.0, 2.0},
                                           CycleLength{11.0, 0.0}),
                         [](const auto& info) {
                             return "StartAt" + korvel::testing::name_of_number(info.param.t_cycle_start);
                         });

struct EdgeCase {
    double sum_old, sum_new, i_edge;
    Edge edge;
};

class EdgeClassification : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeClassification, StrictThresholds) {
    const EdgeCase c = GetParam();
    EXPECT_EQ(classify_edge(c.sum_old, c.sum_new, c.i_edge), c.edge);
}

INSTANTIATE_TEST_SUITE_P(
    Sums, EdgeClassification,
    ::testing::Values(EdgeCase{-1.0, 1.0, 0.0, Edge::Rising}, EdgeCase{1.0, -1.0, 0.0, Edge::Falling},
                      EdgeCase{0.0, 1.0, 0.0, Edge::None}, EdgeCase{-1.0, 0.0, 0.0, Edge::None},
                      EdgeCase{1.0, 0.0, 0.0, Edge::None}, EdgeCase{1.0, 1.0, 0.0, Edge::None},
                      EdgeCase{0.0005, 0.2, 1.0, Edge::Rising},  // below i_edge / 1000
                      EdgeCase{0.001, 0.2, 1.0, Edge::None}, EdgeCase{-0.0005, -0.2, 1.0, Edge::Falling},
                      EdgeCase{-0.5, 0.1, 1.0, Edge::None}),  // not above i_edge / 10
    [](const auto& info) {
        using korvel::testing::name_of_number;
        const EdgeCase& c = info.param;
        return name_of_number(c.sum_old) + "_to_" + name_of_number(c.sum_new) + "_edge_" + name_of_number(c.i_edge);
    });

}  // namespace
