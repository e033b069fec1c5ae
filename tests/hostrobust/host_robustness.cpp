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

    SimRun run(const std::string& netlist, const std::string& extra = "") {
        SimRun r;
        r.out_dir = dir_ / "out";
        const fs::path err = dir_ / "stderr.txt";
        const std::string command = std::string("'") + KORVEL_BUILD_DIR + "/korvel-sim' run '" + netlist + "' --out '" +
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
    // leftovers) that reads back with a consistent shape.
    static void expect_intact_outputs(const SimRun& r) {
        std::error_code ec;
        if (!fs::exists(r.out_dir, ec)) return;
        for (const auto& entry : fs::directory_iterator(r.out_dir)) {
            const std::string path = entry.path().string();
            const std::string ext = entry.path().extension().string();
            EXPECT_TRUE(ext == ".csv" || ext == ".raw" || ext == ".qp") << "unexpected file " << path;
            if (ext != ".csv" && ext != ".raw") continue;
            korvel::sim::ResultTable table;
            std::string error;
            EXPECT_TRUE(korvel::sim::read_result_file(path, table, error)) << path << ": " << error;
            EXPECT_TRUE(korvel::sim::check_table(table, error)) << path << ": " << error;
            EXPECT_GT(table.points(), 0u) << path;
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

}  // namespace
