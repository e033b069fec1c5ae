// The result files of whole runs: every analysis writes its CSV and raw
// file, .save selects the vectors, and ngspice loads the raw files that
// korvel-sim wrote and gives back the same vectors.
#include <gtest/gtest.h>

#include <filesystem>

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
    int channels = 0;
    for (const auto& v : op.vectors) channels += v.name.rfind("nq1.", 0) == 0;
    EXPECT_EQ(channels, 33);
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
        std::string script =
            "reload\n.control\nload " + dir + "/" + name + ".raw\nwrite " + dir + "/" + name + "_ng.raw\n.endc\n.end\n";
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
