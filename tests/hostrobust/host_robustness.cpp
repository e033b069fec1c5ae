// korvel-sim against circuits and plug-ins that cannot work: a netlist that
// does not converge, a singular circuit (a floating node, a loop of voltage
// sources), a timestep that collapses, a plug-in that is missing or lacks an
// export. Each run must end with a message naming the cause and a non-zero
// exit code, without a crash or a sanitizer report, and leave only complete,
// readable result files behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "host/output/results.h"

namespace {

namespace fs = std::filesystem;

struct SimRun {
    int exit_code = -1;
    std::string messages;  // standard error
    fs::path out_dir;
};

std::string circuit(const std::string& name) {
    return std::string(KORVEL_SOURCE_DIR) + "/tests/hostrobust/circuits/" + name;
}

class HostRobustness : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/korvel-hostrobust-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // `shell` goes in front of the command (limits of the shell that runs it); `out` replaces DIR/out.
    SimRun run(const std::string& netlist, const std::string& extra = "", const std::string& shell = "",
               const fs::path& out = {}) {
        SimRun r;
        r.out_dir = out.empty() ? dir_ / "out" : out;
        const fs::path err = dir_ / "stderr.txt";
        const std::string command = shell + "'" + KORVEL_BUILD_DIR + "/korvel-sim' run '" + netlist + "' --out '" +
                                    r.out_dir.string() + "' " + extra + " > /dev/null 2> '" + err.string() + "'";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status)) << "korvel-sim did not exit normally: " << command;
        if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        r.messages = text.str();
        EXPECT_EQ(r.messages.find("Sanitizer"), std::string::npos) << r.messages;
        EXPECT_EQ(r.messages.find("runtime error"), std::string::npos) << r.messages;
        return r;
    }

    // Every file left in the output folder is a result file (no temporary
    // leftovers) that reads back with a consistent shape, the run's record or
    // its manifest, which lists every other file.
    static void expect_intact_outputs(const SimRun& r) {
        std::error_code ec;
        if (!fs::exists(r.out_dir, ec)) return;
        std::set<std::string> present, listed;
        std::ifstream manifest(fs::path(r.out_dir) / ".korvel-sim-manifest");
        for (std::string name; std::getline(manifest, name);) listed.insert(name);
        for (const auto& entry : fs::directory_iterator(r.out_dir)) {
            const std::string path = entry.path().string();
            const std::string ext = entry.path().extension().string();
            const std::string name = entry.path().filename().string();
            if (name != ".korvel-sim-manifest") present.insert(name);
            EXPECT_TRUE(ext == ".csv" || ext == ".raw" || ext == ".qp" || name == "run.txt" ||
                        name == ".korvel-sim-manifest")
                << "unexpected file " << path;
            if (ext != ".csv" && ext != ".raw") continue;
            korvel::sim::ResultTable table;
            std::string error;
            EXPECT_TRUE(korvel::sim::read_result_file(path, table, error)) << path << ": " << error;
            EXPECT_TRUE(korvel::sim::check_table(table, error)) << path << ": " << error;
            EXPECT_GT(table.points(), 0u) << path;
        }
        if (present.count("run.txt")) {
            EXPECT_EQ(present, listed) << "the manifest lists the run's files";
        }
    }

    fs::path dir_;
};

TEST_F(HostRobustness, WorkingCircuitRunsAndLeavesReadableFiles) {
    const SimRun r = run(circuit("transistor.cir"));
    EXPECT_EQ(r.exit_code, 0) << r.messages;
    EXPECT_TRUE(fs::exists(r.out_dir / "op.csv")) << r.messages;
    expect_intact_outputs(r);
}

TEST_F(HostRobustness, NonConvergingNetlistNamesTheUnknownThatMovesMost) {
    const SimRun r = run(circuit("no_convergence.cir"));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("does not converge"), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("moves most at "), std::string::npos) << r.messages;
    expect_intact_outputs(r);
}

// A solution beyond any circuit's reach, converged (a node above 1e9 V) or not finite, is reported at its
// node, not at the first unknown of the circuit.
TEST_F(HostRobustness, RunawaySolutionNamesItsNode) {
    struct Case {
        const char* name;
        const char* elements;
        const char* node;
    };
    const Case cases[] = {
        {"far", "i1 0 far 1m\nr1 far 0 1e15\n", "node far"},
        {"not_finite", "i1 0 huge 1e10\nr1 huge 0 1e300\n", "node huge"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path netlist = dir_ / (std::string(c.name) + ".cir");
        std::ofstream(netlist) << "runaway\nr0 a 0 1k\ni0 0 a 1m\n" << c.elements << ".op\n.end\n";
        const SimRun r = run(netlist.string());
        EXPECT_NE(r.exit_code, 0);
        EXPECT_NE(r.messages.find(std::string("the solution runs away at ") + c.node), std::string::npos) << r.messages;
        expect_intact_outputs(r);
    }
}

TEST_F(HostRobustness, FloatingNodeIsReportedSingular) {
    const SimRun r = run(circuit("floating_node.cir"));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("singular"), std::string::npos) << r.messages;
    EXPECT_TRUE(r.messages.find("node b") != std::string::npos || r.messages.find("node c") != std::string::npos)
        << r.messages;
    expect_intact_outputs(r);
}

TEST_F(HostRobustness, LoopOfVoltageSourcesIsReportedSingular) {
    const SimRun r = run(circuit("voltage_loop.cir"));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("singular"), std::string::npos) << r.messages;
    EXPECT_TRUE(r.messages.find("v1") != std::string::npos || r.messages.find("v2") != std::string::npos) << r.messages;
    expect_intact_outputs(r);
}

TEST_F(HostRobustness, CollapsingTimestepStopsWithTheTimeAndHmin) {
    const SimRun r = run(circuit("collapsing_step.cir"));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("hmin"), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("at t = "), std::string::npos) << r.messages;
    // The points before the collapse are kept, in files that read back whole.
    expect_intact_outputs(r);
}

TEST_F(HostRobustness, MissingPluginIsNamed) {
    const SimRun r = run(circuit("transistor.cir"), "--plugin /nonexistent/libkorvel.so");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("/nonexistent/libkorvel.so"), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("not found"), std::string::npos) << r.messages;
    expect_intact_outputs(r);
}

TEST_F(HostRobustness, MissingPluginOfThePluginLineIsNamedWithTheLine) {
    const SimRun r = run(circuit("missing_plugin.cir"));
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("missing_plugin.cir:2"), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("no-such-dir/libkorvel.so"), std::string::npos) << r.messages;
    expect_intact_outputs(r);
}

TEST_F(HostRobustness, PluginWithoutUdmMainIsRefusedByTheExportsName) {
    const SimRun r = run(circuit("transistor.cir"), std::string("--plugin '") + KORVEL_BROKEN_PLUGIN + "'");
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.messages.find("does not export UDMMain"), std::string::npos) << r.messages;
    expect_intact_outputs(r);
}

// Instance names reach the file system only as safe names inside the output folder: before, "nsub/q1" and a
// 300-character name made the QP write fail unreported (the AC gain came out 0, exit 0), and "n/../../escaped"
// wrote escaped.qp two folders up.
TEST_F(HostRobustness, HostileInstanceNamesKeepTheirQpFilesInsideTheOutputFolder) {
    const std::string names[] = {"Nsub/q1", "N" + std::string(300, 'x'), "N/../../escaped"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name.substr(0, 20));
        const fs::path out = dir_ / "a" / "b" / "out";
        fs::remove_all(dir_ / "a");
        fs::create_directories(out / "n");  // lets "n/../.." resolve, as an earlier run's folder would
        const fs::path netlist = dir_ / "ce.cir";
        std::ofstream(netlist) << "ce\n.model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2 RB=10\n"
                                  "VCC vcc 0 12\nVIN in 0 DC 0 AC 1\nC1 in b 100u\nR1 vcc b 100k\nR2 b 0 15k\n"
                                  "RC vcc c 2.2k\nRE e 0 470\nCE e 0 1000u\n"
                               << name << " b e c qm\n.ac dec 1 1k 10k\n.save v(c)\n.end\n";
        const SimRun r = run(netlist.string(), "", "", out);
        EXPECT_EQ(r.exit_code, 0) << r.messages;
        korvel::sim::ResultTable table;
        std::string error;
        ASSERT_TRUE(korvel::sim::read_result_file((out / "ac.csv").string(), table, error)) << error;
        ASSERT_EQ(table.vectors.size(), 2u);
        EXPECT_NEAR(table.real[1][0], -105.87, 0.5) << "the AC instance ran without its operating point";
        int qp_files = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "a"))
            if (entry.path().extension() == ".qp") {
                ++qp_files;
                EXPECT_EQ(entry.path().parent_path(), out) << entry.path();
            }
        EXPECT_EQ(qp_files, 1);
        EXPECT_FALSE(fs::exists(dir_ / "a" / "escaped.qp"));
    }
}

// A QP file that cannot be written (here a folder stands where it goes) fails the AC analysis with the reason;
// before, the AC instance read nothing and the gain came out 0 with exit 0.
TEST_F(HostRobustness, AcWithoutItsQpFileFailsWithTheReason) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out / "nq1.qp" / "inside");
    const fs::path netlist = dir_ / "ce.cir";
    std::ofstream(netlist) << "ce\n.model qm korvel TYPE_DYN=1 BN0=100\nVCC vcc 0 12\nVIN b 0 DC 0.7 AC 1\n"
                              "RC vcc c 2.2k\nNQ1 b 0 c qm\n.ac dec 1 1k 10k\n.end\n";
    const SimRun r = run(netlist.string());
    EXPECT_EQ(r.exit_code, 3) << r.messages;
    EXPECT_NE(r.messages.find("ac: "), std::string::npos) << r.messages;
    EXPECT_NE(r.messages.find("nq1.qp"), std::string::npos) << r.messages;
    EXPECT_FALSE(fs::exists(out / "ac.csv"));
}

// The output folder is tried before the simulation: a folder no one can write to (/proc/self, even for root)
// ends the run at once with exit 4 instead of after every analysis with exit 3.
TEST_F(HostRobustness, UnwritableOutputFolderIsFoundBeforeTheSimulation) {
    const SimRun r = run(circuit("transistor.cir"), "", "", "/proc/self");
    EXPECT_EQ(r.exit_code, 4) << r.messages;
    EXPECT_NE(r.messages.find("cannot write to the output folder /proc/self"), std::string::npos) << r.messages;
    EXPECT_EQ(r.messages.find("Newton iterations"), std::string::npos) << "the simulation ran first: " << r.messages;
}

// Exit codes: 1 a refused netlist, 3 a failed analysis, 4 results that could not be written.
TEST_F(HostRobustness, ExitCodesTellAWriteFailureFromAFailedAnalysis) {
    const fs::path bad = dir_ / "bad.cir";
    std::ofstream(bad) << "bad\nR1 a 0\n.op\n";
    EXPECT_EQ(run(bad.string()).exit_code, 1);
    EXPECT_EQ(run(circuit("no_convergence.cir")).exit_code, 3);
    // A results file that cannot be replaced (a folder in its place).
    fs::create_directories(dir_ / "out" / "op.raw" / "inside");
    const SimRun r = run(circuit("transistor.cir"));
    EXPECT_EQ(r.exit_code, 4) << r.messages;
    EXPECT_NE(r.messages.find("op.raw"), std::string::npos) << r.messages;
}

// A run killed while writing leaves ".<file>.<pid>.<n>.tmp" behind; the next run removes those of processes
// that no longer run, and nothing else.
TEST_F(HostRobustness, TemporaryFilesOfAKilledRunAreRemovedByTheNext) {
    const fs::path out = dir_ / "out";
    fs::create_directories(out);
    const std::string dead = ".tran.csv.4999999.0.tmp", dead_raw = ".dc2.raw.4999998.17.tmp";
    const std::string alive = ".tran.csv." + std::to_string(::getpid()) + ".0.tmp";
    const std::string others[] = {".notes.tmp", "tran.csv.4999999.0.tmp", ".tran.txt.4999999.0.tmp"};
    for (const std::string& name : {dead, dead_raw, alive}) std::ofstream(out / name) << std::string(1000, 'x');
    for (const std::string& name : others) std::ofstream(out / name) << "keep";
    const SimRun r = run(circuit("transistor.cir"));
    EXPECT_EQ(r.exit_code, 0) << r.messages;
    EXPECT_FALSE(fs::exists(out / dead));
    EXPECT_FALSE(fs::exists(out / dead_raw));
    EXPECT_TRUE(fs::exists(out / alive)) << "a running process's file was removed";
    for (const std::string& name : others) EXPECT_TRUE(fs::exists(out / name)) << name;
    EXPECT_NE(r.messages.find("removed 2 temporary file(s)"), std::string::npos) << r.messages;
}

// A full disk (here a file size limit that the CSV, about 40 kB, exceeds and the raw file, about 15 kB,
// does not: 32 blocks are 16 kB in dash's units of 512 bytes, 32 kB in bash's of 1024) must not leave the
// earlier run's tran.csv beside this run's tran.raw.
TEST_F(HostRobustness, FailedWriteLeavesNoOldResultBesideANewOne) {
    const fs::path short_run = dir_ / "short.cir", long_run = dir_ / "long.cir";
    const char* rc = "t\nV1 a 0 SIN(0 1 1k)\nR1 a b 1k\nC1 b 0 1u\n";
    std::ofstream(short_run) << rc << ".tran 1u 1m 0 20u\n.end\n";
    std::ofstream(long_run) << rc << ".tran 1u 18m 0 0.4m\n.end\n";
    ASSERT_EQ(run(short_run.string()).exit_code, 0);
    const fs::path out = dir_ / "out";
    korvel::sim::ResultTable old_raw;
    std::string error;
    ASSERT_TRUE(korvel::sim::read_result_file((out / "tran.raw").string(), old_raw, error)) << error;
    const SimRun r = run(long_run.string(), "", "trap '' XFSZ; ulimit -f 32; ");
    EXPECT_EQ(r.exit_code, 4) << r.messages;
    EXPECT_NE(r.messages.find("tran.csv"), std::string::npos) << r.messages;
    korvel::sim::ResultTable csv, raw;
    ASSERT_TRUE(korvel::sim::read_result_file((out / "tran.raw").string(), raw, error)) << error;
    EXPECT_GT(raw.points(), old_raw.points()) << "the raw file is not the new one";
    if (fs::exists(out / "tran.csv")) {
        ASSERT_TRUE(korvel::sim::read_result_file((out / "tran.csv").string(), csv, error)) << error;
        EXPECT_EQ(csv.points(), raw.points()) << "tran.csv of the earlier run beside the new tran.raw";
    }
    expect_intact_outputs(r);
}

// A plug-in that stamps NaN is named with its instance and entry; before, the run said "singular matrix at
// node c (a floating node...)".
TEST_F(HostRobustness, PluginStampingNanIsNamedAsSuch) {
    const SimRun r = run(circuit("transistor.cir"), std::string("--plugin '") + KORVEL_NAN_PLUGIN + "'");
    EXPECT_EQ(r.exit_code, 3) << r.messages;
    EXPECT_NE(r.messages.find("plug-in instance nq1 stamps a non-finite value (nan) at its matrix entry 0"),
              std::string::npos)
        << r.messages;
    EXPECT_EQ(r.messages.find("singular matrix"), std::string::npos) << r.messages;
    expect_intact_outputs(r);
}

// A truncated or foreign plug-in file is refused by its header before dlopen maps it (a truncated file
// died with SIGBUS inside dlopen).
TEST_F(HostRobustness, TruncatedOrForeignPluginIsRefusedBeforeLoading) {
    const fs::path library = fs::path(KORVEL_BUILD_DIR) / "libkorvel.so";
    const auto size = fs::file_size(library);
    struct Case {
        const char* name;
        uintmax_t keep;  // bytes kept of the library; 0: a text file
        const char* message;
    } cases[] = {
        {"half.so", size / 2, "is truncated"},
        {"most.so", size - 64, "is truncated"},
        {"header.so", 64, "is truncated"},
        {"tiny.so", 10, "is not an ELF shared library"},
        {"text.so", 0, "is not an ELF shared library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path copy = dir_ / c.name;
        if (c.keep == 0) {
            std::ofstream(copy) << "not a library\n";
        } else {
            fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
            fs::resize_file(copy, c.keep);
        }
        const SimRun r = run(circuit("transistor.cir"), "--plugin '" + copy.string() + "'");
        EXPECT_EQ(r.exit_code, 1) << r.messages;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
}

}  // namespace
