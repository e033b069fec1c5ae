// Character classes of the "C" locale, shared by the plug-in's readers of
// numerals (parameter texts and the QP file). The host may have set another
// locale, which <cctype> would follow; these never do.
#pragma once

namespace korvel {

inline bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace korvel
