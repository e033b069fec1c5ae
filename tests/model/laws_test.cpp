// The pure laws of the electrical model: temperature scaling, knee search,
// junction law, depletion capacitance and its charge integral.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/capacitance.h"
#include "model/junction.h"
#include "model/temperature.h"
#include "params/param_table.h"

using namespace korvel;

namespace {

// Each of the 70 slots starts at the initial value kParams lists for it, so a test states just the
// parameters it changes. set() uses the enumerator as the array index without a check, and returns
// the object so that calls can be chained.
struct Slots {
    ParamSlot slot[70] = {};
    Slots() {
        for (int i = 0; i < 70; ++i) slot[i].value = kParams[i].initial;
    }
    Slots& set(Param p, double v) {
        slot[p].value = v;
        return *this;
    }
};

// Volts per kelvin: 293.15 K gives about 0.02526 V. Some checks allow just a few units in the last
// place, so a more precise constant here than in the model would fail them.
constexpr double kVtPerKelvin = 8.616e-05;

}  // namespace

TEST(TemperatureScaling, AtReferenceTemperatureEveryValueIsItsParameter) {
    Slots p;
    // The sweep relies on the enumerators from ALPHA_BN to ALPHA_TAU_BC being consecutive. With
    // exponents of 1.7, the values stay unchanged because the temperature ratio is 1, not because
    // the exponents are zero.
    for (int alpha = ALPHA_BN; alpha <= ALPHA_TAU_BC; ++alpha) p.set(static_cast<Param>(alpha), 1.7);
    const ScaledValues v = scale_temperature(p.slot, p.slot[TEMP0].value, 1.35, 1.35);
    EXPECT_DOUBLE_EQ(v.Vt, (20.0 + 273.15) * kVtPerKelvin);
    EXPECT_EQ(v.Is_bjt_T, +p.slot[ISAT0].value);
    const std::pair<double, Param> pairs[] = {
        {v.Bn, BN0},          {v.Bi, BI0},        {v.Uea_T, VEARLY},      {v.m_bjt_T, M0},
        {v.Rbb_bjt_T, RB0},   {v.m_fd_T, M0_FWD}, {v.Is_fd_T, ISAT0_FWD}, {v.Rbb_fd_T, RB0_FWD},
        {v.C0_be_T, C0_BE},   {v.C0_bc_T, C0_BC}, {v.C0_ce_T, C0_CE},     {v.tau_be_T, TAU_BE},
        {v.tau_bc_T, TAU_BC},
    };
    // Unary plus hands the macro a copy of the number instead of a reference to the slot's field.
    for (const auto& [scaled, param] : pairs) EXPECT_EQ(scaled, +p.slot[param].value) << kParams[param].name;
}

TEST(TemperatureScaling, PowerLawClampsAtOneTenthAndTenfold) {
    struct Case {
        double ratio, alpha, factor;
    };
    // The factor is ratio^alpha held between 0.1 and 10: 2^3 = 8 passes but 2^3.5, about 11.3,
    // becomes 10; 0.5^3 = 0.125 passes but 0.5^4 = 0.0625 becomes 0.1.
    const Case cases[] = {
        {1.2, 0.0, 1.0},  {0.5, 0.0, 1.0},   {1.2, 2.0, 1.44}, {1.5, 20.0, 10.0}, {3.0, 20.0, 10.0}, {0.5, 20.0, 0.1},
        {0.7, 20.0, 0.1}, {1.5, -20.0, 0.1}, {2.0, 3.0, 8.0},  {2.0, 3.5, 10.0},  {0.5, 3.0, 0.125}, {0.5, 4.0, 0.1},
    };
    for (const Case& c : cases) EXPECT_NEAR(power_law(3.0, c.ratio, c.alpha), 3.0 * c.factor, 1e-12);
}

TEST(TemperatureScaling, BandGapLawUsesThePreviousIdealityFactor) {
    Slots p;
    p.set(ALPHA_M, 2.0);
    const double temp = 80.0;
    const double T = temp + 273.15, T0 = 20.0 + 273.15;
    // The previous factors 1.5 and 1.25 differ from each other and from the newly scaled 1.35 *
    // 1.2047^2, about 1.96, so using the wrong one shows in mVt.
    const ScaledValues v = scale_temperature(p.slot, temp, 1.5, 1.25);
    const double vt = T * kVtPerKelvin;
    EXPECT_DOUBLE_EQ(v.mVt_bjt, vt * 1.5);
    EXPECT_DOUBLE_EQ(v.mVt_fd, vt * 1.25);
    EXPECT_DOUBLE_EQ(v.m_bjt_T, 1.35 * (T / T0) * (T / T0));
    // Here the cubed ratio is about 1.748 and the exponent about 4.93, which raises 1e-14 to
    // roughly 2.43e-12. The 1e-6 keeps the denominator above zero.
    const double expected = 1e-14 * std::pow(T / T0, 3) * std::exp(1.1 * (T - T0) / ((vt * 1.5 + 1e-6) * T0));
    EXPECT_NEAR(v.Is_bjt_T / expected, 1.0, 1e-12);
    // ALPHA_ISAT takes no part.
    p.set(ALPHA_ISAT, 50.0);
    EXPECT_EQ(scale_temperature(p.slot, temp, 1.5, 1.25).Is_bjt_T, v.Is_bjt_T);
}

TEST(TemperatureScaling, FirstEvaluationScalesTheIdealityFactorsBeforeUse) {
    Slots p;
    p.set(ALPHA_M, 1.0).set(ALPHA_M_FWD, -1.0);
    // Zero means no earlier evaluation. Taken literally, it would leave 1e-6 in the denominator
    // and an exponent near 150000, far past what exp() can hold, so the freshly scaled factors
    // must be used at once.
    const ScaledValues first = scale_temperature(p.slot, 60.0, 0.0, 0.0);
    ASSERT_TRUE(std::isfinite(first.Is_bjt_T));
    EXPECT_EQ(first.mVt_bjt, first.Vt * first.m_bjt_T);
    EXPECT_EQ(first.mVt_fd, first.Vt * first.m_fd_T);
    // A later evaluation with the factors the first one left is the same.
    const ScaledValues second = scale_temperature(p.slot, 60.0, first.m_bjt_T, first.m_fd_T);
    EXPECT_EQ(second.Is_bjt_T, first.Is_bjt_T);
    EXPECT_EQ(second.mVt_bjt, first.mVt_bjt);
}

TEST(KneeSearch, SetUpSaturationCurrentHasAPositiveKnee) {
    const double mvt = 0.0253 * 1.35;
    const double knee = knee_search(1e-14, mvt, 1e-4);
    // Zero current also satisfies the equation checked next, so the search has to be shown to have
    // found the other root.
    ASSERT_GT(knee, 0.0);
    // At the knee the diode law and the 1 GOhm line give the same voltage. For these values that
    // is about 0.36 nA at 0.36 V.
    EXPECT_NEAR(mvt * std::log1p(knee / 1e-14) + 1e-4 * knee, 1e9 * knee, 1e-12 * 1e9 * knee);
    // Below the knee the junction is a 1 GOhm resistor.
    const JunctionState below = junction_law(0.5 * knee, 1e-14, mvt, 1e-4, knee);
    EXPECT_TRUE(below.conducting);
    EXPECT_EQ(below.voltage, 1e9 * 0.5 * knee);
    EXPECT_EQ(below.conductance, 1e-9);
    EXPECT_EQ(below.slope, 1e9);
    // Above it the diode law with its series resistance.
    const JunctionState above = junction_law(2.0 * knee, 1e-14, mvt, 1e-4, knee);
    EXPECT_DOUBLE_EQ(above.voltage, 1e-4 * 2 * knee + mvt * std::log(1 + 2 * knee / 1e-14));
    // Conductance leaves the series resistance out, while slope, the derivative of voltage by
    // current, includes it. Above the knee the two are therefore not reciprocals.
    EXPECT_DOUBLE_EQ(above.conductance, (1e-14 + 2 * knee) / mvt);
    EXPECT_DOUBLE_EQ(above.slope, mvt / (1e-14 + 2 * knee) + 1e-4);
}

TEST(KneeSearch, GentleLawMovesTheKneeToZero) {
    // Initial slope mVt/Is = 3.6e7 < 1e9: every positive current is above the knee.
    const double knee = knee_search(1e-9, 0.036, 0.0);
    EXPECT_LT(std::fabs(knee), 1e-20);
    // The current is a thousandth of Is, so the diode law gives about 3.6e-5 V where the 1 GOhm
    // branch would give 1e-3 V.
    const JunctionState j = junction_law(1e-12, 1e-9, 0.036, 0.0, knee);
    EXPECT_DOUBLE_EQ(j.voltage, 0.036 * std::log1p(1e-3));
}

TEST(JunctionLaw, NonPositiveCurrentBlocks) {
    // NaN fails every ordered comparison, so it blocks only if the law asks whether the current is
    // positive, not whether it is zero or less.
    for (double x :
         {0.0, -0.0, -1e-3, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        const JunctionState j = junction_law(x, 1e-14, 0.034, 0.1, 3e-10);
        EXPECT_FALSE(j.conducting) << x;
        EXPECT_EQ(j.current, 0.0);
        EXPECT_EQ(j.voltage, 0.0);
        EXPECT_EQ(j.conductance, 1e-9);
        EXPECT_EQ(j.slope, 0.0);
    }
}

TEST(JunctionLaw, EarlyGainOnlyForPositiveVoltage) {
    EXPECT_EQ(early_gain(250.0, 0.0, 50.0), 250.0);
    // Without the limit to positive voltages this would give 250 * (1 - 3/50) = 235.
    EXPECT_EQ(early_gain(250.0, -3.0, 50.0), 250.0);
    EXPECT_DOUBLE_EQ(early_gain(250.0, 5.0, 50.0), 275.0);
}

namespace {

// One operating point with its expected results. The knee offset (0) and the saturation factor
// (1.01) are the same for all cases and are passed in the loop.
struct CapCase {
    const char* name;
    double u, c0, delta, vdiff, alpha;
    double capacitance;  // expected C(u)
    double charge;       // expected Q(u); NaN: not checked
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

}  // namespace

TEST(DepletionLaw, TableOfCases) {
    const double c0 = 1e-10;
    const double k = 1.01;
    // In reverse the expected C is c0 * (delta + (1 - delta) / (1 - u/vdiff)^alpha): at u = -0.6
    // the base is 2, giving about 0.736 * c0. Alpha 1 needs its own charge formula, because the
    // power integral would divide by 1 - alpha = 0.
    const CapCase cases[] = {
        {"zero bias", 0.0, c0, 0.3, 0.6, 0.5, c0, 0.0},
        {"reverse at -Ud", -0.6, c0, 0.1, 0.6, 0.5, c0 * (0.1 + 0.9 / std::sqrt(2.0)),
         c0 * (0.1 * -0.6 - 0.9 * 0.6 / 0.5 * (std::sqrt(2.0) - 1.0))},
        {"alpha 1, logarithmic charge", -1.2, c0, 0.2, 0.6, 1.0, c0 * (0.2 + 0.8 / 3.0),
         c0 * (0.2 * -1.2 - 0.8 * 0.6 * std::log(3.0))},
        {"delta 1 reverse", -5.0, c0, 1.0, 0.6, 0.5, c0, -5.0 * c0},
        {"delta 1 forward", 0.8, c0, 1.0, 0.6, 0.5, c0, 0.8 * c0},
        {"alpha 0 reverse", -5.0, c0, 0.3, 0.6, 0.0, c0, -5.0 * c0},
        {"alpha 0 forward", 0.8, c0, 0.3, 0.6, 0.0, c0, 0.8 * c0},
        {"delta 1 and alpha 0 forward", 2.0, c0, 1.0, 0.6, 0.0, c0, 2.0 * c0},
        {"far forward", 1e3, c0, 0.3, 0.6, 0.5, k * c0, kNaN},
        {"reference exactly 1e-15", 0.4, 1e-15, 0.3, 0.6, 0.5, 0.0, kNaN},
        {"reference zero", -0.4, 0.0, 0.3, 0.6, 0.5, 0.0, 0.0},
    };
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.name);
        const double cap = depletion_capacitance(c.u, c.c0, c.delta, 0.0, c.vdiff, k, c.alpha);
        const double q = depletion_charge(c.u, c.c0, c.delta, 0.0, c.vdiff, k, c.alpha);
        // The tolerance uses the outer c0 of 1e-10, not the case's own, so it stays at 1e-22 even
        // where c.c0 is zero.
        EXPECT_NEAR(cap, c.capacitance, 1e-12 * c0);
        ASSERT_TRUE(std::isfinite(q));
        if (!std::isnan(c.charge)) {
            EXPECT_NEAR(q, c.charge, 1e-12 * c0);
        }
    }
}

TEST(DepletionLaw, ReferenceOfExactly1em15StillHasACharge) {
    // The law's own test is "1e-15 or less"; the charge integral does not test C0.
    EXPECT_EQ(depletion_capacitance(0.4, 1e-15, 0.3, 0.0, 0.6, 1.01, 0.5), 0.0);
    // Capacitance does not fall below C0 in forward bias here, so the charge must reach about 0.4
    // * 1e-15; the bound sits just under that.
    EXPECT_GT(depletion_charge(0.4, 1e-15, 0.3, 0.0, 0.6, 1.01, 0.5), 0.39e-15);
}

TEST(DepletionLaw, FarForwardChargeGrowsWithSlopeOfSaturatedCapacitance) {
    const double c0 = 2e-11;
    const double q1 = depletion_charge(100.0, c0, 0.4, 0.0, 0.6, 1.01, 0.5);
    const double q2 = depletion_charge(101.0, c0, 0.4, 0.0, 0.6, 1.01, 0.5);
    // Across one volt the charge difference equals the capacitance itself, 1.01 * 2e-11 =
    // 2.02e-11.
    EXPECT_NEAR((q2 - q1) / 1.0, 1.01 * c0, 1e-9 * c0);
}

TEST(DepletionLaw, BranchesMeetWithEqualValueAndSlopeAtZero) {
    const double c0 = 1e-10, delta = 0.3, ud = 0.6, alpha = 0.5;
    const double h = 1e-7;
    const double left = depletion_capacitance(-h, c0, delta, 0.0, ud, 1.01, alpha);
    const double right = depletion_capacitance(h, c0, delta, 0.0, ud, 1.01, alpha);
    // One quotient tests both properties. The slope should be 1e-10 * 0.7 * 0.5 / 0.6, about
    // 5.83e-11, and any jump in value at zero is divided by 2e-7, so even a tiny one breaks the
    // tolerance.
    EXPECT_NEAR((right - left) / (2 * h), c0 * (1 - delta) * alpha / ud, 1e-6 * c0);
}

// dQ/dU = C(U) across both branches, the knee offset and each exponent row.
TEST(DepletionLaw, ChargeDerivativeIsTheCapacitance) {
    const double c0 = 3e-11;
    for (double u0 : {0.0, 0.2}) {
        for (double alpha : {0.0, 0.33, 0.5, 1.0, 2.0}) {
            for (double delta : {0.0, 0.4, 1.0}) {
                for (double u : {-20.0, -2.0, -0.5, -0.05, 0.05, 0.3, 0.55, 0.9, 3.0}) {
                    // The step balances two errors: a larger one adds curvature error, and a
                    // smaller one magnifies rounding in charges of up to about 20 * c0. It also
                    // keeps both samples on the same side of zero for each u.
                    const double h = 1e-6;
                    const auto q = [&](double v) { return depletion_charge(v, c0, delta, u0, 0.6, 1.01, alpha); };
                    const double fd = (q(u + h) - q(u - h)) / (2 * h);
                    const double cap = depletion_capacitance(u, c0, delta, u0, 0.6, 1.01, alpha);
                    EXPECT_NEAR(fd, cap, 1e-7 * c0)
                        << "u0 " << u0 << " alpha " << alpha << " delta " << delta << " u " << u;
                }
            }
        }
    }
}
