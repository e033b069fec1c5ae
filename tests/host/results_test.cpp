// Result files: CSV and raw round trips to the same doubles, ngspice loading
// our raw files (and our reader loading ngspice's), and failed writes that
// leave nothing behind.
#include "host/output/results.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "host/output/process.h"
#include "tests/host/temp_dir.h"

namespace fs = std::filesystem;
using namespace korvel::sim;
using korvel::sim::testing::TempDir;

namespace {

// Binary mode keeps every byte as it is in the file. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content; the stream is flushed and closed on return, so a reader called next
// sees the complete text.
void spit(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// With == the values 0.0 and -0.0 would pass as equal, so the bits are compared to catch a lost
// sign. Two NaNs count as equal whatever their bits.
bool same_bits(double a, double b) {
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Values that a careless number text would not bring back.
const std::vector<double> kAwkward = {0.1,
                                      1.0 / 3.0,
                                      -2.0 / 3.0,
                                      1e-300,
                                      std::numeric_limits<double>::denorm_min(),
                                      std::numeric_limits<double>::max(),
                                      -std::numeric_limits<double>::min(),
                                      123456789.12345678,
                                      -0.0,
                                      0.0,
                                      299792458.0,
                                      1.0000000000000002};

// The awkward values run forwards in v(out) and backwards, negated and scaled, in i(v1), so that
// swapped columns or rows show up as differences.
ResultTable real_table() {
    ResultTable table;
    table.title = "RC step";
    table.plotname = "Transient Analysis";
    table.vectors = {{"time", "time"}, {"v(out)", "voltage"}, {"i(v1)", "current"}, {"q1.tempjnct", "temperature"}};
    table.real.assign(4, {});
    for (size_t p = 0; p < kAwkward.size(); ++p) {
        table.real[0].push_back(1e-9 * static_cast<double>(p));
        table.real[1].push_back(kAwkward[p]);
        // The scaling adds more edge cases: at p = 7 the smallest denormal times 1e-3 underflows
        // to -0.0, and at p = 5 the smallest normal number becomes a denormal.
        table.real[2].push_back(-kAwkward[kAwkward.size() - 1 - p] * 1e-3);
        table.real[3].push_back(25.0 + std::sqrt(static_cast<double>(p)));
    }
    return table;
}

// Every vector has both a real and an imaginary column of the same length; the writers refuse a
// table where these do not match.
ResultTable complex_table() {
    ResultTable table;
    table.title = "RC low-pass";
    table.plotname = "AC Analysis";
    table.complex = true;
    table.vectors = {{"frequency", "frequency"}, {"v(out)", "voltage"}, {"i(v1)", "current"}};
    table.real.assign(3, {});
    table.imag.assign(3, {});
    for (size_t p = 0; p < kAwkward.size(); ++p) {
        // The exponent step of 0.37 gives frequencies without a short decimal form, from 10 Hz up
        // to about 117 kHz.
        const double f = std::pow(10.0, 1.0 + 0.37 * static_cast<double>(p));
        table.real[0].push_back(f);
        // The frequency has a plain zero as imaginary part. The CSV file has no column for it, so
        // the reader must supply exactly +0.0 for the bit comparison to hold.
        table.imag[0].push_back(0.0);
        // w is the angular frequency times a time constant of 1 us. The low-pass 1 / (1 + j w)
        // then splits into 1 / (1 + w * w) and -w / (1 + w * w), as stored below.
        const double w = 2.0 * M_PI * f * 1e-6;
        table.real[1].push_back(1.0 / (1.0 + w * w));
        table.imag[1].push_back(-w / (1.0 + w * w));
        table.real[2].push_back(kAwkward[p] * 1e-3);
        table.imag[2].push_back(-kAwkward[kAwkward.size() - 1 - p]);
    }
    return table;
}

// Vectors are matched by name, not by position, and extra vectors in actual are accepted. A failed
// ASSERT leaves only this helper, so the calling test goes on.
void expect_same_vectors(const ResultTable& expected, const ResultTable& actual, bool compare_types = true) {
    ASSERT_EQ(actual.complex, expected.complex);
    ASSERT_EQ(actual.points(), expected.points());
    for (size_t v = 0; v < expected.vectors.size(); ++v) {
        // The size serves as the mark for "not found", which the ASSERT below turns into a failure
        // before it could be used as an index.
        size_t found = actual.vectors.size();
        for (size_t a = 0; a < actual.vectors.size(); ++a)
            if (actual.vectors[a].name == expected.vectors[v].name) found = a;
        ASSERT_LT(found, actual.vectors.size()) << "vector " << expected.vectors[v].name << " missing";
        if (compare_types) {
            EXPECT_EQ(actual.vectors[found].type, expected.vectors[v].type);
        }
        for (size_t p = 0; p < expected.points(); ++p) {
            // A plain EXPECT reports every differing point in one run instead of stopping at the
            // first.
            EXPECT_TRUE(same_bits(actual.real[found][p], expected.real[v][p]))
                << expected.vectors[v].name << "[" << p << "]: " << actual.real[found][p]
                << " != " << expected.real[v][p];
            if (expected.complex) {
                EXPECT_TRUE(same_bits(actual.imag[found][p], expected.imag[v][p]))
                    << "imag " << expected.vectors[v].name << "[" << p << "]";
            }
        }
    }
}

}  // namespace

// ---- CSV ----

TEST(CsvFile, RoundTripsToTheSameDoubles) {
    TempDir dir;
    ResultTable table = real_table();
    // Infinities have no digits to print, so they need a text that the reader understands as well.
    table.real[1].back() = std::numeric_limits<double>::infinity();
    table.real[2].back() = -std::numeric_limits<double>::infinity();
    std::string error;
    ASSERT_TRUE(write_csv(dir.file("tran.csv"), table, error)) << error;
    ResultTable back;
    ASSERT_TRUE(read_csv(dir.file("tran.csv"), back, error)) << error;
    EXPECT_FALSE(back.complex);
    // The CSV header has only vector names, so the reader has to work out the plot name, and the
    // types compared below, by itself.
    EXPECT_EQ(back.plotname, "Transient Analysis");
    expect_same_vectors(table, back);
}

TEST(CsvFile, WritesLowerCaseHeaderAndSeventeenDigits) {
    TempDir dir;
    ResultTable table;
    table.vectors = {{"V1", "notype"}, {"V(OUT)", "voltage"}, {"Q1.TEMPJNCT", "notype"}};
    // 17 significant digits are enough to bring any double back. They show 0.1 as
    // 0.10000000000000001, while 27 stays short and -0.0 keeps its sign.
    table.real = {{0.0, 1.0}, {0.1, 1.0 / 3.0}, {27.0, -0.0}};
    std::string error;
    ASSERT_TRUE(write_csv(dir.file("dc.csv"), table, error)) << error;
    EXPECT_EQ(slurp(dir.file("dc.csv")),
              "v1,v(out),q1.tempjnct\n"
              "0,0.10000000000000001,27\n"
              "1,0.33333333333333331,-0\n");
}

TEST(CsvFile, ComplexTablesGetReAndImColumnsAndReadBackComplex) {
    TempDir dir;
    const ResultTable table = complex_table();
    std::string error;
    ASSERT_TRUE(write_csv(dir.file("ac.csv"), table, error)) << error;
    const std::string text = slurp(dir.file("ac.csv"));
    // Three complex vectors give five columns, because the frequency is written once without a
    // re/im pair. The reader must join the pairs under the original names again.
    EXPECT_EQ(text.substr(0, text.find('\n')), "frequency,re(v(out)),im(v(out)),re(i(v1)),im(i(v1))");
    ResultTable back;
    ASSERT_TRUE(read_csv(dir.file("ac.csv"), back, error)) << error;
    EXPECT_EQ(back.plotname, "AC Analysis");
    expect_same_vectors(table, back);
}

TEST(CsvFile, QuotesNamesWithCommas) {
    TempDir dir;
    ResultTable table;
    // Each name tests one danger to the header: the separator, the quote character itself and a
    // line break.
    table.vectors = {{"v-sweep", "notype"}, {"a,b", "notype"}, {"say \"x\"", "notype"}, {"two\nlines", "notype"}};
    table.real = {{1.0}, {2.0}, {3.0}, {4.0}};
    std::string error;
    ASSERT_TRUE(write_csv(dir.file("q.csv"), table, error)) << error;
    ResultTable back;
    ASSERT_TRUE(read_csv(dir.file("q.csv"), back, error)) << error;
    ASSERT_EQ(back.vectors.size(), 4u);
    EXPECT_EQ(back.vectors[1].name, "a,b");
    EXPECT_EQ(back.vectors[2].name, "say \"x\"");
    // Commas and quotes survive the round trip, but a line break comes back as a space.
    EXPECT_EQ(back.vectors[3].name, "two lines");
    EXPECT_EQ(back.real[3][0], 4.0);
}

TEST(CsvFile, ReaderNamesTheBadLine) {
    TempDir dir;
    spit(dir.file("bad.csv"), "time,v(a)\n0,1\n1,zwei\n");
    ResultTable back;
    std::string error;
    EXPECT_FALSE(read_csv(dir.file("bad.csv"), back, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
    // The last row has one field where the header has two; it must be refused, not filled up.
    spit(dir.file("short.csv"), "time,v(a)\n0,1\n1\n");
    EXPECT_FALSE(read_csv(dir.file("short.csv"), back, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

// ---- raw files, our own reader ----

TEST(RawFile, HeaderFollowsNgspiceOrderWithoutCommandLine) {
    TempDir dir;
    const ResultTable table = real_table();
    std::string error;
    ASSERT_TRUE(write_raw(dir.file("tran.raw"), table, true, error)) << error;
    const std::string text = slurp(dir.file("tran.raw"));
    std::istringstream in(text);
    std::vector<std::string> lines;
    // The size is tested before getline, so reading stops after the twelfth line and never takes
    // binary data for text. Seven fixed lines, four variables and "Binary:" make twelve.
    for (std::string line; lines.size() < 12 && std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[0], "Title: RC step");
    // Only the key is compared, because the date differs from run to run.
    EXPECT_EQ(lines[1].rfind("Date: ", 0), 0u);
    EXPECT_EQ(lines[2], "Plotname: Transient Analysis");
    EXPECT_EQ(lines[3], "Flags: real");
    EXPECT_EQ(lines[4], "No. Variables: 4");
    EXPECT_EQ(lines[5], "No. Points: " + std::to_string(kAwkward.size()));
    EXPECT_EQ(lines[6], "Variables:");
    // A variable line is a tab, the index, a tab, the name, a tab and the type, with the index
    // counted from 0.
    EXPECT_EQ(lines[7], "\t0\ttime\ttime");
    EXPECT_EQ(lines[8], "\t1\tv(out)\tvoltage");
    EXPECT_EQ(lines[10], "\t3\tq1.tempjnct\ttemperature");
    EXPECT_EQ(lines[11], "Binary:");
    EXPECT_EQ(text.find("Command:"), std::string::npos);
    // The 8 skips the marker and its line break, so data is the offset of the first value.
    const size_t data = text.find("Binary:\n") + 8;
    // Four vectors of 12 points at 8 bytes make 384 bytes; the exact size rules out padding or a
    // line break after the data.
    EXPECT_EQ(text.size() - data, 8 * 4 * kAwkward.size());
}

TEST(RawFile, BinaryAndAsciiRoundTripToTheSameDoubles) {
    TempDir dir;
    for (const bool complex : {false, true}) {
        for (const bool binary : {true, false}) {
            SCOPED_TRACE(std::string(complex ? "complex" : "real") + (binary ? " binary" : " ascii"));
            const ResultTable table = complex ? complex_table() : real_table();
            std::string error;
            // All four combinations use the same file name, so each write also has to replace the
            // file of the one before.
            ASSERT_TRUE(write_raw(dir.file("r.raw"), table, binary, error)) << error;
            ResultTable back;
            ASSERT_TRUE(read_raw(dir.file("r.raw"), back, error)) << error;
            EXPECT_EQ(back.title, table.title);
            EXPECT_EQ(back.plotname, table.plotname);
            expect_same_vectors(table, back);
        }
    }
}

TEST(RawFile, AsciiComplexValuesAreCommaPairs) {
    TempDir dir;
    ResultTable table;
    table.plotname = "AC Analysis";
    table.complex = true;
    table.vectors = {{"frequency", "frequency"}, {"v(out)", "voltage"}};
    table.real = {{1000.0}, {0.5}};
    table.imag = {{0.0}, {-0.25}};
    std::string error;
    ASSERT_TRUE(write_raw(dir.file("ac.raw"), table, false, error)) << error;
    const std::string text = slurp(dir.file("ac.raw"));
    EXPECT_NE(text.find("Flags: complex\n"), std::string::npos);
    // The point index stands only before the first vector, and each further vector gets its own
    // line starting with a tab. Sixteen decimals after the first digit are again 17 significant
    // digits.
    EXPECT_NE(text.find("Values:\n 0\t1.0000000000000000e+03,0.0000000000000000e+00\n"
                        "\t5.0000000000000000e-01,-2.5000000000000000e-01\n"),
              std::string::npos)
        << text;
}

TEST(RawFile, HeaderTextsStayOnOneLine) {
    TempDir dir;
    ResultTable table;
    // The header is read line by line, so a line break kept in the title would start a bogus
    // header line. The 2000 extra characters test the length limit.
    table.title = "two\nlines\rand a very long tail " + std::string(2000, 'x');
    table.plotname = "Operating Point";
    table.vectors = {{"v(a b)", "voltage"}, {"i(v1)", ""}};
    table.real = {{1.0}, {2.0}};
    std::string error;
    ASSERT_TRUE(write_raw(dir.file("op.raw"), table, false, error)) << error;
    ResultTable back;
    ASSERT_TRUE(read_raw(dir.file("op.raw"), back, error)) << error;
    EXPECT_EQ(back.title.rfind("two lines and a very long tail x", 0), 0u) << back.title;
    EXPECT_LT(back.title.size(), 500u);
    // The blank inside the name becomes an underscore, so the name stays a single word in its
    // variable line.
    EXPECT_EQ(back.vectors[0].name, "v(a_b)");
    // An empty type is written as "notype", so the line does not lack its third field.
    EXPECT_EQ(back.vectors[1].type, "notype");
    EXPECT_EQ(back.real[1][0], 2.0);
}

TEST(RawFile, ReaderRejectsTruncatedAndStrangeFiles) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(write_raw(dir.file("t.raw"), real_table(), true, error)) << error;
    std::string text = slurp(dir.file("t.raw"));
    // Eight bytes are exactly one double: the header still promises 48 values but only 47 are
    // there.
    spit(dir.file("cut.raw"), text.substr(0, text.size() - 8));
    ResultTable back;
    EXPECT_FALSE(read_raw(dir.file("cut.raw"), back, error));
    EXPECT_NE(error.find("fewer"), std::string::npos) << error;

    ASSERT_TRUE(write_raw(dir.file("a.raw"), real_table(), false, error)) << error;
    text = slurp(dir.file("a.raw"));
    // Half of the text ends among the values, so the header is complete and the data is not.
    spit(dir.file("cut_ascii.raw"), text.substr(0, text.size() / 2));
    EXPECT_FALSE(read_raw(dir.file("cut_ascii.raw"), back, error));

    // The third line is no header entry, and the error has to give its number.
    spit(dir.file("strange.raw"), "Title: x\nPlotname: Operating Point\nHello world\n");
    EXPECT_FALSE(read_raw(dir.file("strange.raw"), back, error));
    EXPECT_NE(error.find("line 3"), std::string::npos) << error;

    EXPECT_FALSE(read_raw(dir.file("missing.raw"), back, error));
    EXPECT_NE(error.find("missing.raw"), std::string::npos) << error;
}

TEST(RawFile, ResultFileReaderTellsRawFromCsv) {
    TempDir dir;
    std::string error;
    const ResultTable table = real_table();
    ASSERT_TRUE(write_raw(dir.file("x.raw"), table, true, error)) << error;
    ASSERT_TRUE(write_csv(dir.file("x.csv"), table, error)) << error;
    ResultTable from_raw;
    ResultTable from_csv;
    ASSERT_TRUE(read_result_file(dir.file("x.raw"), from_raw, error)) << error;
    ASSERT_TRUE(read_result_file(dir.file("x.csv"), from_csv, error)) << error;
    expect_same_vectors(table, from_raw);
    // Types are compared here too, although the CSV file does not store them; they have to follow
    // from the names.
    expect_same_vectors(table, from_csv);
}

// ---- failed writes ----

TEST(FailedWrite, InconsistentTableLeavesTheOldFileAlone) {
    TempDir dir;
    // The word "old" is only a marker: if it is still there afterwards, the refused write did not
    // touch the file.
    spit(dir.file("tran.csv"), "old");
    spit(dir.file("tran.raw"), "old");
    ResultTable table = real_table();
    // Now i(v1) has 11 values and the other vectors 12; the error must name the short vector.
    table.real[2].pop_back();
    std::string error;
    EXPECT_FALSE(write_csv(dir.file("tran.csv"), table, error));
    EXPECT_NE(error.find("i(v1)"), std::string::npos) << error;
    EXPECT_FALSE(write_raw(dir.file("tran.raw"), table, true, error));
    EXPECT_EQ(slurp(dir.file("tran.csv")), "old");
    EXPECT_EQ(slurp(dir.file("tran.raw")), "old");
    ResultTable complex = complex_table();
    // This time a whole imaginary column is gone, leaving two for three real ones.
    complex.imag.pop_back();
    EXPECT_FALSE(write_raw(dir.file("tran.raw"), complex, false, error));
    // The exact listing also proves that no temporary file was left in the folder.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"tran.csv", "tran.raw"}));
}

TEST(FailedWrite, MissingFolderAndDirectoryTargetAreErrors) {
    TempDir dir;
    std::string error;
    // Missing parent folders are not created; the write fails and the error gives the full path.
    EXPECT_FALSE(write_csv(dir.file("no/such/folder/x.csv"), real_table(), error));
    EXPECT_NE(error.find("no/such/folder/x.csv"), std::string::npos) << error;
    // A folder already has the target's name. The write must fail, leave the folder in place and
    // add nothing beside it.
    fs::create_directory(dir.file("taken.raw"));
    EXPECT_FALSE(write_raw(dir.file("taken.raw"), real_table(), true, error));
    EXPECT_TRUE(fs::is_directory(dir.file("taken.raw")));
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"taken.raw"});
}

// The file-size limit makes the disk "full" half way through: the writer must
// report it, keep the previous file and leave no temporary file behind.
TEST(FailedWrite, FullDiskHalfWayLeavesNoPartialFile) {
    TempDir dir;
    spit(dir.file("big.csv"), "previous");
    spit(dir.file("big.raw"), "previous");
    ResultTable table;
    table.vectors = {{"time", "time"}, {"v(a)", "voltage"}};
    // A CSV row takes about 40 bytes, so the file would reach 4 MB, and the binary raw data 1.6
    // MB. Both are far above the 64 KiB limit set below.
    table.real.assign(2, std::vector<double>(100000, 1.0 / 3.0));
    // The limit and the ignored signal apply to a whole process, so they are set in a child and
    // end with it.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Writing past the limit raises SIGXFSZ, which kills the process by default. When it is
        // ignored, the write call fails with an error that the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{64 * 1024, 64 * 1024};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::string error;
        // Test failures recorded in the child would not reach the parent, so each broken
        // expectation sets its own bit in the exit code. An exit code of 5, for example, means
        // that the CSV and the ASCII raw write both succeeded.
        int code = 0;
        if (write_csv(dir.file("big.csv"), table, error)) code |= 1;
        if (error.find("big.csv") == std::string::npos) code |= 2;
        if (write_raw(dir.file("big.raw"), table, false, error)) code |= 4;
        if (write_raw(dir.file("big.raw"), table, true, error)) code |= 8;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // False if a signal ended the child, in which case there is no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The limit held only in the child, but the folder is shared, so the parent can look at what
    // the failed writes left.
    EXPECT_EQ(slurp(dir.file("big.csv")), "previous");
    EXPECT_EQ(slurp(dir.file("big.raw")), "previous");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"big.csv", "big.raw"}));
}

// ---- ngspice as the oracle ----

namespace {

// ngspice loads `raw`, lists it and writes it back as a binary raw file,
// which our reader then loads. Returns ngspice's output.
std::string ngspice_load_and_write_back(const TempDir& dir, const std::string& raw, const std::string& back) {
    // The first line is the title and the single resistor forms a minimal circuit. In the control
    // block, display prints the vector list that the caller searches, and write saves the loaded
    // plot.
    const std::string script = "* load check\nr0 a 0 1\n.control\nload " + raw +
                               "\ndisplay\nset filetype=binary\nwrite " + back + "\nquit 0\n.endc\n.end\n";
    spit(dir.file("load.cir"), script);
    const ProcessResult run = run_process({"ngspice", "-b", dir.file("load.cir")}, "", true);
    // These are EXPECTs because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(run.started) << run.error;
    EXPECT_EQ(run.exit_status, 0) << run.output;
    return run.output;
}

}  // namespace

TEST(NgspiceOracle, LoadsOurRawFilesAndGivesBackTheSameVectors) {
    TempDir dir;
    for (const bool complex : {false, true}) {
        for (const bool binary : {true, false}) {
            SCOPED_TRACE(std::string(complex ? "complex" : "real") + (binary ? " binary" : " ascii"));
            const ResultTable table = complex ? complex_table() : real_table();
            std::string error;
            ASSERT_TRUE(write_raw(dir.file("ours.raw"), table, binary, error)) << error;
            // Without this, the file from the previous combination could hide that ngspice wrote
            // nothing this time.
            fs::remove(dir.file("back.raw"));
            const std::string output = ngspice_load_and_write_back(dir, dir.file("ours.raw"), dir.file("back.raw"));
            // Leaving out the first letter matches both "Error" and "error"; the next check does
            // the same for warnings.
            EXPECT_EQ(output.find("rror"), std::string::npos) << output;
            EXPECT_EQ(output.find("arning"), std::string::npos) << output;
            // ngspice took vector 0 as the scale of the plot.
            EXPECT_NE(output.find(table.vectors[0].name), std::string::npos);
            EXPECT_NE(output.find("[default scale]"), std::string::npos) << output;
            ResultTable back;
            ASSERT_TRUE(read_raw(dir.file("back.raw"), back, error)) << error << "\n" << output;
            EXPECT_EQ(back.plotname, table.plotname);
            EXPECT_EQ(back.title, table.title);
            // The scale must still be vector 0 after the detour; the comparison below finds
            // vectors by name and would not notice a changed order.
            EXPECT_EQ(back.vectors[0].name, table.vectors[0].name);
            expect_same_vectors(table, back);
        }
    }
}

TEST(NgspiceOracle, OurReaderLoadsNgspiceRawFiles) {
    TempDir dir;
    // 1k and 3k divide by 0.75, and together with 1 uF they give 750 ohm * 1 uF = 750 us. The
    // three analyses go into one raw file as separate plots.
    spit(dir.file("rc.cir"),
         "rc divider\nv1 in 0 dc 2 ac 1\nr1 in out 1k\nr2 out 0 3k\nc1 out 0 1u\n"
         ".op\n.dc v1 0 4 1\n.ac lin 3 100 300\n.end\n");
    for (const bool binary : {true, false}) {
        SCOPED_TRACE(binary ? "binary" : "ascii");
        const std::string raw = dir.file(binary ? "ng_bin.raw" : "ng_ascii.raw");
        // ngspice's batch writer picks ASCII when this variable is set.
        if (binary)
            ::unsetenv("SPICE_ASCIIRAWFILE");
        else
            ::setenv("SPICE_ASCIIRAWFILE", "1", 1);
        const ProcessResult run = run_process({"ngspice", "-b", "-r", raw, dir.file("rc.cir")}, "", true);
        ::unsetenv("SPICE_ASCIIRAWFILE");
        ASSERT_TRUE(run.started) << run.error;
        std::vector<ResultTable> plots;
        std::string error;
        ASSERT_TRUE(read_raw_plots(raw, plots, error)) << error << "\n" << run.output;
        ASSERT_EQ(plots.size(), 3u);
        // One bit for each plot found: 1 for AC, 2 for DC, 4 for the operating point. The sum 7
        // proves that all three came, in whatever order.
        int seen = 0;
        for (const auto& plot : plots) {
            ASSERT_GE(plot.vectors.size(), 3u);
            const auto find = [&](const char* name) {
                for (size_t v = 0; v < plot.vectors.size(); ++v)
                    if (plot.vectors[v].name == name) return v;
                // Records the failure without leaving the test; index 0 is then returned because
                // it is valid after the size check above.
                ADD_FAILURE() << plot.plotname << ": no " << name;
                return size_t{0};
            };
            const size_t in = find("v(in)");
            const size_t out = find("v(out)");
            EXPECT_EQ(plot.vectors[out].type, "voltage");
            if (plot.plotname == "AC Analysis") {
                ASSERT_TRUE(plot.complex);
                ASSERT_EQ(plot.points(), 3u);
                EXPECT_EQ(plot.vectors[0].name, "frequency");
                // v(out)/v(in) = 0.75 / (1 + j w 750 us)
                for (size_t p = 0; p < 3; ++p) {
                    // w is the angular frequency times 750 us. At 100 Hz it is 0.471, which gives
                    // a real part of about 0.614 and an imaginary part of about -0.289. The input
                    // is 1, so v(out) is the ratio itself.
                    const double w = 2 * M_PI * plot.real[0][p] * 750e-6;
                    EXPECT_NEAR(plot.real[out][p], 0.75 / (1 + w * w), 1e-9);
                    EXPECT_NEAR(plot.imag[out][p], -0.75 * w / (1 + w * w), 1e-9);
                }
                seen |= 1;
            } else {
                EXPECT_FALSE(plot.complex);
                // At DC the capacitor carries no current, so only the divider counts: 2 V in gives
                // 1.5 V out.
                for (size_t p = 0; p < plot.points(); ++p)
                    EXPECT_NEAR(plot.real[out][p], 0.75 * plot.real[in][p], 1e-9);
                if (plot.plotname == "DC transfer characteristic") {
                    // The sweep from 0 to 4 V in steps of 1 V includes both ends.
                    EXPECT_EQ(plot.points(), 5u);
                    seen |= 2;
                }
                if (plot.plotname == "Operating Point") {
                    EXPECT_EQ(plot.points(), 1u);
                    EXPECT_NEAR(plot.real[in][0], 2.0, 1e-12);
                    seen |= 4;
                }
            }
        }
        EXPECT_EQ(seen, 7);
    }
}

TEST(VectorTypes, FollowFromNames) {
    EXPECT_EQ(type_from_name("time"), "time");
    // Upper and lower case make no difference, here and for "Q1.IC" below.
    EXPECT_EQ(type_from_name("FREQUENCY"), "frequency");
    EXPECT_EQ(type_from_name("v(out)"), "voltage");
    EXPECT_EQ(type_from_name("i(v1)"), "current");
    EXPECT_EQ(type_from_name("q1.vce"), "voltage");
    EXPECT_EQ(type_from_name("Q1.IC"), "current");
    EXPECT_EQ(type_from_name("nlo.tempjnct"), "temperature");
    EXPECT_EQ(type_from_name("nlo.pel"), "power");
    EXPECT_EQ(type_from_name("nlo.cbc"), "capacitance");
    // The whole part after the dot has to match; ending in "ic" is not enough to make it a
    // current.
    EXPECT_EQ(type_from_name("nlo.fault_ic"), "notype");
    // The v(...) form decides before the dotted part, so a node called a.ic still gives a voltage.
    EXPECT_EQ(type_from_name("v(a.ic)"), "voltage");
    // Without parentheses a leading v means nothing: this is how a swept source is named.
    EXPECT_EQ(type_from_name("v1"), "notype");
}
