// Subcircuits: expansion before numbering (names as ngspice prints them,
// parameters passed and defaulted, nesting), the same node voltages as
// ngspice on the same netlist, and the errors of definitions and X lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

// A divider inside a divider: inner's resistors take their value from the caller or the default; the
// outer one holds a transistor of a model defined in its body.
const char* kNested =
    "nested subcircuits\n"
    ".param rtop=2k\n"
    ".subckt inner a b params: r=1k\n"
    "R1 a m {r}\n"
    "R2 m b {r}\n"
    ".ends inner\n"
    ".subckt outer x y params: rr=500 gain=150\n"
    "X1 x z inner r={2*rr}\n"
    "Rz z y 1k\n"
    "Q3 x z 0 qn\n"
    ".model qn npn(IS=1e-15 BF={gain})\n"
    ".ends\n"
    "V1 in 0 5\n"
    "X1 in 0 outer rr={rtop}\n"
    "X2 in 0 inner\n"
    "Xdeep in 0 outer\n"
    ".op\n";

const ElementCard& element(const Netlist& n, const std::string& name) {
    auto it = std::find_if(n.elements.begin(), n.elements.end(), [&](const ElementCard& e) { return e.name == name; });
    if (it == n.elements.end()) throw std::runtime_error("no element " + name);
    return *it;
}

}  // namespace

TEST(Subcircuit, NamesNodesAndParameters) {
    Netlist n = parse_netlist(kNested, "nested.cir");
    struct Case {
        const char* name;
        std::vector<std::string> nodes;
        double value;
    } cases[] = {
        {"x1.x1.r1", {"in", "x1.x1.m"}, 4000},  // rr = rtop = 2k, r = 2 * rr
        {"x1.x1.r2", {"x1.x1.m", "x1.z"}, 4000},
        {"x1.rz", {"x1.z", "0"}, 1000},
        {"x2.r1", {"in", "x2.m"}, 1000},              // the default
        {"xdeep.x1.r1", {"in", "xdeep.x1.m"}, 1000},  // rr's default 500, doubled
    };
    for (const auto& c : cases) {
        const ElementCard& e = element(n, c.name);
        EXPECT_EQ(e.nodes, c.nodes) << c.name;
        EXPECT_DOUBLE_EQ(e.value, c.value) << c.name;
    }
    // The transistor became a plug-in instance with base, emitter, collector; its model is shared.
    const ElementCard& q = element(n, "x1.q3");
    EXPECT_EQ(q.type, 'n');
    EXPECT_EQ(q.nodes, (std::vector<std::string>{"x1.z", "0", "in"}));
    EXPECT_EQ(q.model, "x1.qn");  // each instance has its own model, as its parameters may differ
    EXPECT_EQ(n.models.at("x1.qn").type, "korvel");
    // An element's where is its line in the definition.
    EXPECT_EQ(element(n, "x2.r2").where.line, 5);
    // The model card of a subcircuit is one model per instance, noted once (BF=150 is mapped, nothing
    // is left over); a card with parameters left over is noted once for all its instances.
    EXPECT_TRUE(n.warnings.empty());
    Netlist chain = parse_netlist(
        "t\n.subckt s a b\nQ1 a b 0 qq\n.model qq npn(IS=1e-15 IKF=0.1)\n.ends\nX1 1 2 s\nX2 2 3 s\nX3 3 4 s\n.op\n",
        "t.cir");
    ASSERT_EQ(chain.warnings.size(), 1u);
    EXPECT_NE(chain.warnings[0].find("t.cir:4: .model x1.qq: no korvel counterpart for IKF"), std::string::npos)
        << chain.warnings[0];
}

TEST(Subcircuit, NodeVoltagesAgreeWithNgspice) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed";
    std::string dir = temp_folder("subckt_ng");
    // Tight in voltage; currents at the default abstol: Newton's residual b - J x carries the rounding of
    // the connectors' conductance times their voltage (1e3 S at 5 V: about 5e-13 A), below which no
    // current step can be told from noise.
    const std::string tight = ".options reltol=1e-8 abstol=1e-12 vntol=1e-12 gmin=1e-18\n";
    std::string text = std::string(kNested) + tight;
    // ngspice reads the model inside a subcircuit as that subcircuit's own; the values are the same.
    auto ours = run_text(text);
    ASSERT_TRUE(ours.ok) << ours.analyses[0].error;
    ResultTable ng;
    std::string err;
    ASSERT_TRUE(run_ngspice(text + ".end\n", dir, "nested", ng, err)) << err;
    for (const char* v : {"v(x1.x1.m)", "v(x1.z)", "v(x2.m)", "v(xdeep.x1.m)", "v(xdeep.z)"})
        EXPECT_NEAR(vec(ours.analyses[0].table, v)[0], vec(ng, v)[0], 1e-6) << v;
    // The transistors' current, through two mappings of the thermal voltage: within 1e-6 relative.
    EXPECT_NEAR(vec(ours.analyses[0].table, "i(v1)")[0], vec(ng, "i(v1)")[0], 1e-6 * std::fabs(vec(ng, "i(v1)")[0]));
    std::filesystem::remove_all(dir);
}

TEST(Subcircuit, PluginInstanceInsideTakesTheInstanceParameters) {
    Netlist n = parse_netlist(
        "t\n.model qm korvel\n.subckt cell b c params: beta=50\nNQ b 0 c qm BN0=beta TEMPAMB=TEMP TEMP0=v(c)\n"
        ".ends\nX7 1 2 cell beta=80\n.op\n",
        "t.cir");
    const ElementCard& q = element(n, "x7.nq");
    ASSERT_EQ(q.params.size(), 3u);
    EXPECT_TRUE(q.params[0].second.is_number);
    EXPECT_EQ(q.params[0].second.number, 80);
    EXPECT_EQ(q.params[1].second.name, "temp");
    EXPECT_EQ(q.params[2].second.name, "v(2)");  // the port's node in the caller
}

TEST(Subcircuit, ErrorsNameTheLine) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"V1 a 0 1\nX1 a 0 nothere\n", "t.cir:3: x1: unknown subcircuit 'nothere'"},
        {".subckt s a b\nR1 a b 1\n.ends\nX1 a s\n", "t.cir:5: x1: subcircuit s has 2 nodes, the line gives 1"},
        {".subckt s a b r=1\nR1 a b {r}\n.ends\nX1 a 0 s q=2\n", "t.cir:5: x1: subcircuit s has no parameter q"},
        {".subckt s a b\nR1 a b 1\n", "t.cir:2: .subckt s has no .ends"},
        {".subckt s a b\nR1 a b 1\n.ends t\n", "t.cir:4: .ends t closes .subckt s"},
        {".ends\n", "t.cir:2: .ends without .subckt"},
        {".subckt s a b\nX1 a b s\n.ends\nX1 a 0 s\n", "t.cir:5: x1: subcircuit s contains itself"},
        {".subckt s a b\nX1 a b t\n.ends\n.subckt t a b\nX1 a b s\n.ends\nX1 a 0 s\n", "subcircuit s contains itself"},
        {".subckt s a b\n.tran 1n 1u\n.ends\nX1 a 0 s\n", "t.cir:3: .tran is not allowed inside a subcircuit"},
        {".subckt s a b\nR1 a b 1\n.ends\n.subckt s a b\n.ends\n", "t.cir:5: .subckt s is defined twice"},
        {".subckt s a b\nR1 a b 1\n.ends\nX1 a 0 s\nR1 b 0 1\nX1 a 0 s\n", "element 'x1.r1' is defined twice"},
        // Ten instances of ten instances ... seven levels deep: 1e7 resistors, refused before any is read.
        {".subckt l0 a b\nR1 a b 1\n.ends\n"
         ".subckt l1 a b\nX0 a b l0\nX1 a b l0\nX2 a b l0\nX3 a b l0\nX4 a b l0\nX5 a b l0\nX6 a b l0\nX7 a b l0\n"
         "X8 a b l0\nX9 a b l0\n.ends\n"
         ".subckt l2 a b\nX0 a b l1\nX1 a b l1\nX2 a b l1\nX3 a b l1\nX4 a b l1\nX5 a b l1\nX6 a b l1\nX7 a b l1\n"
         "X8 a b l1\nX9 a b l1\n.ends\n"
         ".subckt l3 a b\nX0 a b l2\nX1 a b l2\nX2 a b l2\nX3 a b l2\nX4 a b l2\nX5 a b l2\nX6 a b l2\nX7 a b l2\n"
         "X8 a b l2\nX9 a b l2\n.ends\n"
         ".subckt l4 a b\nX0 a b l3\nX1 a b l3\nX2 a b l3\nX3 a b l3\nX4 a b l3\nX5 a b l3\nX6 a b l3\nX7 a b l3\n"
         "X8 a b l3\nX9 a b l3\n.ends\n"
         ".subckt l5 a b\nX0 a b l4\nX1 a b l4\nX2 a b l4\nX3 a b l4\nX4 a b l4\nX5 a b l4\nX6 a b l4\nX7 a b l4\n"
         "X8 a b l4\nX9 a b l4\n.ends\n"
         ".subckt l6 a b\nX0 a b l5\nX1 a b l5\nX2 a b l5\nX3 a b l5\nX4 a b l5\nX5 a b l5\nX6 a b l5\nX7 a b l5\n"
         "X8 a b l5\nX9 a b l5\n.ends\n"
         ".subckt l7 a b\nX0 a b l6\nX1 a b l6\nX2 a b l6\nX3 a b l6\nX4 a b l6\nX5 a b l6\nX6 a b l6\nX7 a b l6\n"
         "X8 a b l6\nX9 a b l6\n.ends\n"
         "X1 a 0 l7\n",
         "the subcircuits expand to more than 1000000 lines"},
    };
    for (const auto& c : cases) {
        try {
            parse_netlist(std::string("t\n") + c.text + ".op\n", "t.cir");
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const NetlistError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << " -> " << e.what();
        }
    }
}

TEST(Subcircuit, NestingIsBounded) {
    // A chain of 70 definitions, each placing the next: 66 levels are read before the limit, 64 are fine.
    auto chain = [](int levels) {
        std::string text = "t\n";
        for (int i = 0; i < levels; ++i)
            text += ".subckt s" + std::to_string(i) + " a\nX1 a s" + std::to_string(i + 1) + "\n.ends\n";
        return text + ".subckt s" + std::to_string(levels) + " a\nR1 a 0 1\n.ends\nX1 n s0\n.op\n";
    };
    Netlist deep = parse_netlist(chain(63), "t.cir");
    ASSERT_EQ(deep.elements.size(), 1u);
    EXPECT_EQ(deep.elements[0].name.size(), std::string("x1.").size() * 64 + 2);
    try {
        parse_netlist(chain(70), "t.cir");
        ADD_FAILURE();
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("x1: subcircuits nested more than 64 deep"), std::string::npos)
            << e.what();
    }
}

// A .global node is the same node inside every instance (and may be declared after them).
TEST(Subcircuit, GlobalNodesAreShared) {
    Netlist n = parse_netlist(
        "t\n.subckt load a\nR1 a vdd 1k\nR2 a m 1k\n.ends\nX1 1 load\nX2 2 load\nV1 vdd 0 5\n.global vdd\n.op\n",
        "t.cir");
    EXPECT_EQ(element(n, "x1.r1").nodes, (std::vector<std::string>{"1", "vdd"}));
    EXPECT_EQ(element(n, "x2.r1").nodes, (std::vector<std::string>{"2", "vdd"}));
    EXPECT_EQ(element(n, "x2.r2").nodes, (std::vector<std::string>{"2", "x2.m"}));
}
