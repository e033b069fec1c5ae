// Life of an instance's parameters: set-up clears the instance and reads the
// host's comma-separated list (numbers become values, other fields become
// name copies), resolution imports every named parameter once and reads its
// value, every evaluation reads the named values again, and release frees the
// copies.
//
// Set-up keeps three things the host handed over: the dd diagnostics, each
// slot's reserved bytes and each slot's host_ref. The name pointers are nulled
// without freeing, because the block's earlier contents are not korvel's to
// trust: the host releases an instance before setting it up anew. For the
// same reason release frees only what set-up wrote: set-up marks the block
// (a constant and the instance's handle in two integer words), and a release
// of a block without that mark (never set up, or copied to another handle)
// frees nothing; the frame refuses to resolve or evaluate such a block.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "params/param_table.h"
#include "params/parse_number.h"
#include "plugin/handlers.h"
#include "plugin/host_services.h"
#include "plugin/name_copies.h"

namespace korvel {

namespace {

constexpr const char* kNoMemoryText = "Cannot allocate memory !\n Please check the UDC !";
constexpr const char* kListTooLongText = "Parameterliste des UDC corrupt!";

void* default_allocate(size_t bytes) {
    return std::malloc(bytes);
}

NameAllocator name_allocator = &default_allocate;

// The host's reference numbers come back as doubles; a value that no 32-bit
// integer holds is clamped rather than left to an undefined conversion.
int32_t reference_number(double value) {
    if (std::isnan(value)) return 0;
    if (value <= -2147483648.0) return INT32_MIN;
    if (value >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(value);
}

// The value of the quantity that `slot` refers to, read into `destination`.
// A host that writes nothing leaves `destination` as it was.
void read_host_value(const ParamSlot& slot, double& destination) {
    double reference[2] = {static_cast<double>(slot.host_ref[0]), static_cast<double>(slot.host_ref[1])};
    call_host_service(SERVICE_READ, nullptr, reference, &destination);
}

void clear_instance(InstanceState& st) {
    std::memset(&st.flags, 0, sizeof st.flags);
    std::memset(&st.words, 0, sizeof st.words);
    std::memset(&st.s, 0, sizeof st.s);
    for (int slot = 0; slot < kParameterCount; ++slot) {
        st.params[slot].value = 0.0;
        st.param_names[slot] = nullptr;
        st.params[slot].numeric = 1;
    }
    std::memset(st.range_reported, 0, sizeof st.range_reported);
}

void write_initial_values(InstanceState& st) {
    for (int slot = 0; slot < kParameterCount; ++slot) st.params[slot].value = kParams[slot].initial;
    // The thermal start values come from the table, not from the list: a
    // TEMPAMB given in the list does not move them.
    const double ambient = kParams[TEMPAMB].initial;
    st.s.temp_jnct = ambient;
    st.s.temp_intr = ambient;
    st.s.temp_intr0 = ambient;
    st.s.temp_case = ambient;
    st.s.temp_case0 = ambient;
}

// Field `n` of the list, not empty, for a slot that exists.
void read_field(InstanceState& st, int n, const char* field, uint32_t instance) {
    double number = 0.0;
    if (parse_number(field, number)) {
        st.params[n].value = number;
        st.params[n].numeric = 1;
        return;
    }
    st.params[n].numeric = 0;
    st.param_names[n] = copy_name(field);
    if (st.param_names[n] == nullptr) send_instance_message(SEVERITY_ERROR, instance, kNoMemoryText);
}

// Splits the list in place (every comma becomes a NUL) and returns the number
// of fields, including those beyond the last slot, which are counted only.
long read_list(InstanceState& st, char* text, uint32_t instance) {
    long n = 0;
    char* cursor = text;
    while (cursor != nullptr) {
        char* comma = std::strchr(cursor, ',');
        if (comma != nullptr) *comma = '\0';
        if (*cursor != '\0' && n < kParameterCount) read_field(st, static_cast<int>(n), cursor, instance);
        cursor = comma != nullptr ? comma + 1 : nullptr;
        ++n;
    }
    return n;
}

// The slots first..end-1 that hold every named slot, as first * 128 + end;
// 0 when nothing is named.
int16_t named_span(const ParamSlot* p) {
    int first = -1, end = 0;
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (p[slot].numeric != 0) continue;
        if (first < 0) first = slot;
        end = slot + 1;
    }
    static_assert(kParameterCount < kNamedSpanScale);
    return first < 0 ? int16_t{0} : static_cast<int16_t>(first * kNamedSpanScale + end);
}

}  // namespace

void set_name_allocator_for_tests(NameAllocator allocate) {
    name_allocator = allocate != nullptr ? allocate : &default_allocate;
}

char* copy_name(const char* text) {
    const size_t length = std::strlen(text);
    auto* copy = static_cast<char*>(name_allocator(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

void setup_instance(InstanceState& st, HostCallRecord& record, int kind, char* text, uint32_t instance) {
    clear_instance(st);
    st.words.setup_mark = kSetUpMark;
    st.words.setup_instance = instance;
    write_initial_values(st);
    const long fields = text != nullptr ? read_list(st, text, instance) : 0;
    // Only set-up writes the slots' numeric flags, so what it finds here holds
    // until the next set-up; a block never set up holds 0 and is scanned. The
    // memo starts empty: clear_instance cleared its validity with the flags.
    st.flags.named_span = named_span(st.params);
    st.flags.param_notes = st.flags.named_span == 0 ? kNothingNamed : int16_t{0};
    record.internal_count = kKindCounts[kind].internal_count;
    record.entry_count = kKindCounts[kind].entry_count;
    record.aux_count = 0;
    if (fields > kParameterCount) send_instance_message(SEVERITY_WARNING, instance, kListTooLongText);
}

void resolve_parameters(InstanceState& st, uint32_t instance) {
    for (int slot = 0; slot < kParameterCount; ++slot) {
        ParamSlot& param = st.params[slot];
        if (param.numeric != 0) continue;
        double imported[2] = {0.0, 0.0};
        if (call_host_service(SERVICE_IMPORT, st.param_names[slot], nullptr, imported) == 0) {
            param.host_ref[0] = reference_number(imported[0]);
            param.host_ref[1] = reference_number(imported[1]);
        } else {
            send_import_failure(instance, st.param_names[slot]);
        }
        // Read in either case: after a failed import through whatever
        // reference the slot holds.
        read_host_value(param, imported[0]);
        param.value = imported[0];
    }
    forget_memos(st);
}

void refresh_named_parameters(InstanceState& st) {
    // Set-up notes where its names lie; a block never set up is scanned whole.
    const int span = st.flags.named_span;
    const int first = span != 0 ? span / kNamedSpanScale : 0;
    const int end = span != 0 ? span % kNamedSpanScale : kParameterCount;
    bool changed = false;
    for (int slot = first; slot < end; ++slot) {
        ParamSlot& param = st.params[slot];
        if (param.numeric != 0) continue;
        const double before = param.value;
        double value = before;
        read_host_value(param, value);
        param.value = value;
        changed |= std::bit_cast<uint64_t>(value) != std::bit_cast<uint64_t>(before);
    }
    // A value that came back the same, bit for bit, leaves the memo holding.
    if (changed) forget_memos(st);
}

void release_instance(InstanceState& st, uint32_t instance) {
    if (!set_up_through(st, instance)) return;
    // By index: on 64-bit builds the pointer array is only 4-byte aligned, so
    // no reference to its elements may be bound.
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (st.param_names[slot] == nullptr) continue;
        std::free(st.param_names[slot]);
        st.param_names[slot] = nullptr;
    }
}

}  // namespace korvel
