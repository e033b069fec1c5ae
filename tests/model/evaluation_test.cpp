// The evaluation sequence through the request frame: the first evaluation
// after set-up, the one-evaluation lag of the ideality factor, the remembered
// scaling, the early end of an evaluation at a step request, and the gains'
// fallbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/junction.h"
#include "model/temperature.h"
#include "model/unknowns.h"
#include "tests/model/model_case.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

std::vector<double> forward_bias(int unknowns) {
    std::vector<double> x(unknowns, 0.0);
    x[3] = 0.7;
    x[4] = 0.0;
    x[5] = 3.0;
    x[10] = 1e-3;
    x[11] = -1e-9;
    x[12] = -1e-3;
    return x;
}

}  // namespace

TEST(Evaluation, FirstEvaluationAfterSetUpAwayFromTheReferenceTemperature) {
    // TEMPAMB 80 degC, TEMP0 20 degC: the band-gap exponent would overflow
    // with the unscaled (zero) ideality factor.
    auto host = make_instance(ANALYSIS_DC, {{TEMPAMB, 80.0}, {ALPHA_M, 0.5}, {TYPE_FWD, 1}});
    host->set_solution(forward_bias(18));
    ASSERT_EQ(host->evaluate(), RESULT_OK);
    const InstanceState first = host->state();
    for (int e = 0; e < 63; ++e) EXPECT_TRUE(std::isfinite(host->values()[e])) << e;
    for (int r = 0; r < 18; ++r) EXPECT_TRUE(std::isfinite(host->rhs()[r])) << r;
    EXPECT_GT(+first.s.I_knee_be, 0.0);
    EXPECT_GT(+first.s.I_knee_fd, 0.0);
    // At a constant temperature the second evaluation repeats the first.
    ASSERT_EQ(host->evaluate(), RESULT_OK);
    const auto& second = host->state().s;
    EXPECT_EQ(+second.I_knee_be, +first.s.I_knee_be);
    EXPECT_EQ(+second.I_knee_bc, +first.s.I_knee_bc);
    EXPECT_EQ(+second.I_knee_fd, +first.s.I_knee_fd);
    EXPECT_EQ(+second.g_be, +first.s.g_be);
}

TEST(Evaluation, IdealityFactorInTheThermalVoltageLagsOneEvaluation) {
    install();
    services().define("AMBIENT", 20.0);
    TestHost host(ANALYSIS_DC);
    host.setup(parameter_list({{ALPHA_M, 1.0}, {RB0, 1.0}}, {{TEMPAMB, "AMBIENT"}}));
    host.resolve();
    ASSERT_EQ(host.state().params[TEMPAMB].numeric, 0);
    host.set_solution(forward_bias(18));
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    const double m_cold = host.state().s.m_bjt_T;

    services().set("AMBIENT", 120.0);
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    const auto& s = host.state().s;
    EXPECT_EQ(+s.temp_jnct, 120.0);
    EXPECT_GT(+s.m_bjt_T, m_cold);
    const ScaledValues lagged = scale_temperature(host.state().params, 120.0, m_cold, m_cold);
    EXPECT_EQ(+s.I_knee_be, knee_search(lagged.Is_bjt_T, lagged.mVt_bjt, 0.1 * s.Rbb_bjt_T));

    const double m_hot = s.m_bjt_T;
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    const ScaledValues settled = scale_temperature(host.state().params, 120.0, m_hot, m_hot);
    EXPECT_EQ(+host.state().s.I_knee_be, knee_search(settled.Is_bjt_T, settled.mVt_bjt, 0.1 * s.Rbb_bjt_T));
    EXPECT_NE(settled.mVt_bjt, lagged.mVt_bjt);
    host.release();
}

// An isothermal instance scales once and keeps its scaling and switches
// while nothing can have changed; a named parameter the host changes, or a
// new set-up of the same block, must reach the next evaluation's saturation
// current and switches.
TEST(Evaluation, RememberedScalingFollowsNamedParametersAndNewSetUps) {
    const auto g_be_with = [](double isat) {
        auto fresh = make_instance(ANALYSIS_DC, {{ISAT0, isat}});
        fresh->set_solution(forward_bias(18));
        EXPECT_EQ(fresh->evaluate(), RESULT_OK);
        return fresh->state().s.g_be;
    };
    install();
    services().define("IS", 1e-14);
    services().define("FWD", 0.0);
    TestHost host(ANALYSIS_DC);
    host.setup(parameter_list({}, {{ISAT0, "IS"}, {TYPE_FWD, "FWD"}}));
    host.resolve();
    host.set_solution(forward_bias(18));
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    EXPECT_EQ(+host.state().s.g_be, g_be_with(1e-14));
    EXPECT_EQ(host.state().flags.fwd_on, 0);
    services().set("IS", 4e-14);
    services().set("FWD", 1.0);
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    EXPECT_EQ(+host.state().s.g_be, g_be_with(4e-14));
    EXPECT_EQ(host.state().flags.fwd_on, 1);
    // A second name resolution reads the value the host holds then; the
    // refresh that follows finds it unchanged.
    services().set("IS", 3e-14);
    host.resolve();
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    EXPECT_EQ(+host.state().s.g_be, g_be_with(3e-14));

    host.release();
    host.setup(parameter_list({{ISAT0, 2e-14}}));
    host.resolve();
    host.set_solution(forward_bias(18));
    ASSERT_EQ(host.evaluate(), RESULT_OK);
    EXPECT_EQ(+host.state().s.g_be, g_be_with(2e-14));
    host.release();
}

// The charge rows keep their laws' forward voltage constants likewise: a
// named diffusion potential the host changes must reach the next rows.
TEST(Evaluation, RememberedChargeLawFollowsNamedParameters) {
    const ParamValues device{{TYPE_DYN, 1}, {C0_BE, 2e-11}, {DELTA_BE, 0.2}};
    const auto row_with = [&device](double vdiff) {
        auto fresh = make_instance(ANALYSIS_TRANSIENT, with(device, {{VDIFF_BE, vdiff}}));
        fresh->set_solution(forward_bias(30));
        EXPECT_EQ(fresh->evaluate(0.0, 1e6), RESULT_OK);
        return fresh->values()[index_of(Entry::QBeRowInnerBase)];
    };
    install();
    services().define("UD", 0.6);
    TestHost host(ANALYSIS_TRANSIENT);
    host.setup(parameter_list(device, {{VDIFF_BE, "UD"}}));
    host.resolve();
    host.set_solution(forward_bias(30));
    ASSERT_EQ(host.evaluate(0.0, 1e6), RESULT_OK);
    ASSERT_EQ(host.evaluate(0.0, 1e6), RESULT_OK);
    EXPECT_EQ(host.values()[index_of(Entry::QBeRowInnerBase)], row_with(0.6));
    services().set("UD", 0.9);
    ASSERT_EQ(host.evaluate(0.0, 1e6), RESULT_OK);
    EXPECT_EQ(host.values()[index_of(Entry::QBeRowInnerBase)], row_with(0.9));
    EXPECT_NE(row_with(0.9), row_with(0.6));
    host.release();
}

// Connectors without resistance and inductance stamp zeros from a note that
// holds while the parameter values stay as they were: a connector value the
// host changes, or a new set-up of the same block, must reach the next
// evaluation's entry, and a value back at zero brings the zeros back.
TEST(Evaluation, ConnectorNoteFollowsNamedParametersAndNewSetUps) {
    constexpr double kCoefficient = 1e6;
    struct Case {
        Param slot;
        Entry entry;
        double value;
        double stamped;
    };
    const Case cases[] = {
        {RC, Entry::CollectorResistance, 0.05, -0.05}, {LC, Entry::CollectorInductance, 2e-9, -2e-9 * kCoefficient},
        {RB, Entry::BaseResistance, 0.5, -0.5},        {LB, Entry::BaseInductance, 1e-9, -1e-9 * kCoefficient},
        {RE, Entry::EmitterResistance, 0.02, -0.02},   {LE, Entry::EmitterInductance, 3e-9, -3e-9 * kCoefficient},
    };
    const Entry connector_entries[] = {Entry::CollectorInductance, Entry::CollectorResistance,
                                       Entry::BaseInductance,      Entry::BaseResistance,
                                       Entry::EmitterInductance,   Entry::EmitterResistance};
    for (const Case& c : cases) {
        SCOPED_TRACE(index_of(c.entry));
        install();
        services().define("Z", 0.0);
        TestHost host(ANALYSIS_TRANSIENT);
        host.setup(parameter_list({{TYPE_DYN, 1}}, {{c.slot, "Z"}}));
        host.resolve();
        host.set_solution(forward_bias(30));
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        for (Entry e : connector_entries) EXPECT_EQ(host.values()[index_of(e)], 0.0);
        services().set("Z", c.value);
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        EXPECT_EQ(host.values()[index_of(c.entry)], c.stamped);
        services().set("Z", 0.0);
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        EXPECT_EQ(host.values()[index_of(c.entry)], 0.0);
        host.release();

        host.setup(parameter_list({{TYPE_DYN, 1}, {c.slot, c.value}}));
        host.resolve();
        host.set_solution(forward_bias(30));
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        ASSERT_EQ(host.evaluate(0.0, kCoefficient), RESULT_OK);
        EXPECT_EQ(host.values()[index_of(c.entry)], c.stamped);
        host.release();
    }
}

TEST(Evaluation, StepRequestEndsTheEvaluationBeforeTheStamps) {
    auto host = make_instance(ANALYSIS_TRANSIENT, {{VBREAK_BE, 1.0}, {TYPE_DYN, 1}, {BN0, 100.0}, {ALPHA_BN, 1.0}});
    std::vector<double> x = forward_bias(30);
    x[3] = 1.5;  // Ube above VBREAK_BE
    host->set_solution(x);
    ASSERT_EQ(host->evaluate(0.0, 1e6), RESULT_OK);
    const std::vector<double> values(host->values(), host->values() + 105);
    const double dd0 = host->state().dd[0];
    const double g_be = host->state().s.g_be;

    // The new step tests the previous step's Ube and asks for a halved step.
    x[3] = 0.6;
    x[10] = 5e-3;
    x[4] = -0.1;
    host->set_solution(x);
    ASSERT_EQ(host->evaluate(1e-6, 1e6, 0.0), RESULT_OK);
    EXPECT_EQ(host->out[0], 1.0);
    EXPECT_EQ(host->out[1], 0.5e-6);
    EXPECT_EQ(host->state().flags.fault_vbe, 0);
    for (int e = 0; e < 105; ++e) EXPECT_EQ(host->values()[e], values[e]) << e;
    const auto& s = host->state().s;
    EXPECT_EQ(+host->state().dd[0], dd0);
    EXPECT_EQ(+s.g_be, g_be);
    // Node voltages are those of the abandoned attempt; the gain is the
    // temperature-scaled one, not yet replaced by the Early law.
    EXPECT_DOUBLE_EQ(s.Ube, 0.7);
    EXPECT_DOUBLE_EQ(s.Uce, 3.1);
    EXPECT_EQ(+s.Bn, 100.0);
    EXPECT_EQ(total_locks(), 0);
}

TEST(Evaluation, InverseGainAtOrBelowZeroFallsBackToTheTransistorsSaturationCurrent) {
    auto host = make_instance(ANALYSIS_DC, {{BI0, 0.0}});
    host->set_solution(forward_bias(18));
    ASSERT_EQ(host->evaluate(), RESULT_OK);
    const auto& s = host->state().s;
    EXPECT_EQ(+s.I_knee_bc, +s.I_knee_be);
    EXPECT_EQ(+s.Bi, 0.0);

    auto normal = make_instance(ANALYSIS_DC, {{BI0, 5.0}});
    normal->set_solution(forward_bias(18));
    ASSERT_EQ(normal->evaluate(), RESULT_OK);
    EXPECT_NE(+normal->state().s.I_knee_bc, +normal->state().s.I_knee_be);
}

TEST(Evaluation, SwitchesFollowTheirThresholds) {
    struct Case {
        double type_bjt, type_fwd, type_dyn, type_therm;
        double sign;
        int fwd, dyn, therm, transient;
    };
    const Case cases[] = {
        {0.0, 0.5, 0.5, 0.5, 1.0, 0, 0, 0, 0},
        {-0.1, 0.51, 1.0, 1.5, -1.0, 1, 1, 1, 0},
        {1.0, 1.0, 0.0, 2.0, 1.0, 1, 0, 1, 1},
    };
    for (const Case& c : cases) {
        auto host = make_instance(
            ANALYSIS_DC,
            {{TYPE_BJT, c.type_bjt}, {TYPE_FWD, c.type_fwd}, {TYPE_DYN, c.type_dyn}, {TYPE_THERM, c.type_therm}});
        ASSERT_EQ(host->evaluate(), RESULT_OK);
        const InstanceState& st = host->state();
        EXPECT_EQ(+st.s.bjt_sign, c.sign);
        EXPECT_EQ(st.flags.fwd_on, c.fwd);
        EXPECT_EQ(st.flags.dyn_on, c.dyn);
        EXPECT_EQ(st.flags.therm_on, c.therm);
        EXPECT_EQ(st.flags.therm_transient, c.transient);
        EXPECT_EQ(st.flags.init_done, 1);
    }
}
