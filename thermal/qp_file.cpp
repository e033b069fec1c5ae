// Writing and reading the QP file. Request 2056 writes the instance's
// operating point at the end of a large-signal run; phase 2 of request 20
// reads it back before the small-signal pattern is declared. The reader only
// counts lines: labels are read and dropped whatever they say, and a value
// line gives its field the decimal number it starts with. Neither side sends
// a message or reports a result: a file that cannot be opened is simply not
// written or not read.
#include "thermal/qp_file.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "params/text_chars.h"
#include "plugin/handlers.h"

namespace korvel {

namespace {

// For a prefix that lies outside the double range: true when its magnitude
// is too large (the leading digit's decimal position plus the exponent is
// positive), false when it is too small.
bool beyond_largest(const char* mantissa, const char* end) {
    const char* p = mantissa;
    long position = 0;
    while (p < end && *p == '0') ++p;
    while (p < end && is_digit(*p)) {
        ++position;
        ++p;
    }
    if (position == 0 && p < end && *p == '.') {
        ++p;
        while (p < end && *p == '0') {
            --position;
            ++p;
        }
    }
    while (p < end && *p != 'e' && *p != 'E') ++p;
    long exponent = 0;
    if (p < end) {
        ++p;
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        while (p < end) {
            if (exponent < 1000000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (negative) exponent = -exponent;
    }
    return position + exponent > 0;
}

// One read into the line buffer: characters up to and including the next
// line end, at most kQpLineBuffer - 1 of them, then a NUL. When nothing is
// left to read the buffer keeps what the previous read left in it.
bool read_piece(std::FILE* file, char (&line)[kQpLineBuffer]) {
    std::size_t length = 0;
    while (length < kQpLineBuffer - 1) {
        const int c = std::getc(file);
        if (c == EOF) break;
        line[length++] = static_cast<char>(c);
        if (c == '\n') break;
    }
    if (length == 0) return false;
    line[length] = '\0';
    return true;
}

}  // namespace

// The state doubles sit on 4-byte boundaries in the packed record: copied
// bytewise, never read through a double pointer.
double state_double(const StateDoubles& s, std::size_t offset) {
    double value;
    std::memcpy(&value, reinterpret_cast<const unsigned char*>(&s) + offset, sizeof value);
    return value;
}

void set_state_double(StateDoubles& s, std::size_t offset, double value) {
    std::memcpy(reinterpret_cast<unsigned char*>(&s) + offset, &value, sizeof value);
}

std::size_t format_qp_value(double value, char (&text)[32]) {
    // to_chars with general format and precision 6 is "%g" in the "C" locale.
    const auto result = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::general, 6);
    const std::size_t length = result.ec == std::errc() ? static_cast<std::size_t>(result.ptr - text) : 0;
    text[length] = '\0';
    return length;
}

double parse_decimal_prefix(const char* text) {
    if (text == nullptr) return 0.0;
    const char* p = text;
    while (is_space(*p)) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    const char* mantissa = p;
    int digits = 0;
    while (is_digit(*p)) {
        ++digits;
        ++p;
    }
    if (*p == '.') {
        ++p;
        while (is_digit(*p)) {
            ++digits;
            ++p;
        }
    }
    if (digits == 0) return 0.0;
    const char* end = p;
    // An exponent counts only with at least one digit: "2e" and "2e+" are 2.
    if (*p == 'e' || *p == 'E') {
        const char* q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            while (is_digit(*q)) ++q;
            end = q;
        }
    }
    double value = 0.0;
    const auto result = std::from_chars(mantissa, end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) value = beyond_largest(mantissa, end) ? HUGE_VAL : 0.0;
    return negative ? -value : value;
}

void write_qp_file(const InstanceState& st, const char* path) {
    if (path == nullptr) return;
    std::FILE* file = std::fopen(path, "w");
    if (file == nullptr) return;
    for (const QpLine& line : kQpLines) {
        if (line.label != nullptr) {
            std::fputs(line.label, file);
        } else {
            char text[32];
            format_qp_value(state_double(st.s, line.field), text);
            std::fputs(text, file);
        }
        std::fputc('\n', file);
    }
    std::fclose(file);
}

void read_qp_file(InstanceState& st, const char* path) {
    if (path == nullptr) return;
    std::FILE* file = std::fopen(path, "r");
    if (file == nullptr) return;
    char line[kQpLineBuffer];
    // Until a first read has found data the buffer holds nothing defined; an
    // empty file therefore leaves every field as it was.
    bool filled = false;
    for (const QpLine& entry : kQpLines) {
        if (read_piece(file, line)) filled = true;
        if (entry.label == nullptr && filled) set_state_double(st.s, entry.field, parse_decimal_prefix(line));
    }
    std::fclose(file);
}

}  // namespace korvel
