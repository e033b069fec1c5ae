// Range check of every evaluation: each checked parameter whose value lies
// outside the inclusive bounds of the parameter table is reported once per
// set-up, with severity 3, in a fixed order of slots. The value itself is not
// touched; the model computes with it. Texts are built only for a message to
// be sent.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "params/param_table.h"
#include "plugin/handlers.h"
#include "plugin/host_services.h"

namespace korvel {

namespace {

// Slots in checking order: IBREAK_B (28) has no bounds, and DAMPING (56) is
// checked before the two carrier lifetimes TAU_BE (54) and TAU_BC (55).
constexpr std::array<int, 69> kCheckOrder = [] {
    std::array<int, 69> order{};
    size_t k = 0;
    for (int slot = 0; slot <= 27; ++slot) order[k++] = slot;
    for (int slot = 29; slot <= 53; ++slot) order[k++] = slot;
    order[k++] = DAMPING;
    order[k++] = TAU_BE;
    order[k++] = TAU_BC;
    for (int slot = 57; slot <= 69; ++slot) order[k++] = slot;
    return order;
}();

constexpr bool covers_every_checked_slot() {
    std::array<int, 70> seen{};
    for (int slot : kCheckOrder) ++seen[slot];
    for (int slot = 0; slot < 70; ++slot)
        if (seen[slot] != (kParams[slot].checked ? 1 : 0)) return false;
    return true;
}
static_assert(covers_every_checked_slot());

constexpr size_t kNumberTextSize = 50;
constexpr size_t kMessageSize = 125;

// Seven significant digits, %g style: "20000", "1e+18", "-273.15".
void number_text(char (&text)[kNumberTextSize], double value) {
    std::snprintf(text, sizeof text, "%.7g", value);
}

void report(const ParamDef& param, double value) {
    char value_text[kNumberTextSize];
    char lower_text[kNumberTextSize];
    char upper_text[kNumberTextSize];
    number_text(lower_text, param.lower);
    number_text(upper_text, param.upper);
    number_text(value_text, value);
    // Seven-digit numbers and the longest name keep the message below 80
    // characters; the bounded appends guard the buffer all the same.
    char message[kMessageSize];
    size_t used = 0;
    for (const char* part : {param.name, " is ", static_cast<const char*>(value_text), " and therefor out of range ",
                             static_cast<const char*>(lower_text), " .. ", static_cast<const char*>(upper_text)})
        while (*part != '\0' && used + 1 < sizeof message) message[used++] = *part++;
    message[used] = '\0';
    send_message(SEVERITY_ERROR, message);
}

}  // namespace

void check_parameter_ranges(InstanceState& st) {
    // The check's outcome follows from the values and the once-only flags: for
    // the values it has now seen it would report nothing new until one of
    // them is written again, which forgets the memo.
    memo_keep(st.flags, kMemoRangeChecked);
    for (const int slot : kCheckOrder) {
        const ParamDef& param = kParams[slot];
        const double value = st.params[slot].value;
        // A value that compares with neither bound (NaN) counts as in range.
        if (!(value < param.lower || value > param.upper)) continue;
        if (st.range_reported[slot] != 0) continue;
        st.range_reported[slot] = 1;
        report(param, value);
    }
}

}  // namespace korvel
