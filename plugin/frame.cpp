// UDMMain's frame: argument checks, pinning and unpinning of the blocks,
// decoding of the request code into phase and analysis kind, and dispatch to
// the phase handlers. Every block a request locks is unlocked again before it
// returns, on every path.
//
// Each block is locked once per request, its size comes with the lock, and
// it is unlocked through the handle that was locked. The host's blocks are
// held against those sizes before anything reads or writes them: a block too
// small for what the request touches there, or arrays off their elements'
// boundaries, is refused as a failed lock, with a message naming the block,
// and the handler does not run. So is an instance block that set-up never
// wrote, for the requests that rely on set-up.
#include "plugin/frame.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "params/param_table.h"
#include "plugin/handlers.h"
#include "plugin/host_interface.h"
#include "plugin/host_services.h"
#include "plugin/memory_handles.h"

namespace korvel {

namespace {

// The host lays its arrays out in one block at the byte offsets the record
// names; the views are typed windows onto those arrays, not reinterpreted bytes.
MatrixView matrix_view(uint8_t* block, const HostCallRecord& record) {
    auto* rows = reinterpret_cast<int32_t*>(block + record.row_offset);
    auto* columns = reinterpret_cast<int32_t*>(block + record.column_offset);
    // cppcheck-suppress invalidPointerCast ; the host's array of doubles
    auto* values = reinterpret_cast<double*>(block + record.value_offset);
    return {rows, columns, values, block + record.flag_offset};
}

VectorView vector_view(uint8_t* block, const HostCallRecord& record) {
    // cppcheck-suppress invalidPointerCast ; the host's array of doubles
    const auto* solution = reinterpret_cast<const double*>(block + record.solution_offset);
    // cppcheck-suppress invalidPointerCast ; the host's array of doubles
    auto* rhs = reinterpret_cast<double*>(block + record.rhs_offset);
    return {solution, rhs};
}

// Channel number of phase 6: in[0] truncated toward zero to a 32-bit signed
// integer, then its low 16 bits. A value that is not finite or lies outside
// the 32-bit signed range gives channel 0, so no conversion is undefined.
uint16_t channel_number(double requested) {
    if (!std::isfinite(requested) || requested <= -2147483649.0 || requested >= 2147483648.0) return 0;
    const auto whole = static_cast<int32_t>(requested);
    return static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu);
}

// Sends "<instance name>:  <text>" about a block the request refused. Only a
// refused request comes here: out of the way of every other.
template <typename... Args>
[[gnu::cold, gnu::noinline]] void report_block_fault(uint32_t instance, const char* format, Args... args) {
    char text[kNameBufferSize];
    std::snprintf(text, sizeof text, format, args...);
    send_instance_message(SEVERITY_ERROR, instance, text);
}

// The instance's own two blocks: InstanceState as this build lays it out, and
// the whole HostCallRecord (korvel reads its offsets and handles and writes
// its counts).
bool top_level_blocks_fit(const PinnedBlock& state, const PinnedBlock& record) {
    if (state.size >= sizeof(InstanceState) && record.size >= sizeof(HostCallRecord)) [[likely]]
        return true;
    if (state.size < sizeof(InstanceState)) {
        report_block_fault(state.handle, "Instance block too small: %zu bytes, %zu needed !", state.size,
                           sizeof(InstanceState));
    } else {
        report_block_fault(state.handle, "Call record too small: %zu bytes, %zu needed !", record.size,
                           sizeof(HostCallRecord));
    }
    return false;
}

// What a request touches in the sub-blocks follows from the record's offsets
// and the counts that set-up reports for the kind (not the record's count
// fields, which are the host's to overwrite): 3 + internal_count elements in
// each vector, entry_count elements in each matrix array (the small-signal
// kind sets no flags). Doubles lie on 8-byte, row and column numbers on
// 4-byte boundaries.
size_t element_size(int kind) {
    return kind == ANALYSIS_AC ? 16 : 8;
}

struct VectorNeed {
    unsigned solution, rhs;
    size_t unknowns, bytes;
    bool aligned;
};

inline VectorNeed vector_need(const HostCallRecord& r, int kind) {
    VectorNeed n;
    n.solution = r.solution_offset;
    n.rhs = r.rhs_offset;
    n.unknowns = 3 + size_t{kKindCounts[kind].internal_count};
    n.bytes = std::max(n.solution, n.rhs) + n.unknowns * element_size(kind);
    n.aligned = ((n.solution | n.rhs) & 7u) == 0;
    return n;
}

// The fault path works its need out again from the record: only a refused
// request comes here.
[[gnu::cold, gnu::noinline]] void report_vector_fault(uint32_t instance, const HostCallRecord& r, int kind,
                                                      size_t size) {
    const VectorNeed n = vector_need(r, kind);
    if (!n.aligned) {
        report_block_fault(instance, "Vector block offsets %u and %u not on 8-byte boundaries !", n.solution, n.rhs);
    } else {
        report_block_fault(instance,
                           "Vector block too small: %zu bytes, %zu needed for %zu unknowns at offsets %u and %u !",
                           size, n.bytes, n.unknowns, n.solution, n.rhs);
    }
}

inline bool vector_block_fits(const HostCallRecord& r, int kind, uint32_t instance,
                                                     size_t size) {
    const VectorNeed n = vector_need(r, kind);
    if (n.aligned && size >= n.bytes) [[likely]]
        return true;
    report_vector_fault(instance, r, kind, size);
    return false;
}

struct MatrixNeed {
    unsigned rows, columns, values, flags;
    size_t entries, bytes;
    bool aligned;
};

inline MatrixNeed matrix_need(const HostCallRecord& r, int kind) {
    MatrixNeed n;
    n.rows = r.row_offset;
    n.columns = r.column_offset;
    n.values = r.value_offset;
    n.flags = r.flag_offset;
    n.entries = kKindCounts[kind].entry_count;
    n.bytes = std::max(std::max(n.rows, n.columns) + 4 * n.entries, n.values + n.entries * element_size(kind));
    if (kind != ANALYSIS_AC) n.bytes = std::max(n.bytes, n.flags + n.entries);
    n.aligned = ((n.rows | n.columns) & 3u) == 0 && (n.values & 7u) == 0;
    return n;
}

[[gnu::cold, gnu::noinline]] void report_matrix_fault(uint32_t instance, const HostCallRecord& r, int kind,
                                                      size_t size) {
    const MatrixNeed n = matrix_need(r, kind);
    if (!n.aligned) {
        report_block_fault(instance, "Matrix block offsets %u, %u and %u not on 4-, 4- and 8-byte boundaries !", n.rows,
                           n.columns, n.values);
    } else {
        report_block_fault(
            instance, "Matrix block too small: %zu bytes, %zu needed for %zu entries at offsets %u, %u, %u and %u !",
            size, n.bytes, n.entries, n.rows, n.columns, n.values, n.flags);
    }
}

inline bool matrix_block_fits(const HostCallRecord& r, int kind, uint32_t instance,
                                                     size_t size) {
    const MatrixNeed n = matrix_need(r, kind);
    if (n.aligned && size >= n.bytes) [[likely]]
        return true;
    report_matrix_fault(instance, r, kind, size);
    return false;
}

// How a request uses a sub-block: not at all, locked only (phase 6 and the
// QP request pin blocks they do not read), or read and written.
enum class Use { None, Lock, Access };

struct Sublocks {
    PinnedBlock vector;
    PinnedBlock matrix;
};

// Locks the sub-blocks a request needs, in the order vector block, matrix
// block, and holds the blocks it reads or writes against the sizes their
// locks reported. On failure nothing stays locked and the result code is
// returned: no handle when a needed one is 0, else lock failed. The null
// handle never locks, so it is told from a failed lock only on the way out.
// Each request's needs are fixed (the table of which blocks a phase uses), so
// each gets its own copy with the blocks it does not need left out.
template <Use vector, Use matrix>
int32_t lock_sublocks(const HostCallRecord& record, int kind, uint32_t instance, Sublocks& locked) {
    constexpr bool need_vector = vector != Use::None;
    constexpr bool need_matrix = matrix != Use::None;
    const auto failure = [&] {
        return (need_vector && record.vector_block == 0) || (need_matrix && record.matrix_block == 0)
                   ? RESULT_NO_HANDLE
                   : RESULT_LOCK_FAILED;
    };
    if constexpr (need_vector) {
        locked.vector = pin_block(record.vector_block);
        if (locked.vector.base == nullptr) return failure();
    }
    if constexpr (need_matrix) {
        locked.matrix = pin_block(record.matrix_block);
        if (locked.matrix.base == nullptr) {
            if constexpr (need_vector) unpin_block(locked.vector);
            locked = {};
            return failure();
        }
    }
    const bool fits = (vector != Use::Access || vector_block_fits(record, kind, instance, locked.vector.size)) &&
                      (matrix != Use::Access || matrix_block_fits(record, kind, instance, locked.matrix.size));
    if (fits) [[likely]]
        return RESULT_OK;
    if constexpr (need_vector) unpin_block(locked.vector);
    if constexpr (need_matrix) unpin_block(locked.matrix);
    locked = {};
    return RESULT_LOCK_FAILED;
}

// Resolution and evaluation rely on what set-up wrote (name pointers, where
// the names lie, the cleared state): a block it never wrote through this
// handle is refused like a block too small. Outputs and the QP file only read
// numbers, and a release of such a block frees nothing.
bool needs_set_up(int phase) {
    return phase == PHASE_RESOLVE || phase == PHASE_EVALUATE;
}

int32_t run_phase(int phase, int kind, char* text, const double* in, double* out, InstanceState& st,
                  HostCallRecord& record, uint32_t instance) {
    Sublocks locked;
    int32_t result = RESULT_OK;
    if (needs_set_up(phase) && !set_up_through(st, instance)) {
        report_block_fault(instance, "Instance block not set up: request %d refused !", request_code(phase, kind));
        return RESULT_LOCK_FAILED;
    }
    switch (phase) {
        case PHASE_SETUP:
            setup_instance(st, record, kind, text, instance);
            break;
        case PHASE_RESOLVE:
            result = lock_sublocks<Use::None, Use::Access>(record, kind, instance, locked);
            if (result != RESULT_OK) break;
            resolve_parameters(st, instance);
            if (kind == ANALYSIS_AC) read_qp_file(st, text);
            declare_pattern(st, kind, matrix_view(locked.matrix.base, record));
            unpin_block(locked.matrix);
            break;
        case PHASE_EVALUATE: {
            result = lock_sublocks<Use::Access, Use::Access>(record, kind, instance, locked);
            if (result != RESULT_OK) break;
            const VectorView vectors = vector_view(locked.vector.base, record);
            const MatrixView matrix = matrix_view(locked.matrix.base, record);
            const EvalOutcome outcome =
                evaluate(st, kind, in, out, vectors.x, vectors.rhs, matrix.values, matrix.flags);
            // A step request unlocks the vector block first; a completed
            // evaluation the matrix block first.
            if (outcome == EvalOutcome::StepRequest) {
                unpin_block(locked.vector);
                unpin_block(locked.matrix);
            } else {
                unpin_block(locked.matrix);
                unpin_block(locked.vector);
            }
            break;
        }
        case PHASE_OUTPUT_INDEX:
            out[0] = output_index(text);
            break;
        case PHASE_OUTPUT_VALUE: {
            result = lock_sublocks<Use::Lock, Use::None>(record, kind, instance, locked);
            if (result != RESULT_OK) break;
            out[0] = 0.0;
            double value = 0.0;
            const bool valid = output_value(st, channel_number(in[0]), value);
            if (valid) out[0] = value;
            unpin_block(locked.vector);
            if (!valid) result = RESULT_BAD_CHANNEL;
            break;
        }
        case PHASE_RELEASE:
            release_instance(st, instance);
            break;
        default:
            break;
    }
    return result;
}

}  // namespace

int32_t dispatch_request(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                         uint32_t call_record) {
    // A host that passes no vectors gets zeros to read and a scratch pair to
    // write, so that no handler has to ask.
    static constexpr double kNoInput[8] = {};
    double no_output[2];
    if (in == nullptr) in = kNoInput;
    if (out == nullptr) out = no_output;
    // A null handle never locks, so a request that passes one fails at that
    // lock; it is told from a failed lock only on the way out (no handle).
    const auto failure = [&] { return instance == 0 || call_record == 0 ? RESULT_NO_HANDLE : RESULT_LOCK_FAILED; };
    const PinnedBlock state_block = pin_block(instance);
    if (state_block.base == nullptr) return failure();
    const PinnedBlock record_block = pin_block(call_record);
    if (record_block.base == nullptr) {
        unpin_block(state_block);
        return failure();
    }
    if (!top_level_blocks_fit(state_block, record_block)) {
        unpin_block(record_block);
        unpin_block(state_block);
        return RESULT_LOCK_FAILED;
    }
    auto* st = reinterpret_cast<InstanceState*>(state_block.base);
    auto* record = reinterpret_cast<HostCallRecord*>(record_block.base);

    int32_t result = RESULT_OK;
    if (request == REQUEST_WRITE_QP) {
        Sublocks locked;
        result = lock_sublocks<Use::Lock, Use::Lock>(*record, ANALYSIS_TRANSIENT, instance, locked);
        if (result == RESULT_OK) {
            write_qp_file(*st, text);
            unpin_block(locked.vector);
            unpin_block(locked.matrix);
        }
    } else if (request >= 1 && request <= 25) {
        const int phase = (request - 1) % 9 + 1;
        const int kind = (request - 1) / 9;
        result = run_phase(phase, kind, text, in, out, *st, *record, instance);
    }

    unpin_block(record_block);
    unpin_block(state_block);
    return result;
}

}  // namespace korvel
