// .op and .dc on small circuits with known answers: dividers, independent and
// controlled sources, a diode against its own law, sweeps that start from the
// previous point, and the failures a user must be told about.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/host/host_test_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

TEST(OperatingPoint, DividerAndSourceCurrent) {
    auto r = run_text("div\nV1 in 0 DC 12\nR1 in out 1k\nR2 out 0 3k\n.op\n");
    ASSERT_TRUE(r.ok);
    const auto& t = r.analyses[0].table;
    EXPECT_NEAR(vec(t, "v(out)")[0], 9.0, 1e-9);
    EXPECT_NEAR(vec(t, "v(in)")[0], 12.0, 1e-12);
    // SPICE sign: the current through the source from + to -, so a source delivering power reads negative.
    EXPECT_NEAR(vec(t, "i(v1)")[0], -3e-3, 1e-12);
}

TEST(OperatingPoint, CurrentSourceAndBridge) {
    // 1 mA into a 2k || 2k node, then a Wheatstone bridge balanced at 2:1.
    auto r = run_text(
        "cs\nI1 0 a 1m\nR1 a 0 2k\nR2 a 0 2k\nV2 top 0 9\nRa top l 2k\nRb l 0 1k\nRc top m 4k\nRd m 0 2k\n"
        "Rm l m 100\n.op\n");
    const auto& t = r.analyses[0].table;
    EXPECT_NEAR(vec(t, "v(a)")[0], 1.0, 1e-9);
    EXPECT_NEAR(vec(t, "v(l)")[0], 3.0, 1e-9);
    EXPECT_NEAR(vec(t, "v(m)")[0], 3.0, 1e-9);
}

TEST(OperatingPoint, ControlledSources) {
    // E: gain 5 of a 1 V divider tap; G: 2 mS of 1 V into 1k gives -2 V (current leaves the + node).
    auto r = run_text(
        "ctl\nV1 in 0 2\nR1 in c 1k\nR2 c 0 1k\nE1 e 0 c 0 5\nRl e 0 1k\nG1 g 0 c 0 2m\nRg g 0 1k\n"
        "E2 f 0 e c 0.5\nRf f 0 1meg\n.op\n");
    const auto& t = r.analyses[0].table;
    EXPECT_NEAR(vec(t, "v(e)")[0], 5.0, 1e-9);
    EXPECT_NEAR(vec(t, "v(g)")[0], -2.0, 1e-9);
    EXPECT_NEAR(vec(t, "v(f)")[0], 2.0, 1e-9);
}

TEST(OperatingPoint, InductorIsShortCapacitorIsOpen) {
    auto r = run_text("lc\nV1 in 0 5\nL1 in a 1m\nR1 a 0 1k\nC1 a b 1u\nR2 b 0 1k\n.op\n");
    const auto& t = r.analyses[0].table;
    EXPECT_NEAR(vec(t, "v(a)")[0], 5.0, 1e-9);
    EXPECT_NEAR(vec(t, "v(b)")[0], 0.0, 1e-9);
}

TEST(OperatingPoint, DiodeSatisfiesItsLaw) {
    // V = 5 through 1k into a diode with RS: the solution satisfies Id = IS (exp(Vj / (N Vt)) - 1).
    auto r = run_text(
        "d\n.options reltol=1e-9 vntol=1e-12 abstol=1e-15\nV1 in 0 5\nR1 in a 1k\nD1 a 0 dm\n"
        ".model dm d(IS=1e-14 N=1.2 RS=2)\n.op\n");
    ASSERT_TRUE(r.ok);
    const auto& t = r.analyses[0].table;
    double va = vec(t, "v(a)")[0];
    double id = (5 - va) / 1e3;
    double vt = 1.380649e-23 / 1.602176634e-19 * 300.15;
    double vj = va - 2 * id;
    EXPECT_NEAR(id, 1e-14 * (std::exp(vj / (1.2 * vt)) - 1) + 1e-12 * vj, id * 1e-6);
}

TEST(DcSweep, LinearSweepAndNestedSweep) {
    auto r = run_text("sw\nV1 in 0 0\nV2 b 0 0\nR1 in out 1k\nR2 out b 1k\n.dc V1 0 2 0.5 V2 0 1 1\n");
    ASSERT_TRUE(r.ok);
    const auto& t = r.analyses[0].table;
    EXPECT_EQ(t.vectors[0].name, "v1");
    EXPECT_EQ(t.vectors[1].name, "v2");
    ASSERT_EQ(t.points(), 10u);
    for (size_t i = 0; i < t.points(); ++i)
        EXPECT_NEAR(vec(t, "v(out)")[i], 0.5 * (vec(t, "v1")[i] + vec(t, "v2")[i]), 1e-9);
    EXPECT_EQ(t.plotname, "DC transfer characteristic");
}

TEST(DcSweep, CurrentSourceSweepThroughDiode) {
    auto r = run_text("isw\nI1 0 a 1u\nD1 a 0 dm\n.model dm d(IS=1e-15)\n.dc I1 1u 1m 111u\n");
    ASSERT_TRUE(r.ok);
    const auto& t = r.analyses[0].table;
    const auto& v = vec(t, "v(a)");
    for (size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i], v[i - 1]);
    // Decade per ~60 mV at N = 1.
    double vt = 1.380649e-23 / 1.602176634e-19 * 300.15;
    EXPECT_NEAR(v.back() - v.front(), vt * std::log(1000.0), 2e-3);
}

TEST(Failures, SingularMatrixNamesTheNode) {
    // Node x hangs on a capacitor only: nothing fixes its voltage at DC.
    auto r = run_text("sing\nV1 a 0 1\nR1 a 0 1k\nC1 a x 1u\nC2 x 0 1u\n.op\n");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.analyses[0].error.find("node x"), std::string::npos) << r.analyses[0].error;
}

TEST(Failures, VoltageSourceLoopNamesABranch) {
    auto r = run_text("loop\nV1 a 0 1\nV2 a 0 2\nR1 a 0 1\n.op\n");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.analyses[0].error.find("singular"), std::string::npos) << r.analyses[0].error;
}

TEST(Failures, IslandBehindThePluginIsNamed) {
    // Current sources into a transistor whose emitter is left open: the only path to ground runs through the
    // plug-in's 1e12 Ohm resistors, and the host says so instead of writing teravolts.
    auto r = run_text("island\n.model qm korvel TYPE_DYN=0\nIB 0 b 1m\nNQ1 b e c qm\nIC 0 c 1m\n.op\n");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.analyses[0].error.find("without a DC path to ground"), std::string::npos) << r.analyses[0].error;
    EXPECT_EQ(r.analyses[0].table.points(), 0u);
}

TEST(Failures, SweepStopsWhereItFailsAndKeepsThePointsBefore) {
    // Without gmin a diode cannot carry more reverse current than IS: the sweep reaches IS and stops there.
    auto r = run_text("nc\n.options gmin=0\nI1 a 0 0\nD1 a 0 dm\n.model dm d(IS=1e-14)\n.dc I1 0 20f 5f\n");
    ASSERT_FALSE(r.ok);
    const auto& a = r.analyses[0];
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.table.points(), 2u);
    EXPECT_NE(a.error.find("stopped at i1 = 1e-14"), std::string::npos) << a.error;
    EXPECT_NE(a.error.find("2 points before it are kept"), std::string::npos) << a.error;
}

TEST(Failures, HardPointFallsBackToSteppingAndConverges) {
    // A stack of diodes from a stiff source: plain Newton from zero needs help or many iterations.
    auto r = run_text(
        "hard\n.options itl1=8\nV1 a 0 50\nR1 a b 1\nD1 b c dm\nD2 c d dm\nD3 d 0 dm\n.model dm d(IS=1e-16 "
        "N=1)\n.op\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    EXPECT_TRUE(r.analyses[0].gmin_stepping || r.analyses[0].source_stepping);
    double vb = vec(r.analyses[0].table, "v(b)")[0];
    EXPECT_GT(vb, 2.0);
    EXPECT_LT(vb, 4.0);
}

TEST(Failures, LongInverterChainSettlesByGminSteppingAlone) {
    // Plain Newton from zero runs off at the chain's last stage, and so did the shunt of 1e-4 S after 1e-3 S
    // had converged; the shunt's steps shrink from the last one that converged instead of giving up, so the
    // chain settles without source stepping (a low input leaves the odd stages off and the even ones
    // saturated, at about 73 mV).
    std::string t =
        "chain\n.model rtl korvel TYPE_BJT=1 TYPE_DYN=1 ISAT0=1e-16 BN0=100 BI0=1 VEARLY=50 M0=1 RB0=10"
        " C0_BE=1e-12 C0_BC=5e-13 TAU_BE=1e-10 TAU_BC=5e-9\nvcc vcc 0 dc 5\nvin in 0 dc 0\n";
    for (int k = 1; k <= 100; ++k) {
        const std::string s = std::to_string(k), prev = k == 1 ? "in" : "c" + std::to_string(k - 1);
        t += "rc" + s + " vcc c" + s + " 1000\nrb" + s + " " + prev + " b" + s + " 10000\nnq" + s + " b" + s + " 0 c" +
             s + " rtl\n";
    }
    auto r = run_text(t + ".op\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    EXPECT_TRUE(r.analyses[0].gmin_stepping);
    EXPECT_FALSE(r.analyses[0].source_stepping);
    EXPECT_NEAR(vec(r.analyses[0].table, "v(c100)")[0], 0.0725, 1e-3);
    EXPECT_GT(vec(r.analyses[0].table, "v(c99)")[0], 4.0);
}
