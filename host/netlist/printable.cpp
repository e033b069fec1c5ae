// Messages that quote a netlist's text: what a terminal would take for a
// control sequence, and what is no UTF-8 text, is written as \xNN.
#include <cstdio>

#include "host/netlist/cards.h"

namespace korvel::sim {

namespace {

// The length of the UTF-8 sequence that starts at s[i], or 0 when none does.
size_t utf8_length(const std::string& s, size_t i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c <= 0xdf ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
    return n;
}

}  // namespace

std::string printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += text[i++];
        } else if (size_t n = c >= 0x80 ? utf8_length(text, i) : 0; n > 0) {
            out += text.substr(i, n), i += n;
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf, ++i;
        }
    }
    return out;
}

std::string located_message(const SourceLocation& where, const std::string& message) {
    std::string text = where.file;
    if (where.line > 0) {
        text += ':';
        text += std::to_string(where.line);
    }
    text += ": ";
    text += message;
    return printable(text);
}

}  // namespace korvel::sim
