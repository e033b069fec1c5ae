// UDMMain's frame: argument checks, pinning and unpinning of the blocks,
// decoding of the request code into phase and analysis kind, and dispatch to
// the phase handlers. Every block a request locks is unlocked again before it
// returns, on every path.
#include "plugin/frame.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "params/param_table.h"
#include "plugin/handlers.h"
#include "plugin/host_interface.h"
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

struct Sublocks {
    uint8_t* vector = nullptr;
    uint8_t* matrix = nullptr;
};

// Locks the sub-blocks a request needs, in the order vector block, matrix
// block. On failure nothing stays locked and the result code is returned: no
// handle when a needed one is 0, else lock failed. The null handle never
// locks, so it is told from a failed lock only on the way out.
int32_t lock_sublocks(const HostCallRecord& record, bool need_vector, bool need_matrix, Sublocks& locked) {
    const auto failure = [&] {
        return (need_vector && record.vector_block == 0) || (need_matrix && record.matrix_block == 0)
                   ? RESULT_NO_HANDLE
                   : RESULT_LOCK_FAILED;
    };
    if (need_vector) {
        locked.vector = static_cast<uint8_t*>(lock_handle(record.vector_block));
        if (locked.vector == nullptr) return failure();
    }
    if (need_matrix) {
        locked.matrix = static_cast<uint8_t*>(lock_handle(record.matrix_block));
        if (locked.matrix == nullptr) {
            if (need_vector) unlock_handle(record.vector_block);
            locked.vector = nullptr;
            return failure();
        }
    }
    return RESULT_OK;
}

int32_t run_phase(int phase, int kind, char* text, const double* in, double* out, InstanceState& st,
                  HostCallRecord& record, uint32_t instance) {
    Sublocks locked;
    int32_t result = RESULT_OK;
    switch (phase) {
        case PHASE_SETUP:
            setup_instance(st, record, kind, text, instance);
            break;
        case PHASE_RESOLVE:
            result = lock_sublocks(record, false, true, locked);
            if (result != RESULT_OK) break;
            resolve_parameters(st, instance);
            if (kind == ANALYSIS_AC) read_qp_file(st, text);
            declare_pattern(st, kind, matrix_view(locked.matrix, record));
            unlock_handle(record.matrix_block);
            break;
        case PHASE_EVALUATE: {
            result = lock_sublocks(record, true, true, locked);
            if (result != RESULT_OK) break;
            const VectorView vectors = vector_view(locked.vector, record);
            const MatrixView matrix = matrix_view(locked.matrix, record);
            const EvalOutcome outcome =
                evaluate(st, kind, in, out, vectors.x, vectors.rhs, matrix.values, matrix.flags);
            // A step request unlocks the vector block first; a completed
            // evaluation the matrix block first.
            if (outcome == EvalOutcome::StepRequest) {
                unlock_handle(record.vector_block);
                unlock_handle(record.matrix_block);
            } else {
                unlock_handle(record.matrix_block);
                unlock_handle(record.vector_block);
            }
            break;
        }
        case PHASE_OUTPUT_INDEX:
            out[0] = output_index(text);
            break;
        case PHASE_OUTPUT_VALUE: {
            result = lock_sublocks(record, true, false, locked);
            if (result != RESULT_OK) break;
            out[0] = 0.0;
            double value = 0.0;
            const bool valid = output_value(st, channel_number(in[0]), value);
            if (valid) out[0] = value;
            unlock_handle(record.vector_block);
            if (!valid) result = RESULT_BAD_CHANNEL;
            break;
        }
        case PHASE_RELEASE:
            release_instance(st);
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
    auto* st = static_cast<InstanceState*>(lock_handle(instance));
    if (st == nullptr) return failure();
    auto* record = static_cast<HostCallRecord*>(lock_handle(call_record));
    if (record == nullptr) {
        unlock_handle(instance);
        return failure();
    }

    int32_t result = RESULT_OK;
    if (request == REQUEST_WRITE_QP) {
        Sublocks locked;
        result = lock_sublocks(*record, true, true, locked);
        if (result == RESULT_OK) {
            write_qp_file(*st, text);
            unlock_handle(record->vector_block);
            unlock_handle(record->matrix_block);
        }
    } else if (request >= 1 && request <= 25) {
        const int phase = (request - 1) % 9 + 1;
        const int kind = (request - 1) / 9;
        result = run_phase(phase, kind, text, in, out, *st, *record, instance);
    }

    unlock_handle(call_record);
    unlock_handle(instance);
    return result;
}

}  // namespace korvel
