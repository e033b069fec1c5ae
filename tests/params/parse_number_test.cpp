// The number notation of parameter texts: which tokens are numbers, and the
// exact double each one gives.
#include "params/parse_number.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <string>

#include "tests/fixture/param_names.h"

using korvel::parse_number;

namespace {

struct Case {
    const char* token;
    bool is_number;
    double value;  // compared exactly
};

double below(double x, int units) {
    for (int i = 0; i < units; ++i) x = std::nextafter(x, 0.0);
    return x;
}

class ParseNumber : public ::testing::TestWithParam<Case> {};

TEST_P(ParseNumber, GivesTheExactDouble) {
    const Case& c = GetParam();
    double number = -42.0;
    EXPECT_EQ(parse_number(c.token, number), c.is_number) << '\'' << c.token << '\'';
    EXPECT_EQ(number, c.is_number ? c.value : 0.0) << '\'' << c.token << '\'';
}

const Case kCases[] = {
    // Plain numerals and the suffix letters, in either case.
    {"250", true, 250.0},
    {"10e-3", true, 0.01},
    {"-1m", true, -0.001},
    {"+2K", true, 2000.0},
    {"1k ", true, 1000.0},
    {" 1k", true, 1000.0},
    {"\t1k\r\n", true, 1000.0},
    {"1M", true, 0.001},
    {"1G", true, 1e9},
    {"3T", true, 3e12},
    {"1e3k", true, 1e6},
    {"0", true, 0.0},
    {"0k", true, 0.0},
    {".5", true, 0.5},
    {"5.", true, 5.0},
    {"-.25u", true, -0.25 / 1000 / 1000},
    {"1.5E+2", true, 150.0},
    {"8.9e307", true, 8.9e307},
    {"8.98846567431157e307", true, 8.98846567431157e307},  // just below 2^1023
    {"3e-308", true, 3e-308},
    {"1e12t", true, 1e24},
    {"-7.5e-290p", true, -7.5e-290 / 1000 / 1000 / 1000 / 1000},
    // Stepwise scaling: every division by 1000 is rounded on its own.
    {"1n", true, below(1e-9, 1)},
    {"1p", true, below(1e-12, 1)},
    {"1f", true, below(1e-15, 2)},
    {"2u", true, 2e-6},
    {"1N", true, below(1e-9, 1)},
    // Not numbers.
    {"", false, 0},
    {"   ", false, 0},
    {"TEMP", false, 0},
    {"k", false, 0},
    {"-", false, 0},
    {"+", false, 0},
    {".", false, 0},
    {"-.e3", false, 0},
    {"1 k", false, 0},
    {"1meg", false, 0},
    {"1mV", false, 0},
    {"10kOhm", false, 0},
    {"1e", false, 0},
    {"1e+", false, 0},
    {"1x", false, 0},
    {"1,5", false, 0},
    {"--1", false, 0},
    {"8.98846567431158e307", false, 0},  // 2^1023
    {"1e308", false, 0},                 // binary exponent 1024: e1 + e2 = 1025
    {"1e400", false, 0},                 // the conversion overflows
    {"-1e400", false, 0},
    {"1e-320", false, 0},  // below the normal range
    {"1e300t", false, 0},  // the suffix takes it past the exponent range
    {"1e-300f", false, 0},
    {"0x10", false, 0},
    {"inf", false, 0},
    {"-inf", false, 0},
    {"nan", false, 0},
    {"infinity", false, 0},
    {"1d3", false, 0},  // d is no exponent marker
    {"1D3", false, 0},
};

INSTANTIATE_TEST_SUITE_P(Tokens, ParseNumber, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return korvel::testing::name_of_text(info.param.token); });

TEST(ParseNumberInput, NullTokenIsNoNumber) {
    double number = 7.0;
    EXPECT_FALSE(parse_number(nullptr, number));
    EXPECT_EQ(number, 0.0);
}

TEST(ParseNumberInput, LongTokensAreReadWhole) {
    // Far longer than any buffer a parser might keep on its stack.
    const std::string zeros(100000, '0');
    double number = 0.0;
    EXPECT_TRUE(parse_number((zeros + "1k" + std::string(5000, ' ')).c_str(), number));
    EXPECT_EQ(number, 1000.0);
    EXPECT_TRUE(parse_number(("0." + zeros + "5e100003").c_str(), number));
    EXPECT_EQ(number, 5e2);
    EXPECT_FALSE(parse_number((zeros + "1kk").c_str(), number));
    EXPECT_EQ(number, 0.0);
}

TEST(ParseNumberInput, TokenIsNotModified) {
    char token[] = "1k \t";
    double number = 0.0;
    EXPECT_TRUE(parse_number(token, number));
    EXPECT_STREQ(token, "1k \t");
}

}  // namespace

namespace {

// The host process may run with a decimal comma; parameter texts keep their
// decimal point. Where no such locale is installed, one is compiled into a
// scratch folder.
bool switch_to_decimal_comma() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"})
        if (std::setlocale(LC_NUMERIC, name) != nullptr) return true;
    const std::string folder = KORVEL_BUILD_DIR "/tests/locale";
    const std::string command =
        "mkdir -p '" + folder + "' && localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    setenv("LOCPATH", folder.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(ParseNumberInput, DecimalPointDoesNotFollowTheLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";
    if (!switch_to_decimal_comma()) GTEST_SKIP() << "no locale with a decimal comma available";
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    double number = 0.0;
    const bool ok = parse_number("1.5k", number);
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_TRUE(ok);
    EXPECT_EQ(number, 1500.0);
}

}  // namespace
