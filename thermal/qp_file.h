// The quiescent-point (QP) file: the 17 operating-point quantities that a
// large-signal run hands to a later small-signal run. The file has no key
// words; writer and reader agree only through the order of its 24 lines, which
// kQpLines below fixes once for both.
#pragma once

#include <cstddef>

#include "plugin/instance_state.h"

namespace korvel {

// One line of the file: a label written literally, or (label null) a value
// line holding the state double at byte offset `field` of StateDoubles,
// formatted as "%g" does. The record is packed, so the fields are reached by
// offset and copied, never through a double reference.
struct QpLine {
    const char* label;
    std::size_t field;
};

inline constexpr int kQpLineCount = 24;
inline constexpr QpLine kQpLines[kQpLineCount] = {
    {"QP of BJT-Model by Prof. Quendorf:", 0},
    {"Ube, Ubc, Uce [V]:", 0},
    {nullptr, offsetof(StateDoubles, Ube)},
    {nullptr, offsetof(StateDoubles, Ubc)},
    {nullptr, offsetof(StateDoubles, Uce)},
    {"I_cc[A], I_bb[A] :", 0},
    {nullptr, offsetof(StateDoubles, I_cc)},
    {nullptr, offsetof(StateDoubles, I_bb)},
    {"Bn, Bi, S_bjt[S] :", 0},
    {nullptr, offsetof(StateDoubles, Bn)},
    {nullptr, offsetof(StateDoubles, Bi)},
    {nullptr, offsetof(StateDoubles, S_bjt)},
    {"g_be, g_bc, g_ce, g_fwd [S]:", 0},
    {nullptr, offsetof(StateDoubles, g_be)},
    {nullptr, offsetof(StateDoubles, g_bc)},
    {nullptr, offsetof(StateDoubles, g_ce)},
    {nullptr, offsetof(StateDoubles, g_fwd)},
    {"C_be, C_bc, C_ce[F]:", 0},
    {nullptr, offsetof(StateDoubles, C_be)},
    {nullptr, offsetof(StateDoubles, C_bc)},
    {nullptr, offsetof(StateDoubles, C_ce)},
    {"Rs_bc, Rs_ce[Ohm]:", 0},
    {nullptr, offsetof(StateDoubles, Rs_bc)},
    {nullptr, offsetof(StateDoubles, Rs_ce)},
};

// A state double by its byte offset inside StateDoubles.
double state_double(const StateDoubles& s, std::size_t offset);
void set_state_double(StateDoubles& s, std::size_t offset, double value);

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
