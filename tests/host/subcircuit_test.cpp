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
}

TEST(Subcircuit, NodeVoltagesAgreeWithNgspice) {
    std::string exe;
    if (!find_ngspice(exe)) GTEST_SKIP() << "ngspice is not installed";
    std::string dir = temp_folder("subckt_ng");
    const std::string tight = ".options reltol=1e-8 abstol=1e-16 vntol=1e-12 gmin=1e-18\n";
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
        {".subckt s a b\nX1 a b s\n.ends\nX1 a 0 s\n", "subcircuits nested too deeply"},
        {".subckt s a b\n.tran 1n 1u\n.ends\nX1 a 0 s\n", "t.cir:3: .tran is not allowed inside a subcircuit"},
        {".subckt s a b\nR1 a b 1\n.ends\n.subckt s a b\n.ends\n", "t.cir:5: .subckt s is defined twice"},
        {".subckt s a b\nR1 a b 1\n.ends\nX1 a 0 s\nR1 b 0 1\nX1 a 0 s\n", "element 'x1.r1' is defined twice"},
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
