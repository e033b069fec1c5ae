// The thermal network, loss accounts and fault latches end to end: a
// transistor biased by a base current source and a collector supply behind
// a load resistor, solved through UDMMain by the fixture's dense Newton
// (DC requests 12 and backward-Euler transient requests 3).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "model/unknowns.h"
#include "tests/fixture/newton.h"
#include "tests/fixture/param_names.h"
#include "tests/model/model_case.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr double kSupply = 20.0;    // V
constexpr double kLoad = 10.0;      // Ohm
constexpr double kBaseBias = 1e-3;  // A

struct Thermal {
    double r_i = 0.2, r_c = 0.5, alpha_conv = 1e-3, a_conv = 10.0, g_cond = 0.1;
    double g_amb() const { return alpha_conv * a_conv + g_cond; }
};

ParamValues device(double type_therm, const Thermal& t, double sigma_rad = 0.0) {
    return {{TYPE_BJT, 1.0},
            {TYPE_FWD, 0.0},
            {TYPE_DYN, 0.0},
            {TYPE_THERM, type_therm},
            {TEMPAMB, 25.0},
            {TEMPJNCT0, 25.0},
            {R_THERM_I, t.r_i},
            {R_THERM_C, t.r_c},
            {ALPHA_CONV, t.alpha_conv},
            {A_CONV, t.a_conv},
            {G_COND_AMB, t.g_cond},
            {SIGMA_RAD, sigma_rad},
            {A_RAD, 100.0}};
}

// The stage around `host`; the circuit keeps a reference to it.
struct Stage {
    explicit Stage(TestHost& host) : circuit(host) {
        const int supply = circuit.add_node();
        circuit.add_voltage_source(supply, Circuit::kGround, kSupply);
        circuit.add_resistor(supply, circuit.terminal(2), kLoad);
        circuit.add_voltage_source(circuit.terminal(1), Circuit::kGround, 0.0);
        base = circuit.add_current_source(Circuit::kGround, circuit.terminal(0), kBaseBias);
    }
    double rise(Unknown u) { return circuit.solution()[index_of(u)]; }
    Circuit circuit;
    int base;
};

double read(TestHost& host, const char* name) {
    double value = 0.0;
    EXPECT_EQ(host.read_channel(host.channel(name), value), RESULT_OK) << name;
    return value;
}

struct StaticCase {
    double type_therm;
    bool heats;
};

class StaticNetwork : public ::testing::TestWithParam<StaticCase> {};

TEST_P(StaticNetwork, DcRisesFollowTheClosedFormOrArePinned) {
    const Thermal t;
    auto host = make_instance(ANALYSIS_DC, device(GetParam().type_therm, t));
    Stage stage(*host);
    const SolveReport report = stage.circuit.solve();
    ASSERT_TRUE(report.converged) << report.failure;

    const double p = read(*host, "PEL");
    ASSERT_GT(p, 1.0);  // the stage dissipates watts
    const double theta_j = p * (t.r_i + t.r_c + 1.0 / t.g_amb());
    const double theta_i = p * (t.r_c + 1.0 / t.g_amb());
    const double theta_c = p / t.g_amb();
    if (GetParam().heats) {
        EXPECT_NEAR(stage.rise(Unknown::RiseJunction), theta_j, 1e-8 * theta_j);
        EXPECT_NEAR(stage.rise(Unknown::RiseChip), theta_i, 1e-8 * theta_j);
        EXPECT_NEAR(stage.rise(Unknown::RiseCase), theta_c, 1e-8 * theta_j);
        EXPECT_NEAR(read(*host, "TEMPJNCT"), 25.0 + theta_j, 1e-8 * theta_j);
        EXPECT_NEAR(read(*host, "TEMPINTR"), 25.0 + theta_i, 1e-8 * theta_j);
        EXPECT_NEAR(read(*host, "TEMPC"), 25.0 + theta_c, 1e-8 * theta_j);
        EXPECT_NEAR(read(*host, "PCOND") + read(*host, "PCONV"), p, 1e-8 * p);
        EXPECT_NEAR(read(*host, "PCOND"), theta_c * t.g_cond, 1e-8 * p);
    } else {
        for (const Unknown u : {Unknown::RiseJunction, Unknown::RiseChip, Unknown::RiseCase, Unknown::RadiatedPower})
            EXPECT_NEAR(stage.rise(u), 0.0, 1e-12);
        for (int e = index_of(Entry::ThermJunctionJunction); e <= index_of(Entry::ThermCaseAmbient); ++e)
            EXPECT_EQ(std::fabs(host->values()[e]), 1e9) << e;
        for (const char* name : {"TEMPJNCT", "TEMPINTR", "TEMPC"}) EXPECT_EQ(read(*host, name), 25.0) << name;
        for (const char* name : {"PCOND", "PCONV", "PRAD"}) EXPECT_EQ(read(*host, name), 0.0) << name;
    }
    EXPECT_EQ(read(*host, "PRAD"), 0.0);
    EXPECT_TRUE(host->guards_intact());
    EXPECT_EQ(total_locks(), 0);
}

INSTANTIATE_TEST_SUITE_P(TypeTherm, StaticNetwork,
                         ::testing::Values(StaticCase{0.0, false}, StaticCase{0.5, false}, StaticCase{1.0, true},
                                           StaticCase{1.5, true}, StaticCase{2.0, true}),
                         [](const auto& info) {
                             return "TypeTherm" + korvel::testing::name_of_number(info.param.type_therm);
                         });

TEST(Radiation, ConvergedCaseBalancesLinearPathPlusRadiatedHeat) {
    const Thermal t;
    auto host = make_instance(ANALYSIS_DC, device(1.0, t, 5.7e-12));
    Stage stage(*host);
    const SolveReport report = stage.circuit.solve();
    ASSERT_TRUE(report.converged) << report.failure;
    const double p = read(*host, "PEL");
    const double p_rad = read(*host, "PRAD");
    const double theta_c = stage.rise(Unknown::RiseCase);
    EXPECT_GT(p_rad, 0.1 * p);
    EXPECT_NEAR(t.g_amb() * theta_c + p_rad, p, 1e-8 * p);
    EXPECT_NEAR(stage.rise(Unknown::RadiatedPower), p_rad, 1e-8 * p);
    const double tc = 25.0 + theta_c + 273.15, ta = 25.0 + 273.15;
    EXPECT_NEAR(p_rad, 5.7e-12 * 100.0 * (std::pow(tc, 4) - std::pow(ta, 4)), 1e-9 * p);
    // Less heat through the linear path than without radiation.
    EXPECT_LT(theta_c, p / t.g_amb());
}

// Strong radiation: a Newton over the plug-in's own stamps converges in a few
// iterations, and its case rise is the root of the case balance
// G_amb theta + sigma A ((Ta + theta)^4 - Ta^4) = P at the converged loss P
// (found here by bisection), the junction rise theta + P (R_i + R_c).
double case_rise_closed_form(double p, double g_amb, double sigma_a, double ta) {
    const auto excess = [&](double theta) {
        return g_amb * theta + sigma_a * (std::pow(ta + theta, 4) - std::pow(ta, 4)) - p;
    };
    double low = 0.0, high = p / g_amb;
    for (int i = 0; i < 200; ++i) {
        const double mid = 0.5 * (low + high);
        (excess(mid) > 0.0 ? high : low) = mid;
    }
    return 0.5 * (low + high);
}

class StrongRadiation : public ::testing::TestWithParam<double> {};

TEST_P(StrongRadiation, NewtonConvergesToTheClosedForm) {
    const double a_rad = GetParam();
    const Thermal t;
    auto host = make_instance(ANALYSIS_DC, with(device(1.0, t, 5.7e-12), {{A_RAD, a_rad}}));
    Stage stage(*host);
    const SolveReport report = stage.circuit.solve();
    ASSERT_TRUE(report.converged) << report.failure;
    EXPECT_LE(report.iterations, 15);

    const double p = read(*host, "PEL");
    ASSERT_GT(p, 1.0);
    const double theta_c = case_rise_closed_form(p, t.g_amb(), 5.7e-12 * a_rad, 25.0 + 273.15);
    EXPECT_NEAR(stage.rise(Unknown::RiseCase), theta_c, 1e-7 * (1.0 + theta_c));
    EXPECT_NEAR(stage.rise(Unknown::RiseJunction), theta_c + p * (t.r_i + t.r_c), 1e-7 * (1.0 + theta_c));
    EXPECT_NEAR(t.g_amb() * theta_c + read(*host, "PRAD"), p, 1e-8 * p);
    EXPECT_NEAR(stage.rise(Unknown::RadiatedPower), read(*host, "PRAD"), 1e-8 * p);
}

INSTANTIATE_TEST_SUITE_P(AreaUpTo2000, StrongRadiation, ::testing::Values(100.0, 300.0, 1000.0, 2000.0),
                         [](const auto& info) { return "ARad" + korvel::testing::name_of_number(info.param); });

// A transient run with only the junction storage: the junction is a single
// RC, and backward Euler gives theta_n = (theta_{n-1} + (h/tau) P R) / (1 + h/tau)
// with the loss of the step's first evaluation, that is of the previous
// step's solution. Up to the fifth new step the heat source is set-up's 0.
TEST(TransientNetwork, JunctionHeatsWithItsTimeConstantAndSettles) {
    const Thermal t;
    const double c_j = 0.05;
    auto host = make_instance(ANALYSIS_TRANSIENT,
                              with(device(2.0, t), {{C_THERM_J, c_j}, {C_THERM_I, 0.0}, {C_THERM_AMB, 0.0}}));
    Stage stage(*host);
    const double r_tot = t.r_i + t.r_c + 1.0 / t.g_amb();
    const double tau = c_j * r_tot;
    const double h = tau / 10.0;

    double theta = 0.0;
    double loss = 0.0;  // the loss that the coming step's first evaluation sees
    for (int step = 1; step <= 120; ++step) {
        const SolveReport report = stage.circuit.transient_step(step * h, h);
        ASSERT_TRUE(report.converged) << step << ": " << report.failure;
        if (step >= 6) theta = (theta + h / tau * loss * r_tot) / (1.0 + h / tau);
        EXPECT_NEAR(stage.rise(Unknown::RiseJunction), theta, 1e-7 * (1.0 + theta)) << step;
        loss = read(*host, "PEL");
    }
    EXPECT_NEAR(stage.rise(Unknown::RiseJunction), loss * r_tot, 1e-4 * loss * r_tot);
    EXPECT_NEAR(stage.rise(Unknown::RiseCase), loss / t.g_amb(), 1e-4 * loss * r_tot);
    EXPECT_TRUE(host->guards_intact());
    EXPECT_EQ(total_locks(), 0);
}

TEST(TransientNetwork, ThreeStoragesSettleAtTheStaticRises) {
    const Thermal t;
    // Chip and case start from set-up's 20 degrees: ambient there too.
    auto host = make_instance(
        ANALYSIS_TRANSIENT,
        with(device(2.0, t),
             {{TEMPAMB, 20.0}, {TEMPJNCT0, 20.0}, {C_THERM_J, 0.002}, {C_THERM_I, 0.01}, {C_THERM_AMB, 0.05}}));
    Stage stage(*host);
    const double h = 0.01;
    double previous = 0.0;
    for (int step = 1; step <= 600; ++step) {
        const SolveReport report = stage.circuit.transient_step(step * h, h);
        ASSERT_TRUE(report.converged) << step << ": " << report.failure;
        const double theta = stage.rise(Unknown::RiseJunction);
        EXPECT_GE(theta, previous - 1e-12) << step;  // heating only
        previous = theta;
    }
    const double p = read(*host, "PEL");
    EXPECT_NEAR(stage.rise(Unknown::RiseJunction), p * (t.r_i + t.r_c + 1.0 / t.g_amb()), 1e-3 * previous);
    EXPECT_NEAR(stage.rise(Unknown::RiseChip), p * (t.r_c + 1.0 / t.g_amb()), 1e-3 * previous);
    EXPECT_NEAR(stage.rise(Unknown::RiseCase), p / t.g_amb(), 1e-3 * previous);
    for (const Entry e : {Entry::StoreJunctionNode, Entry::StoreChipNode, Entry::StoreCaseNode})
        EXPECT_EQ(host->flags()[index_of(e)] & FLAG_DERIVATIVE_COEFFICIENT, FLAG_DERIVATIVE_COEFFICIENT);
}

// The junction heats from the sixth step on (static network) beyond
// TEMPBREAK = 50 degrees: the overtemperature test trips at the first
// evaluation of step 7, after the heat source r15 is written.
TEST(FaultRequests, EarlyEndWritesOnlyTheStepRequest) {
    auto host = make_instance(ANALYSIS_TRANSIENT, with(device(1.0, Thermal{}), {{TEMPBREAK, 50.0}}));
    Stage stage(*host);
    const double h = 1e-3;
    for (int step = 1; step <= 5; ++step) ASSERT_TRUE(stage.circuit.transient_step(step * h, h).converged) << step;
    // Step 6 heats with the loss of step 5's solution, from its second evaluation on.
    const double p = read(*host, "PEL");
    ASSERT_TRUE(stage.circuit.transient_step(6 * h, h).converged);
    ASSERT_GT(read(*host, "TEMPJNCT"), 50.0);
    std::vector<double> values(host->values(), host->values() + host->entries());
    const double dd0 = read(*host, "DD0");
    const double trace1 = read(*host, "TRACE1");

    const SolveReport report = stage.circuit.transient_step(7 * h, h);
    EXPECT_FALSE(report.converged);
    EXPECT_EQ(report.failure, "step request");
    EXPECT_EQ(host->out[0], 1.0);
    EXPECT_DOUBLE_EQ(host->out[1], 0.5 * h);
    EXPECT_EQ(total_locks(), 0);
    for (int e = 0; e < host->entries(); ++e) EXPECT_EQ(host->values()[e], values[e]) << e;
    for (int k = 0; k < host->unknowns(); ++k) {
        if (k != index_of(Unknown::RiseJunction)) {
            EXPECT_EQ(host->rhs()[k], 0.0) << k;
        }
    }
    EXPECT_DOUBLE_EQ(host->rhs()[index_of(Unknown::RiseJunction)], p);  // the heat source was already written
    EXPECT_EQ(read(*host, "DD0"), dd0);
    EXPECT_EQ(read(*host, "TRACE1"), trace1);
    EXPECT_EQ(read(*host, "FAULT_TEMP"), 0.0);
    EXPECT_TRUE(host->guards_intact());

    // The host repeats at half the step: no new step, no test; the next new
    // step trips again while the junction stays hot.
    EXPECT_TRUE(stage.circuit.transient_step(6.5 * h, 0.5 * h).converged);
    EXPECT_EQ(stage.circuit.transient_step(7 * h, 0.5 * h).failure, "step request");
    EXPECT_EQ(read(*host, "FAULT_TEMP"), 0.0);
    EXPECT_EQ(total_locks(), 0);
}

TEST(FaultRequests, AcceptedStepLatchesAndStampsTheResistorAtOnce) {
    auto host = make_instance(ANALYSIS_TRANSIENT, with(device(1.0, Thermal{}), {{VBREAK_BE, 0.5}}));
    Stage stage(*host);
    const double h = 1e-3;
    ASSERT_TRUE(stage.circuit.transient_step(h, h).converged);
    ASSERT_EQ(host->evaluate(2 * h, 1.0 / h, h), RESULT_OK);
    EXPECT_EQ(host->out[0], 0.0);
    EXPECT_EQ(read(*host, "FAULT_VBE"), 1.0);
    EXPECT_DOUBLE_EQ(host->values()[index_of(Entry::FaultBeInnerEndInnerEnd)], 1.0 / 1e-3);
    EXPECT_DOUBLE_EQ(host->values()[index_of(Entry::FaultBeEmitterInnerEnd)], -1.0 / 1e-3);
    EXPECT_EQ(total_locks(), 0);
    // The shorted base-emitter path takes the base current; the latch stays.
    ASSERT_TRUE(stage.circuit.transient_step(2 * h, h, {.smallest_step = h}).converged);
    EXPECT_LT(std::fabs(read(*host, "VBE")), 0.01);
    EXPECT_EQ(read(*host, "FAULT_VBE"), 1.0);
}

// The collector-emitter voltage of step 1 (about 17.5 V) exceeds 5 V: the
// test trips at step 3, not 2.
TEST(FaultRequests, CollectorEmitterTestTripsTwoStepsAfterTheVoltage) {
    auto host = make_instance(ANALYSIS_TRANSIENT, with(device(0.0, Thermal{}), {{VBREAK_CE, 5.0}}));
    Stage stage(*host);
    const double h = 0.01;
    for (int step = 1; step <= 2; ++step) {
        ASSERT_TRUE(stage.circuit.transient_step(step * h, h).converged);  // in[5] = 0: any trip would ask
        EXPECT_GT(read(*host, "VCE"), 5.0);
    }
    EXPECT_EQ(stage.circuit.transient_step(3 * h, h).failure, "step request");
    EXPECT_EQ(read(*host, "FAULT_VCE"), 0.0);
    ASSERT_TRUE(stage.circuit.transient_step(4 * h, h, {.smallest_step = h}).converged);
    EXPECT_EQ(read(*host, "FAULT_VCE"), 1.0);
    EXPECT_LT(std::fabs(read(*host, "VCE")), 0.05);  // shorted by RFAULT_CE
    EXPECT_EQ(total_locks(), 0);
}

// The junction heats through TEMPBREAK; the host accepts every step, so the
// overtemperature latch is set at once and the junction cools back to ambient.
TEST(FaultRequests, OvertemperatureLatchEndsTheHeating) {
    const Thermal t;
    auto host = make_instance(ANALYSIS_TRANSIENT, with(device(2.0, t), {{TEMPAMB, 20.0},
                                                                        {TEMPJNCT0, 20.0},
                                                                        {C_THERM_J, 0.002},
                                                                        {C_THERM_I, 0.01},
                                                                        {C_THERM_AMB, 0.05},
                                                                        {TEMPBREAK, 40.0}}));
    Stage stage(*host);
    const double h = 0.01;
    const SolveOptions accept{.smallest_step = h};
    int step = 1;
    double peak = 0.0;  // the rise of the step before the latching one
    for (; read(*host, "FAULT_TEMP") == 0.0; ++step) {
        ASSERT_LT(step, 1000);
        peak = stage.rise(Unknown::RiseJunction);
        ASSERT_TRUE(stage.circuit.transient_step(step * h, h, accept).converged) << step;
    }
    EXPECT_GT(peak, 20.0);
    // The latching step's later iterations already run without heat.
    EXPECT_LT(stage.rise(Unknown::RiseJunction), peak);
    double previous = peak;
    for (int k = 0; k < 400; ++k, ++step) {
        ASSERT_TRUE(stage.circuit.transient_step(step * h, h, accept).converged) << step;
        EXPECT_EQ(host->rhs()[index_of(Unknown::RiseJunction)], 0.0) << step;
        EXPECT_LE(stage.rise(Unknown::RiseJunction), previous + 1e-12) << step;
        previous = stage.rise(Unknown::RiseJunction);
    }
    EXPECT_LT(stage.rise(Unknown::RiseJunction), 0.01 * peak);
    EXPECT_EQ(read(*host, "FAULT_TEMP"), 1.0);
    EXPECT_GT(read(*host, "PEL"), 0.0);  // the fault path dissipates; the junction no longer heats
}

}  // namespace
