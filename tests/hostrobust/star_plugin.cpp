// A second device-model plug-in of the same exported interface as korvel,
// with another count of unknowns: a star of three resistors RA, RB, RC from
// the terminals A, B, C to one inner node M, and a capacitance CM from M to C.
// Its one internal unknown (M) and its 10 to 14 entries are what a host must
// read from the set-up instead of assuming korvel's. Every row is linear: the
// right-hand side is zero, no entry is linearised, and the capacitance's
// entries carry the integration coefficient (flag 0x01) so that the host adds
// their history.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/globalmem.h"
#include "plugin/host_interface.h"

namespace {

using namespace korvel;

enum Unknown : int32_t { A = 0, B = 1, C = 2, M = 3 };
constexpr int kUnknowns = 4;

// The entries in the plug-in's order: the three conductances, then (transient and AC) the capacitance.
struct Entry {
    int32_t row, col;
    int branch;  // 0, 1, 2: the resistor from terminal branch to M; 3: the capacitance M-C
    double sign;
};
constexpr Entry kEntries[] = {
    {A, A, 0, +1}, {A, M, 0, -1}, {M, A, 0, -1}, {B, B, 1, +1}, {B, M, 1, -1},
    {M, B, 1, -1}, {C, C, 2, +1}, {C, M, 2, -1}, {M, C, 2, -1}, {M, M, -1, +1},  // the sum of the three conductances
    {M, M, 3, +1}, {M, C, 3, -1}, {C, M, 3, -1}, {C, C, 3, +1},
};
constexpr int kStaticEntries = 10;  // without the capacitance (DC)
constexpr int kAllEntries = 14;

struct Parameter {
    const char* name;
    const char* description;
    const char* default_text;
};
constexpr Parameter kParameters[] = {
    {"RA", "resistance from A to the inner node", "1000"},
    {"RB", "resistance from B to the inner node", "2000"},
    {"RC", "resistance from C to the inner node", "4000"},
    {"CM", "capacitance from the inner node to C", "1e-9"},
};
constexpr const char* kNodes[] = {"A", "B", "C"};
constexpr const char* kOutputs[] = {"VM", "IA"};  // the inner node's voltage, the current into A

// What one instance keeps in its state block.
struct State {
    int32_t kind;
    double r[3], cm;
    double solution[2 * kUnknowns];  // the last evaluation's (complex pairs in AC)
};

MessageCallback g_message = nullptr;

int entry_count(int kind) {
    return kind == ANALYSIS_DC ? kStaticEntries : kAllEntries;
}

void parse_list(const char* text, State& s) {
    double values[4] = {1000, 2000, 4000, 1e-9};
    const char* p = text ? text : "";
    for (int i = 0; i < 4 && *p; ++i) {
        char* end = nullptr;
        const double v = std::strtod(p, &end);
        if (end != p) values[i] = v;
        p = std::strchr(p, ',');
        if (!p) break;
        ++p;
    }
    for (int i = 0; i < 3; ++i) s.r[i] = values[i];
    s.cm = values[3];
    if (g_message && (s.r[0] <= 0 || s.r[1] <= 0 || s.r[2] <= 0))
        g_message(SEVERITY_ERROR, "star: resistances must be positive");
}

void setup(State& s, uint32_t record, int kind, const char* text) {
    s.kind = kind;
    parse_list(text, s);
    auto* r = static_cast<HostCallRecord*>(GlobalLock(record));
    r->internal_count = kUnknowns - 3;
    r->entry_count = static_cast<uint16_t>(entry_count(kind));
    r->aux_count = 0;
    GlobalUnlock(record);
}

void resolve(const State& s, const HostCallRecord& r) {
    auto* m = static_cast<uint8_t*>(GlobalLock(r.matrix_block));
    const int n = entry_count(s.kind);
    for (int e = 0; e < n; ++e) {
        std::memcpy(m + r.row_offset + 4 * e, &kEntries[e].row, 4);
        std::memcpy(m + r.column_offset + 4 * e, &kEntries[e].col, 4);
    }
    GlobalUnlock(r.matrix_block);
}

// The entry's admittance: a conductance, or the capacitance's a0 * CM (large signal) or j omega CM (AC).
void admittance(const State& s, const Entry& e, double coefficient, double omega, double& re, double& im) {
    re = im = 0.0;
    if (e.branch < 0)
        re = 1 / s.r[0] + 1 / s.r[1] + 1 / s.r[2];
    else if (e.branch < 3)
        re = e.sign / s.r[e.branch];
    else if (s.kind == ANALYSIS_AC)
        im = e.sign * omega * s.cm;
    else
        re = e.sign * coefficient * s.cm;
}

void evaluate(State& s, const HostCallRecord& r, const double* in) {
    const bool ac = s.kind == ANALYSIS_AC;
    const int width = ac ? 2 : 1;
    auto* v = static_cast<uint8_t*>(GlobalLock(r.vector_block));
    std::memcpy(s.solution, v + r.solution_offset, sizeof(double) * width * kUnknowns);
    std::memset(v + r.rhs_offset, 0, sizeof(double) * width * kUnknowns);
    GlobalUnlock(r.vector_block);
    auto* m = static_cast<uint8_t*>(GlobalLock(r.matrix_block));
    const int n = entry_count(s.kind);
    const double omega = 2 * 3.14159265358979323846 * in[1];
    for (int e = 0; e < n; ++e) {
        double re, im;
        admittance(s, kEntries[e], in[3], omega, re, im);
        std::memcpy(m + r.value_offset + 8 * width * e, &re, 8);
        if (ac) std::memcpy(m + r.value_offset + 8 * width * e + 8, &im, 8);
        m[r.flag_offset + e] = kEntries[e].branch == 3 && !ac ? FLAG_DERIVATIVE_COEFFICIENT : 0;
    }
    GlobalUnlock(r.matrix_block);
}

double output(const State& s, int channel) {
    const int width = s.kind == ANALYSIS_AC ? 2 : 1;
    const double vm = s.solution[width * M];
    if (channel == 1) return vm;
    if (channel == 2) return (s.solution[width * A] - vm) / s.r[0];
    return 0.0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int UDMInit(MessageCallback message, HostServiceCallback,
                                                   ModelInitRecord* init) {
    g_message = message;
    init->model_tag = kModelTag;
    init->state_size = sizeof(State);
    init->spare_word = 0;
    return 0;
}

__attribute__((visibility("default"))) int GetPlugIn(UDMInitFn* slot) {
    *slot = &UDMInit;
    return 2;
}

__attribute__((visibility("default"))) int GetVersionNumber(void) {
    return 1;
}

__attribute__((visibility("default"))) NodeInfoRecord* ListNodeInfo(int32_t index) {
    static NodeInfoRecord record;
    std::memset(&record, 0, sizeof record);
    auto fill = [](int32_t kind, const char* name, const char* description, const char* default_text) {
        record.kind = kind;
        std::snprintf(record.name, sizeof record.name, "%s", name);
        std::snprintf(record.description, sizeof record.description, "%s", description);
        std::snprintf(record.default_text, sizeof record.default_text, "%s", default_text);
        return &record;
    };
    if (index < 0) return nullptr;
    if (index < 3) return fill(KIND_NODE, kNodes[index], "terminal", "");
    index -= 3;
    if (index < 4)
        return fill(KIND_PARAMETER, kParameters[index].name, kParameters[index].description,
                    kParameters[index].default_text);
    index -= 4;
    if (index < 2) return fill(KIND_OUTPUT, kOutputs[index], "output", "");
    return nullptr;
}

__attribute__((visibility("default"))) int32_t UDMMain(int32_t request, char* text, const double* in, double* out,
                                                       uint32_t instance, uint32_t call_record) {
    // A linear device has no quiescent point to keep; the file only says so, for the host that checks
    // every instance left one before its AC analysis.
    if (request == REQUEST_WRITE_QP) {
        std::FILE* f = text ? std::fopen(text, "w") : nullptr;
        if (!f) return RESULT_OK;
        std::fputs("star: linear, no quiescent point\n", f);
        std::fclose(f);
        return RESULT_OK;
    }
    auto* s = static_cast<State*>(GlobalLock(instance));
    auto* r = static_cast<HostCallRecord*>(GlobalLock(call_record));
    if (!s || !r) {
        if (s) GlobalUnlock(instance);
        if (r) GlobalUnlock(call_record);
        return RESULT_NO_HANDLE;
    }
    const int phase = request % 9, kind = request / 9;
    int32_t result = RESULT_OK;
    const HostCallRecord record = *r;
    GlobalUnlock(call_record);
    switch (phase) {
        case PHASE_SETUP:
            setup(*s, call_record, kind, text);
            break;
        case PHASE_RESOLVE:
            resolve(*s, record);
            break;
        case PHASE_EVALUATE:
            evaluate(*s, record, in);
            break;
        case PHASE_OUTPUT_INDEX:
            out[0] = 0;
            for (int o = 0; o < 2; ++o)
                if (text && std::strcmp(text, kOutputs[o]) == 0) out[0] = o + 1;
            break;
        case PHASE_OUTPUT_VALUE:
            out[0] = output(*s, static_cast<int>(in[0]));
            break;
        case PHASE_RELEASE:
            break;
        default:
            result = RESULT_BAD_CHANNEL;
    }
    GlobalUnlock(instance);
    return result;
}

}  // extern "C"
