// The examples end to end: korvel-sim runs them with the plug-in built beside
// it, its CSV and raw files hold the same doubles, ngspice loads the raw
// files and gives back the same vectors, and the demo writes its files and
// its plot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "host/output/process.h"
#include "host/output/results.h"
#include "tests/host/temp_dir.h"

namespace fs = std::filesystem;
using namespace korvel::sim;
using korvel::sim::testing::TempDir;

namespace {

const std::string kBuild = KORVEL_BUILD_DIR;
const std::string kSource = KORVEL_SOURCE_DIR;

bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

size_t find(const ResultTable& table, const std::string& name) {
    for (size_t v = 0; v < table.vectors.size(); ++v)
        if (table.vectors[v].name == name) return v;
    return table.vectors.size();
}

// Every vector of `expected` is in `actual` with the same doubles.
void expect_same(const ResultTable& expected, const ResultTable& actual, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_EQ(actual.points(), expected.points());
    ASSERT_EQ(actual.complex, expected.complex);
    for (size_t v = 0; v < expected.vectors.size(); ++v) {
        size_t a = find(actual, expected.vectors[v].name);
        // ngspice's writer puts v(...) around a bare voltage name (a swept
        // source as the scale) and i(...) around a bare current name.
        const std::string& type = expected.vectors[v].type;
        if (a == actual.vectors.size() && (type == "voltage" || type == "current"))
            a = find(actual, (type == "voltage" ? "v(" : "i(") + expected.vectors[v].name + ")");
        ASSERT_LT(a, actual.vectors.size()) << "no " << expected.vectors[v].name;
        size_t bad = 0;
        for (size_t p = 0; p < expected.points(); ++p) {
            if (!same_bits(actual.real[a][p], expected.real[v][p])) ++bad;
            if (expected.complex && !same_bits(actual.imag[a][p], expected.imag[v][p])) ++bad;
        }
        EXPECT_EQ(bad, 0u) << expected.vectors[v].name;
    }
}

ProcessResult run_sim(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kBuild + "/korvel-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "", true);
}

// ngspice loads `raw` and writes it back as binary into `back`. ngspice writes its current plot, the last
// one loaded: an AC file's real channels. Their complex plot before them is written too, and goes first.
std::string ngspice_round_trip(const TempDir& dir, const std::string& raw, const std::string& back) {
    std::vector<ResultTable> plots;
    std::string error;
    EXPECT_TRUE(read_raw_plots(raw, plots, error)) << error;
    const bool two = plots.size() == 2;
    std::ofstream(dir.file("load.cir")) << "* load\nr0 a 0 1\n.control\nload " << raw << "\nset filetype=binary\nwrite "
                                        << back << ".last\n"
                                        << (two ? "setplot previous\nwrite " + back + ".first\n" : "")
                                        << "quit 0\n.endc\n.end\n";
    const ProcessResult run = run_process({"ngspice", "-b", dir.file("load.cir")}, "", true);
    EXPECT_TRUE(run.started) << run.error;
    std::ofstream out(back, std::ios::binary);
    if (two) out << std::ifstream(back + ".first", std::ios::binary).rdbuf();
    out << std::ifstream(back + ".last", std::ios::binary).rdbuf();
    return run.output;
}

void check_example(const std::string& name, const std::vector<std::string>& analyses, bool ascii) {
    TempDir dir;
    std::vector<std::string> args = {"run", kSource + "/examples/" + name + ".cir", "--out", dir.path(), "--quiet"};
    if (ascii) args.push_back("--raw-ascii");
    const ProcessResult run = run_sim(args);
    ASSERT_TRUE(run.started) << run.error;
    ASSERT_EQ(run.exit_status, 0) << run.output;
    for (const std::string& analysis : analyses) {
        SCOPED_TRACE(name + " " + analysis + (ascii ? " ascii" : " binary"));
        const std::string raw = dir.file(analysis + ".raw");
        const std::string csv = dir.file(analysis + ".csv");
        ResultTable from_raw;
        ResultTable from_csv;
        std::string error;
        ASSERT_TRUE(read_raw(raw, from_raw, error)) << error;
        ASSERT_TRUE(read_csv(csv, from_csv, error)) << error;
        ASSERT_GT(from_raw.points(), 0u);
        // CSV names are lower case; raw names are the host's (lower case too).
        expect_same(from_csv, from_raw, "csv against raw");

        const std::string back = dir.file(analysis + "_back.raw");
        const std::string output = ngspice_round_trip(dir, raw, back);
        EXPECT_EQ(output.find("rror"), std::string::npos) << output;
        ResultTable from_ngspice;
        ASSERT_TRUE(read_raw(back, from_ngspice, error)) << error << "\n" << output;
        EXPECT_EQ(from_ngspice.plotname, from_raw.plotname);
        expect_same(from_raw, from_ngspice, "raw against ngspice's copy");
    }
}

}  // namespace

TEST(Examples, PnpStageFilesAgreeAndLoadInNgspice) {
    check_example("pnp_stage", {"op", "dc"}, false);
    check_example("pnp_stage", {"op", "dc"}, true);
}

TEST(Examples, CommonEmitterAcFilesAgreeAndLoadInNgspice) {
    check_example("ce_amplifier", {"op", "ac"}, false);
    check_example("ce_amplifier", {"ac"}, true);
}

TEST(Examples, OutputCharacteristicsFamilyLoadsInNgspice) {
    check_example("output_characteristics", {"dc"}, false);
    TempDir dir;
    const ProcessResult run =
        run_sim({"run", kSource + "/examples/output_characteristics.cir", "--out", dir.path(), "--quiet"});
    ASSERT_EQ(run.exit_status, 0) << run.output;
    ResultTable table;
    std::string error;
    ASSERT_TRUE(read_raw(dir.file("dc.raw"), table, error)) << error;
    // Five base currents of 201 collector-emitter voltages each.
    EXPECT_EQ(table.points(), 5u * 201u);
    const size_t ic = find(table, "n1.ic");
    ASSERT_LT(ic, table.vectors.size());
    ASSERT_GE(table.vectors.size(), 2u);
    EXPECT_EQ(table.vectors[1].name, "ib");
    EXPECT_DOUBLE_EQ(table.real[1].front(), 0.2e-3);
    EXPECT_DOUBLE_EQ(table.real[1].back(), 1e-3);
    EXPECT_GT(table.real[ic].back(), 0.2);  // about BN0 * 1 mA in the active region
    EXPECT_EQ(run_sim({"plot", dir.file("dc.raw"), "n1.ic", "-o", dir.file("oc.svg")}).exit_status, 0);
}

TEST(Examples, OverCurrentFaultLatchesAfterStepRequests) {
    TempDir dir;
    const ProcessResult run = run_sim({"run", kSource + "/examples/overcurrent_fault.cir", "--out", dir.path()});
    ASSERT_EQ(run.exit_status, 0) << run.output;
    // The summary counts the plug-in's step requests.
    const size_t at = run.output.find(" step requests");
    ASSERT_NE(at, std::string::npos) << run.output;
    size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(run.output[start - 1]))) --start;
    EXPECT_GT(std::stoi(run.output.substr(start, at - start)), 0) << run.output;
    ResultTable table;
    std::string error;
    ASSERT_TRUE(read_raw(dir.file("tran.raw"), table, error)) << error;
    const size_t fault = find(table, "nq.fault_ic");
    const size_t ic = find(table, "nq.ic");
    ASSERT_LT(fault, table.vectors.size());
    ASSERT_LT(ic, table.vectors.size());
    EXPECT_EQ(table.real[fault].front(), 0.0);
    EXPECT_EQ(table.real[fault].back(), 1.0);
    // Latched once past 15 A; the destroyed device still conducts at the end,
    // long after its base drive ended.
    for (size_t p = 0; p < table.points(); ++p) {
        if (table.real[fault][p] == 1.0) {
            EXPECT_GT(table.real[ic][p], 15.0) << "t = " << table.real[0][p];
            break;
        }
    }
    EXPECT_GT(table.real[ic].back(), 15.0);
    EXPECT_NEAR(table.real[0].back(), 200e-6, 1e-12);
}

TEST(Examples, DemoWritesItsFilesAndPlot) {
    TempDir dir;
    const ProcessResult run = run_process({kSource + "/scripts/demo.sh", kBuild, dir.path()}, "", true);
    ASSERT_TRUE(run.started) << run.error;
    ASSERT_EQ(run.exit_status, 0) << run.output;
    for (const char* file : {"tran.csv", "tran.raw", "half_bridge.png"})
        EXPECT_TRUE(fs::exists(dir.file(file))) << file << "\n" << run.output;
    std::ifstream png(dir.file("half_bridge.png"), std::ios::binary);
    char magic[8] = {};
    png.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), "\x89PNG\r\n\x1a\n");

    ResultTable table;
    std::string error;
    ASSERT_TRUE(read_raw(dir.file("tran.raw"), table, error)) << error;
    EXPECT_EQ(table.plotname, "Transient Analysis");
    for (const char* vector : {"v(sw)", "nlo.ic", "nhi.ic", "nlo.tempjnct", "nhi.tempjnct"})
        EXPECT_LT(find(table, vector), table.vectors.size()) << vector;
    // The run reaches the stop time and the devices heat up.
    EXPECT_NEAR(table.real[0].back(), 1e-3, 1e-9);
    const size_t tj = find(table, "nlo.tempjnct");
    ASSERT_LT(tj, table.vectors.size());
    EXPECT_GT(table.real[tj].back(), table.real[tj].front());

    // The transient raw file, too, comes back from ngspice unchanged, and
    // the CSV holds the same doubles.
    const std::string output = ngspice_round_trip(dir, dir.file("tran.raw"), dir.file("tran_back.raw"));
    ResultTable from_ngspice;
    ASSERT_TRUE(read_raw(dir.file("tran_back.raw"), from_ngspice, error)) << error << "\n" << output;
    expect_same(table, from_ngspice, "tran.raw against ngspice's copy");
    ResultTable from_csv;
    ASSERT_TRUE(read_csv(dir.file("tran.csv"), from_csv, error)) << error;
    expect_same(from_csv, table, "tran.csv against tran.raw");
}
