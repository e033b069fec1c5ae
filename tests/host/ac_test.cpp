// AC analysis: an RC low-pass and an RLC resonance against their transfer
// functions, the frequency grids, and a common-emitter stage of the plug-in
// (operating point, QP file handshake 2056 -> 20, complex solve) against
// ngspice's mapped Gummel-Poon transistor. In AC the plug-in's base
// resistance is its connector RB alone: the base bulk resistance Rbb is not
// part of the QP file, so ngspice gets RB = RB and a negligible RB0.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>

#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

std::complex<double> phasor(const ResultTable& t, const std::string& name, size_t i) {
    return {vec(t, name)[i], ivec(t, name)[i]};
}

}  // namespace

TEST(Ac, RcLowPassMatchesItsTransferFunction) {
    auto r = run_text("lp\nV1 in 0 DC 0 AC 1\nR1 in out 1k\nC1 out 0 159.15494309189535n\n.ac dec 10 10 100k\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& t = r.analyses[0].table;
    EXPECT_TRUE(t.complex);
    EXPECT_EQ(t.plotname, "AC Analysis");
    const auto& f = vec(t, "frequency");
    ASSERT_EQ(f.size(), 41u);
    EXPECT_NEAR(f.front(), 10, 1e-9);
    EXPECT_NEAR(f.back(), 1e5, 1e-6);
    for (size_t i = 0; i < f.size(); ++i) {
        std::complex<double> h = 1.0 / std::complex<double>(1.0, f[i] / 1e3);
        EXPECT_NEAR(std::abs(phasor(t, "v(out)", i) - h), 0.0, 1e-12) << f[i];
    }
}

TEST(Ac, SeriesResonanceAndSourcePhase) {
    // R-L-C in series at 1/(2 pi sqrt(LC)) = 5.033 kHz: the capacitor voltage is Q times the input, lagging 90 deg.
    auto r =
        run_text("rlc\nV1 in 0 AC 2 30\nR1 in a 10\nL1 a b 1m\nC1 b 0 1u\n.ac lin 3 5032.9212104487 5032.9212104487\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& t = r.analyses[0].table;
    double q = std::sqrt(1e-3 / 1e-6) / 10;
    std::complex<double> vin = std::polar(2.0, 30 * M_PI / 180);
    std::complex<double> expect = vin * q * std::complex<double>(0, -1);
    EXPECT_NEAR(std::abs(phasor(t, "v(b)", 0) - expect), 0.0, 1e-6 * std::abs(expect));
}

TEST(Ac, OctaveGrid) {
    auto r = run_text("oct\nV1 in 0 AC 1\nR1 in 0 1\n.ac oct 2 100 1600\n");
    const auto& f = vec(r.analyses[0].table, "frequency");
    ASSERT_EQ(f.size(), 9u);
    EXPECT_NEAR(f[2], 200, 1e-9);
}

namespace {

const char* kCeCircuit =
    "VCC vcc 0 12\nVIN in 0 DC 0 AC 1\nC1 in b 100u\nR1 vcc b 100k\nR2 b 0 15k\nRC vcc c 2.2k\nRE e 0 470\n"
    "CE e 0 1000u\n";

}  // namespace

TEST(Ac, PluginCommonEmitterStageWritesAndReadsItsQpFile) {
    std::string dir = temp_folder("ce");
    auto r = run_text(std::string("ce\n.model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2 RB=10\n") + kCeCircuit +
                          "NQ1 b e c qm\n.ac dec 10 10 1meg\n",
                      dir);
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    ASSERT_TRUE(std::filesystem::exists(dir + "/nq1.qp"));
    const auto& t = r.analyses[0].table;
    // Mid-band: an inverting gain of the order of gm * RC = Ic / (M0 Vt) * 2.2k.
    size_t mid = 30;  // 10 kHz
    auto g = phasor(t, "v(c)", mid);
    EXPECT_LT(g.real(), -50);
    EXPECT_LT(std::fabs(g.imag()), 0.2 * std::fabs(g.real()));
    std::filesystem::remove_all(dir);
}

TEST(Ac, CommonEmitterGainAgreesWithNgspice) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed (make test installs it)";
    std::string dir = temp_folder("ce_ng");
    const double m0 = 1.2, n = m0 * 8.616e-5 / 8.6173303e-5;
    auto ours =
        run_text(std::string("ce\n.options reltol=1e-6\n.model qm korvel TYPE_DYN=1 BN0=100 BI0=5 ISAT0=1e-14 M0=1.2 "
                             "VEARLY=1e18 RB0=1e-6 RB=10 RC=1 RE=0.5 C0_BE=1p C0_BC=1p C0_CE=1p TAU_BE=0 TAU_BC=0\n") +
                     kCeCircuit + "NQ1 b e c qm\n.ac dec 5 100 100k\n",
                 dir);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    char model[300];
    std::snprintf(model, sizeof model, ".model qn npn(IS=1e-12 BF=100 BR=5 NF=%.17g NR=%.17g RB=10 RC=1 RE=0.5)\n", n,
                  n);
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(std::string("ce\n.options reltol=1e-6 temp=27 tnom=27\n") + model + kCeCircuit +
                                "Q1 c b e qn\n.ac dec 5 100 100k\n.end\n",
                            dir, "ce", ng, err))
        << err;
    const auto& f = vec(ours.analyses[0].table, "frequency");
    ASSERT_EQ(f.size(), vec(ng, "frequency").size());
    double worst = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] > 20e3) continue;  // low frequency: the capacitances play no part
        double a = std::abs(phasor(ours.analyses[0].table, "v(c)", i));
        double b = std::abs(std::complex<double>(vec(ng, "v(c)")[i], ivec(ng, "v(c)")[i]));
        worst = std::max(worst, std::fabs(a - b) / b);
        EXPECT_NEAR(a, b, 0.02 * b) << f[i] << " Hz";
    }
    std::printf("common-emitter gain: worst relative difference %.3g up to 20 kHz\n", worst);
    std::filesystem::remove_all(dir);
}
