// The QP file: the exact text request 2056 writes, the round trip into a
// freshly set-up small-signal instance, the reader's behaviour on damaged or
// hand-edited files, and the requests that must leave files alone.
#include "thermal/qp_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/handlers.h"
#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

// Each object owns a folder of its own: the process id keeps test processes running at the same
// time apart, and the counter keeps several objects within one process apart. The folder and
// whatever a test wrote into it go away with the object.
class TempDir {
public:
    TempDir() {
        static int counter = 0;
        path_ =
            fs::temp_directory_path() / ("korvel-qp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::create_directories(path_);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing. A destructor is
        // noexcept by default, so an exception here would end the whole test run.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    // Composes the path only and creates nothing, so tests can also use it to name a file that
    // must not exist.
    fs::path file(const std::string& name) const { return path_ / name; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Binary mode keeps the bytes as written, so the comparisons also check the line ends. A file that
// cannot be opened gives an empty string, not an error.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode lets the LF and CR LF cases reach the disk unchanged. An existing file is replaced,
// and the stream closes on return, so a reader called next sees the complete content.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The 17 QP fields in file order.
constexpr size_t kFields[17] = {
    offsetof(StateDoubles, Ube),   offsetof(StateDoubles, Ubc),   offsetof(StateDoubles, Uce),
    offsetof(StateDoubles, I_cc),  offsetof(StateDoubles, I_bb),  offsetof(StateDoubles, Bn),
    offsetof(StateDoubles, Bi),    offsetof(StateDoubles, S_bjt), offsetof(StateDoubles, g_be),
    offsetof(StateDoubles, g_bc),  offsetof(StateDoubles, g_ce),  offsetof(StateDoubles, g_fwd),
    offsetof(StateDoubles, C_be),  offsetof(StateDoubles, C_bc),  offsetof(StateDoubles, C_ce),
    offsetof(StateDoubles, Rs_bc), offsetof(StateDoubles, Rs_ce),
};

using Fields = std::array<double, 17>;

Fields fields_of(const InstanceState& st) {
    Fields f{};
    for (int i = 0; i < 17; ++i) f[i] = state_double(st.s, kFields[i]);
    return f;
}

void set_fields(InstanceState& st, const Fields& f) {
    for (int i = 0; i < 17; ++i) set_state_double(st.s, kFields[i], f[i]);
}

// Values the fields hold before a read, so that a field the reader leaves
// alone is told apart from one it sets.
Fields sentinels() {
    // 1000 to 1016 occur neither among the values 1 to 17 of the counting file nor as the 0.0 of a
    // line without a number. They differ from each other, so a moved field shows too.
    Fields f{};
    for (int i = 0; i < 17; ++i) f[i] = 1000.0 + i;
    return f;
}

// Ends the last line with a line feed as well; a case that needs an unterminated file has to
// remove it itself.
std::string lines(const std::vector<std::string>& text) {
    std::string joined;
    for (const std::string& line : text) joined += line + "\n";
    return joined;
}

// A well-formed file whose value lines hold 1, 2, ..., 17.
std::vector<std::string> counting_file() {
    return {"QP of BJT-Model by Prof. Quendorf:",
            "Ube, Ubc, Uce [V]:",
            "1",
            "2",
            "3",
            "I_cc[A], I_bb[A] :",
            "4",
            "5",
            "Bn, Bi, S_bjt[S] :",
            "6",
            "7",
            "8",
            "g_be, g_bc, g_ce, g_fwd [S]:",
            "9",
            "10",
            "11",
            "12",
            "C_be, C_bc, C_ce[F]:",
            "13",
            "14",
            "15",
            "Rs_bc, Rs_ce[Ohm]:",
            "16",
            "17"};
}

// Field i holds i + 1, the result of reading counting_file with each line in its place.
constexpr Fields kCounting = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};

}  // namespace

TEST(QpWrite, WritesTheTwentyFourLinesInFileOrder) {
    install();
    TempDir dir;
    TestHost host(ANALYSIS_DC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    // The values exercise the six significant digits and the switch of notation: 5.00000049
    // shortens to 5, 123456.789 still fits as 123457, 1234567.0 needs an exponent and becomes
    // 1.23457e+06, and 1.90049382e-4 stays in fixed notation as 0.000190049.
    set_fields(host.state(),
               {0.712345678, -4.28765432, 5.00000049, 0.00123456789, 4.56789012e-6, 250.0, 2.5, 0.0475123456,
                1.90049382e-4, 1e-9, 1.23456789e-6, 2e-9, 1.23456e-9, 1.5e-11, 9.87654321e-11, 123456.789, 1234567.0});
    const std::string path = dir.file("qp.txt").string();
    // The request takes its text as a writable char pointer, so the path is copied into a buffer,
    // and the terminating NUL has to be added by hand.
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    EXPECT_EQ(host.request(REQUEST_WRITE_QP, text.data()), RESULT_OK);
    EXPECT_EQ(total_locks(), 0);

    EXPECT_EQ(read_text(path), lines({"QP of BJT-Model by Prof. Quendorf:",
                                      "Ube, Ubc, Uce [V]:",
                                      "0.712346",
                                      "-4.28765",
                                      "5",
                                      "I_cc[A], I_bb[A] :",
                                      "0.00123457",
                                      "4.56789e-06",
                                      "Bn, Bi, S_bjt[S] :",
                                      "250",
                                      "2.5",
                                      "0.0475123",
                                      "g_be, g_bc, g_ce, g_fwd [S]:",
                                      "0.000190049",
                                      "1e-09",
                                      "1.23457e-06",
                                      "2e-09",
                                      "C_be, C_bc, C_ce[F]:",
                                      "1.23456e-09",
                                      "1.5e-11",
                                      "9.87654e-11",
                                      "Rs_bc, Rs_ce[Ohm]:",
                                      "123457",
                                      "1.23457e+06"}));
}

TEST(QpWrite, RoundTripRestoresTheRoundedFieldsInAFreshAcInstance) {
    install();
    TempDir dir;
    const std::string path = dir.file("qp.txt").string();
    {
        // The writing host lives only in this block. It is gone before the AC instance is set up,
        // so the values can reach that instance through the file alone.
        TestHost large(ANALYSIS_TRANSIENT);
        ASSERT_EQ(large.setup(""), RESULT_OK);
        // Neighbouring fields differ, so a swapped pair (g_bc and g_ce, Rs_bc
        // and Rs_ce) shows.
        set_fields(large.state(),
                   {0.712345678, -4.28765432, 5.00000049, 0.00123456789, 4.56789012e-6, 250.0, 2.5, 0.0475123456,
                    1.90049382e-4, 1e-9, 1.23456789e-6, 2e-9, 1.23456e-9, 1.5e-11, 9.87654321e-11, 12.3456789, 0.5});
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        ASSERT_EQ(large.request(REQUEST_WRITE_QP, text.data()), RESULT_OK);
    }
    TestHost ac(ANALYSIS_AC);
    ASSERT_EQ(ac.setup(""), RESULT_OK);
    ASSERT_EQ(ac.resolve(path.c_str()), RESULT_OK);
    // These are the values above rounded to six digits, for example 12.3456789 to 12.3457. The
    // comparison is exact, so the reader must arrive at the same double as the compiler does for
    // the literal.
    const Fields expected = {0.712346,    -4.28765,  5,           0.00123457, 4.56789e-06, 250,
                             2.5,         0.0475123, 0.000190049, 1e-09,      1.23457e-06, 2e-09,
                             1.23456e-09, 1.5e-11,   9.87654e-11, 12.3457,    0.5};
    const Fields got = fields_of(ac.state());
    for (int i = 0; i < 17; ++i) EXPECT_EQ(got[i], expected[i]) << "field " << i;
    // Resolving a small-signal instance does more than read the file: it also leaves the entry
    // count of the AC matrix pattern in the state.
    EXPECT_EQ(ac.state().words.ac_pattern_entries, 38);
    EXPECT_EQ(total_locks(), 0);
}

// The value text is "%g" of the "C" locale, for every kind of value.
TEST(QpWrite, ValueTextIsPercentG) {
    // Chosen around the places where the text changes form. 9.9999949e-5 rounds to 9.99999e-05,
    // while 9.9999951e-5 rounds up to 0.0001 and leaves exponent notation; 999999.4 gives 999999.
    // 123456.5 and 999999.5 lie exactly halfway between two six-digit numbers and test the
    // rounding of ties.
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             250.0,
                             0.00123456789,
                             1e-4,
                             9.9999949e-5,
                             9.9999951e-5,
                             123456.5,
                             999999.4,
                             999999.5,
                             -2.5e-7,
                             1e100,
                             1e-300,
                             5e-324,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    for (double value : values) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "%g", value);
        // The longest finite text, such as -1.79769e+308, takes 13 characters and a NUL, so 32
        // leave ample room. The returned length does not count the NUL.
        char text[32];
        const size_t length = format_qp_value(value, text);
        EXPECT_STREQ(text, expected) << value;
        EXPECT_EQ(length, std::string(expected).size());
    }
}

TEST(QpWrite, UnwritablePathReturnsOkAndWritesNothing) {
    install();
    TempDir dir;
    TestHost host(ANALYSIS_TRANSIENT);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    const fs::path missing_dir = dir.file("no-such-folder") / "qp.txt";
    // Among the targets are a file inside a folder that does not exist and a path that is itself a
    // folder. The host sees RESULT_OK in each case, so a failed write cannot be told from the
    // result code.
    const std::vector<std::string> paths = {missing_dir.string(), dir.path().string(), ""};
    for (const std::string& path : paths) {
        std::vector<char> text(path.begin(), path.end());
        text.push_back('\0');
        EXPECT_EQ(host.request(REQUEST_WRITE_QP, text.data()), RESULT_OK) << path;
    }
    // A request without a path is accepted as well and has to leave the folder empty, as the
    // checks below confirm.
    EXPECT_EQ(host.request(REQUEST_WRITE_QP, nullptr), RESULT_OK);
    EXPECT_FALSE(fs::exists(dir.file("no-such-folder")));
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(total_locks(), 0);
}

TEST(QpWrite, MissingSubBlockWritesNoFile) {
    install();
    TempDir dir;
    TestHost host(ANALYSIS_TRANSIENT);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    const std::string path = dir.file("qp.txt").string();
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    // The handle is kept and put back right after the request, so the record names its block again
    // whatever the checks find.
    const uint32_t matrix = host.record().matrix_block;
    host.record().matrix_block = 0;
    // The missing block must be noticed before the file is opened, or an empty or partial file
    // would stay behind. The lock count below shows that blocks pinned up to that point were
    // unpinned on this early return.
    EXPECT_EQ(host.request(REQUEST_WRITE_QP, text.data()), RESULT_NO_HANDLE);
    host.record().matrix_block = matrix;
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(total_locks(), 0);
}

// Requests 2 and 11 carry a path in `text` and must neither read nor create it.
TEST(QpRead, LargeSignalResolutionTouchesNoFile) {
    install();
    TempDir dir;
    const fs::path existing = dir.file("qp.txt");
    const std::string content = lines(counting_file());
    write_text(existing, content);
    const fs::path absent = dir.file("absent.txt");
    for (int kind : {ANALYSIS_TRANSIENT, ANALYSIS_DC}) {
        TestHost host(kind);
        ASSERT_EQ(host.setup(""), RESULT_OK);
        // Has to follow setup, since setting up an instance clears the state's doubles. The
        // existing file holds 1 to 17, so a resolution that read it would overwrite the sentinels
        // visibly.
        set_fields(host.state(), sentinels());
        EXPECT_EQ(host.resolve(existing.string().c_str()), RESULT_OK);
        EXPECT_EQ(host.resolve(absent.string().c_str()), RESULT_OK);
        EXPECT_EQ(fields_of(host.state()), sentinels()) << "kind " << kind;
    }
    EXPECT_EQ(read_text(existing), content);
    EXPECT_FALSE(fs::exists(absent));
}

namespace {

// NaN can serve as the marker because the reader never yields it: even the text "nan" reads as
// 0.0. It does not compare equal to itself, so it must be recognised with std::isnan.
constexpr double kKept = std::numeric_limits<double>::quiet_NaN();

struct ReaderCase {
    const char* name;
    bool create;          // false: the path names no file
    std::string content;  // written byte for byte
    Fields expected;      // kKept: the field keeps its value from before the read
};

// The argument leaves out the line end and must be at least 1, as the digit 5 takes the first
// place; 0 would wrap around in the subtraction.
std::string long_line(size_t characters_before_line_end) {
    // A leading number and filler that is no number.
    return "5" + std::string(characters_before_line_end - 1, 'x');
}

// Line numbers start at 1, as in an editor. The file is taken by value, so the caller's copy stays
// intact and calls can be nested to change several lines.
std::vector<std::string> with_line(std::vector<std::string> file, int line_number, const std::string& text) {
    file[line_number - 1] = text;
    return file;
}

std::vector<ReaderCase> reader_cases() {
    const Fields kept = {kKept, kKept, kKept, kKept, kKept, kKept, kKept, kKept, kKept,
                         kKept, kKept, kKept, kKept, kKept, kKept, kKept, kKept};
    std::vector<ReaderCase> cases;
    cases.push_back({"missing file", false, "", kept});
    cases.push_back({"empty file", true, "", kept});
    cases.push_back({"well-formed file", true, lines(counting_file()), kCounting});

    // Changes the seven label lines, indices 0, 1, 5, 8, 12, 17 and 21. Two of them become
    // numbers, 99 and -1e300, which must not end up in a field.
    std::vector<std::string> edited = counting_file();
    edited[0] = "my own header";
    edited[1] = "";
    edited[5] = "99";
    edited[8] = "I_cc, I_bb";
    edited[12] = "-1e300";
    edited[17] = std::string(200, '#');
    edited[21] = "Rs";
    cases.push_back({"edited label lines", true, lines(edited), kCounting});

    Fields no_number = kCounting;
    no_number[6] = 0.0;  // Bi
    cases.push_back({"value line without a number", true, lines(with_line(counting_file(), 11, "gain?")), no_number});

    std::string crlf;
    for (const std::string& line : with_line(with_line(counting_file(), 19, "1.5e-009"), 20, "  -2.5E+010 F"))
        crlf += line + "\r\n";
    Fields exponents = kCounting;
    exponents[12] = 1.5e-9;
    exponents[13] = -2.5e10;
    cases.push_back({"CR LF line ends, three-digit and signed exponents", true, crlf, exponents});

    // A short file: every field whose line is missing receives the number of
    // the last line that was read.
    const std::vector<std::string> full = counting_file();
    std::vector<std::string> short_file(full.begin(), full.begin() + 8);
    short_file[7] = "0.25";
    cases.push_back({"short file ending on a value line",
                     true,
                     lines(short_file),
                     {1, 2, 3, 4, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25, 0.25}});
    std::vector<std::string> ends_on_label(full.begin(), full.begin() + 9);
    cases.push_back({"short file ending on a label line",
                     true,
                     lines(ends_on_label),
                     {1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
    std::string unterminated = lines(full);
    unterminated.pop_back();
    cases.push_back({"last line without a line end", true, unterminated, kCounting});
    cases.push_back({"a header line only",
                     true,
                     "QP of BJT-Model by Prof. Quendorf:\n",
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});

    // 252 characters before the line end still make one line.
    Fields fits = kCounting;
    // The untouched line would give 1, so a 5 shows that the number at the start of the long line
    // was read.
    fits[0] = 5.0;
    cases.push_back({"line of 252 characters", true, lines(with_line(counting_file(), 3, long_line(252))), fits});
    // 253 characters: they fill one piece, the line end alone is the next
    // line (no number), and every later value moves down one field. The
    // file's last line is never read.
    cases.push_back({"line of 253 characters",
                     true,
                     lines(with_line(counting_file(), 3, long_line(253))),
                     {5, 0, 2, 0, 4, 0, 6, 7, 0, 9, 10, 11, 0, 13, 14, 0, 16}});
    return cases;
}

}  // namespace

// Calls the reader directly on a bare state, without a host. Comparisons are exact, and the case
// name in the message tells which file failed.
TEST(QpRead, ReaderFaults) {
    TempDir dir;
    int number = 0;
    for (const ReaderCase& c : reader_cases()) {
        const fs::path path = dir.file("case" + std::to_string(number++) + ".txt");
        if (c.create) write_text(path, c.content);
        InstanceState st{};
        set_fields(st, sentinels());
        read_qp_file(st, path.string().c_str());
        const Fields got = fields_of(st);
        const Fields before = sentinels();
        for (int i = 0; i < 17; ++i) {
            // A field marked kKept is checked against its sentinel, the others against the table.
            const double expected = std::isnan(c.expected[i]) ? before[i] : c.expected[i];
            EXPECT_EQ(got[i], expected) << c.name << ", field " << i;
        }
    }
}

TEST(QpRead, NullPathKeepsTheFields) {
    InstanceState st{};
    set_fields(st, sentinels());
    read_qp_file(st, nullptr);
    EXPECT_EQ(fields_of(st), sentinels());
}

// A line many times the buffer's length arrives in pieces of 253 characters,
// each counted as a line; nothing is read past the buffer.
TEST(QpRead, VeryLongLineArrivesInPieces) {
    TempDir dir;
    const fs::path path = dir.file("long.txt");
    std::vector<std::string> file = counting_file();
    file[2] = std::string(1000, '7');  // pieces of 253, 253, 253 and 241 + line end
    write_text(path, lines(file));
    InstanceState st{};
    set_fields(st, sentinels());
    read_qp_file(st, path.string().c_str());
    // 7/9 times 10^253 is 777...7 with 253 digits before the point; the fraction behind it is far
    // below a double's precision. The checks use a relative tolerance because this product is
    // itself rounded.
    const double sevens = 7.0 / 9.0 * 1e253;  // 253 sevens
    EXPECT_NEAR(st.s.Ube / sevens, 1.0, 1e-12);
    EXPECT_NEAR(st.s.Ubc / sevens, 1.0, 1e-12);
    EXPECT_NEAR(st.s.Uce / sevens, 1.0, 1e-12);
    // Line 6 took the fourth piece; from line 7 on the fields read the file's
    // lines three places earlier.
    EXPECT_EQ(double{st.s.I_cc}, 2.0);
    EXPECT_EQ(double{st.s.I_bb}, 3.0);
    EXPECT_EQ(double{st.s.Bn}, 4.0);
    EXPECT_EQ(double{st.s.Rs_ce}, 15.0);
}

// Non-finite values are written as "%g" writes them and are no decimal
// number when read back: they return as 0.0.
TEST(QpRead, NonFiniteValuesReadBackAsZero) {
    TempDir dir;
    const fs::path path = dir.file("qp.txt");
    InstanceState written{};
    Fields values = kCounting;
    values[0] = std::numeric_limits<double>::infinity();
    values[1] = -std::numeric_limits<double>::infinity();
    values[2] = std::numeric_limits<double>::quiet_NaN();
    set_fields(written, values);
    write_qp_file(written, path.string().c_str());
    const std::string text = read_text(path);
    // The search text stops before the third value, since C libraries may print a NaN with or
    // without a sign.
    EXPECT_NE(text.find("\ninf\n-inf\n"), std::string::npos) << text;

    InstanceState read{};
    set_fields(read, sentinels());
    read_qp_file(read, path.string().c_str());
    // The other fields are small whole numbers, which six digits hold exactly, so they return
    // unchanged.
    Fields expected = kCounting;
    expected[0] = expected[1] = expected[2] = 0.0;
    EXPECT_EQ(fields_of(read), expected);
}

// The accepted prefix is optional white space, a sign, digits with at most one point, and an
// exponent that counts only when digits follow it: "2e" is 2. Hexadecimal, inf and nan forms,
// which strtod would accept, are not numbers here, so "0x1p3" stops after its 0. Exponents too
// large for a 32-bit integer must still lead to infinity, or to zero when the digits are zero.
TEST(QpRead, DecimalPrefixGrammar) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"", 0.0},
        {"   ", 0.0},
        {"abc", 0.0},
        {".", 0.0},
        {"-", 0.0},
        {"+.", 0.0},
        {"e5", 0.0},
        {"inf", 0.0},
        {"-infinity", 0.0},
        {"nan", 0.0},
        {"NAN(123)", 0.0},
        {"0x1p3", 0.0},
        {"0X10", 0.0},
        {"42", 42.0},
        {" \t\v\f\r\n42", 42.0},
        {"+.5e-3V", 0.0005},
        {"-7.25e-005", -7.25e-5},
        {"5.", 5.0},
        {".25", 0.25},
        {"2e", 2.0},
        {"3e+", 3.0},
        {"4E-x", 4.0},
        {"1.5E+300x", 1.5e300},
        {"1,5", 1.0},
        {"12 34", 12.0},
        {"1e999", inf},
        {"-1e999", -inf},
        {"123456789e99999999999999", inf},
        {"0.0000001e-320", 0.0},
        {"1e-999", 0.0},
        {"0e999999", 0.0},
        {"4.9e-324", 4.9e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_decimal_prefix(c.text), +c.value) << '"' << c.text << '"';
    // 0.0 and -0.0 compare equal, so the loop above cannot see a lost sign; it is tested
    // separately for a written zero and for an underflow.
    EXPECT_TRUE(std::signbit(parse_decimal_prefix("-0")));
    EXPECT_TRUE(std::signbit(parse_decimal_prefix("-1e-999")));
}

// A small-signal evaluation replaces the voltages and currents of the QP
// with magnitudes of its solution; a QP file written afterwards carries
// those, and the conductances as they were read.
TEST(QpWrite, AfterAnAcEvaluationCarriesTheSmallSignalMagnitudes) {
    install();
    TempDir dir;
    const fs::path source = dir.file("source.txt");
    write_text(source, lines(counting_file()));
    TestHost ac(ANALYSIS_AC);
    ASSERT_EQ(ac.setup(""), RESULT_OK);
    ASSERT_EQ(ac.resolve(source.string().c_str()), RESULT_OK);
    // The solution holds pairs of real and imaginary part, so unknown k lies at 2k and 2k + 1, and
    // entries 16 and 17 are unknown 8. It must be filled before the evaluation, which takes its
    // magnitudes from it.
    double* x = ac.solution();
    x[0] = 3.0;  // BASE 3 + 4j
    x[1] = 4.0;
    x[16] = 0.0;  // base meter current 0.5j
    x[17] = 0.5;
    double in[8] = {};
    in[1] = 1e3;
    ASSERT_EQ(ac.request(request_code(PHASE_EVALUATE, ANALYSIS_AC), nullptr, in), RESULT_OK);
    const std::string written = dir.file("after-ac.txt").string();
    std::vector<char> text(written.begin(), written.end());
    text.push_back('\0');
    ASSERT_EQ(ac.request(REQUEST_WRITE_QP, text.data()), RESULT_OK);
    // The source file held 1 to 5 in the first five fields. BASE at 3 + 4j has magnitude 5, which
    // appears as both Ube and Ubc, while Uce does not involve BASE and is 0. The meter current
    // 0.5j becomes I_bb 0.5. From Bn on, the values 6 to 17 are those of the source file.
    EXPECT_EQ(read_text(written), lines({"QP of BJT-Model by Prof. Quendorf:",
                                         "Ube, Ubc, Uce [V]:",
                                         "5",
                                         "5",
                                         "0",
                                         "I_cc[A], I_bb[A] :",
                                         "0",
                                         "0.5",
                                         "Bn, Bi, S_bjt[S] :",
                                         "6",
                                         "7",
                                         "8",
                                         "g_be, g_bc, g_ce, g_fwd [S]:",
                                         "9",
                                         "10",
                                         "11",
                                         "12",
                                         "C_be, C_bc, C_ce[F]:",
                                         "13",
                                         "14",
                                         "15",
                                         "Rs_bc, Rs_ce[Ohm]:",
                                         "16",
                                         "17"}));
    EXPECT_EQ(total_locks(), 0);
}
