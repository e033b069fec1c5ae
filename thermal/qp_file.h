// The quiescent-point (QP) file: the 17 operating-point quantities that a
// large-signal run hands to a later small-signal run. The file has no key
// words; writer and reader agree only through the order of its 24 lines, which
// kQpLines below fixes once for both.
#pragma once

#include <cstddef>

#include "plugin/instance_state.h"

namespace korvel {

// One line of the file: a label written literally (field null), or a value
// line holding one field formatted as "%g" does.
struct QpLine {
    const char* label;
    double StateDoubles::*field;
};

inline constexpr int kQpLineCount = 24;
inline constexpr QpLine kQpLines[kQpLineCount] = {
    {"QP of BJT-Model by Prof. Quendorf:", nullptr},
    {"Ube, Ubc, Uce [V]:", nullptr},
    {nullptr, &StateDoubles::Ube},
    {nullptr, &StateDoubles::Ubc},
    {nullptr, &StateDoubles::Uce},
    {"I_cc[A], I_bb[A] :", nullptr},
    {nullptr, &StateDoubles::I_cc},
    {nullptr, &StateDoubles::I_bb},
    {"Bn, Bi, S_bjt[S] :", nullptr},
    {nullptr, &StateDoubles::Bn},
    {nullptr, &StateDoubles::Bi},
    {nullptr, &StateDoubles::S_bjt},
    {"g_be, g_bc, g_ce, g_fwd [S]:", nullptr},
    {nullptr, &StateDoubles::g_be},
    {nullptr, &StateDoubles::g_bc},
    {nullptr, &StateDoubles::g_ce},
    {nullptr, &StateDoubles::g_fwd},
    {"C_be, C_bc, C_ce[F]:", nullptr},
    {nullptr, &StateDoubles::C_be},
    {nullptr, &StateDoubles::C_bc},
    {nullptr, &StateDoubles::C_ce},
    {"Rs_bc, Rs_ce[Ohm]:", nullptr},
    {nullptr, &StateDoubles::Rs_bc},
    {nullptr, &StateDoubles::Rs_ce},
};

// The reader's one line buffer; a read takes at most kQpLineBuffer - 1
// characters, so a longer line arrives in pieces that each count as a line.
inline constexpr std::size_t kQpLineBuffer = 254;

// Formats a value as "%g" does in the "C" locale (six significant digits,
// trailing zeros dropped), whatever locale the host has set. Writes at most
// 31 characters plus a NUL into `text` (32 bytes) and returns the length.
std::size_t format_qp_value(double value, char (&text)[32]);

// The value of a QP value line: leading white space skipped, then the longest
// prefix that forms a decimal number (optional sign, digits with an optional
// decimal point, optional exponent); the rest of the line is ignored. A line
// without such a prefix gives 0.0; "inf", "nan" and hexadecimal text are not
// numbers here. A magnitude beyond the double range gives +-HUGE_VAL, one
// below it +-0.0. The decimal point is '.' in every locale.
double parse_decimal_prefix(const char* text);

}  // namespace korvel
