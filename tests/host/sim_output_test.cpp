// The result files of whole runs: every analysis writes its CSV and raw
// file, .save selects the vectors, and ngspice loads the raw files that
// korvel-sim wrote and gives back the same vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

const char* kCircuit =
    "outputs\n.model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2 LC=0\nVCC vcc 0 12\n"
    "VIN in 0 DC 0 AC 1 PULSE(0 0.1 1u 10n 10n 2u 5u)\nC1 in b 1u\nR1 vcc b 100k\nR2 b 0 15k\nRC vcc c 2.2k\n"
    "RE e 0 470\nNQ1 b e c qm\n.op\n.dc VCC 5 12 1\n.tran 50n 10u\n.ac dec 5 10 1meg\n";

}  // namespace

TEST(SimOutput, EveryAnalysisWritesCsvAndRaw) {
    std::string dir = temp_folder("outputs");
    auto r = run_text(kCircuit, dir);
    ASSERT_TRUE(r.ok);
    for (const char* a : {"op", "dc", "tran", "ac"}) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + std::string(a) + ".csv")) << a;
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + std::string(a) + ".raw")) << a;
    }
    const auto& op = r.analyses[0].table;
    EXPECT_TRUE(has_vec(op, "v(c)"));
    EXPECT_TRUE(has_vec(op, "i(vcc)"));
    EXPECT_TRUE(has_vec(op, "nq1.tempjnct"));
    // Without .save: the operating point keeps its table's channels and the loss power; a sweep, the
    // terminal currents, junction temperature and loss power; .save all every channel.
    auto channels = [](const ResultTable& t) {
        std::vector<std::string> names;
        for (const auto& v : t.vectors)
            if (v.name.rfind("nq1.", 0) == 0) names.push_back(v.name.substr(4));
        return names;
    };
    EXPECT_EQ(channels(op), (std::vector<std::string>{"vbe", "vce", "ic", "ib", "tempjnct", "pel", "p_tot"}));
    for (size_t a = 1; a < 3; ++a)
        EXPECT_EQ(channels(r.analyses[a].table), (std::vector<std::string>{"ic", "ib", "tempjnct", "pel"})) << a;
    EXPECT_EQ(channels(r.analyses[3].table), (std::vector<std::string>{"ic", "ib"})) << "ac";
    EXPECT_EQ(r.analyses[2].table.vectors.size(), 1 + 5 + 2 + 4u) << "time, 5 nodes, 2 source currents, 4 channels";
    EXPECT_TRUE(r.analyses[3].table.vectors.back().real_only);
    auto all = run_text(std::string(kCircuit) + ".save all\n");
    for (const auto& a : all.analyses) EXPECT_EQ(channels(a.table).size(), a.name == "ac" ? 14u : 33u) << a.name;
    EXPECT_EQ(r.analyses[1].table.vectors[0].name, "vcc");
    EXPECT_EQ(r.analyses[2].table.vectors[0].name, "time");
    EXPECT_EQ(r.analyses[3].table.vectors[0].name, "frequency");
    std::filesystem::remove_all(dir);
}

TEST(SimOutput, SaveSelectsVectors) {
    auto r = run_text(std::string(kCircuit) + ".save v(c) nq1.ic\n");
    for (const auto& a : r.analyses) {
        ASSERT_EQ(a.table.vectors.size(), a.name == "op" ? 2u : 3u) << a.name;
        EXPECT_TRUE(has_vec(a.table, "v(c)"));
        EXPECT_TRUE(has_vec(a.table, "nq1.ic"));
    }
}

TEST(SimOutput, NgspiceLoadsTheRawFilesAndGivesBackTheVectors) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed (make test installs it)";
    std::string dir = temp_folder("ngload");
    auto r = run_text(std::string(kCircuit) + ".save v(c) v(b) nq1.ic\n", dir);
    ASSERT_TRUE(r.ok);
    for (size_t i = 0; i < r.analyses.size(); ++i) {
        const std::string name = r.analyses[i].name;
        // ngspice reads our file and writes it back out as its own raw file.
        // An AC file's plug-in channel is a real plot after the complex one, and ngspice's current plot.
        std::string script = "reload\n.control\nload " + dir + "/" + name + ".raw\n" +
                             (name == "ac" ? "setplot previous\n" : "") + "write " + dir + "/" + name +
                             "_ng.raw\n.endc\n.end\n";
        std::string err;
        ASSERT_TRUE(run_ngspice_batch(script, dir, name + "_load", err)) << err;
        ResultTable back;
        ASSERT_TRUE(read_raw(dir + "/" + name + "_ng.raw", back, err)) << err;
        const ResultTable& ours = r.analyses[i].table;
        ASSERT_EQ(back.points(), ours.points()) << name;
        for (const char* v : {"v(c)", "v(b)"}) {
            const auto& a = vec(ours, v);
            const auto& b = vec(back, v);
            ASSERT_EQ(a.size(), b.size());
            for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(a[k], b[k]) << name << " " << v << " " << k;
        }
    }
    std::filesystem::remove_all(dir);
}

TEST(SimOutput, AcChannelsAreRealColumnsHoldingTheSmallSignalMagnitudes) {
    // In AC the plug-in reports |Vce| of the small-signal solution, a real quantity: one column, no re/im
    // pair, and in the raw file a real plot after the complex one. It is the magnitude of v(c) - v(e).
    std::string dir = temp_folder("acreal");
    auto r = run_text(std::string(kCircuit) + ".save v(c) v(e) nq1.vce nq1.tempjnct\n", dir);
    ASSERT_TRUE(r.ok);
    const ResultTable& ours = r.analyses[3].table;
    ASSERT_EQ(ours.plotname, "AC Analysis");
    ResultTable csv, raw;
    std::string err;
    ASSERT_TRUE(read_csv(dir + "/ac.csv", csv, err)) << err;
    ASSERT_TRUE(read_raw(dir + "/ac.raw", raw, err)) << err;
    std::vector<ResultTable> plots;
    ASSERT_TRUE(read_raw_plots(dir + "/ac.raw", plots, err)) << err;
    ASSERT_EQ(plots.size(), 2u);
    EXPECT_TRUE(plots[0].complex);
    EXPECT_FALSE(plots[1].complex);
    EXPECT_EQ(plots[1].vectors.size(), 2u) << "frequency, nq1.vce";
    for (const ResultTable* t : std::vector<const ResultTable*>{&ours, &csv, &raw}) {
        ASSERT_TRUE(t->complex);
        ASSERT_TRUE(has_vec(*t, "nq1.vce"));
        size_t k = 0;
        while (t->vectors[k].name != "nq1.vce") ++k;
        EXPECT_TRUE(t->vectors[k].real_only);
        const auto& vce = vec(*t, "nq1.vce");
        const auto &c = vec(*t, "v(c)"), &ci = ivec(*t, "v(c)"), &e = vec(*t, "v(e)"), &ei = ivec(*t, "v(e)");
        for (size_t p = 0; p < t->points(); ++p) {
            EXPECT_NEAR(vce[p], std::hypot(c[p] - e[p], ci[p] - ei[p]), 1e-9 * vce[p]) << p;
            EXPECT_EQ(t->imag[k][p], 0.0);
        }
        // The AC instance's temperature is its set-up's, not this circuit's: left out.
        EXPECT_FALSE(has_vec(*t, "nq1.tempjnct"));
    }
    std::ifstream in(dir + "/ac.csv");
    std::string header;
    std::getline(in, header);
    EXPECT_TRUE(header.ends_with(",nq1.vce")) << header;
    EXPECT_EQ(header.find("re(nq1.vce)"), std::string::npos) << header;
    std::filesystem::remove_all(dir);
}

TEST(SimOutput, MeasuresReadChannelsTheDefaultLeavesOut) {
    // nq1.vce and nq1.cbe are not among the default columns: a .meas on them still finds them, with the
    // value a run that keeps every channel gives, and the table keeps them for it.
    const std::string meas = ".meas tran vcemax MAX nq1.vce\n.meas dc cbeavg AVG nq1.cbe\n";
    auto by_default = run_text(std::string(kCircuit) + meas);
    auto all = run_text(std::string(kCircuit) + meas + ".save all\n");
    ASSERT_TRUE(by_default.ok && all.ok);
    ASSERT_EQ(by_default.measures.size(), 2u);
    ASSERT_EQ(all.measures.size(), 2u);
    for (size_t m = 0; m < 2; ++m) {
        EXPECT_TRUE(by_default.measures[m].ok) << by_default.measures[m].detail;
        EXPECT_EQ(by_default.measures[m].value, all.measures[m].value) << by_default.measures[m].name;
    }
    for (const auto& m : by_default.measures)
        if (m.name == "vcemax") {
            EXPECT_GT(m.value, 1.0) << "a collector-emitter voltage, not a capacitance";
        }
    EXPECT_TRUE(has_vec(by_default.analyses[2].table, "nq1.vce"));
    EXPECT_FALSE(has_vec(by_default.analyses[2].table, "nq1.cbc"));
}
