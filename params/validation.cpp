// Range check of every evaluation: each checked parameter whose value lies
// outside the inclusive bounds of the parameter table is reported once per
// set-up, with severity 3, in a fixed order of slots. The value itself is not
// touched; the model computes with it. When nothing is out of range the check
// is a quick pass without branches; texts are built only for a message to be
// sent.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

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

#if defined(__SSE2__)
// The quick pass takes the checked slots two at a time, one per SSE2 lane, in
// runs: within a run every lane-0 slot has the same bounds, and so has every
// lane-1 slot. A run keeps the largest value per lane, and the smallest where
// the lower bound is not 0, and compares them with the bounds once. min and
// max return their second operand (the value kept) when the first (the new
// value) is NaN, so a NaN, which is in range, is passed over. Only a NaN that
// a run starts with is kept, in the smallest and the largest alike; the
// comparison with the upper bound (true for NaN) flags it, and the ordered
// check settles it. Where the lower bound is 0 the values' sign bits are
// gathered by OR instead: set for a negative value, and for -0.0 and a
// negative NaN, again settled by the ordered check. Where the bounds are -b
// and b, the largest magnitude is compared with b.
struct QuickPass {
    __m128d sign = _mm_setzero_pd();  // OR of the values whose lower bound is 0
    __m128d out = _mm_setzero_pd();   // lanes with a value flagged
};

inline double slot_value(const InstanceState& st, int slot) {
    double v;
    std::memcpy(&v, reinterpret_cast<const char*>(&st.params[slot]) + offsetof(ParamSlot, value), sizeof v);
    return v;
}

template <int... Slots>
struct Run {
    static constexpr int slot[sizeof...(Slots)] = {Slots...};
    static constexpr int pairs = sizeof...(Slots) / 2;
    static constexpr double lower(int lane) { return kParams[slot[lane]].lower; }
    static constexpr double upper(int lane) { return kParams[slot[lane]].upper; }
    static constexpr bool well_formed() {
        if (sizeof...(Slots) % 2 != 0) return false;
        for (int k = 0; k < 2 * pairs; ++k) {
            const ParamDef& p = kParams[slot[k]];
            if (!p.checked || p.lower != lower(k % 2) || p.upper != upper(k % 2)) return false;
        }
        return true;
    }
    static_assert(well_formed(), "a run pairs checked slots whose lanes share their bounds");
    static constexpr bool zero_based = lower(0) == 0.0 && lower(1) == 0.0;
    static constexpr bool symmetric = lower(0) == -upper(0) && lower(1) == -upper(1);

    static __m128d pair(const InstanceState& st, int k) {
        // The slots' doubles sit at 4-byte alignment in the packed record: read through memcpy (the same
        // two loads) rather than through a double pointer.
        return _mm_set_pd(slot_value(st, slot[2 * k + 1]), slot_value(st, slot[2 * k]));
    }

    // `bounds` holds lower(0), lower(1), upper(0), upper(1).
    static void check(const InstanceState& st, QuickPass& q, const double* bounds) {
        const __m128d lower_bounds = _mm_load_pd(bounds);
        const __m128d upper_bounds = _mm_load_pd(bounds + 2);
        if constexpr (zero_based) {
            __m128d high = pair(st, 0);
            q.sign = _mm_or_pd(q.sign, high);
#pragma GCC unroll 8
            for (int k = 1; k < pairs; ++k) {
                const __m128d v = pair(st, k);
                q.sign = _mm_or_pd(q.sign, v);
                high = _mm_max_pd(v, high);
            }
            q.out = _mm_or_pd(q.out, _mm_cmpnle_pd(high, upper_bounds));
        } else if constexpr (symmetric) {
            const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFF));
            __m128d high = _mm_and_pd(pair(st, 0), magnitude);
#pragma GCC unroll 8
            for (int k = 1; k < pairs; ++k) high = _mm_max_pd(_mm_and_pd(pair(st, k), magnitude), high);
            q.out = _mm_or_pd(q.out, _mm_cmpnle_pd(high, upper_bounds));
        } else if constexpr (pairs == 1) {
            const __m128d v = pair(st, 0);
            q.out = _mm_or_pd(q.out, _mm_or_pd(_mm_cmplt_pd(v, lower_bounds), _mm_cmpnle_pd(v, upper_bounds)));
        } else {
            __m128d low = pair(st, 0);
            __m128d high = low;
#pragma GCC unroll 8
            for (int k = 1; k < pairs; ++k) {
                const __m128d v = pair(st, k);
                low = _mm_min_pd(v, low);
                high = _mm_max_pd(v, high);
            }
            q.out = _mm_or_pd(q.out, _mm_or_pd(_mm_cmplt_pd(low, lower_bounds), _mm_cmpnle_pd(high, upper_bounds)));
        }
    }
};

template <typename... Runs>
struct Layout {
    // Every checked slot is in some run (a run may take a slot twice to fill
    // its last pair), the unchecked one in none.
    static constexpr bool covers_every_checked_slot() {
        std::array<int, 70> seen{};
        const auto add = [&seen](const auto& slots) {
            for (const int slot : slots) ++seen[slot];
        };
        (add(Runs::slot), ...);
        for (int slot = 0; slot < 70; ++slot)
            if ((seen[slot] != 0) != kParams[slot].checked) return false;
        return true;
    }
    static_assert(covers_every_checked_slot());

    // Each run's bounds, aligned for the lanes.
    struct alignas(16) RunBounds {
        double bound[4];
    };
    static constexpr RunBounds kRunBounds[] = {{{Runs::lower(0), Runs::lower(1), Runs::upper(0), Runs::upper(1)}}...};

    template <size_t... Index>
    static bool anything_out_of_range(const InstanceState& st, std::index_sequence<Index...>) {
        // The comparisons read the bounds from the table: the empty asm hides
        // its contents, which the compiler would otherwise turn into a double
        // and an instruction to copy it into both lanes wherever the lanes'
        // bounds are equal.
        const RunBounds* table = kRunBounds;
        asm("" : "+r"(table));
        QuickPass q;
        (Runs::check(st, q, table[Index].bound), ...);
        return _mm_movemask_pd(_mm_or_pd(q.out, q.sign)) != 0;
    }
    static bool anything_out_of_range(const InstanceState& st) {
        return anything_out_of_range(st, std::index_sequence_for<Runs...>());
    }
};

using QuickLayout = Layout<
    // Lower bound 0.
    Run<TYPE_FWD, TYPE_DYN, LC, LB, LE, C_THERM_J, C0_BE, DELTA_BE, C0_BC, DELTA_BC, C0_CE, DELTA_CE, TAU_BE, TAU_BC>,
    Run<RB0, RB0_FWD, RC, RB, RE, TEMPBREAK>, Run<G_COND_AMB, ALPHA_CONV>, Run<A_CONV, A_RAD>,
    Run<TYPE_THERM, ALPHA_BE, ALPHA_BC, ALPHA_CE>, Run<C_THERM_I, C_THERM_AMB>, Run<SIGMA_RAD, DAMPING>,
    // Bounds -b .. b.
    Run<ALPHA_BN, ALPHA_BI, ALPHA_VEARLY, ALPHA_M, ALPHA_RB, ALPHA_M_FWD, ALPHA_RB_FWD, ALPHA_CBE, ALPHA_CBC,
        ALPHA_TAU_BE>,
    Run<ALPHA_TAU_BC, TYPE_BJT>, Run<ALPHA_ISAT, ALPHA_ISAT_FWD>,
    // Other bounds.
    Run<VEARLY, VNOM, VBREAK_CE, VBREAK_BE>, Run<INOM, RFAULT_CE, IBREAK_C, RFAULT_BE>, Run<VDIFF_BE, VDIFF_BC>,
    Run<R_THERM_I, R_THERM_C>, Run<M0, M0_FWD>, Run<ISAT0, ISAT0_FWD>, Run<TEMPAMB, TEMP0>, Run<TEMPJNCT0, VDIFF_CE>,
    Run<BN0, VGAP>, Run<BI0, BI0>>;

// True when some value may lie outside its bounds: always when one does, and
// for a NaN or -0.0 now and then (see above).
bool anything_out_of_range(const InstanceState& st) {
    return QuickLayout::anything_out_of_range(st);
}
#else
bool anything_out_of_range(const InstanceState& st) {
    bool out = false;
    for (int slot = 0; slot < 70; ++slot) {
        const ParamDef& param = kParams[slot];
        const double value = st.params[slot].value;
        out |= param.checked & ((value < param.lower) | (value > param.upper));
    }
    return out;
}
#endif

}  // namespace

void check_parameter_ranges(InstanceState& st) {
    // The check's outcome follows from the values and the once-only flags: for
    // the values it has already seen it would report nothing new (see
    // validate_parameters). Whatever writes a value after set-up clears the
    // note.
    set_param_note(st.flags, kRangeChecked);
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
