// SPICE bipolar transistors (Q lines, npn/pnp model cards) on the korvel
// plug-in: the mapping of the Gummel-Poon parameters, and the same netlist
// run unchanged in korvel-sim and ngspice (a common-emitter bias point, an
// RTL inverter's delays). The two models differ by design in the Early
// factor ((1 + Vce/VAF) against (1 - Vbc/VAF)) and in the forward-biased
// depletion capacitance (korvel's rises to 1.01 CJ, SPICE's follows FC's
// straight line), which the tolerances below state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>

#include "host/netlist/gummel_poon_map.h"
#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

double param(const std::vector<std::pair<std::string, PluginValue>>& p, const std::string& name) {
    for (const auto& [n, v] : p)
        if (n == name) return v.number;
    ADD_FAILURE() << "no " << name;
    return NAN;
}

const char* kCommonEmitter =
    "CE stage\n"
    ".model qn npn (IS=1e-15 BF=150 BR=2 VAF=80 RB=50 RC=2 RE=1 CJE=8p CJC=3p TF=0.4n TR=20n)\n"
    "VCC vcc 0 12\n"
    "VIN in 0 DC 0 AC 1\n"
    "C1 in b 10u\n"
    "R1 vcc b 100k\n"
    "R2 b 0 15k\n"
    "RC vcc c 4.7k\n"
    "RE e 0 1k\n"
    "Q1 c b e qn\n"
    ".op\n";

const char* kInverter =
    "RTL inverter\n"
    ".model qn npn (IS=1e-15 BF=100 BR=2 VAF=60 RB=100 RC=5 RE=1 CJE=2p VJE=0.8 MJE=0.4 CJC=1p VJC=0.7 MJC=0.35 "
    "TF=0.3n TR=10n CJS=0.5p)\n"
    "VCC vcc 0 5\n"
    "VIN in 0 PULSE(0 5 10n 1n 1n 40n 200n)\n"
    "RB in b 10k\n"
    "RC vcc out 1k\n"
    "CL out 0 2p\n"
    "Q1 out b 0 0 qn\n"
    ".tran 0.1n 200n\n";

// The first time after `after` at which v crosses `level` in the given direction.
double crossing(const ResultTable& t, const std::string& name, double level, bool rising, double after) {
    const auto& ts = vec(t, "time");
    const auto& v = vec(t, name);
    for (size_t i = 1; i < ts.size(); ++i) {
        if (ts[i] < after) continue;
        if (rising ? (v[i - 1] < level && v[i] >= level) : (v[i - 1] > level && v[i] <= level))
            return ts[i - 1] + (level - v[i - 1]) * (ts[i] - ts[i - 1]) / (v[i] - v[i - 1]);
    }
    return NAN;
}

}  // namespace

TEST(GummelPoonMap, CatalogueValuesAndNeutralParts) {
    std::vector<std::string> unmapped;
    auto k = gummel_poon_parameters({{"IS", 2e-15},
                                     {"BF", 200},
                                     {"BR", 4},
                                     {"NF", 1.02},
                                     {"VA", 50},
                                     {"RB", 30},
                                     {"CJE", 5e-12},
                                     {"PE", 0.7},
                                     {"ME", 0.4},
                                     {"TF", 1e-10},
                                     {"TR", 5e-9},
                                     {"XTI", 3},
                                     {"ISE", 1e-14},
                                     {"IKF", 0.2},
                                     {"NE", 1.5}},
                                    false, unmapped);
    struct Case {
        const char* name;
        double value;
    } cases[] = {
        {"TYPE_BJT", 1},
        {"TYPE_THERM", 0},
        {"TYPE_FWD", 0},
        {"TYPE_DYN", 1},
        {"BN0", 200},
        {"BI0", 4},
        {"ISAT0", 1e-17},  // IS/BF: korvel's junction carries the base current
        {"M0", 1.02 * 8.6173303e-5 / 8.616e-5},
        {"VEARLY", 50},
        {"RB", 30},
        {"RB0", 0},
        {"LB", 0},
        {"LC", 0},
        {"LE", 0},
        {"C0_BE", 5e-12},
        {"VDIFF_BE", 0.7},
        {"ALPHA_BE", 0.4},
        {"DELTA_BE", 0},
        {"C0_BC", 0},
        {"VDIFF_BC", 0.75},
        {"ALPHA_BC", 0.33},
        {"C0_CE", 0},
        {"TAU_BE", 1e-10 * 200},  // TF·Icc = TAU_BE·Ibe
        {"TAU_BC", 5e-9 * 4},
        {"TEMP0", 27},
        {"VGAP", 1.11},
    };
    for (const auto& c : cases) EXPECT_NEAR(param(k, c.name), c.value, std::fabs(c.value) * 1e-15) << c.name;
    std::sort(unmapped.begin(), unmapped.end());
    EXPECT_EQ(unmapped, (std::vector<std::string>{"IKF", "ISE", "NE"}));  // XTI = 3 is korvel's own law
    // No VAF: the Early voltage lies far away; a pnp model flips the type.
    unmapped.clear();
    auto p = gummel_poon_parameters({}, true, unmapped);
    EXPECT_EQ(param(p, "VEARLY"), 1e18);
    EXPECT_EQ(param(p, "TYPE_BJT"), -1);
    EXPECT_EQ(param(p, "ISAT0"), 1e-16 / 100);
    EXPECT_TRUE(unmapped.empty());
}

TEST(GummelPoonMap, QLinesNodesAreaSubstrateAndNote) {
    Netlist n = parse_netlist(
        "t\n.model qn npn(IS=1e-15 BF=100 RB=40 CJE=1p CJS=2p ISE=1e-13 NE=2)\n.model qp pnp(BF=50)\n"
        "Q1 c b e qn\nQ2 c b e sub qn 2\nQ3 c b e qp area=3 off\nQ4 c b e qp area=2 m=3\n.op\n",
        "t.cir");
    ASSERT_EQ(n.elements.size(), 6u);  // four transistors and the two substrate capacitances
    EXPECT_EQ(n.elements[0].type, 'n');
    EXPECT_EQ(n.elements[0].nodes, (std::vector<std::string>{"b", "e", "c"}));
    EXPECT_TRUE(n.elements[0].params.empty());
    // Area 2: saturation current and capacitances doubled, resistances halved, on the instance.
    const auto& q2 = n.elements[1].params;
    EXPECT_DOUBLE_EQ(param(q2, "ISAT0"), 2e-17);
    EXPECT_DOUBLE_EQ(param(q2, "C0_BE"), 2e-12);
    EXPECT_DOUBLE_EQ(param(q2, "RB"), 20);
    EXPECT_DOUBLE_EQ(param(n.elements[2].params, "ISAT0"), 3 * 1e-16 / 50);
    EXPECT_DOUBLE_EQ(param(n.elements[3].params, "ISAT0"), 6 * 1e-16 / 50);  // m parallel devices
    const ElementCard& cjs1 = n.elements[4];
    EXPECT_EQ(cjs1.type, 'c');
    EXPECT_EQ(cjs1.nodes, (std::vector<std::string>{"c", "0"}));  // no substrate node: ground
    EXPECT_DOUBLE_EQ(cjs1.value, 2e-12);
    EXPECT_EQ(n.elements[5].nodes, (std::vector<std::string>{"c", "sub"}));
    EXPECT_DOUBLE_EQ(n.elements[5].value, 4e-12);
    // One note for the model with what has no counterpart; 'off' is ignored with a warning.
    int notes = 0;
    for (const auto& w : n.warnings) {
        if (w.find("t.cir:2: .model qn: no korvel counterpart for ISE NE") != std::string::npos) ++notes;
        if (w.find("q3: 'off' ignored") != std::string::npos) ++notes;
    }
    EXPECT_EQ(notes, 2) << n.warnings.size();
}

// A vendor's model card as libraries ship it: texts and ratings are noted, not fatal.
TEST(GummelPoonMap, VendorModelCardIsRead) {
    Netlist n = parse_netlist(
        "t\n.model 2N3904 NPN(IS=1E-14 VAF=100 Bf=300 IKF=0.4 XTB=1.5 BR=4 CJC=4E-12 CJE=8E-12 RB=20 RC=0.1 RE=0.1\n"
        "+ TR=250E-9 TF=350E-12 ITF=1 VTF=2 XTF=3 Vceo=40 Icrating=200m mfg=NXP)\nQ1 c b 0 2n3904\n.op\n",
        "t.cir");
    ASSERT_EQ(n.warnings.size(), 1u);
    EXPECT_NE(n.warnings[0].find("no korvel counterpart for ICRATING IKF ITF MFG VCEO VTF XTB XTF"), std::string::npos)
        << n.warnings[0];
    EXPECT_THROW(parse_netlist("t\n.model q npn(BF=abc)\nQ1 c b 0 q\n.op\n", "t.cir"), NetlistError);
}

// npn and pnp mirror each other: the pnp stage with every voltage negated has the negated bias point,
// and the same collector current in the transistor's own orientation.
TEST(GummelPoonMap, PnpMirrorsNpn) {
    std::string pnp = kCommonEmitter;
    pnp.replace(pnp.find("npn"), 3, "pnp");
    pnp.replace(pnp.find("VCC vcc 0 12"), 12, "VCC vcc 0 -12");
    auto a = run_text(kCommonEmitter), b = run_text(pnp);
    ASSERT_TRUE(a.ok && b.ok);
    for (const char* v : {"v(b)", "v(c)", "v(e)", "i(vcc)"})
        EXPECT_NEAR(vec(a.analyses[0].table, v)[0], -vec(b.analyses[0].table, v)[0],
                    1e-9 * std::fabs(vec(a.analyses[0].table, v)[0]) + 1e-12)
            << v;
    EXPECT_NEAR(vec(a.analyses[0].table, "q1.ic")[0], vec(b.analyses[0].table, "q1.ic")[0], 1e-15);
}

TEST(GummelPoonMap, CommonEmitterBiasAgreesWithNgspice) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed";
    std::string dir = temp_folder("q_ce");
    auto ours = run_text(kCommonEmitter);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(std::string(kCommonEmitter) + ".end\n", dir, "ce", ng, err)) << err;
    const ResultTable& t = ours.analyses[0].table;
    // The Early forms differ by Vbe/VAF (0.9 % here) in the collector current; the node voltages by
    // that current times the resistors: within 10 mV, the supply current within 0.5 %.
    for (const char* v : {"v(b)", "v(c)", "v(e)"}) EXPECT_NEAR(vec(t, v)[0], vec(ng, v)[0], 10e-3) << v;
    EXPECT_NEAR(vec(t, "i(vcc)")[0], vec(ng, "i(vcc)")[0], 5e-3 * std::fabs(vec(ng, "i(vcc)")[0]));
    std::filesystem::remove_all(dir);
}

TEST(GummelPoonMap, InverterDelaysAgreeWithNgspice) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed";
    std::string dir = temp_folder("q_inv");
    auto ours = run_text(kInverter);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(std::string(kInverter) + ".end\n", dir, "inv", ng, err)) << err;
    const ResultTable& t = ours.analyses[0].table;
    double fall = crossing(t, "v(out)", 2.5, false, 10e-9) - 10.5e-9;
    double fall_ng = crossing(ng, "v(out)", 2.5, false, 10e-9) - 10.5e-9;
    double rise = crossing(t, "v(out)", 2.5, true, 50e-9) - 51.5e-9;
    double rise_ng = crossing(ng, "v(out)", 2.5, true, 50e-9) - 51.5e-9;
    // Turn-on charges the forward-biased base-emitter junction, where the capacitance laws differ by
    // design: within 15 %. Turn-off is the stored charge (TR·Iec) running out: within 5 %.
    EXPECT_NEAR(fall, fall_ng, 0.15 * fall_ng);
    EXPECT_NEAR(rise, rise_ng, 0.05 * rise_ng);
    EXPECT_NEAR(at_time(t, "v(out)", 45e-9), at_time(ng, "v(out)", 45e-9), 10e-3);  // saturated low level
    std::filesystem::remove_all(dir);
}

// The example written as an ngspice netlist (subcircuit with parameters, Q lines, .ic, .meas, a
// .control block) runs unchanged in both simulators, and the measures agree within the tolerances of
// the inverter above.
TEST(GummelPoonMap, NgspiceNetlistRunsUnchangedWithTheSameMeasures) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed";
    const std::string path = std::string(KORVEL_SOURCE_DIR) + "/examples/spice_inverter_chain.cir";
    Netlist n = read_netlist(path);
    RunOptions o;
    o.quiet = true;
    o.progress = false;
    o.plugin_path = std::string(KORVEL_BUILD_DIR) + "/libkorvel.so";
    RunResult r = run_netlist(n, o);
    ASSERT_TRUE(r.ok);
    std::string dir = temp_folder("chain_ng");
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), err;
    ASSERT_TRUE(run_ngspice_batch(text, dir, "chain", err)) << err;
    std::ifstream log(dir + "/chain.log");
    std::map<std::string, double> ng;
    for (std::string line; std::getline(log, line);) {
        std::istringstream words(line);
        std::string key, eq;
        double v;
        if (words >> key >> eq >> v && eq == "=" && !ng.count(key)) ng[key] = v;
    }
    struct Case {
        const char* name;
        double relative, absolute;
    } cases[] = {{"tphl_1", 0.15, 0}, {"tplh_2", 0.06, 0}, {"tchain", 0.06, 0}, {"vlow", 0, 5e-3}};
    std::map<std::string, double> ours;
    for (const auto& m : r.measures) ours[m.name] = m.ok ? m.value : NAN;
    for (const auto& c : cases) {
        ASSERT_TRUE(ng.count(c.name)) << c.name;
        EXPECT_NEAR(ours[c.name], ng[c.name], c.relative * std::fabs(ng[c.name]) + c.absolute) << c.name;
    }
    EXPECT_DOUBLE_EQ(ours["per_stage"], ours["tchain"] / 3);
    std::filesystem::remove_all(dir);
}

// The small-signal gain of a common-emitter stage with CJE, CJC and TF: mid-band set by the bias
// point (the Early forms: 0.24 %), the roll-off above 100 kHz by the Miller capacitance and the
// transit time, which the mapping carries over (2.4 % at 10 MHz, 16 times past the corner).
TEST(GummelPoonMap, CommonEmitterGainAgreesWithNgspice) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed";
    const std::string text =
        "CE stage ac\n"
        ".model qn npn (IS=1e-15 BF=150 BR=2 VAF=80 RB=50 RC=2 RE=1 CJE=8p CJC=3p TF=0.4n TR=20n)\n"
        "VCC vcc 0 12\nVIN in 0 DC 0 AC 1\nRS in s 1k\nC1 s b 10u\nR1 vcc b 100k\nR2 b 0 15k\nRC vcc c 4.7k\n"
        "RE e 0 1k\nCE e 0 100u\nQ1 c b e qn\n.ac dec 5 1k 10meg\n";
    auto ours = run_text(text);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    std::string dir = temp_folder("q_ac");
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(text + ".end\n", dir, "ceac", ng, err)) << err;
    const ResultTable& t = ours.analyses[0].table;
    const auto& f = vec(t, "frequency");
    ASSERT_EQ(f.size(), vec(ng, "frequency").size());
    for (size_t k = 0; k < f.size(); ++k) {
        const double a = std::hypot(vec(t, "v(c)")[k], ivec(t, "v(c)")[k]);
        const double b = std::hypot(vec(ng, "v(c)")[k], ivec(ng, "v(c)")[k]);
        EXPECT_NEAR(a, b, (f[k] <= 1e5 ? 0.005 : 0.03) * b) << f[k] << " Hz";
    }
    std::filesystem::remove_all(dir);
}
