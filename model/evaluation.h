// What one large-signal evaluation works on: the instance, the request's
// vectors, the host's locked blocks seen as typed arrays, and the values that
// the temperature scaling hands to the rest of the evaluation.
#pragma once

#include <cstdint>

#include "model/unknowns.h"
#include "plugin/instance_state.h"

namespace korvel {

struct Evaluation {
    InstanceState& st;
    int kind;          // ANALYSIS_TRANSIENT or ANALYSIS_DC
    const double* in;  // in[1] time, in[3] derivative coefficient, in[5] smallest step
    double* out;       // written only by a step request
    const double* x;   // solution, one double per unknown
    double* rhs;       // right-hand side, one double per unknown
    double* values;    // entry values
    uint8_t* flags;    // entry flag bytes

    // Held for the evaluation by the temperature scaling.
    double Vt = 0.0;
    double mVt_bjt = 0.0;
    double mVt_fd = 0.0;
    double Is_bjt_T = 0.0;

    double xv(Unknown u) const { return x[index_of(u)]; }
    double& r(Unknown u) { return rhs[index_of(u)]; }
    double& v(Entry e) { return values[index_of(e)]; }
    void set_flag(Entry e, uint8_t bit) { flags[index_of(e)] |= bit; }
    double param(int slot) const { return st.params[slot].value; }
};

// Outcome of an evaluation: completed, or ended early with a step request.
enum class EvalOutcome { Completed, StepRequest };

}  // namespace korvel
