// What korvel-sim tells a user on the terminal: the operating-point table,
// the full --help, and error messages that point at the right place (no
// "line 0", both files of an include loop, no raw binary bytes, .save
// warnings with file:line, a line with one node too many).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/output/op_table.h"
#include "tests/host/host_test_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

const char* kStage =
    "stage\n.model qn npn(IS=1e-15 BF=150)\nVCC vcc 0 12\nR1 vcc b 100k\nR2 b 0 15k\nRC vcc c 4.7k\nRE e 0 1k\n"
    "Q1 c b e qn\n.op\n";

std::string output_of(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string error_of(const std::string& text, const std::string& file = "t.cir") {
    try {
        parse_netlist(text, file);
    } catch (const NetlistError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(Terminal, OperatingPointTableHoldsTheBiasPoint) {
    auto r = run_text(kStage);
    ASSERT_TRUE(r.ok);
    const ResultTable& t = r.analyses[0].table;
    std::string table = operating_point_table(t);
    // Each row's numbers read back as the result vectors to their 6 digits: every node's voltage and
    // branch's current (the first vector's too: an operating point has no scale), the instance's six.
    std::istringstream in(table);
    std::string line, section;
    int rows = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        if (name == "node" || name == "branch" || name == "instance") {
            section = name;
            continue;
        }
        double v;
        if (section == "node" && words >> v) {
            EXPECT_NEAR(v, vec(t, "v(" + name + ")")[0], 1e-5 * std::fabs(v)) << name;
            ++rows;
        } else if (section == "branch" && words >> v) {
            EXPECT_NEAR(v, vec(t, "i(" + name + ")")[0], 1e-5 * std::fabs(v)) << name;
            ++rows;
        } else if (section == "instance" && name == "q1") {
            for (const char* c : {"q1.ic", "q1.ib", "q1.vce", "q1.vbe", "q1.tempjnct", "q1.p_tot"}) {
                ASSERT_TRUE(words >> v) << line;
                EXPECT_NEAR(v, vec(t, c)[0], 1e-5 * std::fabs(v) + 1e-300) << c;
            }
            ++rows;
        }
    }
    EXPECT_EQ(rows, 4 + 1 + 1) << table;  // vcc b c e; vcc; q1
    // Every node has its row, the first vector's too (an operating point has no scale).
    for (const char* node : {"vcc", "b", "c", "e"})
        EXPECT_NE(table.find("\n  " + std::string(node) + " "), std::string::npos) << node;
    EXPECT_NE(table.find("TEMPJNCT (C)"), std::string::npos);
    // The run prints it, --quiet does not.
    Netlist n = parse_netlist(kStage, "t.cir");
    RunOptions o;
    o.progress = false;
    o.plugin_path = std::string(KORVEL_BUILD_DIR) + "/libkorvel.so";
    for (bool quiet : {false, true}) {
        o.quiet = quiet;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        run_netlist(n, o);
        std::string printed = ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.find("Operating point") != std::string::npos, !quiet) << printed;
    }
}

TEST(Terminal, HelpListsEveryOptionOfEveryCommand) {
    std::string help = output_of(std::string(KORVEL_BUILD_DIR) + "/korvel-sim --help");
    for (const char* option : {"--out", "--quiet", "--raw-ascii", "--plugin", "--threads", "--output", "--title",
                               "--logx", "--linx", "--size", "--version", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

TEST(Terminal, ErrorMessagesPointAtTheRightPlace) {
    std::string dir = temp_folder("messages");
    // A missing file is the file's problem, not its line 0's.
    try {
        read_netlist(dir + "/missing.cir");
        ADD_FAILURE();
    } catch (const NetlistError& e) {
        EXPECT_EQ(std::string(e.what()), dir + "/missing.cir: cannot open the netlist");
    }
    // An include loop names the file that includes and the file it includes.
    std::ofstream(dir + "/top.cir") << "top\n.include a.inc\n.op\n";
    std::ofstream(dir + "/a.inc") << "R1 a 0 1\n.include top.cir\n";
    try {
        read_netlist(dir + "/top.cir");
        ADD_FAILURE();
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("a.inc:2: .include loop: " + dir + "/a.inc includes " + dir + "/top.cir"),
                  std::string::npos)
            << e.what();
    }
    std::filesystem::remove_all(dir);
    // A control byte is refused by its code and column, never echoed; other bytes that are not UTF-8 are
    // written as \xNN; UTF-8 text stays.
    std::string binary = error_of("t\nR1 a b 1k\x1b[2J\x01\n");
    EXPECT_EQ(binary.find('\x1b'), std::string::npos);
    EXPECT_NE(binary.find("t.cir:2: control character 0x1b at column 10"), std::string::npos) << binary;
    EXPECT_NE(error_of("t\nR1 a b 1kΩx!\n").find("1kΩx!"), std::string::npos);
    EXPECT_NE(error_of("t\nR1 a b 1k\xff\xfe\n").find("'1k\\xff\\xfe'"), std::string::npos);
    // One node too many, for each kind of element line.
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"R1 a b c 1k", "t.cir:3: r1: one node too many (R lines are 'n+ n- value')"},
        {"C1 a b c 1p", "c1: one node too many"},
        {"D1 a b c dm", "d1: one node too many (D lines are 'anode cathode MODEL [area]')"},
        {"V1 a b c 5", "v1: one node too many (V lines are 'n+ n- [DC] value"},
        {"I1 a b c DC 1m", "i1: one node too many"},
        {"E1 a b c d e 2", "e1: one node too many (E lines are 'n+ n- nc+ nc- gain')"},
        {"NQ1 b e c x qm", "nq1: one node too many (N lines are 'base emitter collector MODEL"},
        {"Q1 c b e s x qn", "q1: one node too many (Q lines are 'collector base emitter [substrate] MODEL"},
    };
    for (const auto& c : cases) {
        std::string what =
            error_of(std::string("t\n.model dm d\n") + c.line + "\n.model qm korvel\n.model qn npn\n.op\n");
        EXPECT_NE(what.find(c.message), std::string::npos) << c.line << " -> " << what;
    }
}

TEST(Terminal, SaveWarningCarriesFileAndLine) {
    Netlist n = parse_netlist("t\nV1 a 0 1\nR1 a 0 1k\n.save v(a)\n.save v(nowhere)\n.op\n", "w.cir");
    RunOptions o;
    o.progress = false;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run_netlist(n, o);
    std::string err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_NE(err.find("warning: w.cir:5: .save v(nowhere): no such vector"), std::string::npos) << err;
}
