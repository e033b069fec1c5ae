// Agreement of the plug-in, run in korvel-sim, with ngspice's built-in
// Gummel-Poon transistor mapped to the same physics:
//   IS = ISAT0 * BN0, BF = BN0, BR = BI0, NF = NR = M0 * 8.616e-5 / (k/q of ngspice),
//   VAF = VEARLY, RB = RB0 + RB, RC = RC, RE = RE, isothermal at TNOM.
// The plug-in's thermal voltage is 8.616e-5 V/K times T; ngspice's is
// k/q * T with k/q = 8.6173303e-5 V/K, so the emission coefficients are
// scaled to make the two equal. Where the models differ by design the test
// keeps the difference out (no reverse leakage: ISAT0 small) or accounts for
// it (the Early factor: (1 + Vce/VEARLY) in the plug-in, (1 - Vbc/VAF) in
// ngspice).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

constexpr double kNgspiceKOverQ = 8.6173303e-5;
constexpr double kPluginKOverQ = 8.616e-5;

#define REQUIRE_NGSPICE()                                                                           \
    do {                                                                                            \
        std::string exe;                                                                            \
        if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed (make test installs it)"; \
    } while (0)

struct Mapped {
    double bn0 = 100, bi0 = 5, isat0 = 1e-14, m0 = 1.2, vearly = 1e18, rb0 = 2, rb = 1, rc = 0.5, re = 0.2;
    std::string korvel_model() const {
        char buf[400];
        std::snprintf(buf, sizeof buf,
                      ".model qm korvel TYPE_DYN=0 TYPE_THERM=0 BN0=%.17g BI0=%.17g ISAT0=%.17g M0=%.17g "
                      "VEARLY=%.17g RB0=%.17g RB=%.17g RC=%.17g RE=%.17g\n",
                      bn0, bi0, isat0, m0, vearly, rb0, rb, rc, re);
        return buf;
    }
    std::string ngspice_model() const {
        double n = m0 * kPluginKOverQ / kNgspiceKOverQ;
        char buf[400];
        std::snprintf(buf, sizeof buf,
                      ".model qn npn(IS=%.17g BF=%.17g BR=%.17g NF=%.17g NR=%.17g RB=%.17g RC=%.17g RE=%.17g%s)\n",
                      isat0 * bn0, bn0, bi0, n, n, rb0 + rb, rc, re,
                      vearly < 1e17 ? (" VAF=" + std::to_string(vearly)).c_str() : "");
        return buf;
    }
};

const char* kTight = ".options reltol=1e-8 abstol=1e-16 vntol=1e-12 gmin=1e-18\n";

}  // namespace

TEST(Ngspice, GummelPlotAgreesAboveTenNanoamperes) {
    REQUIRE_NGSPICE();
    std::string dir = temp_folder("gummel");
    // Below its knee current (about 0.3 nA here) a plug-in junction conducts as 1 GOhm, and BN0 times that
    // reaches the collector; with BN0 = 20 the collector current at the knee stays below 10 nA. ngspice's
    // reverse leakage IS * (1 + 1/BR) is 0.24 pA, below 0.1 % of 10 nA.
    Mapped m;
    m.bn0 = 20;
    std::string sweep = ".dc VB 0.3 0.9 0.01\n";
    auto ours =
        run_text(std::string("gummel\n") + kTight + m.korvel_model() + "VB b 0 0.5\nVC c 0 2\nNQ1 b 0 c qm\n" + sweep);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(std::string("gummel\n") + kTight + ".options temp=27 tnom=27\n" + m.ngspice_model() +
                                "VB b 0 0.5\nVC c 0 2\nQ1 c b 0 qn\n" + sweep + ".end\n",
                            dir, "gummel", ng, err))
        << err;
    const auto& t = ours.analyses[0].table;
    const auto& ib = vec(t, "i(vb)");
    const auto& ic = vec(t, "i(vc)");
    const auto& ib_ng = vec(ng, "i(vb)");
    const auto& ic_ng = vec(ng, "i(vc)");
    ASSERT_EQ(ib.size(), ib_ng.size());
    int compared = 0;
    double worst = 0;
    for (size_t i = 0; i < ib.size(); ++i) {
        for (auto [a, b] : {std::pair{ib[i], ib_ng[i]}, std::pair{ic[i], ic_ng[i]}}) {
            if (std::fabs(b) < 10e-9) continue;
            double rel = std::fabs(a - b) / std::fabs(b);
            worst = std::max(worst, rel);
            EXPECT_LT(rel, 1e-3) << "VB = " << vec(t, "vb")[i] << ": " << a << " vs ngspice " << b;
            ++compared;
        }
    }
    EXPECT_GT(compared, 40);
    RecordProperty("worst_relative_difference", std::to_string(worst));
    std::printf("Gummel plot: %d currents above 10 nA, worst relative difference %.3g\n", compared, worst);
}

TEST(Ngspice, OutputCharacteristicsAgreeWithinTheEarlyFormDifference) {
    REQUIRE_NGSPICE();
    std::string dir = temp_folder("outchar");
    Mapped m;
    m.vearly = 40;
    std::string sweep = ".dc VC 1 20 0.5 IB 10u 50u 20u\n";
    auto ours = run_text(std::string("outchar\n") + kTight + m.korvel_model() + "IB 0 b 10u\nVC c 0 5\nNQ1 b 0 c qm\n" +
                         sweep + ".save all\n");
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(std::string("outchar\n") + kTight + ".options temp=27 tnom=27\n" + m.ngspice_model() +
                                "IB 0 b 10u\nVC c 0 5\nQ1 c b 0 qn\n" + sweep + ".end\n",
                            dir, "outchar", ng, err))
        << err;
    const auto& t = ours.analyses[0].table;
    const auto& ic = vec(t, "i(vc)");
    const auto& ic_ng = vec(ng, "i(vc)");
    const auto& vbe = vec(t, "nq1.vbe");
    const auto& vce = vec(t, "nq1.vce");
    ASSERT_EQ(ic.size(), ic_ng.size());
    double worst = 0, worst_raw = 0;
    for (size_t i = 0; i < ic.size(); ++i) {
        // The plug-in's gain carries (1 + Vce/VEARLY), ngspice's (1 - Vbc/VAF) = (1 + (Vce - Vbe)/VAF).
        double early = (1 + vce[i] / m.vearly) / (1 + (vce[i] - vbe[i]) / m.vearly);
        double rel = std::fabs(ic[i] - ic_ng[i] * early) / std::fabs(ic[i]);
        worst = std::max(worst, rel);
        worst_raw = std::max(worst_raw, std::fabs(ic[i] - ic_ng[i]) / std::fabs(ic[i]));
        EXPECT_LT(rel, 1e-3) << "point " << i << ": " << ic[i] << " vs ngspice " << ic_ng[i] << " x " << early;
    }
    std::printf("output characteristics: %zu points, worst %.3g after the Early correction, %.3g before\n", ic.size(),
                worst, worst_raw);
}

TEST(Ngspice, DiodeConnectedTransistorAgrees) {
    REQUIRE_NGSPICE();
    std::string dir = temp_folder("dct");
    Mapped m;
    m.bn0 = 20;
    std::string sweep = ".dc I1 1u 10m 1u\n";
    auto ours = run_text(std::string("dct\n") + kTight + m.korvel_model() + "I1 0 c 1m\nNQ1 c 0 c qm\n" + sweep);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(std::string("dct\n") + kTight + ".options temp=27 tnom=27\n" + m.ngspice_model() +
                                "I1 0 c 1m\nQ1 c c 0 qn\n" + sweep + ".end\n",
                            dir, "dct", ng, err))
        << err;
    const auto& v = vec(ours.analyses[0].table, "v(c)");
    const auto& v_ng = vec(ng, "v(c)");
    ASSERT_EQ(v.size(), v_ng.size());
    double worst = 0;
    for (size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::fabs(v[i] - v_ng[i]));
    // The same junction voltage to a microvolt at every current from 1 uA to 10 mA.
    EXPECT_LT(worst, 1e-6);
    std::printf("diode-connected transistor: worst voltage difference %.3g V\n", worst);
    std::filesystem::remove_all(dir);
}

TEST(Ngspice, TransientOfARectifierAndAResonantCircuitAgrees) {
    REQUIRE_NGSPICE();
    std::string dir = temp_folder("tran_ng");
    const std::string circuit =
        ".options reltol=1e-5\nV1 a 0 SIN(0 10 1k)\nD1 a b dm\nR1 b 0 1k\nC1 b 0 2u\n"
        ".model dm d(IS=1e-14 N=1.5 RS=1 CJO=50p VJ=0.7 M=0.4 TT=20n)\n"
        "V2 p 0 PULSE(0 1 10u 1u 1u 1 2)\nR2 p q 5\nL2 q r 100u\nC2 r 0 1u\n.tran 1u 3m\n";
    auto ours = run_text("rect\n" + circuit);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice("rect\n" + circuit + ".end\n", dir, "rect", ng, err)) << err;
    const auto& t = ours.analyses[0].table;
    double worst_b = 0, worst_r = 0;
    const auto& ng_t = vec(ng, "time");
    const auto& ng_b = vec(ng, "v(b)");
    const auto& ng_r = vec(ng, "v(r)");
    for (size_t i = 0; i < ng_t.size(); ++i) {
        worst_b = std::max(worst_b, std::fabs(at_time(t, "v(b)", ng_t[i]) - ng_b[i]));
        worst_r = std::max(worst_r, std::fabs(at_time(t, "v(r)", ng_t[i]) - ng_r[i]));
    }
    // The rectified output (about 9 V) and the ringing LC node (1 V step, Q = 2) within 0.2 % and 0.3 %,
    // which is what the two simulators' truncation tolerances and the linear interpolation between points allow.
    EXPECT_LT(worst_b, 0.02);
    EXPECT_LT(worst_r, 0.003);
    std::printf("transient against ngspice: worst %.3g V (rectifier), %.3g V (resonant circuit)\n", worst_b, worst_r);
    std::filesystem::remove_all(dir);
}

TEST(Ngspice, DiodeTemperatureLawsAgree) {
    REQUIRE_NGSPICE();
    std::string dir = temp_folder("diode_temp");
    for (double temp : {-20.0, 27.0, 80.0, 125.0}) {
        char text[600];
        std::snprintf(text, sizeof text,
                      "dt\n.options reltol=1e-8 vntol=1e-12 abstol=1e-16 gmin=1e-18 temp=%g\n"
                      "I1 0 a 1m\nD1 a 0 dm\nV2 b 0 DC -3 AC 1\nD2 b 0 dm\n"
                      ".model dm d(IS=1e-14 N=1.3 CJO=10p VJ=0.7 M=0.4)\n.op\n.ac lin 1 1meg 1meg\n",
                      temp);
        auto ours = run_text(text);
        ASSERT_TRUE(ours.ok);
        ResultTable ng_op, ng_ac;
        std::string err;
        std::string ng_text = std::string(text);
        ng_text.replace(ng_text.find(".ac"), std::string::npos, ".end\n");
        ASSERT_TRUE(run_ngspice(ng_text, dir, "op", ng_op, err)) << err;
        ng_text = std::string(text);
        ng_text.replace(ng_text.find(".op\n"), 4, "");
        ng_text += ".end\n";
        ASSERT_TRUE(run_ngspice(ng_text, dir, "ac", ng_ac, err)) << err;
        // Forward voltage at 1 mA: the saturation current's temperature law.
        EXPECT_NEAR(vec(ours.analyses[0].table, "v(a)")[0], vec(ng_op, "v(a)")[0], 1e-5) << temp;
        // Reverse-biased junction at 1 MHz: the capacitance's temperature law (i = j w C v).
        double ours_c = -ivec(ours.analyses[1].table, "i(v2)")[0];
        double ng_c = -ivec(ng_ac, "i(v2)")[0];
        EXPECT_NEAR(ours_c, ng_c, 1e-4 * std::fabs(ng_c)) << temp;
    }
    std::filesystem::remove_all(dir);
}

TEST(Ngspice, TransistorLcOscillatorRingsDownAsInNgspice) {
    // A common-base Colpitts stage (1.8 MHz) with a little too little loop gain: its tank rings down from the
    // supply's ramp over a hundred cycles, at a rate the transistor's losses set. Gear-2's own damping would
    // add to them (with its step left unbounded on the oscillation, 2.5 % more over the hundred cycles); the
    // trapezoidal rule, which ngspice takes throughout and korvel-sim's default on such smooth stretches, adds
    // none. The same SPICE card in both (korvel-sim maps it onto the plug-in).
    REQUIRE_NGSPICE();
    std::string dir = temp_folder("colpitts_ng");
    const std::string circuit =
        ".model qn npn (IS=1e-15 BF=100 BR=2 VAF=80 RB=20 CJE=2p CJC=1p TF=0.3n TR=10n)\n"
        "vcc vcc 0 pulse(0 10 0 1u 1u 1 2)\nrb1 vcc b 10k\nrb2 b 0 4.7k\ncb b 0 100n\nl1 vcc c 10u\n"
        "c1 c e 1n\nc2 e 0 3.3n\nre e 0 2.2k\nq1 c b e qn\n.tran 5n 60u\n";
    auto ours = run_text("colpitts\n" + circuit);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice("colpitts\n" + circuit + ".end\n", dir, "colpitts", ng, err)) << err;
    auto swing = [](const ResultTable& t, double from) {
        const auto& time = vec(t, "time");
        const auto& v = vec(t, "v(c)");
        double lo = 1e300, hi = -1e300;
        for (size_t i = 0; i < time.size(); ++i)
            if (time[i] >= from && time[i] < from + 3e-6) lo = std::min(lo, v[i]), hi = std::max(hi, v[i]);
        return hi - lo;
    };
    const ResultTable& t = ours.analyses[0].table;
    for (const double from : {5e-6, 20e-6, 35e-6, 55e-6})
        EXPECT_NEAR(swing(t, from) / swing(ng, from), 1.0, 0.015) << "swing from " << from << " s";
    // The ring-down itself: from about 1.8 V to about 0.8 V peak to peak in both.
    EXPECT_NEAR((swing(t, 55e-6) / swing(t, 5e-6)) / (swing(ng, 55e-6) / swing(ng, 5e-6)), 1.0, 0.015);
    std::filesystem::remove_all(dir);
}
