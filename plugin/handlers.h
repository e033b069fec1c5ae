// The phase handlers that UDMMain dispatches to, one per request phase and
// analysis kind. The frame (plugin/frame.cpp) checks and locks the blocks
// each handler needs and unlocks them afterwards; handlers see typed views.
#pragma once

#include <cstdint>

#include "model/evaluation.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

namespace korvel {

// Typed views of the two sub-blocks of HostCallRecord.
struct MatrixView {
    int32_t* rows;
    int32_t* columns;
    double* values;  // kind 2: real, imaginary pairs
    uint8_t* flags;
};

struct VectorView {
    const double* x;  // kind 2: real, imaginary pairs
    double* rhs;
};

// Phase 1 (plugin/setup.cpp).
void setup_instance(InstanceState& st, HostCallRecord& record, int kind, char* text, uint32_t instance);
// Phase 2, first step (plugin/setup.cpp).
void resolve_parameters(InstanceState& st, uint32_t instance);
// Phase 3, first step (plugin/setup.cpp): the named values read again. Most
// lists name nothing, which set-up notes.
void refresh_named_parameters(InstanceState& st);
inline void refresh_parameters(InstanceState& st) {
    if ((st.flags.param_notes & kNothingNamed) == 0) refresh_named_parameters(st);
}
// Phase 7 (plugin/setup.cpp): frees the name copies of a block that set-up
// wrote through `instance`; any other block frees nothing.
void release_instance(InstanceState& st, uint32_t instance);
// Whether set-up wrote the block through `instance`: only then do its name
// pointers and its notes of where names lie hold what set-up put there.
inline bool set_up_through(const InstanceState& st, uint32_t instance) {
    return st.words.setup_mark == kSetUpMark && st.words.setup_instance == instance;
}

// Phase 3 range check (params/validation.cpp). For values it has already
// seen (the memo's kMemoRangeChecked) it would report nothing new.
void check_parameter_ranges(InstanceState& st);
inline void validate_parameters(InstanceState& st) {
    if (!memo_holds(st.flags, kMemoRangeChecked)) check_parameter_ranges(st);
}

// Phase 2, pattern of kinds 0, 1 and 2 (model/pattern.cpp, model/small_signal.cpp).
void declare_pattern(InstanceState& st, int kind, const MatrixView& matrix);
void declare_small_signal_pattern(InstanceState& st, const MatrixView& matrix);

// Phase 3 of kinds 0 and 1 (model/evaluate.cpp) and of kind 2 (model/small_signal.cpp).
// The evaluation reads and writes only the solution, the right-hand side and
// the matrix values and flags (the pattern's rows and columns stay as phase 2
// declared them), so it takes those four arrays (or the two views that hold
// them).
EvalOutcome evaluate(InstanceState& st, int kind, const double* in, double* out, const double* x, double* rhs,
                     double* values, uint8_t* flags);
inline EvalOutcome evaluate(InstanceState& st, int kind, const double* in, double* out, const VectorView& vectors,
                            const MatrixView& matrix) {
    return evaluate(st, kind, in, out, vectors.x, vectors.rhs, matrix.values, matrix.flags);
}
void evaluate_small_signal(InstanceState& st, const double* in, const VectorView& vectors, const MatrixView& matrix);

// Phases 5 and 6 (thermal/outputs.cpp). output_value returns false for a
// channel outside 1..51.
double output_index(const char* name);
bool output_value(const InstanceState& st, uint16_t channel, double& value);

// QP file (thermal/qp_file.cpp): request 2056 and phase 2 of request 20.
void write_qp_file(const InstanceState& st, const char* path);
void read_qp_file(InstanceState& st, const char* path);

}  // namespace korvel
