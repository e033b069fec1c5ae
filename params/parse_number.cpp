// Engineering-notation numbers of parameter texts. A token is a number when,
// after its trailing white space, it is a plain decimal numeral (optional
// leading white space and sign, digits with an optional point, an optional e/E
// exponent) followed by nothing or by exactly one suffix letter. Anything else
// is a name that the host resolves.
//
// The numeral is delimited by our own scanner, so that only the decimal form
// counts: no hexadecimal, no inf or nan, and d/D are not exponent markers. The
// digits are converted with std::from_chars, which ignores the process locale
// (the host may have set a decimal comma). The token is scanned in place within
// its trimmed length: the private copy that trimming would need is a view, so
// the parser never allocates.
#include "params/parse_number.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>
#include <system_error>

#include "params/text_chars.h"

namespace korvel {

namespace {

// Length of the longest decimal numeral that starts at `at` (sign excluded),
// 0 when there is none.
size_t numeral_length(std::string_view text, size_t at) {
    size_t i = at;
    size_t digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++digits;
    }
    if (digits == 0) return 0;
    // An exponent counts only when at least one digit follows the marker and
    // its sign; otherwise the 'e' is left for the suffix test ('1e' fails there).
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        if (j < text.size() && is_digit(text[j])) {
            while (j < text.size() && is_digit(text[j])) ++j;
            i = j;
        }
    }
    return i - at;
}

// Power of ten of a suffix letter; false for anything else. There is no
// suffix for 10^6: 'M' is milli like 'm'.
bool suffix_power(char c, int& power) {
    switch (c) {
        case 't':
        case 'T':
            power = 12;
            return true;
        case 'g':
        case 'G':
            power = 9;
            return true;
        case 'k':
        case 'K':
            power = 3;
            return true;
        case 'm':
        case 'M':
            power = -3;
            return true;
        case 'u':
        case 'U':
            power = -6;
            return true;
        case 'n':
        case 'N':
            power = -9;
            return true;
        case 'p':
        case 'P':
            power = -12;
            return true;
        case 'f':
        case 'F':
            power = -15;
            return true;
        default:
            return false;
    }
}

// 10^n for the suffix powers and 0; every one is an exact double except the
// negative ones, whose frexp exponents are what the exponent test needs.
double power_of_ten(int n) {
    switch (n) {
        case 12:
            return 1e12;
        case 9:
            return 1e9;
        case 3:
            return 1e3;
        case -3:
            return 1e-3;
        case -6:
            return 1e-6;
        case -9:
            return 1e-9;
        case -12:
            return 1e-12;
        case -15:
            return 1e-15;
        default:
            return 1.0;
    }
}

}  // namespace

bool parse_number(const char* token, double& number) {
    number = 0.0;
    if (token == nullptr) return false;

    std::string_view text(token, std::strlen(token));
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    if (text.empty()) return false;

    size_t at = 0;
    while (at < text.size() && is_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        negative = text[at] == '-';
        ++at;
    }
    const size_t length = numeral_length(text, at);
    if (length == 0) return false;

    const std::string_view rest = text.substr(at + length);
    int n = 0;
    if (!rest.empty() && (rest.size() != 1 || !suffix_power(rest[0], n))) return false;

    double raw = 0.0;
    const char* first = text.data() + at;
    const auto [end, error] = std::from_chars(first, first + length, raw, std::chars_format::general);
    // A numeral that overflows, or that the conversion takes below the double
    // range altogether, is no number; smaller subnormals are left to the
    // exponent test below, which accepts magnitudes from 2^-1023 up.
    if (error != std::errc() || end != first + length) return false;
    if (negative) raw = -raw;
    if (!std::isfinite(raw)) return false;

    int e1 = 0;
    int e2 = 0;
    std::frexp(raw, &e1);
    std::frexp(power_of_ten(n), &e2);
    if (e1 + e2 < -1021 || e1 + e2 > 1024) return false;

    // Scaled in steps of 1000, each step rounded, never by one multiplication
    // with 10^n: '1n' is 1/1000/1000/1000, one unit in the last place below the
    // double nearest to 1e-9, and every build reads a text as the same double.
    while (n != 0) {
        if (n > 0) {
            raw *= 1000.0;
            n -= 3;
        } else {
            raw /= 1000.0;
            n += 3;
        }
    }
    number = raw;
    return true;
}

}  // namespace korvel
