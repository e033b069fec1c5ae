// `korvel-sim plot`: units from vector types and channel names, series
// selection, gnuplot scripts that keep file texts quoted, and pictures that
// gnuplot really draws (PNG and SVG) or, on failure, leaves out.
#include "host/output/plot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "host/output/results.h"
#include "tests/host/temp_dir.h"

namespace fs = std::filesystem;
using namespace korvel::sim;
using korvel::sim::testing::TempDir;

namespace {

// Reads in binary so that picture bytes arrive unchanged. A file that cannot be opened gives an
// empty string, so a missing picture fails the content checks instead of stopping the test.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds 201 points, 10 µs apart, covering two periods of 1 kHz. Each entry of `real` is the
// column of the vector at the same index, so the columns must be filled in the order of `vectors`.
// The ranges matter to the axis tests: time ends at 2 ms, the current peaks at 20 mA and the
// temperature climbs from 25 to 45.
ResultTable transient_table() {
    ResultTable table;
    table.title = "half bridge";
    table.plotname = "Transient Analysis";
    table.vectors = {{"time", "time"}, {"v(c)", "voltage"}, {"i(vl)", "current"}, {"n1.tempjnct", "notype"}};
    table.real.assign(4, {});
    for (int p = 0; p <= 200; ++p) {
        const double t = 1e-5 * p;  // 0 .. 2 ms
        table.real[0].push_back(t);
        // The strict comparison puts the first point, where the sine is exactly 0, on the low
        // level of 0.5.
        table.real[1].push_back(std::sin(2 * M_PI * 1e3 * t) > 0 ? 400.0 : 0.5);
        table.real[2].push_back(0.02 * std::sin(2 * M_PI * 1e3 * t));
        table.real[3].push_back(25.0 + 1e4 * t);
    }
    return table;
}

// Builds 41 points from 10 Hz to 10 MHz, evenly spaced on a log scale. A complex table needs an
// imaginary column for every vector, so the frequency gets one filled with zeros to keep the
// column lengths equal.
ResultTable ac_table() {
    ResultTable table;
    table.title = "low pass";
    table.plotname = "AC Analysis";
    table.complex = true;
    table.vectors = {{"frequency", "frequency"}, {"v(out)", "voltage"}};
    table.real.assign(2, {});
    table.imag.assign(2, {});
    for (int p = 0; p <= 40; ++p) {
        const double f = std::pow(10.0, 1.0 + 0.15 * p);
        const double x = f / 1e3;  // pole at 1 kHz; three of them for a phase past -180
        // The result holds only real and imaginary parts, from which an angle can be recovered
        // just within -180 to 180 degrees. The true phase ends near -270, so whoever reads this
        // table has to unwrap it.
        const std::complex<double> h = 1.0 / std::pow(std::complex<double>(1.0, x), 3);
        table.real[0].push_back(f);
        table.imag[0].push_back(0.0);
        table.real[1].push_back(h.real());
        table.imag[1].push_back(h.imag());
    }
    return table;
}

// Searching backwards from position 0 can match only at the start, so this tests for the PNG
// signature as a prefix and does not scan the whole picture.
bool is_png(const std::string& path) {
    return slurp(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

// Takes the arguments by value because argv needs writable strings that live until the command
// returns. The closing nullptr is not counted in argc, and the first entry is already the input
// file, not a program name.
int run_cli(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return run_plot_command(static_cast<int>(args.size()), argv.data());
}

}  // namespace

// ---- units and quoting ----

TEST(PlotUnits, FromChannelNamesTypesAndNames) {
    struct Case {
        ResultVector vector;
        const char* unit;
    };
    // The part after the dot has to match as a whole: q2.ic is a current, yet q2.fault_ic, which
    // ends in the same letters, gets no unit.
    const Case cases[] = {
        {{"time", "time"}, "s"},
        {{"frequency", "frequency"}, "Hz"},
        {{"v(out)", "voltage"}, "V"},
        {{"i(v1)", "current"}, "A"},
        {{"v(out)", "notype"}, "V"},        // from the name when the type says nothing
        {{"I(VL)", ""}, "A"},               // case-insensitive
        {{"n1.tempjnct", "notype"}, "°C"},  // plug-in channels by name
        {{"N1.TEMPC", "notype"}, "°C"},
        {{"q2.vce", "notype"}, "V"},
        {{"q2.ic", "notype"}, "A"},
        {{"q2.pel", "notype"}, "W"},
        {{"q2.e_tot", "notype"}, "J"},
        {{"q2.cbe", "notype"}, "F"},
        {{"q2.fault_ic", "notype"}, ""},
        {{"temp", "temp-sweep"}, "°C"},
        {{"x", "notype"}, ""},
        {{"v(a.b)", "voltage"}, "V"},  // a dotted node name is not a channel
    };
    for (const auto& c : cases) EXPECT_EQ(unit_of(c.vector), c.unit) << c.vector.name << " " << c.vector.type;
    EXPECT_EQ(quantity_of("V"), "Voltage");
    EXPECT_EQ(quantity_of("°C"), "Temperature");
    EXPECT_EQ(quantity_of(""), "Value");
}

// Within single quotes gnuplot reads two quotes as one and leaves $, backquotes and backslashes
// alone, so only the quote itself needs doubling. A line break would end the command in the
// script, hence each one becomes a space.
TEST(PlotQuoting, SingleQuotesAreDoubledAndLinesStayOne) {
    EXPECT_EQ(gnuplot_quote("plain"), "'plain'");
    EXPECT_EQ(gnuplot_quote("it's"), "'it''s'");
    EXPECT_EQ(gnuplot_quote("a\nb\rc"), "'a b c'");
    EXPECT_EQ(gnuplot_quote("$1 `cmd` \\ \""), "'$1 `cmd` \\ \"'");
}

// ---- series and scripts ----

TEST(PlotSeries, PanelsPerUnitWithScaledAxes) {
    PlotRequest request;
    request.input = "tran.raw";
    // I(VL) is spelled in another case than the table's i(vl), so the lookup has to ignore case.
    request.vectors = {"v(c)", "I(VL)", "n1.tempjnct"};
    PlotData data;
    std::string error;
    ASSERT_TRUE(select_series(transient_table(), request, data, error)) << error;
    ASSERT_EQ(data.series.size(), 3u);
    EXPECT_EQ(data.series[1].unit, "A");
    EXPECT_EQ(data.x_label, "Time");
    EXPECT_FALSE(data.log_x);
    const std::string script = plot_script(data, "/tmp/d.dat", "/tmp/o.png", false, 800, 900);
    // Three series with three different units give three stacked panels.
    EXPECT_NE(script.find("set multiplot layout 3,1"), std::string::npos) << script;
    EXPECT_NE(script.find("set ylabel 'Voltage (V)'"), std::string::npos) << script;
    // The prefix follows the largest value: a 0.02 A peak is shown in mA and a 2 ms time range in
    // ms, while 400 V stays in plain volts.
    EXPECT_NE(script.find("set ylabel 'Current (mA)'"), std::string::npos) << script;
    EXPECT_NE(script.find("set ylabel 'Temperature (°C)'"), std::string::npos) << script;
    EXPECT_NE(script.find("set xlabel 'Time (ms)'"), std::string::npos) << script;
    // The data file keeps seconds; the script multiplies column 1 by 1000 to agree with the ms
    // label.
    EXPECT_NE(script.find("($1*1000)"), std::string::npos) << script;
    EXPECT_NE(script.find("title 'n1.tempjnct'"), std::string::npos) << script;
    EXPECT_NE(script.find("set output '/tmp/o.png'"), std::string::npos) << script;
    EXPECT_NE(script.find("pngcairo"), std::string::npos);
}

TEST(PlotSeries, ComplexVectorsDefaultToDecibelsOverALogAxis) {
    PlotRequest request;
    request.vectors = {"v(out)", "ph(v(out))", "re(v(out))"};
    PlotData data;
    std::string error;
    ASSERT_TRUE(select_series(ac_table(), request, data, error)) << error;
    EXPECT_TRUE(data.log_x);
    // A complex vector asked for by its bare name is turned into its decibel form, and the label
    // says so.
    EXPECT_EQ(data.series[0].label, "db(v(out))");
    EXPECT_EQ(data.series[0].unit, "dB");
    // At 10 Hz the ratio to the pole is 0.01, so each pole contributes a magnitude of
    // 1/sqrt(1.0001) and three of them the power 1.5, about -0.0013 dB.
    EXPECT_NEAR(data.series[0].values.front(), 20 * std::log10(1.0 / std::pow(1.0001, 1.5)), 1e-3);
    // Three poles: the phase runs continuously to nearly -270 degrees.
    EXPECT_EQ(data.series[1].unit, "°");
    EXPECT_LT(data.series[1].values.back(), -260.0);
    // Neighbouring points differ by at most about 30 degrees here, whereas a missed unwrap would
    // show up as a jump of nearly 360.
    for (size_t p = 1; p < data.series[1].values.size(); ++p)
        EXPECT_LT(std::fabs(data.series[1].values[p] - data.series[1].values[p - 1]), 90.0);
    EXPECT_EQ(data.series[2].unit, "V");
    const std::string script = plot_script(data, "d", "o.svg", true, 800, 600);
    EXPECT_NE(script.find("set logscale x"), std::string::npos);
    EXPECT_NE(script.find("set terminal svg"), std::string::npos);
    // The logarithmic axis keeps the plain unit although the sweep reaches 10 MHz.
    EXPECT_NE(script.find("set xlabel 'Frequency (Hz)'"), std::string::npos) << script;
}

TEST(PlotSeries, MissingVectorNamesWhatTheFileHas) {
    PlotRequest request;
    request.input = "tran.raw";
    request.vectors = {"v(nope)"};
    PlotData data;
    std::string error;
    EXPECT_FALSE(select_series(transient_table(), request, data, error));
    // The message has to name both the vector that was asked for and those that are there, so that
    // the user can correct the request.
    EXPECT_NE(error.find("v(nope)"), std::string::npos) << error;
    EXPECT_NE(error.find("i(vl)"), std::string::npos) << error;
    request.vectors = {"v(c)"};
    // Setting 1 demands a logarithmic axis, which has no place for the value 0, so the selection
    // is refused instead of dropping the point.
    request.log_x = 1;  // time starts at 0
    EXPECT_FALSE(select_series(transient_table(), request, data, error));
    EXPECT_NE(error.find("logarithmic"), std::string::npos) << error;
}

TEST(PlotSeries, SweptFamiliesBreakWhereTheScaleRunsBack) {
    // Curves break where the scale turns against its first step (no outer source that is constant along
    // them), or where the outer source of a family changes, the inner sweep rising or falling; a single
    // falling sweep is one curve.
    struct Case {
        const char* what;
        // `outer` is stored as vector 1, so it is at once the plotted i(vc) and the column
        // examined for an outer source.
        std::vector<double> x, outer;
        const char* data;
    } cases[] = {
        {"rising, no outer", {0, 1, 2, 0, 1, 2}, {0, 1, 2, 0, 2, 4}, "0 0\n1 1\n2 2\n\n0 0\n1 2\n2 4\n"},
        {"falling, no outer", {2, 1, 0}, {4, 2, 0}, "2 4\n1 2\n0 0\n"},
        {"falling family", {2, 1, 0, 2, 1, 0}, {1, 1, 1, 2, 2, 2}, "2 1\n1 1\n0 1\n\n2 2\n1 2\n0 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ResultTable table;
        table.vectors = {{"vc", "voltage"}, {"i(vc)", "current"}};
        table.real = {c.x, c.outer};
        PlotRequest request;
        request.vectors = {"i(vc)"};
        PlotData data;
        std::string error;
        ASSERT_TRUE(select_series(table, request, data, error)) << error;
        ASSERT_TRUE(write_plot_data(data, dir.file("d.dat"), error)) << error;
        // A blank line separates curves, which gnuplot treats as separate blocks. In the falling
        // family the scale goes 2, 1, 0 and then back up to 2 as the outer value changes from 1 to
        // 2, so the blank line follows the third point.
        EXPECT_EQ(slurp(dir.file("d.dat")), c.data);
    }
}

TEST(PlotSeries, SweptFamilyCurvesGetTheOuterSweepValue) {
    ResultTable table;
    table.plotname = "DC transfer characteristic";
    table.vectors = {{"vce", "voltage"}, {"ib", "current"}, {"q1.ic", "notype"}};
    table.real = {{0, 1, 2, 0, 1, 2, 0, 1, 2},
                  {1e-4, 1e-4, 1e-4, 2e-4, 2e-4, 2e-4, 3e-4, 3e-4, 3e-4},
                  {0, 1, 2, 0, 2, 4, 0, 3, 6}};
    PlotRequest request;
    request.vectors = {"q1.ic"};
    PlotData data;
    std::string error;
    ASSERT_TRUE(select_series(table, request, data, error)) << error;
    // One label per curve, made from the name and the constant value of vector 1: 1e-4 A becomes
    // 100 µA.
    EXPECT_EQ(data.curve_labels, (std::vector<std::string>{"ib = 100 µA", "ib = 200 µA", "ib = 300 µA"}));
    const std::string script = plot_script(data, "d", "o.png", false, 800, 400);
    // Blocks are counted from 0, so :::2::2 picks the third curve alone, the one with ib = 300 µA.
    EXPECT_NE(script.find("every :::2::2"), std::string::npos) << script;
    EXPECT_NE(script.find("title 'q1.ic, ib = 300 µA'"), std::string::npos) << script;

    // Vector 1 changing along a curve: no family, one legend entry.
    table.real[1][1] = 5e-4;
    ASSERT_TRUE(select_series(table, request, data, error)) << error;
    // `data` still held three labels from the earlier call, so select_series must clear them. The
    // first curve now has ib values 1e-4, 5e-4, 1e-4, which no single label could describe.
    EXPECT_TRUE(data.curve_labels.empty());
    EXPECT_EQ(plot_script(data, "d", "o.png", false, 800, 400).find("every"), std::string::npos);
}

// ---- pictures ----

TEST(PlotPicture, PngAndSvgFromRawAndCsvInAnAwkwardFolder) {
    TempDir dir;
    // The quote and the spaces in the folder name reach the script through the output path, so a
    // path that was not quoted properly would break the drawing.
    const fs::path folder = dir.path() / "it's a folder";
    fs::create_directory(folder);
    const ResultTable table = transient_table();
    std::string error;
    ASSERT_TRUE(write_raw((folder / "tran.raw").string(), table, true, error)) << error;
    ASSERT_TRUE(write_csv((folder / "tran.csv").string(), table, error)) << error;

    EXPECT_EQ(
        run_cli({(folder / "tran.raw").string(), "v(c)", "i(vl)", "n1.tempjnct", "-o", (folder / "tran.png").string()}),
        0);
    EXPECT_TRUE(is_png((folder / "tran.png").string()));

    EXPECT_EQ(run_cli({(folder / "tran.csv").string(), "v(c)", "n1.tempjnct", "-o", (folder / "tran.svg").string(),
                       "--title", "Leg 'A'"}),
              0);
    // Labels remain readable text in an SVG, so they can be searched for, which a PNG does not
    // allow. The quotes in the title have to come through undoubled.
    const std::string svg = slurp((folder / "tran.svg").string());
    EXPECT_NE(svg.find("<svg"), std::string::npos);
    EXPECT_NE(svg.find("v(c)"), std::string::npos);
    EXPECT_NE(svg.find("Temperature (°C)"), std::string::npos);
    EXPECT_NE(svg.find("Leg 'A'"), std::string::npos);
    // Comparing the entire listing also shows that no data file, script or temporary picture was
    // left beside the results.
    EXPECT_EQ(dir.entries(folder), (std::vector<std::string>{"tran.csv", "tran.png", "tran.raw", "tran.svg"}));
}

TEST(PlotPicture, AcRawFileGivesABodePlot) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(write_raw(dir.file("ac.raw"), ac_table(), false, error)) << error;
    // The magnitude is in dB and the phase in degrees, so the two series share the frequency axis
    // but not a unit.
    EXPECT_EQ(run_cli({dir.file("ac.raw"), "v(out)", "ph(v(out))", "-o", dir.file("ac.png")}), 0);
    EXPECT_TRUE(is_png(dir.file("ac.png")));
}

// A name in the file that tries to break out of its string is drawn as text.
TEST(PlotPicture, HostileVectorNameStaysText) {
    TempDir dir;
    const std::string marker = dir.file("executed");
    // The name closes the quoted string, ends the command with a semicolon, calls system() and
    // opens a new string to keep the rest valid. If gnuplot ever ran it, the marker file would
    // appear.
    const std::string hostile = "x'; system('touch " + marker + "'); print '";
    std::ofstream(dir.file("evil.csv")) << "time,\"" << hostile << "\"\n0,1\n1,2\n";
    // The column is requested by this exact text, so a full name must be accepted even though it
    // is not a valid expression.
    EXPECT_EQ(run_cli({dir.file("evil.csv"), hostile, "-o", dir.file("evil.svg")}), 0);
    EXPECT_FALSE(fs::exists(marker));
    // Finding the text in the picture proves that the name was really drawn, not just dropped.
    EXPECT_NE(slurp(dir.file("evil.svg")).find("system("), std::string::npos);
}

TEST(PlotPicture, FailuresLeaveNoPicture) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(write_raw(dir.file("t.raw"), transient_table(), true, error)) << error;
    // Status 1 means that a well-formed request could not be carried out: here an unsupported
    // picture type, then an unknown vector. Status 2 stands for a faulty command line: no output,
    // no vector, or an unknown option.
    EXPECT_EQ(run_cli({dir.file("t.raw"), "v(c)", "-o", dir.file("t.jpg")}), 1);
    EXPECT_EQ(run_cli({dir.file("t.raw"), "v(missing)", "-o", dir.file("t.png")}), 1);
    EXPECT_EQ(run_cli({dir.file("t.raw"), "v(c)"}), 2);
    EXPECT_EQ(run_cli({dir.file("t.raw"), "-o", dir.file("t.png")}), 2);
    EXPECT_EQ(run_cli({dir.file("t.raw"), "v(c)", "-o", dir.file("t.png"), "--bogus"}), 2);

    // No gnuplot on the PATH: a clear error and nothing written.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", dir.path().c_str(), 1);
    PlotRequest request;
    request.input = dir.file("t.raw");
    request.vectors = {"v(c)"};
    request.output = dir.file("t.png");
    // The outcome is kept in a variable so that PATH is restored before any check; the tests that
    // follow in this process need it to find gnuplot.
    const bool drawn = make_plot(request, error);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_FALSE(drawn);
    EXPECT_NE(error.find("gnuplot"), std::string::npos) << error;
    // This also covers the failed commands above, since they wrote to the same folder.
    EXPECT_EQ(dir.entries(dir.path()), std::vector<std::string>{"t.raw"});
}

TEST(PlotSeries, ExpressionsOfVectorsPointByPoint) {
    // Expressions against the same arithmetic done here; a sum of one unit keeps it, an offset too, a
    // product or quotient has none.
    const ResultTable t = transient_table();
    // `expected` recomputes the value at point p from the table's own columns. A bare number acts
    // as an offset and keeps the unit, as in 1 + v(c), but time*1e3 is a product without one, so
    // subtracting it from a voltage leaves no unit.
    struct Case {
        const char* expression;
        const char* unit;
        std::function<double(size_t)> expected;
    } cases[] = {
        {"v(c)-v(c)*0.5", "", [&](size_t p) { return 0.5 * t.real[1][p]; }},
        {"-(v(c) + 2) / 4", "", [&](size_t p) { return -(t.real[1][p] + 2) / 4; }},
        {"1 + v(c)", "V", [&](size_t p) { return t.real[1][p] + 1; }},
        {"1000*i(vl)", "", [&](size_t p) { return 1000 * t.real[2][p]; }},
        {"v(c)*i(vl)", "", [&](size_t p) { return t.real[1][p] * t.real[2][p]; }},
        {"n1.tempjnct - 25", "°C", [&](size_t p) { return t.real[3][p] - 25; }},
        {"V(C) - time*1e3", "", [&](size_t p) { return t.real[1][p] - t.real[0][p] * 1e3; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        PlotRequest request;
        request.vectors = {c.expression};
        PlotData data;
        std::string error;
        ASSERT_TRUE(select_series(t, request, data, error)) << error;
        ASSERT_EQ(data.series.size(), 1u);
        // The label is the expression exactly as typed, including its spaces and upper case.
        EXPECT_EQ(data.series[0].label, c.expression);
        EXPECT_EQ(data.series[0].unit, c.unit);
        for (size_t p = 0; p < t.points(); ++p) EXPECT_NEAR(data.series[0].values[p], c.expected(p), 1e-12) << p;
    }
    // The parts of a complex expression: the gain between two nodes of an AC table, in dB and degrees.
    ResultTable ac = ac_table();
    ac.vectors.push_back({"v(in)", "voltage"});
    // A constant, purely real 2 V input halves the gain, about -6.02 dB, and leaves the phase
    // untouched.
    ac.real.push_back(std::vector<double>(ac.points(), 2.0));
    ac.imag.push_back(std::vector<double>(ac.points(), 0.0));
    PlotRequest request;
    request.vectors = {"v(out)/v(in)", "ph(v(out)/v(in))", "db(v(out))-db(v(in))"};
    PlotData data;
    std::string error;
    ASSERT_TRUE(select_series(ac, request, data, error)) << error;
    EXPECT_EQ(data.series[0].label, "db(v(out)/v(in))");
    for (size_t p = 0; p < ac.points(); ++p) {
        const double db = 20 * std::log10(std::hypot(ac.real[1][p], ac.imag[1][p]) / 2);
        EXPECT_NEAR(data.series[0].values[p], db, 1e-9);
        // A difference of two decibel values must equal the decibels of the quotient, so both
        // forms are held to the same figure.
        EXPECT_NEAR(data.series[2].values[p], db, 1e-9);
    }
    EXPECT_LT(data.series[1].values.back(), -180.0) << "three poles: the phase unwrapped past -180";
    // These are an operator without a right operand, two operands without an operator, an unclosed
    // parenthesis and an unknown name inside an otherwise valid sum.
    for (const char* bad : {"v(c)-", "v(c) v(c)", "(v(c)", "v(nowhere)+1"}) {
        request.vectors = {bad};
        EXPECT_FALSE(select_series(t, request, data, error)) << bad;
    }
}

TEST(PlotSeries, PanelsPerVectorAndSixteenCurvesThatDifferEach) {
    ResultTable t = transient_table();
    PlotRequest request;
    request.vectors = {"v(c)", "v(c)-1", "i(vl)"};
    PlotData data;
    std::string error;
    ASSERT_TRUE(select_series(t, request, data, error)) << error;
    const std::string by_unit = plot_script(data, "d", "o.png", false, 800, 600);
    // v(c) and v(c)-1 are both in volts and share a panel, leaving two; with `panels` set, each of
    // the three series gets its own.
    EXPECT_NE(by_unit.find("multiplot layout 2,1"), std::string::npos) << by_unit;
    request.panels = true;
    ASSERT_TRUE(select_series(t, request, data, error)) << error;
    const std::string by_vector = plot_script(data, "d", "o.png", false, 800, 600);
    EXPECT_NE(by_vector.find("multiplot layout 3,1"), std::string::npos) << by_vector;

    // A family of 16 curves: 16 line types of 16 different colours; 17 vectors: no style twice.
    ResultTable family;
    family.vectors = {{"vce", "voltage"}, {"ib", "current"}, {"q1.ic", "current"}};
    family.real.assign(3, {});
    // Each curve runs from vce = 3 down to 0 at a constant ib, from 10 µA for k = 0 to 160 µA for
    // k = 15. The jump back to 3 coincides with the change of ib.
    for (int k = 0; k < 16; ++k)
        for (int p = 3; p >= 0; --p)  // the inner sweep falls
            family.real[0].push_back(p), family.real[1].push_back(1e-5 * (k + 1)), family.real[2].push_back(p * k);
    // A fresh request drops the `panels` setting made above.
    request = PlotRequest();
    request.vectors = {"q1.ic"};
    ASSERT_TRUE(select_series(family, request, data, error)) << error;
    ASSERT_EQ(data.curve_labels.size(), 16u);
    EXPECT_EQ(data.curve_labels.back(), "ib = 160 µA");
    const std::string script = plot_script(data, "d", "o.png", false, 800, 600);
    std::set<std::string> styles, colours;
    // Collects the style text between " lt " and the following title. The set swallows duplicates,
    // so a count below the number of curves means that two of them look alike.
    for (size_t at = script.find(" lt "); at != std::string::npos; at = script.find(" lt ", at + 1)) {
        const size_t title = script.find(" title", at);
        styles.insert(script.substr(at, title - at));
    }
    EXPECT_EQ(styles.size(), 16u) << script;
    // Skips the 8 characters of the search text and takes the 7 of a colour written as #rrggbb.
    for (size_t at = script.find("lc rgb '"); at != std::string::npos; at = script.find("lc rgb '", at + 1))
        colours.insert(script.substr(at + 8, 7));
    EXPECT_EQ(colours.size(), 16u) << script;
    // The same vector repeated 17 times still yields 17 series, so styles must depend on a curve's
    // position and not on its name. Only the whole style has to differ here, not the colour alone.
    request.vectors.assign(17, "v(c)");
    ASSERT_TRUE(select_series(t, request, data, error)) << error;
    const std::string many = plot_script(data, "d", "o.png", false, 800, 600);
    styles.clear();
    for (size_t at = many.find(" lt "); at != std::string::npos; at = many.find(" lt ", at + 1))
        styles.insert(many.substr(at, many.find(" title", at) - at));
    EXPECT_EQ(styles.size(), 17u) << many;
}
