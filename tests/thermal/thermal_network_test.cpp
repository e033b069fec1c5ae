// The thermal network on a hand-built evaluation: static rises against their
// closed forms, radiation balance, isothermal pinning, mode thresholds,
// backward-Euler heating with the network's time constants, and the heat
// source's gating.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/fixture/param_names.h"
#include "tests/thermal/thermal_bench.h"
#include "thermal/heat_flow.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// A case-to-ambient network in series: r_i lies between junction and chip, r_c between chip and
// case, and the last three numbers form the parallel linear paths from the case to ambient.
struct Network {
    double r_i, r_c, alpha_conv, a_conv, g_cond;
    // Convection and conduction add because they are parallel. For {0.2, 0.5, 1e-2, 10.0, 2.0}
    // this is 0.01 * 10 + 2 = 2.1, so the case sees 1 / 2.1 = 0.476 to ambient.
    double g_amb() const { return alpha_conv * a_conv + g_cond; }
};

// Writes a complete set of network parameters with ambient and junction reference both at 25
// degrees. A test that wants other temperatures must set them after this call, or they are
// overwritten. Radiation is off unless sigma_rad is given, although A_RAD is nonzero.
void apply(ThermalBench& b, const Network& n, double type_therm, double sigma_rad = 0.0) {
    b.set(TYPE_THERM, type_therm);
    b.set(TEMPAMB, 25.0);
    b.set(TEMPJNCT0, 25.0);
    b.set(R_THERM_I, n.r_i);
    b.set(R_THERM_C, n.r_c);
    b.set(ALPHA_CONV, n.alpha_conv);
    b.set(A_CONV, n.a_conv);
    b.set(G_COND_AMB, n.g_cond);
    b.set(SIGMA_RAD, sigma_rad);
    b.set(A_RAD, 100.0);
}

class StaticRises : public ::testing::TestWithParam<Network> {};

TEST_P(StaticRises, DcSolveGivesClosedFormRises) {
    const Network n = GetParam();
    ThermalBench b(ANALYSIS_DC);
    apply(b, n, 1.0);
    const double p = 12.5;
    b.set_loss(25.0, 0.5);
    ThermalNewton newton(b);
    ASSERT_GT(newton.solve(0.0), 0);

    // In the static state the whole loss crosses each element in turn, so a node's rise is p times
    // the resistance between it and ambient. With the catalogue defaults and p = 25 * 0.5 = 12.5
    // the case rises by 12.5 / 2.1 = 5.95, the chip by 12.20 and the junction by 14.70.
    const double theta_c = p / n.g_amb();
    const double theta_i = p * (n.r_c + 1.0 / n.g_amb());
    const double theta_j = p * (n.r_i + n.r_c + 1.0 / n.g_amb());
    EXPECT_NEAR(b.xv(Unknown::RiseJunction), theta_j, 1e-9 * theta_j);
    EXPECT_NEAR(b.xv(Unknown::RiseChip), theta_i, 1e-9 * theta_i);
    EXPECT_NEAR(b.xv(Unknown::RiseCase), theta_c, 1e-9 * theta_c);
    EXPECT_NEAR(b.xv(Unknown::RadiatedPower), 0.0, 1e-12);
    // The last evaluation read the converged rises back as temperatures.
    EXPECT_NEAR(b.st.s.temp_jnct, 25.0 + theta_j, 1e-9 * theta_j);
    EXPECT_NEAR(b.st.s.temp_case, 25.0 + theta_c, 1e-9 * theta_c);
    EXPECT_NEAR(b.st.s.p_conv + b.st.s.p_cond, p, 1e-9 * p);
    // The unary plus hands the macro a temporary value instead of binding its reference parameter
    // to the member itself. The comparison can be exact because sigma_rad = 0 makes the radiation
    // product zero.
    EXPECT_EQ(+b.st.s.p_rad, 0.0);
}

// Looked up by the index of the parameter, so the order must match the Values list below. A
// network added there without a name here would read past the end of the array.
const char* const kNetworkNames[] = {"ParameterTable", "CatalogueDefaults", "ConductionOnly"};

INSTANTIATE_TEST_SUITE_P(Networks, StaticRises,
                         ::testing::Values(Network{0.001, 1.0, 0.001, 100.0, 0.0},  // parameter table's values
                                           Network{0.2, 0.5, 1e-2, 10.0, 2.0},      // catalogue defaults
                                           Network{2.0, 0.05, 0.0, 0.0, 0.25}),     // conduction only
                         [](const auto& info) { return std::string(kNetworkNames[info.index]); });

TEST(RadiationBalance, ConvergedCaseBalancesLinearPathPlusRadiation) {
    ThermalBench b(ANALYSIS_DC);
    // With g_amb = 0.1 alone, 20 W would lift the case by 200 degrees. Radiation with sigma A =
    // 5.7e-10 pulls it down to about 101, where each path carries roughly half of the heat.
    const Network n{0.2, 0.5, 1e-3, 100.0, 0.0};
    apply(b, n, 1.0, 5.7e-12);
    const double p = 20.0;
    b.set_loss(40.0, 0.5);
    ThermalNewton newton(b);
    ASSERT_GT(newton.solve(0.0, 200), 0);

    const double theta_c = b.xv(Unknown::RiseCase);
    // Recomputes the radiated heat from the solved case temperature. The literals repeat n,
    // sigma_rad and the A_RAD of apply() in the field order of AmbientPath, and must be changed
    // together with them. The balance holds although the stamped slope uses the junction
    // temperature, since the slope steers the iteration and not the solution.
    const double p_rad = heat_flows(25.0 + theta_c, 25.0, {1e-3, 100.0, 5.7e-12, 100.0, 0.0}).radiation;
    EXPECT_GT(p_rad, 0.1 * p);  // radiation carries a real part of the heat
    EXPECT_NEAR(n.g_amb() * theta_c + p_rad, p, 1e-8 * p);
    EXPECT_NEAR(b.xv(Unknown::RadiatedPower), p_rad, 1e-8 * p);
    EXPECT_NEAR(b.st.s.p_rad, p_rad, 1e-8 * p);
    // The series resistances still carry all of the heat.
    EXPECT_NEAR(b.xv(Unknown::RiseJunction) - theta_c, p * (n.r_i + n.r_c), 1e-8 * p);
}

TEST(RadiationBalance, SlopeIsTakenAtTheJunctionTemperature) {
    ThermalBench b(ANALYSIS_DC);
    apply(b, {0.2, 0.5, 1e-3, 100.0, 0.0}, 1.0, 5.7e-12);
    // The unknowns are set by hand and evaluated once, without a solve. Junction and case rises
    // differ on purpose: the slope is about 0.1185 at the junction's 100 degrees but would be
    // 0.0806 at the case's 55, so a mix-up of the two shows.
    b.xv(Unknown::RiseJunction) = 75.0;
    b.xv(Unknown::RiseCase) = 30.0;
    b.xv(Unknown::RadiatedPower) = 1.5;
    b.evaluate();
    const double tj = (25.0 + 75.0 + 273.15) / 100.0;
    // The derivative of sigma A (T^4 - Ta^4), 4 sigma A T^3, at the junction temperature.
    EXPECT_DOUBLE_EQ(b.v(Entry::RadiationRowCase), 4.0 * 5.7e-12 * 1e6 * 100.0 * tj * tj * tj);
    EXPECT_EQ(b.v(Entry::RadiationRowOwn), -1.0);
    EXPECT_EQ(b.v(Entry::ThermCaseRadiated), 1.0);
    // The row's right-hand side is the given radiated power minus the law's value at the case
    // temperature, so it vanishes once the unknown agrees with the law.
    EXPECT_DOUBLE_EQ(b.r(Unknown::RadiatedPower), 1.5 - b.st.s.p_rad);
}

TEST(HeatFlows, RadiationMatchesStefanBoltzmannForm) {
    const AmbientPath path{0.0, 0.0, 5.7e-12, 10.0, 0.0};
    const double tc = 120.0 + 273.15;
    const double ta = 20.0 + 273.15;
    // Uses plain fourth powers of the kelvin temperatures, whereas the tested law scales by 100
    // first and multiplies by 1e8. The relative tolerance leaves room for the rounding that
    // differs between the two.
    const double expected = 5.7e-12 * 10.0 * (std::pow(tc, 4) - std::pow(ta, 4));
    EXPECT_NEAR(heat_flows(120.0, 20.0, path).radiation, expected, 1e-12 * expected);
    EXPECT_EQ(heat_flows(20.0, 20.0, path).radiation, 0.0);
}

TEST(Isothermal, RisesPinnedAtZeroWhateverTheLoss) {
    // 0.5 is the upper edge of the isothermal range and still belongs to it.
    for (const double type_therm : {0.0, 0.5}) {
        ThermalBench b(ANALYSIS_DC);
        apply(b, {0.2, 0.5, 1e-2, 10.0, 2.0}, type_therm, 5.7e-12);
        // References away from ambient make the checks at the end of the loop meaningful: the
        // evaluation must overwrite the 80 here and the two 60s below with 25.
        b.set(TEMPJNCT0, 80.0);
        b.st.s.temp_intr0 = b.st.s.temp_case0 = 60.0;
        b.set_loss(100.0, 10.0);
        b.xv(Unknown::RiseJunction) = 5.0;  // a stale solution
        ThermalNewton newton(b);
        ASSERT_GT(newton.solve(0.0), 0);
        for (const Entry e : {Entry::ThermJunctionJunction, Entry::ThermChipChipInner, Entry::ThermChipChipCase,
                              Entry::ThermCaseCaseChip, Entry::ThermCaseAmbient})
            EXPECT_EQ(b.v(e), 1e9);
        for (const Entry e :
             {Entry::ThermJunctionChip, Entry::ThermChipJunction, Entry::ThermChipCase, Entry::ThermCaseChip})
            EXPECT_EQ(b.v(e), -1e9);
        EXPECT_EQ(b.r(Unknown::RiseJunction), 0.0);
        // The tight tolerance also shows that the loss stays out of the network. If the 1000 W
        // entered at the junction, three links of 1e9 in series would still give a rise of 3e-6,
        // far above 1e-12.
        EXPECT_NEAR(b.xv(Unknown::RiseJunction), 0.0, 1e-12);
        EXPECT_NEAR(b.xv(Unknown::RiseCase), 0.0, 1e-12);
        EXPECT_NEAR(b.xv(Unknown::RadiatedPower), 0.0, 1e-12);
        EXPECT_EQ(+b.st.s.temp_jnct, 25.0);
        EXPECT_EQ(+b.st.s.temp_intr, 25.0);
        EXPECT_EQ(+b.st.s.temp_case, 25.0);
        EXPECT_EQ(+b.st.s.p_cond, 0.0);
        EXPECT_EQ(+b.st.s.p_conv, 0.0);
        EXPECT_EQ(+b.st.s.p_rad, 0.0);
        // The storages' references follow ambient.
        EXPECT_EQ(b.param(TEMPJNCT0), 25.0);
        EXPECT_EQ(+b.st.s.temp_intr0, 25.0);
        EXPECT_EQ(+b.st.s.temp_case0, 25.0);
    }
}

struct ModeCase {
    double type_therm;
    int16_t therm_on;
    int16_t therm_transient;
};

class ModeThresholds : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeThresholds, StrictComparisons) {
    const ModeCase c = GetParam();
    ThermalBench b(ANALYSIS_TRANSIENT);
    apply(b, {0.2, 0.5, 1e-2, 10.0, 2.0}, c.type_therm);
    b.set_loss(10.0, 1.0);
    // The previous loss equals the loss of this evaluation, so the heat expected below is 10
    // whichever of the two the source takes.
    b.st.s.p_el_prev = 10.0;
    b.xv(Unknown::RiseJunction) = 7.0;
    // The second argument is the derivative coefficient of the storages. It is expected back
    // unchanged in StoreJunctionNode when the network is transient.
    b.evaluate(0.0, 1e3);
    EXPECT_EQ(b.st.flags.therm_on, c.therm_on);
    EXPECT_EQ(b.st.flags.therm_transient, c.therm_transient);
    EXPECT_EQ(+b.st.s.temp_jnct, c.therm_on ? 32.0 : 25.0);
    // The right-hand side holds the heat source alone. The rise of 7 set above does not show in
    // it, although the junction's conductance is 1 / 0.2 = 5.
    EXPECT_EQ(b.r(Unknown::RiseJunction), c.therm_on ? 10.0 : 0.0);
    EXPECT_EQ(b.v(Entry::ThermJunctionJunction), c.therm_on ? 5.0 : 1e9);
    EXPECT_EQ(b.v(Entry::StoreJunctionNode), c.therm_transient ? 1e3 : 0.0);
    // Comparing the masked value with 1 relies on the flag being the lowest bit.
    EXPECT_EQ(b.flag(Entry::StoreJunctionNode) & FLAG_DERIVATIVE_COEFFICIENT, c.therm_transient ? 1 : 0);
}

// Each threshold is tried exactly and just above: 0.5 leaves self-heating off and 0.5000001 turns
// it on, while 1.5 stays static and 1.5000001 is transient. Changing a comparison to "or equal"
// would fail at 0.5 or 1.5.
INSTANTIATE_TEST_SUITE_P(TypeTherm, ModeThresholds,
                         ::testing::Values(ModeCase{0.0, 0, 0}, ModeCase{0.5, 0, 0}, ModeCase{0.5000001, 1, 0},
                                           ModeCase{1.0, 1, 0}, ModeCase{1.5, 1, 0}, ModeCase{1.5000001, 1, 1},
                                           ModeCase{2.0, 1, 1}),
                         [](const auto& info) {
                             // Test names must be unique within the suite, so the number's name
                             // has to keep 0.5 and 0.5000001 apart.
                             return "TypeTherm" + korvel::testing::name_of_number(info.param.type_therm);
                         });

TEST(Storage, EntriesAndReferencesOfTheTransientNetwork) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    apply(b, {0.2, 0.5, 1e-2, 10.0, 2.0}, 2.0);
    b.set(C_THERM_J, 0.02);
    b.set(C_THERM_I, 0.05);
    b.set(C_THERM_AMB, 0.5);
    b.set(TEMPJNCT0, 40.0);
    b.st.s.temp_intr0 = 30.0;
    b.st.s.temp_case0 = 20.0;
    b.evaluate(0.0, 2e6);
    const struct {
        Entry node, row_node, row_own;
        Unknown heat;
        double c, reference;
    } storages[] = {
        {Entry::StoreJunctionNode, Entry::StoreJunctionRowNode, Entry::StoreJunctionRowOwn, Unknown::HeatJunction, 0.02,
         40.0},
        {Entry::StoreChipNode, Entry::StoreChipRowNode, Entry::StoreChipRowOwn, Unknown::HeatChip, 0.05, 30.0},
        {Entry::StoreCaseNode, Entry::StoreCaseRowNode, Entry::StoreCaseRowOwn, Unknown::HeatCase, 0.5, 20.0},
    };
    for (const auto& s : storages) {
        EXPECT_EQ(b.v(s.node), 2e6);
        EXPECT_EQ(b.flag(s.node), FLAG_DERIVATIVE_COEFFICIENT);
        EXPECT_EQ(b.v(s.row_node), +s.c);
        EXPECT_EQ(b.v(s.row_own), -1.0);
        EXPECT_EQ(b.flag(s.row_node), 0);
        // The reference enters as a rise over the ambient 25, weighted with the capacity: 15 *
        // 0.02 = 0.3 for the junction, 5 * 0.05 = 0.25 for the chip and -5 * 0.5 = -2.5 for the
        // case, which starts below ambient.
        EXPECT_DOUBLE_EQ(b.r(s.heat), (s.reference - 25.0) * s.c);
    }

    // Back to a static network: the storages are held at 0, the bits stay.
    b.set(TYPE_THERM, 1.0);
    b.evaluate(0.0, 2e6);
    for (const auto& s : storages) {
        EXPECT_EQ(b.v(s.node), 0.0);
        EXPECT_EQ(b.v(s.row_node), 0.0);
        // The -1 must remain when the other terms go to 0. It leaves the row saying that the
        // stored heat is 0; without it the row would be empty and the matrix singular.
        EXPECT_EQ(b.v(s.row_own), -1.0);
        EXPECT_EQ(b.r(s.heat), 0.0);
        EXPECT_EQ(b.flag(s.node), FLAG_DERIVATIVE_COEFFICIENT);
    }
}

TEST(Storage, DcKindWritesNoStorageEntry) {
    ThermalBench b(ANALYSIS_DC);
    apply(b, {0.2, 0.5, 1e-2, 10.0, 2.0}, 2.0);
    // Fills the entries beyond the DC set with a marker value, so that any write shows. TYPE_THERM
    // = 2 asks for the transient network, which leaves the DC analysis kind as the reason to skip
    // them.
    for (int e = kDcEntries; e < kTransientEntries; ++e) b.values[e] = 123.0;
    Evaluation ev = b.evaluation();
    set_switches(b.st);
    stamp_thermal_storage(ev);
    for (int e = kDcEntries; e < kTransientEntries; ++e) EXPECT_EQ(b.values[e], 123.0) << e;
}

// A transient run with only the junction storage is a single RC: backward
// Euler follows theta_n = (theta_{n-1} + (h/tau) P R) / (1 + h/tau) exactly.
// The loss heats from the sixth new step on: up to the fifth the heat source
// keeps set-up's 0; the sixth step's first evaluation still uses it, its
// later iterations the loss of the step.
TEST(TransientHeating, SingleStorageFollowsBackwardEulerRecursion) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    const Network n{0.2, 0.5, 1e-2, 10.0, 2.0};
    apply(b, n, 2.0);
    b.set(C_THERM_J, 0.5);
    b.set(C_THERM_I, 0.0);
    b.set(C_THERM_AMB, 0.0);
    b.st.s.temp_intr0 = b.st.s.temp_case0 = 25.0;
    const double p = 8.0;
    b.set_loss(16.0, 0.5);
    // Here r_tot = 0.2 + 0.5 + 1 / 2.1 = 1.176, tau = 0.588 and h / tau = 0.05. The first heated
    // step gives theta = 0.05 * 9.41 / 1.05 = 0.448, the next one 0.875.
    const double r_tot = n.r_i + n.r_c + 1.0 / n.g_amb();
    const double tau = 0.5 * r_tot;
    const double h = tau / 20.0;

    ThermalNewton newton(b);
    double theta = 0.0;
    for (int step = 1; step <= 200; ++step) {
        ASSERT_GT(newton.time_step(step * h, h), 0) << step;
        if (step >= 6) theta = (theta + h / tau * p * r_tot) / (1.0 + h / tau);
        EXPECT_NEAR(b.xv(Unknown::RiseJunction), theta, 1e-9 * p * r_tot) << step;
        // With no capacity at chip and case, the same heat flows through the whole chain at every
        // moment, so the chip rise is a fixed share of the junction rise, 0.976 / 1.176 = 0.83.
        EXPECT_NEAR(b.xv(Unknown::RiseChip), theta * (n.r_c + 1.0 / n.g_amb()) / r_tot, 1e-9 * p * r_tot);
        EXPECT_NEAR(b.xv(Unknown::HeatJunction), 0.5 * theta, 1e-9 * p * r_tot);
    }
    // Ten time constants: settled at the static rise.
    EXPECT_NEAR(b.xv(Unknown::RiseJunction), p * r_tot, 1e-3 * p * r_tot);
}

// The full three-storage network with a fine step: the junction rise tracks
// the continuous solution of C dtheta/dt = P - G theta (eigenmodes of the
// chain) and settles at the static rises.
TEST(TransientHeating, ThreeStoragesHeatWithTheNetworksTimeConstants) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    const Network n{0.2, 0.5, 1e-2, 10.0, 2.0};
    apply(b, n, 2.0);
    const double c[3] = {0.02, 0.05, 0.5};
    b.set(C_THERM_J, c[0]);
    b.set(C_THERM_I, c[1]);
    b.set(C_THERM_AMB, c[2]);
    b.st.s.temp_intr0 = b.st.s.temp_case0 = 25.0;
    const double p = 5.0;
    b.set_loss(10.0, 0.5);

    // Continuous reference by a fine explicit integration of the same chain
    // (independent of the host's formula and of korvel's stamps).
    const double gi = 1.0 / n.r_i, gc = 1.0 / n.r_c, ga = n.g_amb();
    // Heat balance of each node divided by its capacity: inflow from the hotter side minus outflow
    // towards ambient, with the loss entering at the junction.
    auto derivative = [&](const double th[3], double heat, double d[3]) {
        d[0] = (heat - gi * (th[0] - th[1])) / c[0];
        d[1] = (gi * (th[0] - th[1]) - gc * (th[1] - th[2])) / c[1];
        d[2] = (gc * (th[1] - th[2]) - ga * th[2]) / c[2];
    };
    const double h = 2e-4;
    const double t_slow = c[2] * (1.0 / ga + n.r_c + n.r_i);  // upper bound of the slowest mode
    const int steps = static_cast<int>(8.0 * t_slow / h);
    double ref[3] = {0.0, 0.0, 0.0};
    ThermalNewton newton(b);
    double max_error = 0.0;
    for (int step = 1; step <= steps; ++step) {
        ASSERT_GT(newton.time_step(step * h, h), 0);
        // The reference stays at zero for the first five steps as well, because the heat source is
        // still held at 0 there. Starting it earlier would shift the two curves against each other
        // and count the shift as error.
        if (step >= 6) {
            // Twenty substeps make the explicit step 1e-5, against 0.02 * 0.2 = 0.004 for the
            // junction's own time constant. That keeps the explicit scheme stable and its error
            // small beside that of the tested run.
            const int sub = 20;
            for (int k = 0; k < sub; ++k) {
                double d[3];
                derivative(ref, p, d);
                for (int i = 0; i < 3; ++i) ref[i] += h / sub * d[i];
            }
        }
        max_error = std::max(max_error, std::fabs(b.xv(Unknown::RiseJunction) - ref[0]));
    }
    const double theta_j = p * (n.r_i + n.r_c + 1.0 / ga);
    // Backward Euler's error is of the order of h over the fastest time constant.
    EXPECT_LT(max_error, 0.01 * theta_j);
    // The run lasts eight times the bound on the slowest mode, so at most about e^-8 = 3.4e-4 of
    // that mode is left.
    EXPECT_NEAR(b.xv(Unknown::RiseJunction), theta_j, 2e-3 * theta_j);
    EXPECT_NEAR(b.xv(Unknown::RiseChip), p * (n.r_c + 1.0 / ga), 2e-3 * theta_j);
    EXPECT_NEAR(b.xv(Unknown::RiseCase), p / ga, 2e-3 * theta_j);
}

TEST(TransientHeating, StorageStartsNodesAtTheirReferences) {
    ThermalBench b(ANALYSIS_TRANSIENT);
    apply(b, {0.2, 0.5, 1e-2, 10.0, 2.0}, 2.0);
    b.set(TEMPAMB, 20.0);
    b.set(TEMPJNCT0, 60.0);  // chip and case keep set-up's 20 degrees
    b.set(C_THERM_J, 0.02);
    b.set(C_THERM_I, 0.05);
    b.set(C_THERM_AMB, 0.5);
    ThermalNewton newton(b);
    // The first step puts the junction at 60 - 20 = 40 above ambient. The 40 / 0.2 = 200 W that
    // then flow to the chip change the junction by 200 * 1e-12 / 0.02 = 1e-8, below the tolerance.
    ASSERT_GT(newton.time_step(1e-12, 1e-12), 0);  // a step short against every time constant
    EXPECT_NEAR(b.xv(Unknown::RiseJunction), 40.0, 1e-6);
    EXPECT_NEAR(b.xv(Unknown::RiseChip), 0.0, 1e-6);
    EXPECT_NEAR(b.xv(Unknown::RiseCase), 0.0, 1e-6);
}

TEST(HeatSource, NegativeOrGatedLossGivesNoHeat) {
    ThermalBench b(ANALYSIS_DC);
    apply(b, {0.2, 0.5, 1e-2, 10.0, 2.0}, 1.0);
    b.set_loss(-10.0, 1.0);  // a reverse-biased device
    b.evaluate();
    EXPECT_EQ(+b.st.s.p_el, 0.0);
    EXPECT_EQ(b.r(Unknown::RiseJunction), 0.0);

    b.set_loss(10.0, 1.0);
    b.evaluate();
    EXPECT_EQ(b.r(Unknown::RiseJunction), 10.0);

    int16_t* latches[] = {&b.st.flags.fault_vbe, &b.st.flags.fault_ib, &b.st.flags.fault_vce, &b.st.flags.fault_ic,
                          &b.st.flags.fault_temp};
    // Same order as the latches. The base-emitter types leave the heat source on; the three that
    // short the collector-emitter path switch it off.
    const bool shorts[] = {false, false, true, true, true};
    for (int i = 0; i < 5; ++i) {
        // Clears all latches before setting one, so that each is tested alone.
        for (int16_t* l : latches) *l = 0;
        *latches[i] = 1;
        b.evaluate();
        EXPECT_EQ(b.r(Unknown::RiseJunction), shorts[i] ? 0.0 : 10.0) << i;
    }
}

TEST(Conductances, NonPositiveResistanceStampsTheSmallestAccepted) {
    ThermalBench b(ANALYSIS_DC);
    // The inverse of 0 is infinite and that of -1 is negative, so both are replaced by the inverse
    // of the lower bound, 1 / 1e-6 = 1e6.
    apply(b, {0.0, -1.0, 1e-2, 10.0, 2.0}, 1.0);
    b.evaluate();
    EXPECT_EQ(b.v(Entry::ThermJunctionJunction), 1e6);
    EXPECT_EQ(b.v(Entry::ThermChipCase), -1e6);
    for (int e = index_of(Entry::ThermJunctionJunction); e <= index_of(Entry::RadiationRowOwn); ++e)
        EXPECT_TRUE(std::isfinite(b.values[e])) << e;
}

struct ResistanceCase {
    double resistance;
    double conductance;  // as stamped
};

class StampedConductance : public ::testing::TestWithParam<ResistanceCase> {};

// A resistance below its range (reported by the range check) is stamped as
// given; only one whose inverse is no finite positive number is replaced.
TEST_P(StampedConductance, OnlyResistancesWithoutAFiniteConductanceAreReplaced) {
    const ResistanceCase c = GetParam();
    ThermalBench b(ANALYSIS_DC);
    apply(b, {c.resistance, c.resistance, 1e-2, 10.0, 2.0}, 1.0);
    b.set(RFAULT_BE, c.resistance);
    b.set(RFAULT_CE, c.resistance);
    // One latch per path is enough to switch in RFAULT_BE and RFAULT_CE. Without them the
    // open-path conductance would be stamped and the resistances under test would not be used.
    b.st.flags.fault_vbe = b.st.flags.fault_vce = 1;
    b.evaluate();
    EXPECT_EQ(b.v(Entry::ThermJunctionJunction), c.conductance);
    EXPECT_EQ(b.v(Entry::ThermChipCase), -c.conductance);
    EXPECT_EQ(b.v(Entry::FaultBeInnerEndInnerEnd), c.conductance);
    EXPECT_EQ(b.v(Entry::FaultCeCollectorEmitter), -c.conductance);
}

// 5e-7 and 1e-12 lie below the bound of 1e-6 yet keep their own inverse. 1e-320 is positive, but
// its inverse overflows to infinity, so it is replaced like 0 and -1e-7. 1.0 / 1e-12 is written as
// a division so that it rounds as the tested code does, since the comparison is exact.
INSTANTIATE_TEST_SUITE_P(Resistances, StampedConductance,
                         ::testing::Values(ResistanceCase{1e-6, 1e6}, ResistanceCase{5e-7, 2e6},
                                           ResistanceCase{1e-12, 1.0 / 1e-12}, ResistanceCase{0.0, 1e6},
                                           ResistanceCase{-1e-7, 1e6}, ResistanceCase{1e-320, 1e6}),
                         [](const auto& info) { return "R" + korvel::testing::name_of_number(info.param.resistance); });

}  // namespace
