// One run per output folder: a run removes the files the run before listed in
// its manifest (and nothing else), writes run.txt with what ran and how it
// ended, and ends with a status that tells the kinds of failure apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/output/output_folder.h"
#include "host/output/process.h"
#include "tests/host/temp_dir.h"

using korvel::sim::ProcessResult;
using korvel::sim::run_process;
using korvel::sim::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kBuild = KORVEL_BUILD_DIR;

const char* const kModel = ".model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2 LC=0\n";
const std::string kStage =
    std::string("stage\n") + kModel + "VCC vcc 0 12\nVIN b 0 DC 0.7 AC 1\nRC vcc c 2.2k\nNQ1 b 0 c qm\n";

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> lines_of(const std::string& path) {
    std::set<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

ProcessResult run_sim(const TempDir& work, const std::string& netlist, const std::string& out,
                      std::vector<std::string> extra = {}) {
    const std::string path = work.file("netlist.cir");
    std::ofstream(path) << netlist;
    std::vector<std::string> argv = {kBuild + "/korvel-sim", "run", path, "--out", out, "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv, "", true);
}

}  // namespace

TEST(RunRecord, ARunRemovesTheFilesOfTheRunBeforeAndOnlyThose) {
    TempDir work, out;
    // An AC run leaves ac.csv, ac.raw, op files and the QP file; the user's own files stand beside them.
    ASSERT_EQ(run_sim(work, kStage + ".op\n.ac dec 2 1k 10k\n.end\n", out.path()).exit_status, 0);
    std::ofstream(out.file("notes.txt")) << "mine";
    std::ofstream(out.file("ac2.csv")) << "mine too";
    EXPECT_EQ(lines_of(out.file(".korvel-sim-manifest")),
              (std::set<std::string>{"op.csv", "op.raw", "nq1.qp", "ac.csv", "ac.raw", "run.txt"}));
    // An .op run: nothing of the AC run stays to be mistaken for this one's.
    ASSERT_EQ(run_sim(work, kStage + ".op\n.end\n", out.path()).exit_status, 0);
    EXPECT_EQ(out.entries(), (std::vector<std::string>{".korvel-sim-manifest", "ac2.csv", "notes.txt", "op.csv",
                                                       "op.raw", "run.txt"}));
    EXPECT_EQ(lines_of(out.file(".korvel-sim-manifest")), (std::set<std::string>{"op.csv", "op.raw", "run.txt"}));
}

TEST(RunRecord, AManifestRemovesNothingOutsideItsFolderNorAFolder) {
    TempDir top;
    const std::string out = top.file("out");
    fs::create_directories(out + "/sub");
    std::ofstream(top.file("outside.txt")) << "keep";
    std::ofstream(out + "/sub/inner.csv") << "keep";
    std::ofstream(out + "/listed.csv") << "an earlier run's";
    fs::create_symlink(top.file("outside.txt"), out + "/link.csv");
    std::ofstream(out + "/" + korvel::sim::kManifestName)
        << "../outside.txt\n"
        << top.file("outside.txt") << "\nsub\nsub/inner.csv\n.\n..\n\nlisted.csv\nlink.csv\n"
        << "missing.csv\n";
    std::string error;
    EXPECT_EQ(korvel::sim::remove_previous_run(out, error), 2) << error;
    EXPECT_TRUE(fs::exists(top.file("outside.txt")));
    EXPECT_TRUE(fs::exists(out + "/sub/inner.csv"));
    EXPECT_FALSE(fs::exists(out + "/listed.csv"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(out + "/link.csv")));  // the link goes, what it points at stays
    EXPECT_FALSE(fs::exists(out + "/" + korvel::sim::kManifestName));
    EXPECT_EQ(korvel::sim::remove_previous_run(out, error), 0) << "no manifest, nothing to do";
}

TEST(RunRecord, RunTxtSaysWhatRanAndWhichFilesAreComplete) {
    TempDir work, out;
    // A .op that completes, then a transient that collapses below hmin: its points before are written.
    const std::string netlist =
        "collapse\n.options reltol=1e-9 abstol=1e-18 vntol=1e-12 chgtol=1e-24 trtol=1 hmin=1n\n"
        "V1 in 0 SIN(0 5 1meg)\nR1 in a 1k\nC1 a 0 1n\nD1 a 0 dm\n.model dm d IS=1e-14 N=1 CJO=1p\n.op\n"
        ".tran 100n 10u\n.end\n";
    const ProcessResult r = run_sim(work, netlist, out.path());
    ASSERT_EQ(r.exit_status, 3) << r.output;
    const std::string record = slurp(out.file("run.txt"));
    for (const char* expected :
         {"netlist: ", "title: collapse", "options: reltol=1e-09 ", " hmin=1e-09 ", ":8): complete, 1 points",
          ":9): FAILED, ", "hmin", "  op.csv: complete\n", "  op.raw: complete\n",
          "  tran.csv: partial, the points before its analysis stopped\n", "  tran.raw: partial",
          "exit status: 3 (an analysis failed)\n", "summary: 4 files, "})
        EXPECT_NE(record.find(expected), std::string::npos) << expected << "\n" << record;
}

TEST(RunRecord, ExitStatusesTellTheFailuresApart) {
    struct Case {
        const char* what;
        std::string netlist;
        std::vector<std::string> extra;
        int status;
        const char* record;  // in run.txt; nullptr: no run.txt is written
    };
    const Case cases[] = {
        {"done", kStage + ".op\n.end\n", {}, 0, "exit status: 0 (every analysis complete, every file written)"},
        {"netlist error", kStage + "R9 c\n.op\n.end\n", {}, 1, nullptr},
        {"plug-in not loaded",
         kStage + ".op\n.end\n",
         {"--plugin", "/nonexistent/libkorvel.so"},
         1,
         "exit status: 1 (the netlist is refused or its plug-in cannot be loaded)"},
        {"usage", kStage + ".op\n.end\n", {"--threads", "x"}, 2, nullptr},
        {"analysis failed",
         "floating\nV1 a 0 1\nR1 a 0 1k\nC1 b c 1p\n.op\n.end\n",
         {},
         3,
         "exit status: 3 (an analysis failed)"},
        // The plug-in cannot import TEMP0's node and says so with severity 3; it carries on with its default.
        {"plug-in error",
         std::string("stage\n") + kModel +
             "VCC c 0 5\nIB 0 b 10u\nNQ1 b 0 c qm TEMP0=v(nowhere)\n"
             ".op\n.end\n",
         {},
         5,
         "exit status: 5 (the plug-in reported an error (severity 3))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir work, out;
        const ProcessResult r = run_sim(work, c.netlist, out.path(), c.extra);
        EXPECT_EQ(r.exit_status, c.status) << r.output;
        if (!c.record) {
            EXPECT_FALSE(fs::exists(out.file("run.txt")));
            continue;
        }
        const std::string record = slurp(out.file("run.txt"));
        EXPECT_NE(record.find(c.record), std::string::npos) << record;
        if (c.status == 5) {
            EXPECT_NE(record.find("of severity 3: 1"), std::string::npos) << record;
            EXPECT_NE(r.output.find("severity 3"), std::string::npos) << r.output;
            EXPECT_TRUE(fs::exists(out.file("op.csv"))) << "the results are written all the same";
        }
    }
    // A folder that cannot take the results: status 4 before anything runs.
    TempDir work, top;
    std::ofstream(top.file("file")) << "x";
    EXPECT_EQ(run_sim(work, kStage + ".op\n.end\n", top.file("file") + "/out").exit_status, 4);
}
