// The netlist reader: a table of lines it accepts with what it makes of
// them, a table of lines it refuses with the message, and the file handling
// (continuations, comments, includes relative to the including file).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host/netlist/expressions.h"
#include "tests/host/host_test_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

// A text is digits, an optional exponent, an optional scale suffix and then unit letters without
// effect. In 10uF the u scales by 1e-6 and the F is dropped; in 5V nothing scales. An m alone is
// milli while meg is a million and mil is 25.4e-6, so the longer suffixes have to be tried before
// m. An exponent and a suffix multiply: 1.5e-3k is 1.5e-3 * 1e3 = 1.5.
TEST(SpiceNumber, SuffixesAndUnits) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"1", 1},          {"1.5k", 1500}, {"2meg", 2e6}, {"2MEG", 2e6},        {"3m", 3e-3},
                 {"10mil", 254e-6}, {"4u", 4e-6},   {"5n", 5e-9},  {"6p", 6e-12},        {"7f", 7e-15},
                 {"1t", 1e12},      {"1g", 1e9},    {"1e3", 1e3},  {"-2.5e-3", -2.5e-3}, {"10uF", 10e-6},
                 {"5V", 5},         {".5", 0.5},    {"+3", 3},     {"1.5e-3k", 1.5}};
    for (const auto& c : cases) {
        double v = 0;
        ASSERT_TRUE(parse_spice_number(c.text, v)) << c.text;
        // The tolerance is relative because the values run from 1e-14 scales to 1e12 and
        // multiplying by a suffix may round the last bits.
        EXPECT_NEAR(v, c.value, std::abs(c.value) * 1e-12) << c.text;
    }
    // A number needs a digit before any suffix or exponent, so a lone sign, point or suffix is
    // refused. The words inf and nan are refused too, although the C library's strtod would read
    // them as values.
    for (const char* bad : {"", "k1", "abc", "-", ".", "e3", "inf", "nan"}) {
        double v;
        EXPECT_FALSE(parse_spice_number(bad, v)) << bad;
    }
}

TEST(Expression, ArithmeticAndParameters) {
    std::map<std::string, double> p{{"a", 2}, {"rload", 1e3}};
    EXPECT_DOUBLE_EQ(evaluate_expression("1+2*3", p), 7);
    EXPECT_DOUBLE_EQ(evaluate_expression("(1+2)*3", p), 9);
    // Powers group from the right: 2^(3^2) = 2^9 = 512, where grouping from the left would give
    // 8^2 = 64.
    EXPECT_DOUBLE_EQ(evaluate_expression("2^3^2", p), 512);
    EXPECT_DOUBLE_EQ(evaluate_expression("a**2", p), 4);
    // The sign applies to a alone and the division comes before the sum: -2 + 1000/1000 = -1. The
    // 1k shows that suffixes work inside expressions as well.
    EXPECT_DOUBLE_EQ(evaluate_expression("-a+rload/1k", p), -1);
    EXPECT_DOUBLE_EQ(evaluate_expression("sqrt(16)+max(a,3)", p), 7);
    EXPECT_DOUBLE_EQ(evaluate_expression("2.5meg/1e6", p), 2.5);
    // Division by zero is an error here and does not yield an infinity. The three lines below
    // cover an unknown name, an unclosed parenthesis and an unknown function.
    EXPECT_THROW(evaluate_expression("1/0", p), std::runtime_error);
    EXPECT_THROW(evaluate_expression("b+1", p), std::runtime_error);
    EXPECT_THROW(evaluate_expression("(1+2", p), std::runtime_error);
    EXPECT_THROW(evaluate_expression("foo(1)", p), std::runtime_error);
}

// Good lines: each is read into one element whose value or field is checked.
TEST(NetlistReader, GoodLines) {
    // The expected names are in lower case whatever the line uses. A diode without an area gets 1,
    // and a source without a DC value takes the one its waveform starts from: V3 the 0 of its
    // PULSE, V5 the 1 of its first PWL point.
    struct Case {
        const char* line;
        const char* name;
        double value;
    } cases[] = {
        {"R1 a b 1k", "r1", 1e3},
        {"rLoad A B {2*rl}", "rload", 20},
        {"R2 a 0 rl", "r2", 10},
        {"C1 a 0 10uF", "c1", 10e-6},
        {"C2 a 0 1n ic=2", "c2", 1e-9},
        {"L1 a b 1mH IC = 0.5", "l1", 1e-3},
        {"D1 a b dm", "d1", 1},
        {"D2 a b dm 2", "d2", 2},
        {"V1 a 0 5", "v1", 5},
        {"V2 a 0 DC 3 AC 1 90", "v2", 3},
        {"V3 a 0 PULSE(0 5 1u 10n 10n 5u 10u)", "v3", 0},
        {"V4 a 0 dc 1 sin(1 2 1k)", "v4", 1},
        {"V5 a 0 PWL(0 1 1m 2 2m 0)", "v5", 1},
        {"V6 a 0 EXP(0 1 1u 1u 5u 1u)", "v6", 0},
        {"I1 a 0 1mA", "i1", 1e-3},
        {"E1 a 0 b 0 10", "e1", 10},
        {"G1 a 0 b 0 1m", "g1", 1e-3},
    };
    for (const auto& c : cases) {
        // The two lines above the tested one define rl and dm for the cases that use them and add
        // no element, so the tested line is elements[0]. With rl=10, {2*rl} gives 20 and the bare
        // word rl gives 10.
        std::string text = std::string("title\n.param rl=10\n.model dm d(is=1e-14)\n") + c.line + "\n.op\n.end\n";
        Netlist n = parse_netlist(text, "t.cir");
        ASSERT_EQ(n.elements.size(), 1u) << c.line;
        const auto& e = n.elements[0];
        EXPECT_EQ(e.name, c.name) << c.line;
        // Sources keep their DC value in source.dc and the other element types in value, so the
        // field to compare depends on the type letter.
        double v = (e.type == 'v' || e.type == 'i') ? e.source.dc : e.value;
        // Where the table expects 0, as for V3 and V6, the tolerance is 0 too and the result must
        // be exactly zero.
        EXPECT_NEAR(v, c.value, std::abs(c.value) * 1e-12) << c.line;
    }
}

TEST(NetlistReader, SourceFieldsAndPluginDevice) {
    Netlist n = parse_netlist(
        "t\n.param vb=2.5\n.model q korvel(BN0=100 ISAT0=1e-12)\n"
        "V1 a 0 DC 3 AC 2 45 PULSE(0 5 1u 10n 10n 5u 10u)\n"
        "NQ1 b e c q VEARLY=50 TEMPAMB=temp TEMP0=vb TEMPJNCT0=v(c)\n"
        "NQ2 b e c q list=\"1,0,0\"\n"
        ".tran 1u 100u 0 1u uic\n.ac dec 10 1 1meg\n.dc v1 0 5 0.5\n.options reltol=1e-4 method=trap hmin=1p\n"
        ".temp 50\n.save v(a) nq1.vce\n.end\n",
        "t.cir");
    // Elements keep the order of their lines: V1, NQ1, NQ2. The model, the options and the
    // analyses in between take no place in this list.
    const auto& v = n.elements[0];
    EXPECT_EQ(v.source.ac_magnitude, 2);
    EXPECT_EQ(v.source.ac_phase_deg, 45);
    EXPECT_EQ(v.source.wave.args.size(), 7u);
    const auto& q = n.elements[1];
    // The parameters stay in the order written, and the count is asserted first because the lines
    // below index up to 3.
    ASSERT_EQ(q.params.size(), 4u);
    EXPECT_EQ(q.params[0].first, "VEARLY");
    EXPECT_TRUE(q.params[0].second.is_number);
    EXPECT_EQ(q.params[0].second.number, 50);
    // Values that are not numerals keep their text as a name. That holds for the host quantities
    // temp and v(c), and also for vb, although vb is a .param of this netlist.
    EXPECT_EQ(q.params[1].second.name, "temp");
    EXPECT_EQ(q.params[2].second.name, "vb");
    EXPECT_EQ(q.params[3].second.name, "v(c)");
    // The quotes make the list one text: its commas are kept and it is not split into values here.
    EXPECT_TRUE(n.elements[2].has_list);
    EXPECT_EQ(n.elements[2].list, "1,0,0");
    ASSERT_EQ(n.analyses.size(), 3u);
    EXPECT_TRUE(n.analyses[0].uic);
    EXPECT_EQ(n.analyses[1].ac_points, 10);
    EXPECT_EQ(n.options.reltol, 1e-4);
    EXPECT_EQ(n.options.method, IntegrationMethod::Trapezoidal);
    // Without the option the method is auto, as with method=auto over an earlier gear.
    EXPECT_EQ(parse_netlist("t\n.end\n", "t.cir").options.method, IntegrationMethod::Auto);
    // A later .options line replaces what an earlier one set; if the first won, the result would
    // be gear.
    EXPECT_EQ(parse_netlist("t\n.options gear\n.options method=auto\n.end\n", "t.cir").options.method,
              IntegrationMethod::Auto);
    EXPECT_EQ(n.options.hmin, 1e-12);
    EXPECT_EQ(n.temp_celsius, 50);
    EXPECT_EQ(n.saves.size(), 2u);
}

// Bad lines: the reader names the line and says what is wrong.
TEST(NetlistReader, BadLinesNameLineAndReason) {
    // Each message is a fragment of the full error text, so the wording around it may change
    // without touching the table. Several cases need the right context to reach their own check:
    // .dc v1 must find its source before the step is judged, and dm and qm must exist to be
    // refused as the wrong kind of model.
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {"R1 a b", "missing value"},
        {"R1 a b 0", "must not be zero"},
        {"R1 a b 1x2", "bad number"},
        {"R1 a b 1k extra", "unexpected 'extra'"},
        {"C1 a 0 -1p", "must not be negative"},
        {"C1 a 0 1p ic", "'ic' needs"},
        {"Q1 c b e mod", "unknown model 'mod'"},
        {"Q1 c b e dm", "not an npn or pnp model"},
        {"Q1 c b e", "expected collector base emitter"},
        {"Q1 c b e qm 1 2", "unexpected '2'"},
        {"M1 d g s b nmos", "not supported"},
        {"V9 a 0 PULSE(0)", "PULSE takes"},
        {"V9 a 0 PWL(0 1 2)", "pairs"},
        {"V9 a 0 PWL(1 1 0 2)", "must not decrease"},
        {"V9 a 0 SIN(0 1)", "SIN takes"},
        {"V9 a 0 5 bogus", "unexpected 'bogus'"},
        {"E1 a 0 b 0", "missing gain"},
        {"R1 a b {1+}", "expected a number"},
        {"R1 a b {unknownp}", "unknown parameter"},
        {".param 1x=3", "bad name"},
        {".param a", "name=value"},
        {".model m1 npn(bf=0)", "BF must be positive"},
        {".model m1 bsim4", "not supported"},
        {".model m1 d(xyz=1)", "XYZ is not supported"},
        {".dc v9 0 1 0.1", "not an independent source"},
        {".dc v1 0 1 0", "step must not be zero"},
        {".dc v1 0 1 -0.1", "wrong sign"},
        {".tran 0 1m", "must be positive"},
        {".tran 1u", ".tran takes"},
        {".ac dec 0 1 1k", "positive integer"},
        {".ac log 10 1 1k", "dec, oct or lin"},
        {".options method=euler", "auto, gear or trap"},
        {".options =1", "'=' without an option name"},
        {".tran 1n 1u 0 start=0", "tstart given twice"},
        {".tran 1n 1u stop=2u", "unknown keyword 'stop'"},
        {".options reltol=-1", "must be positive"},
        {".options threads=2.5", "whole number from 0 to 256"},
        {".options threads=-1", "whole number from 0 to 256"},
        {".temp", ".temp takes"},
        {".ic v(a)", "expected v(node)=value"},
        {".subckt x a b", "has no .ends"},
        {".frobnicate", "unknown control line"},
        {"NQ1 b e c", "missing model name"},
        {"NQ1 b e c qm BN0", "PARAM=value"},
        {"NQ1 b e c qm BN0=zz", "neither a number nor a host quantity"},
        {"NQ1 b e c qm BN0=1 BN0=2", "given twice"},
        {"NQ1 b e c qm list=1,2", "quoted text"},
        {"NQ1 b e c dm", "not a korvel model"},
        {"D1 a b qm", "not a diode model"},
        {"D1 a b nomodel", "unknown model"},
        {".include nonexistent.cir", "cannot open"},
        {".plugin spice x.so", "korvel PATH"},
    };
    for (const auto& c : cases) {
        std::string text = std::string("title\n.model qm korvel\n.model dm d\nV1 a 0 1\n") + c.line + "\n.op\n";
        try {
            parse_netlist(text, "bad.cir");
            // This records a failure without leaving the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const NetlistError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find("bad.cir:5:"), std::string::npos) << c.line << " -> " << what;
            EXPECT_NE(what.find(c.message), std::string::npos) << c.line << " -> " << what;
        }
    }
}

TEST(NetlistReader, ContinuationWithoutALine) {
    try {
        // The title is not a line that can be continued. Joining "+ 1k" to it would lose the value
        // without a word.
        parse_netlist("title\n+ 1k\n", "c.cir");
        ADD_FAILURE();
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("c.cir:2: continuation"), std::string::npos) << e.what();
    }
}

TEST(NetlistReader, ListingOptionsAreIgnoredWithAWarning) {
    Netlist n = parse_netlist("t\n.options noacct post reltol=1e-4\nR1 a 0 1\n.op\n", "t.cir");
    EXPECT_EQ(n.options.reltol, 1e-4);
    // One warning for noacct and one for post; reltol on the same line still takes effect.
    ASSERT_EQ(n.warnings.size(), 2u);
    EXPECT_NE(n.warnings[0].find("t.cir:2: .options noacct ignored"), std::string::npos) << n.warnings[0];
}

// Forms other SPICE netlists use for the same things, each read as its korvel-sim form.
TEST(NetlistReader, SpiceFormsReadAsTheirOwn) {
    // The forms covered are dc= and ac= on a source, SINE for SIN, r= and c= before a value, '$'
    // after a blank as the start of a comment, and START= and TMAX= in place of the positional
    // .tran fields.
    Netlist n = parse_netlist(
        "t\nV1 a 0 dc=5 ac=1 $ a supply\nV2 b 0 DC 0 SINE(0 1 1k)\nR1 a b r=1k\nC1 b 0 c=2p\n"
        "R2 b 0 3.3k $ load\nR3 a$b 0 1k\n.tran 1n 1u START=100n TMAX=5n\n",
        "t.cir");
    ASSERT_EQ(n.elements.size(), 6u);
    EXPECT_EQ(n.elements[0].source.dc, 5);
    EXPECT_EQ(n.elements[0].source.ac_magnitude, 1);
    EXPECT_EQ(n.elements[1].source.wave.shape, Waveform::Shape::Sin);
    EXPECT_EQ(n.elements[2].value, 1000);
    EXPECT_DOUBLE_EQ(n.elements[3].value, 2e-12);
    EXPECT_EQ(n.elements[4].value, 3300);
    EXPECT_EQ(n.elements[5].nodes[0], "a$b");  // '$' inside a name is no comment
    EXPECT_DOUBLE_EQ(n.analyses[0].tstart, 100e-9);
    EXPECT_DOUBLE_EQ(n.analyses[0].tmax, 5e-9);
}

// A .param line holds for the whole netlist, also for the lines above it.
TEST(NetlistReader, ParamsHoldForLinesBeforeThem) {
    // Both parameters come after the lines that use them, so they have to be collected before any
    // element value is worked out. With rl = 1000, R1 is 2 * 1000 = 2000 and vs is 1000/100 = 10.
    Netlist n = parse_netlist("t\nR1 a 0 {rl*2}\nV1 a 0 vs\n.param rl=1k\n.param vs={rl/100}\n.op\n", "t.cir");
    EXPECT_EQ(n.elements[0].value, 2000);
    EXPECT_EQ(n.elements[1].source.dc, 10);
}

// Analyses korvel-sim does not have are skipped with a warning; the others run.
TEST(NetlistReader, AnalysesItLacksAreSkipped) {
    Netlist n = parse_netlist("t\nV1 a 0 1\nR1 a 0 1\n.tf v(a) V1\n.noise v(a) V1 dec 10 1 1k\n.op\n", "t.cir");
    // The .op is what remains; .tf and .noise leave a warning each and no entry among the
    // analyses.
    ASSERT_EQ(n.analyses.size(), 1u);
    ASSERT_EQ(n.warnings.size(), 2u);
    EXPECT_NE(n.warnings[0].find("t.cir:4: .tf skipped (korvel-sim has no such analysis"), std::string::npos)
        << n.warnings[0];
}

TEST(NetlistReader, UnknownOptionsWarnOncePerName) {
    Netlist n =
        parse_netlist("t\n.options lvlcod=2 accurate warn=1 reltol=1e-4\n.options accurate\nR1 a 0 1\n.op\n", "t.cir");
    EXPECT_EQ(n.options.reltol, 1e-4);
    ASSERT_EQ(n.warnings.size(), 3u);
    EXPECT_NE(n.warnings[0].find("t.cir:2: .options lvlcod ignored"), std::string::npos) << n.warnings[0];
    EXPECT_NE(n.warnings[1].find(".options accurate ignored"), std::string::npos) << n.warnings[1];
    EXPECT_NE(n.warnings[2].find(".options warn ignored"), std::string::npos) << n.warnings[2];
}

// Analyses written as control commands run when the netlist has none of its own; the rest is named once.
TEST(NetlistReader, ControlBlockAnalyses) {
    // The block mixes commands with a counterpart in the reader (tran, ac, meas) with ones that
    // have none (set, plot). The plot appears twice to show that a skipped command is named once.
    const char* block =
        ".control\nset color0=white\ntran 1n 1u\nrun\nplot v(a)\nplot v(b)\nac dec 10 1 1k\n"
        "meas tran va MAX v(a)\n.endc\n";
    Netlist only = parse_netlist(std::string("t\nV1 a 0 1\nR1 a 0 1\n") + block, "t.cir");
    ASSERT_EQ(only.analyses.size(), 2u);
    EXPECT_EQ(only.analyses[0].kind, AnalysisCard::Kind::Tran);
    EXPECT_EQ(only.analyses[0].tstop, 1e-6);
    EXPECT_EQ(only.analyses[0].where.line, 6);
    EXPECT_EQ(only.analyses[1].kind, AnalysisCard::Kind::Ac);
    ASSERT_EQ(only.measures.size(), 1u);
    EXPECT_EQ(only.measures[0].name, "va");
    ASSERT_EQ(only.warnings.size(), 1u);
    // The run command is passed over without being listed, since the analyses taken from the block
    // run anyway.
    EXPECT_NE(only.warnings[0].find("t.cir:5: .control: skipped set, plot (korvel-sim runs no control script)"),
              std::string::npos)
        << only.warnings[0];
    // The same block after an .op of the netlist's own: now tran and ac are skipped as well and
    // join the list in the order they were met, leaving the .op as the single analysis.
    Netlist both = parse_netlist(std::string("t\nV1 a 0 1\nR1 a 0 1\n.op\n") + block, "t.cir");
    ASSERT_EQ(both.analyses.size(), 1u);
    EXPECT_EQ(both.analyses[0].kind, AnalysisCard::Kind::Op);
    ASSERT_EQ(both.warnings.size(), 1u);
    EXPECT_NE(both.warnings[0].find("skipped set, tran, plot, ac (the netlist's own analysis cards run"),
              std::string::npos)
        << both.warnings[0];
}

TEST(NetlistReader, DuplicateNamesAndCase) {
    // Names are compared without regard to case, so R1 and r1 clash even though their nodes and
    // values differ.
    EXPECT_THROW(parse_netlist("t\nR1 a 0 1\nr1 b 0 2\n", "t.cir"), NetlistError);
    Netlist n = parse_netlist("t\nR1 OUT 0 1K\n.OP\n.END\n", "t.cir");
    EXPECT_EQ(n.elements[0].nodes[0], "out");
    EXPECT_EQ(n.elements[0].value, 1000);
}

TEST(NetlistReader, CommentsContinuationAndEnd) {
    // The inline comment has to be cut before the continuation is joined, or the 2k would vanish
    // into it and R1 would have no value. R9 stands after .end and must not be read, which the
    // count of two elements checks.
    Netlist n = parse_netlist(
        "my title\n* a comment\nR1 a 0 ; inline comment\n+ 2k\nV1 a 0 1 ; source\n.control\nrun\n.endc\n.op\n.end\n"
        "R9 x y 1\n",
        "t.cir");
    EXPECT_EQ(n.title, "my title");
    ASSERT_EQ(n.elements.size(), 2u);
    EXPECT_EQ(n.elements[0].value, 2000);
}

TEST(NetlistReader, IncludeIsRelativeToTheIncludingFile) {
    std::string dir = temp_folder("include");
    std::filesystem::create_directories(dir + "/sub/deeper");
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete on disk before they are read. The name deeper/b.inc exists under sub but not beside
    // top.cir, so resolving it from the top file's folder would fail.
    std::ofstream(dir + "/top.cir") << "top\n.include sub/a.inc\nR1 n 0 {ra}\n.op\n";
    std::ofstream(dir + "/sub/a.inc") << ".include deeper/b.inc\n.param ra=3k\n";
    std::ofstream(dir + "/sub/deeper/b.inc") << "V1 n 0 1\n";
    Netlist n = read_netlist(dir + "/top.cir");
    // Included lines take the place of their .include, so V1 from the innermost file comes before
    // R1. An included file has no title: its first line is read as an element. R1 gets ra = 3000
    // from a.inc.
    ASSERT_EQ(n.elements.size(), 2u);
    EXPECT_EQ(n.elements[0].name, "v1");
    EXPECT_EQ(n.elements[1].value, 3000);
    // An error inside an included file names that file and its line.
    std::ofstream(dir + "/sub/deeper/b.inc") << "V1 n 0 1\nR7 n\n";
    try {
        read_netlist(dir + "/top.cir");
        ADD_FAILURE();
    } catch (const NetlistError& e) {
        EXPECT_NE(std::string(e.what()).find("b.inc:2:"), std::string::npos) << e.what();
    }
    // A device file is refused instead of read for ever.
    std::ofstream(dir + "/dev.cir") << "dev\n.include /dev/zero\n";
    EXPECT_THROW(read_netlist(dir + "/dev.cir"), NetlistError);
    // A file that includes itself is refused, not followed for ever.
    std::ofstream(dir + "/loop.cir") << "loop\n.include loop.cir\n";
    EXPECT_THROW(read_netlist(dir + "/loop.cir"), NetlistError);
    // A failed ASSERT above returns early and leaves the folder in place.
    std::filesystem::remove_all(dir);
}
