// Range check of every evaluation: each checked parameter whose value lies
// outside the inclusive bounds of the parameter table is reported once per
// set-up, with severity 3, in a fixed order of slots. The value itself is not
// touched; the model computes with it. When nothing is out of range the check
// is 69 pairs of comparisons; texts are built only for a message to be sent.
#include <array>
#include <cstdio>
#include <initializer_list>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Bounds by slot for the quick pass, in pairs; the unchecked slot never falls
// outside.
struct alignas(16) Bounds {
    double lower[70];
    double upper[70];
};
constexpr Bounds kBounds = [] {
    Bounds b{};
    for (int slot = 0; slot < 70; ++slot) {
        b.lower[slot] = kParams[slot].checked ? kParams[slot].lower : -std::numeric_limits<double>::infinity();
        b.upper[slot] = kParams[slot].checked ? kParams[slot].upper : std::numeric_limits<double>::infinity();
    }
    return b;
}();

// True when some value lies outside its bounds (NaN compares with neither
// bound and counts as in range, as in the ordered check).
bool anything_out_of_range(const InstanceState& st) {
#if defined(__SSE2__)
    __m128d out = _mm_setzero_pd();
    const auto pair = [&st, &out](int slot) {
        const __m128d v = _mm_set_pd(st.params[slot + 1].value, st.params[slot].value);
        out = _mm_or_pd(out, _mm_cmplt_pd(v, _mm_load_pd(&kBounds.lower[slot])));
        out = _mm_or_pd(out, _mm_cmpgt_pd(v, _mm_load_pd(&kBounds.upper[slot])));
    };
#pragma GCC unroll 7
    for (int slot = 0; slot < 70; slot += 10) {
        pair(slot);
        pair(slot + 2);
        pair(slot + 4);
        pair(slot + 6);
        pair(slot + 8);
    }
    return _mm_movemask_pd(out) != 0;
#else
    bool out = false;
    for (int slot = 0; slot < 70; ++slot) {
        const double value = st.params[slot].value;
        out |= (value < kBounds.lower[slot]) | (value > kBounds.upper[slot]);
    }
    return out;
#endif
}

}  // namespace

void validate_parameters(InstanceState& st) {
    // Nearly always everything is in range: one pass without branches, two
    // slots at a time, and the ordered check with its messages only when not.
    if (!anything_out_of_range(st)) return;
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
