// .meas on .tran, .ac and .dc results: every common form on an RC low-pass,
// checked against ngspice's .meas on the same netlist (and the closed forms
// where there are some), failures that name their reason, PARAM chains, the
// meas.txt file and the reading errors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "host/netlist/measure_cards.h"
#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

// tmax = 10 ns on both sides, so that both interpolate between points of the same density.
const char* kLowPass =
    "meas test\n"
    ".param vhalf=2.5\n"
    "V1 in 0 PULSE(0 5 1u 10n 10n 5u 10u) AC 1\n"
    "R1 in out 1k\n"
    "C1 out 0 1n\n";

const char* kTranMeasures =
    ".tran 10n 30u 0 10n\n"
    ".meas tran tdelay TRIG v(in) VAL=vhalf RISE=1 TARG v(out) VAL=vhalf RISE=1\n"
    ".meas tran tfall TRIG v(out) VAL=4 FALL=2 TARG v(out) VAL=1 FALL=2\n"
    ".meas tran twhen WHEN v(out)=2 CROSS=3\n"
    ".meas tran twhentd WHEN v(out)=2 RISE=1 TD=12u\n"
    ".meas tran vat FIND v(out) AT=3u\n"
    ".meas tran vfind FIND v(in) WHEN v(out)=3 FALL=LAST\n"
    ".meas tran vavg AVG v(out) FROM=10u TO=20u\n"
    ".meas tran vrms RMS v(out) FROM=10u TO=20u\n"
    ".meas tran vmin MIN v(out) FROM=2u TO=18u\n"
    ".meas tran vmax MAX v(out)\n"
    ".meas tran vpp PP v(out) FROM=0 TO=30u\n"
    ".meas tran vint INTEG v(out) FROM=10u TO=20u\n"
    ".meas tran iint INTEG i(v1) FROM=10u TO=20u\n"
    ".meas tran ratio PARAM='tdelay/tfall'\n";

const char* kAcMeasures =
    ".ac dec 20 1k 100meg\n"
    ".meas ac f3db WHEN vdb(out)=-3 FALL=1\n"
    ".meas ac gmax MAX vdb(out)\n"
    ".meas ac ph FIND vp(out) AT=159.15k\n"
    ".meas ac mag FIND vm(out) AT=1meg\n"
    ".meas ac re FIND v(out) AT=1meg\n";

const char* kDcMeasures =
    ".dc V1 0 5 0.5\n"
    ".meas dc vdc FIND v(out) AT=2.5\n"
    ".meas dc vtr WHEN v(out)=3.2\n";

std::map<std::string, double> ours(const RunResult& r) {
    std::map<std::string, double> m;
    for (const auto& x : r.measures) {
        EXPECT_TRUE(x.ok) << x.name << ": " << x.detail;
        m[x.name] = x.value;
    }
    return m;
}

// ngspice prints "name = value ..." per measure.
std::map<std::string, double> ngspice_measures(const std::string& netlist, const std::string& dir,
                                               const std::string& name) {
    std::string err;
    EXPECT_TRUE(run_ngspice_batch(netlist + ".end\n", dir, name, err)) << err;
    std::ifstream log(dir + "/" + name + ".log");
    std::map<std::string, double> m;
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream in(line);
        std::string key, eq;
        double v;
        if (in >> key >> eq >> v && eq == "=") m[key] = v;
    }
    return m;
}

}  // namespace

TEST(Measure, AgreesWithNgspiceAndClosedForms) {
    std::string exe;
    const bool have_ngspice = find_ngspice(exe);
    std::string dir = temp_folder("measure_ng");
    for (const char* measures : {kTranMeasures, kAcMeasures, kDcMeasures}) {
        std::string text = std::string(kLowPass) + measures;
        auto mine = ours(run_text(text));
        // Closed forms: RC = 1 us; the rise from 0 passes half way after ln 2 RC, the second fall
        // from 4 V to 1 V takes ln 4 RC; the -3 dB frequency is fc sqrt(10^0.3 - 1).
        struct Closed {
            const char* name;
            double value, tolerance;
        } closed[] = {{"tdelay", std::log(2.0) * 1e-6, 1e-9},  // the ramp of 10 ns delays in and out alike
                      {"tfall", std::log(4.0) * 1e-6, 1e-9},
                      {"f3db", 1 / (2 * M_PI * 1e-6) * std::sqrt(std::pow(10, 0.3) - 1), 200},
                      {"vdc", 2.5, 1e-9}};
        if (mine.count("vavg")) {
            EXPECT_NEAR(mine["vavg"], mine["vint"] / 10e-6, 1e-12);
        }
        for (const auto& c : closed)
            if (mine.count(c.name)) {
                EXPECT_NEAR(mine[c.name], c.value, c.tolerance) << c.name;
            }
        if (!have_ngspice) continue;
        auto ng = ngspice_measures(text, dir,
                                   measures == kTranMeasures ? "tran"
                                   : measures == kAcMeasures ? "ac"
                                                             : "dc");
        for (const auto& [name, value] : mine) {
            ASSERT_TRUE(ng.count(name)) << name << " not measured by ngspice";
            // Time points differ between the two: within 2e-4 of the value, 1e-13 absolute for the
            // charge balance iint, whose true value is zero.
            // ngspice's AVG ends its interval at the point after TO (2.0002e-5 here): 1e-3 for it.
            const double tol = name == "iint"   ? 1e-13
                               : name == "vavg" ? 1e-3 * std::fabs(ng[name])
                                                : 2e-4 * std::fabs(ng[name]) + 1e-12;
            EXPECT_NEAR(value, ng[name], tol) << name;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(Measure, FailuresAndParamChainsGoToMeasTxt) {
    std::string dir = temp_folder("measure_txt");
    auto r = run_text(std::string(kLowPass) +
                          ".tran 10n 30u\n"
                          ".meas tran never WHEN v(out)=10\n"
                          ".meas tran twice PARAM='never*2'\n"
                          ".meas tran up WHEN v(out)=2.5 RISE=2\n"
                          ".meas tran period PARAM='up-vhalf*0'\n"
                          ".meas tran tail FIND v(out) AT=40u\n"
                          ".meas tran nov AVG v(nowhere)\n",
                      dir);
    ASSERT_EQ(r.measures.size(), 6u);
    struct Case {
        const char* name;
        bool ok;
        const char* detail;
    } cases[] = {
        {"never", false, "no crossing of 10 by v(out) (the 1st wanted, 0 found)"},
        {"twice", false, "unknown parameter 'never'"},
        {"up", true, ""},
        {"period", true, ""},
        {"tail", false, "4e-05 lies outside the sweep 0 .. 3e-05"},
        {"nov", false, "no vector v(nowhere) in the results"},
    };
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r.measures[i].name, cases[i].name);
        EXPECT_EQ(r.measures[i].ok, cases[i].ok) << cases[i].name;
        EXPECT_NE(r.measures[i].detail.find(cases[i].detail), std::string::npos)
            << cases[i].name << ": " << r.measures[i].detail;
    }
    EXPECT_EQ(r.measures[3].value, r.measures[2].value);
    std::ifstream f(dir + "/meas.txt");
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("* tran\nnever = failed (no crossing"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("\nup = 1.1"), std::string::npos) << text.str();
    std::filesystem::remove_all(dir);
}

// meas.txt follows the result files' rules: written under a temporary name, and an earlier run's file
// removed when this netlist measures nothing, so that no folder shows measures of another circuit.
TEST(Measure, MeasTxtIsReplacedWholeOrRemoved) {
    std::string dir = temp_folder("measure_replace");
    auto first = run_text(std::string(kLowPass) + ".tran 10n 5u\n.meas tran top MAX v(out)\n", dir);
    ASSERT_TRUE(first.ok);
    ASSERT_TRUE(std::filesystem::exists(dir + "/meas.txt"));
    auto second = run_text(std::string(kLowPass) + ".tran 10n 5u\n", dir);
    EXPECT_TRUE(second.ok);
    EXPECT_FALSE(second.write_failed);
    EXPECT_FALSE(std::filesystem::exists(dir + "/meas.txt"));
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    std::filesystem::remove_all(dir);
}

TEST(Measure, SaveListKeepsMeasuredVectors) {
    Netlist n = parse_netlist(std::string(kLowPass) +
                                  ".tran 10n 30u\n.save v(out)\n"
                                  ".meas tran d TRIG v(in) VAL=1 TARG v(out) VAL=1\n"
                                  ".meas tran e WHEN v(in,out)=0.5\n.meas ac g MAX vdb(x)\n",
                              "t.cir");
    EXPECT_EQ(n.saves, (std::vector<std::string>{"v(out)", "v(in)", "v(x)"}));
}

TEST(Measure, BadCards) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {".meas op x MAX v(a)", "the analysis must be tran, dc or ac"},
        {".meas tran", "expected a name"},
        {".meas tran x SUM v(a)", "'sum' is not a measure"},
        {".meas tran x TRIG v(a) VAL=1", "expected TARG"},
        {".meas tran x TRIG v(a) TARG v(b) VAL=1", "v(a) needs VAL="},
        {".meas tran x WHEN v(a)=1 RISE=0", "positive whole number or LAST"},
        {".meas tran x FIND v(a) NEAR=1", "needs AT= or WHEN"},
        {".meas tran x MAX v(a) FROM=1 UNTIL=2", "unexpected 'UNTIL'"},
        {".meas tran x PARAM 'a+1'", "PARAM needs '=value'"},
        {".meas tran x PARAM='(1+2'", "t.cir:3:"},
    };
    for (const auto& c : cases) {
        try {
            Netlist n = parse_netlist(std::string("t\nR1 a 0 1\n") + c.line + "\n", "t.cir");
            // A bad expression is only found when it is evaluated.
            auto r = evaluate_measures(n.measures, "tran", "tran", ResultTable{}, {});
            ASSERT_EQ(r.size(), 1u);
            EXPECT_FALSE(r[0].ok) << c.line;
        } catch (const NetlistError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.line << " -> " << e.what();
            EXPECT_NE(std::string(e.what()).find("t.cir:3:"), std::string::npos) << e.what();
        }
    }
}
