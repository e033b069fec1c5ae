// .dc and .ac of korvel in ngspice against korvel-sim. A .dc sweep is a row
// of operating points (the DC kind in both hosts) and agrees as they do. The
// .ac of ngspice comes from the transient kind's Jacobians at the operating
// point (the resistive part, and the reactive part times j omega); it is
// checked against the slope of korvel-sim's own DC transfer curve, and set
// beside korvel-sim's small-signal path through the quiescent-point file,
// which is a hybrid-pi model of its own and differs (osdi/README.md).
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>

#include "tests/osdi/osdi_hosts.h"

namespace korvel::osdi::testing {
namespace {

const char* kPnpStage =
    "pnp stage sweep\n"
    ".model small_pnp korvel TYPE_BJT=-1 BN0=150 BI0=5 VEARLY=80 M0=1 ISAT0=1e-16\n"
    "+ RB0=10 RB=20 RC=1 RE=0.5 LC=0 LB=0 LE=0\n"
    "VCC vcc 0 dc 12\nVIN in 0 dc 11\nRB in b 100k\nNQ b vcc c small_pnp\nRC c 0 2.2k\n";

struct SweepCase {
    const char* name;
    const char* options;
    double tolerance;  // volts
};

class OsdiDc : public ::testing::TestWithParam<SweepCase> {};

// From cut-off (v(c) at a few nanovolts) through the active region into
// saturation. Tight, the two curves agree to 1e-9 of the 12 V supply; at the
// default tolerances each point stops where its host's criterion does, and
// in the active region, where the stage's gain is high, the curves are
// measured at most 2.4e-3 V apart (2e-4 of the supply).
TEST_P(OsdiDc, PnpTransferCurveMatchesKorvelSim) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const SweepCase& c = GetParam();
    const std::string folder = sim::testing::temp_folder(std::string("osdi_dc_") + c.name);
    const std::string circuit = std::string(kPnpStage) + c.options;
    sim::RunResult k = run_korvel_sim(circuit + ".dc VIN 6 12 0.05\n.end\n");
    ASSERT_TRUE(k.ok && k.analyses[0].complete);
    const ResultTable& ks = k.analyses[0].table;
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(ngspice_table(circuit, "dc VIN 6 12 0.05\nwrite " + folder + "/dc.raw v(c)", folder, "dc", ng, error))
        << error;
    const auto* ks_c = find_vec(ks, "v(c)");
    const auto* ng_c = ngspice_vec(ng, "v(c)");
    ASSERT_TRUE(ks_c && ng_c);
    ASSERT_EQ(ks_c->size(), ng_c->size());
    double largest = 0.0;
    for (size_t i = 0; i < ks_c->size(); ++i) largest = std::max(largest, std::fabs((*ng_c)[i] - (*ks_c)[i]));
    EXPECT_LE(largest, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(Tolerances, OsdiDc,
                         ::testing::Values(SweepCase{"default", "", 3e-3},
                                           SweepCase{"tight", ".options reltol=1e-9 vntol=1e-12 abstol=1e-15\n",
                                                     1.2e-8}),
                         [](const ::testing::TestParamInfo<SweepCase>& p) { return std::string(p.param.name); });

// The common-emitter stage without its capacitors: ngspice's small-signal
// gain at 1 kHz against the slope of korvel-sim's DC transfer curve. The
// large-signal stamps carry the transport current as Bn I_be with the Early
// factor in Bn taken at the present solution but not differentiated (no entry
// holds dBn/dUce): Newton still converges to the right point, but the
// Jacobian, and so ngspice's .ac, lacks the Early output conductance. Without
// an Early effect the gain equals the slope to 1e-4; with VEARLY = 100 V it is
// larger in magnitude, by 0.42 % here (measured), as the missing conductance
// in parallel with the 2.2 kOhm load makes it.
struct SlopeCase {
    const char* name;
    const char* vearly;
    double low, high;  // bounds of |gain| / |slope| - 1
};

class OsdiAcSlope : public ::testing::TestWithParam<SlopeCase> {};

std::string resistive_stage(const char* vearly) {
    return std::string(
               "resistive common-emitter stage\n"
               ".model small_npn korvel TYPE_BJT=1 BN0=200 BI0=5 M0=1 ISAT0=1e-16\n"
               "+ RB0=10 RB=50 RC=1 RE=0.5 LC=0 LB=0 LE=0 TYPE_DYN=0 VEARLY=") +
           vearly +
           "\nVCC vcc 0 dc 12\nVIN in 0 dc 0.6 ac 1\nRS in b 1k\nRCL vcc c 2.2k\nREM e 0 10\nN1 b e c small_npn\n";
}

TEST_P(OsdiAcSlope, GainAgainstTheSlopeOfTheDcTransferCurve) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const SlopeCase& c = GetParam();
    const std::string folder = sim::testing::temp_folder(std::string("osdi_ac_slope_") + c.name);
    const std::string circuit = resistive_stage(c.vearly);
    const double dv = 1e-5;
    sim::RunResult k = run_korvel_sim(circuit + ".options reltol=1e-9\n.dc VIN " + std::to_string(0.6 - dv) + " " +
                                      std::to_string(0.6 + dv) + " " + std::to_string(dv) + "\n.end\n");
    ASSERT_TRUE(k.ok && k.analyses[0].complete);
    const auto* vc = find_vec(k.analyses[0].table, "v(c)");
    ASSERT_TRUE(vc && vc->size() == 3);
    const double slope = ((*vc)[2] - (*vc)[0]) / (2 * dv);
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(ngspice_table(circuit, "ac lin 1 1k 1k\nwrite " + folder + "/ac.raw v(c)", folder, "ac", ng, error))
        << error;
    ASSERT_TRUE(ng.complex);
    size_t index = 0;
    for (size_t i = 0; i < ng.vectors.size(); ++i)
        if (ng.vectors[i].name == "c" || ng.vectors[i].name == "v(c)") index = i;
    ASSERT_GT(index, 0u);
    const std::complex<double> gain(ng.real[index][0], ng.imag[index][0]);
    EXPECT_LT(slope, 0.0);
    EXPECT_NEAR(gain.imag(), 0.0, 1e-9 * std::fabs(slope));
    const double excess = gain.real() / slope - 1.0;
    EXPECT_GE(excess, c.low) << "gain " << gain.real() << ", DC slope " << slope;
    EXPECT_LE(excess, c.high) << "gain " << gain.real() << ", DC slope " << slope;
}

INSTANTIATE_TEST_SUITE_P(Early, OsdiAcSlope,
                         ::testing::Values(SlopeCase{"none", "1e18", -1e-4, 1e-4},
                                           SlopeCase{"vearly_100", "100", 0.0035, 0.005}),
                         [](const ::testing::TestParamInfo<SlopeCase>& p) { return std::string(p.param.name); });

// ngspice's .ac and korvel-sim's quiescent-point path on the example's
// common-emitter amplifier: the same shape, a mid-band gain 0.35 dB apart
// (45.14 against 44.79 dB, measured) and the upper corners within a quarter
// (the first point 3 dB below mid-band: 15.8 MHz in ngspice, 20.0 MHz on the
// quiescent-point path, on a 10-points-a-decade grid).
TEST(OsdiAc, CommonEmitterAmplifierBesideTheQuiescentPointPath) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const std::string folder = sim::testing::temp_folder("osdi_ac_ce");
    std::istringstream in(read_text(std::string(KORVEL_SOURCE_DIR) + "/examples/ce_amplifier.cir"));
    std::string line, circuit;
    while (std::getline(in, line))
        if (line.rfind(".op", 0) != 0 && line.rfind(".ac", 0) != 0 && line.rfind(".end", 0) != 0)
            circuit += line + "\n";
    sim::RunResult k = run_korvel_sim(circuit + ".op\n.ac dec 10 10 100meg\n.end\n", folder);
    ASSERT_TRUE(k.ok && k.analyses.size() == 2 && k.analyses[1].complete);
    const ResultTable& ks = k.analyses[1].table;
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(ngspice_table(circuit, "ac dec 10 10 100meg\nwrite " + folder + "/ng_ac.raw v(out)", folder, "ng_ac",
                              ng, error))
        << error;
    auto db = [](const ResultTable& t, const std::string& a, const std::string& b) {
        std::vector<double> out;
        for (size_t i = 0; i < t.vectors.size(); ++i)
            if (t.vectors[i].name == a || t.vectors[i].name == b)
                for (size_t p = 0; p < t.points(); ++p)
                    out.push_back(20 * std::log10(std::abs(std::complex<double>(t.real[i][p], t.imag[i][p]))));
        return out;
    };
    const std::vector<double> g_ks = db(ks, "v(out)", "v(out)"), g_ng = db(ng, "out", "v(out)");
    ASSERT_EQ(g_ks.size(), g_ng.size());
    ASSERT_FALSE(g_ks.empty());
    const std::vector<double>& f = ks.real[0];
    auto corner = [&](const std::vector<double>& g) {
        const double mid = g[f.size() / 2];
        for (size_t p = f.size() / 2; p < f.size(); ++p)
            if (g[p] < mid - 3) return f[p];
        return f.back();
    };
    const size_t mid = f.size() / 2;  // 10 kHz
    EXPECT_NEAR(g_ng[mid] - g_ks[mid], 0.35, 0.05) << "mid-band " << g_ng[mid] << " against " << g_ks[mid] << " dB";
    EXPECT_NEAR(corner(g_ng) / corner(g_ks), 1.0, 0.25) << corner(g_ng) << " against " << corner(g_ks) << " Hz";
}

}  // namespace
}  // namespace korvel::osdi::testing
