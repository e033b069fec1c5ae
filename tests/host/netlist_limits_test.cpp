// The netlist reader against hostile text: values that are not finite or out
// of any sane range, point counts that would allocate gigabytes, expressions
// nested deeper than a stack holds, include trees that multiply with every
// level, control characters inside names and a parameter defined twice. Each
// is refused at its file and line before anything is run or allocated.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/netlist/reader.h"
#include "tests/host/temp_dir.h"

using namespace korvel::sim;
using korvel::sim::testing::TempDir;

namespace {

// The NetlistError text of `text` read as "h.cir", or "" when it is accepted.
// "<stem><n>.inc"
std::string numbered(const char* stem, int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%d.inc", stem, n);
    return name;
}

std::string refusal(const std::string& text) {
    try {
        parse_netlist(text, "h.cir");
    } catch (const NetlistError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(NetlistLimits, NonFiniteAndOutOfRangeValuesNameTheirLine) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {".tran {sqrt(-1)} 50n", "not a finite number"},
        {".tran 1n {1e308*10}", "not a finite number"},
        {".ac dec 5 {sqrt(-1)} 1meg", "not a finite number"},
        {".ac dec 5 1k 1e400", "not a finite number"},
        {".ac dec 100000 1 1e300", "more than the 1000000"},
        {".ac lin 5000000 1 2", "more than the 1000000"},
        {".dc V1 0 {sqrt(-1)} 0.1", "not a finite number"},
        {".dc V1 0 1 1e-7", "more than the 1000000"},
        {".dc V1 0 1 1e-3 I1 0 1 1e-3", "more than the 1000000"},
        {".options reltol={sqrt(-1)}", "not a finite number"},
        {".options reltol=2", "below 1"},
        {".options abstol=1e400", "not a finite number"},
        {".options itl1=0", "from 1 to 1000000"},
        {".options temp=-300", "outside (-273.15, 1000]"},
        {".temp {sqrt(-1)}", "not a finite number"},
        {".param p={sqrt(-1)}", "not a finite number"},
        {"V2 b 0 DC 0 AC 1e400", "not a finite number"},
        {"V2 b 0 DC 0 AC 1e30", "beyond the 1e20"},
        {"V2 b 0 PULSE(0 1 {log(0)})", "not a finite number"},
        {"R2 b 0 1e999", "not a finite number"},
    };
    for (const auto& c : cases) {
        const std::string what = refusal(std::string("t\nV1 a 0 1\nI1 a 0 1m\n") + c.line + "\nR1 a 0 1k\n.op\n");
        EXPECT_NE(what.find("h.cir:4:"), std::string::npos) << c.line << " -> " << what;
        EXPECT_NE(what.find(c.message), std::string::npos) << c.line << " -> " << what;
    }
    // The bounds themselves are not refused.
    for (const char* line :
         {".ac dec 100000 1 10", ".dc V1 0 1 2e-6", ".options reltol=0.5 itl4=1000000", "V2 b 0 DC 0 AC 1e20"})
        EXPECT_EQ(refusal(std::string("t\nV1 a 0 1\n") + line + "\nR1 a 0 1k\nR2 b 0 1\n.op\n"), "") << line;
}

TEST(NetlistLimits, DeeplyNestedExpressionIsRefusedNotAStackOverflow) {
    for (const int depth : {20000, 257}) {
        const std::string expression = std::string(depth, '(') + "1" + std::string(depth, ')');
        const std::string what = refusal("t\nR1 a 0 {" + expression + "}\n.op\n");
        EXPECT_NE(what.find("h.cir:2: expression nested more than 256 levels deep"), std::string::npos) << depth;
        EXPECT_LT(what.size(), 300u) << "the message quotes the whole expression";
    }
    // Sign and power chains recurse as deep as parentheses do.
    EXPECT_NE(refusal("t\nR1 a 0 {" + std::string(20000, '-') + "1}\n.op\n").find("nested more than"),
              std::string::npos);
    std::string tower = "2";
    for (int i = 0; i < 20000; ++i) tower += "^1";
    EXPECT_NE(refusal("t\nR1 a 0 {" + tower + "}\n.op\n").find("nested more than"), std::string::npos);
    // Real expressions are far from the limit.
    EXPECT_EQ(refusal("t\nR1 a 0 {" + std::string(100, '(') + "1k" + std::string(100, ')') + "}\n.op\n"), "");
}

TEST(NetlistLimits, IncludesAreBoundedInDepthFilesAndBytes) {
    TempDir dir("includes");
    // 65 files, each including the next: one level more than allowed.
    for (int i = 0; i <= 65; ++i)
        std::ofstream(dir.file(numbered("d", i)))
            << (i < 65 ? ".include " + numbered("d", i + 1) + "\n" : "R1 a 0 1k\n");
    std::ofstream(dir.file("deep.cir")) << "deep\n.include d1.inc\n.op\n";
    std::ofstream(dir.file("ok.cir")) << "ok\n.include d2.inc\n.op\n";
    try {
        read_netlist(dir.file("deep.cir"));
        ADD_FAILURE() << "65 levels of includes accepted";
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("d64.inc:1: .include nested more than 64 levels deep"), std::string::npos)
            << e.what();
    }
    EXPECT_EQ(read_netlist(dir.file("ok.cir")).elements.size(), 1u);  // 64 levels

    // 12 files each including the next 4 times: 4^11 inclusions, refused at once.
    for (int i = 0; i < 12; ++i) {
        std::ofstream f(dir.file(numbered("f", i)));
        for (int k = 0; k < 4 && i < 11; ++k) f << ".include f" << i + 1 << ".inc\n";
        f << "* level " << i << "\n";
    }
    std::ofstream(dir.file("amp.cir")) << "amp\n.include f0.inc\nR1 a 0 1\n.op\n";
    const auto start = std::chrono::steady_clock::now();
    try {
        read_netlist(dir.file("amp.cir"));
        ADD_FAILURE() << "4^11 inclusions accepted";
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("more than 10000 files included in all"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 10.0);

    // The bytes of the netlist and its includes, against a budget (1 GB by default).
    std::ofstream(dir.file("big.inc")) << std::string(4000, '*') << "\nR2 b 0 1\n";
    std::ofstream(dir.file("bytes.cir")) << "bytes\n.include big.inc\n.include big.inc\nR1 a 0 1\n.op\n";
    ReadLimits limits;
    limits.total_bytes = 6000;
    try {
        std::ifstream in(dir.file("bytes.cir"));
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        parse_netlist(text, dir.file("bytes.cir"), limits);
        ADD_FAILURE() << "8 kB of includes accepted with a budget of 6 kB";
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("bytes.cir:3: .include: the netlist and its includes exceed 6000 bytes"),
                  std::string::npos)
            << e.what();
    }
    EXPECT_EQ(ReadLimits{}.total_bytes, uintmax_t{1} << 30);
}

TEST(NetlistLimits, ControlCharactersInNamesAreRefusedWithTheLine) {
    struct Case {
        std::string line;
        const char* code;
    } cases[] = {
        {std::string("R1 a b\0 1k", 10), "0x00 at column 7"},
        {"R1 a b\x1b 1k", "0x1b at column 7"},
        {"R\x7f a b 1k", "0x7f at column 2"},
        {"V1 a\x01 0 1", "0x01"},
        {".param x\x02=1", "0x02"},
    };
    for (const auto& c : cases) {
        const std::string what = refusal("t\nR0 a 0 1\n" + c.line + "\nR2 b 0 1k\n.op\n");
        EXPECT_NE(what.find("h.cir:3: control character "), std::string::npos) << what;
        EXPECT_NE(what.find(c.code), std::string::npos) << what;
    }
    // Tabs separate, a control character in a comment or the title harms nothing.
    const Netlist n = parse_netlist(std::string("t\x01itle\nR1\ta\t0\t1k\n* \x01 comment\n.op\n"), "h.cir");
    ASSERT_EQ(n.elements.size(), 1u);
    EXPECT_EQ(n.elements[0].nodes[0], "a");
    EXPECT_EQ(n.title, "t itle");
}

TEST(NetlistLimits, ParameterDefinedTwiceNamesBothLines) {
    TempDir dir("params");
    std::ofstream(dir.file("p.inc")) << "* parameters\n.param x=1\n";
    std::ofstream(dir.file("top.cir")) << "top\n.include p.inc\nV1 a 0 {x}\n.param y=2 x=2\nR1 a 0 1k\n.op\n";
    try {
        read_netlist(dir.file("top.cir"));
        ADD_FAILURE() << "a second .param x accepted";
    } catch (const NetlistError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("top.cir:4: .param x is defined twice (first at "), std::string::npos) << what;
        EXPECT_NE(what.find("p.inc:2)"), std::string::npos) << what;
    }
    EXPECT_NE(
        refusal("t\n.param a=1 a=2\nR1 n 0 1\n.op\n").find("h.cir:2: .param a is defined twice (first at h.cir:2)"),
        std::string::npos);
}

// Subcircuits, Q lines, .control analyses and SPICE source forms are held to the same limits as the
// lines they stand for.
TEST(NetlistLimits, NewSyntaxMeetsTheSameLimits) {
    struct Case {
        std::string text;  // after the title
        const char* message;
    } cases[] = {
        {"X1 a s r={1e308*10}\n", "h.cir:5: '{1e308*10}' is not a finite number"},
        {"X1\x01 a s\n", "h.cir:5: control character 0x01 at column 3"},
        {"Q1 c b e\x1b qn\n", "h.cir:5: control character 0x1b at column 9"},
        {".subckt t a\nR\x7f a 0 1\n.ends\nX2 a t\n", "h.cir:6: control character 0x7f at column 2"},
        {".subckt t a r={log(0)}\nR1 a 0 {r}\n.ends\nX2 a t\n", "not a finite number"},
        {".subckt t a\n.param k=1\n.param k=2\nR1 a 0 {k}\n.ends\nX2 a t\n",
         "h.cir:7: .param k is defined twice (first at h.cir:6)"},
        {".control\nac dec 100000 1 1e300\n.endc\n", "more than the 1000000"},
        {"V2 b 0 dc=1e30\n", "beyond the 1e20"},
        {"V2 b 0 SINE(0 1e30 1k)\n", "beyond the 1e20"},
        {".ic v(b)=1e30\n", "h.cir:5: .ic: '1e30' is beyond the 1e20"},
        {".nodeset v(b)={log(0)}\n", "h.cir:5: '{log(0)}' is not a finite number"},
    };
    const std::string head = "t\n.subckt s a r=1\nR1 a 0 {r}\n.ends\n";
    const std::string tail = ".model qn npn\nR9 b 0 1\n";
    for (const auto& c : cases) {
        // (A .control block's analyses run when the netlist has none of its own.)
        const bool control = c.text.rfind(".control", 0) == 0;
        const std::string what = refusal(head + c.text + tail + (control ? "" : ".op\n"));
        EXPECT_NE(what.find(c.message), std::string::npos) << c.text << " -> " << what;
    }
    // A body's .param belongs to each instance: the same body twice, and over a netlist's .param, is fine.
    const Netlist n = parse_netlist(
        "t\n.param k=5\n.subckt t a\n.param k=2\nR1 a 0 {k}\n.ends\nX1 a t\nX2 b t\nR2 b 0 {k}\n.op\n", "h.cir");
    ASSERT_EQ(n.elements.size(), 3u);
    EXPECT_EQ(n.elements[0].value, 2);
    EXPECT_EQ(n.elements[1].value, 2);
    EXPECT_EQ(n.elements[2].value, 5);
}

TEST(NetlistLimits, SubcircuitExpansionIsBoundedBeforeItIsRead) {
    // Each level places the next one four times: 4^n lines at depth n.
    auto tree = [](int levels) {
        std::string text = "t\n";
        for (int i = 0; i < levels; ++i) {
            const std::string next = "s" + std::to_string(i + 1);
            text += ".subckt s" + std::to_string(i) + " a\n";
            for (int k = 0; k < 4; ++k) text += "X" + std::to_string(k) + " a " + next + "\n";
            text += ".ends\n";
        }
        return text + ".subckt s" + std::to_string(levels) + " a\nR1 a 0 1\n.ends\nX1 n s0\n.op\n";
    };
    EXPECT_EQ(parse_netlist(tree(3), "h.cir").elements.size(), 64u);
    ReadLimits small;
    small.expanded_lines = 100;
    try {
        parse_netlist(tree(4), "h.cir", small);
        ADD_FAILURE() << "256 lines accepted under a limit of 100";
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("x1: the subcircuits expand to more than 100 lines"), std::string::npos)
            << e.what();
    }
    // 20 levels of four are 4^20 lines: refused at once, not read.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(refusal(tree(20)).find("expand to more than 1000000 lines"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    // A chain of 100 000 definitions is measured only 64 levels deep: refused, not a stack overflow.
    std::string chain = "t\n";
    for (int i = 0; i < 100000; ++i)
        chain += ".subckt c" + std::to_string(i) + " a\nX1 a c" + std::to_string(i + 1) + "\n.ends\n";
    chain += ".subckt c100000 a\nR1 a 0 1\n.ends\nX1 n c0\n.op\n";
    EXPECT_NE(refusal(chain).find("h.cir:300005: x1: subcircuits nested more than 64 deep"), std::string::npos)
        << refusal(chain);
    small = ReadLimits{};
    small.subcircuit_depth = 2;
    EXPECT_NO_THROW(parse_netlist(tree(1), "h.cir", small));
    EXPECT_THROW(parse_netlist(tree(2), "h.cir", small), NetlistError);
}
