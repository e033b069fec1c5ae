// The host side of the korvel protocol for the OSDI library. The plug-in's
// host references are pairs (kind, 0); kind 1 is the circuit temperature,
// which is the only host quantity an OSDI model card can name (its default
// text "TEMP"). The call context of the request running on this thread says
// whose temperature that is and where messages go.
#include "osdi/plugin_host.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "osdi/osdi_abi.h"
#include "platform/globalmem.h"

extern "C" {
// Drives one linked-in plug-in through its three exports. The first use of the catalogue runs the
// handshake, which gives the plug-in its two callbacks and yields the instance block size that
// opening a session needs. A session then goes from set-up and resolution through evaluations and
// output queries to release, with its state in global-memory blocks named by handles. Each UDMMain
// request runs inside a scope that sets a thread-local context, which the callbacks read to answer
// a temperature read or route a message. Evaluation exchanges data through two blocks that stay
// locked while the session is open.
int KORVEL_CALL GetPlugIn(UDMInitFn* slot);
int32_t KORVEL_CALL UDMMain(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                            uint32_t call_record);
NodeInfoRecord* KORVEL_CALL ListNodeInfo(int32_t index);
}

namespace korvel::osdi {

namespace {

// References travel as doubles, so the kind is a double too and is compared exactly:
// SERVICE_IMPORT writes 1.0 and SERVICE_READ expects the same 1.0 back.
constexpr double kRefTemperature = 1.0;

// Block layout, sized for the transient kind, the larger one: solution then
// right-hand side; rows, columns, values, flags.
constexpr size_t kRhsOffset = 8u * kUnknowns;
constexpr size_t kVectorBytes = 2 * kRhsOffset;
constexpr size_t kColumnOffset = 4u * kEntries;
constexpr size_t kValueOffset = 8u * kEntries;
// One flag byte per entry follows the 8-byte values. With 10 entries the columns start at byte 40,
// the values at 80 and the flags at 160; the value offset is a multiple of 8, which keeps the
// doubles aligned.
constexpr size_t kFlagOffset = kValueOffset + 8u * kEntries;
constexpr size_t kMatrixBytes = kFlagOffset + kEntries + 8;
// The call record takes offsets as uint16_t, so both blocks must fit in 65535 bytes or the casts
// in open_session would truncate.
static_assert(kMatrixBytes <= 0xFFFF && kVectorBytes <= 0xFFFF);

thread_local const CallContext* g_context = nullptr;

// Puts back the context it found rather than null, so scopes can nest on one thread. It keeps only
// the address, so the CallContext must outlive the scope.
struct ContextScope {
    explicit ContextScope(const CallContext& c) : saved(g_context) { g_context = &c; }
    ~ContextScope() { g_context = saved; }
    const CallContext* saved;
};

bool equal_nocase(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // True only if both texts end together: "TEMP" matches "temp", but "temp" against "temper"
    // compares NUL with 'e' here and fails.
    return *a == *b;
}

extern "C" void KORVEL_CALL plugin_message(int32_t severity, const char* text) {
    std::string t = text ? text : "";
    // The simulator's log names the instance; the plug-in's own prefix for a
    // name it could not learn is left out.
    if (t.rfind(":  ", 0) == 0) t.erase(0, 3);
    if (g_context && g_context->quiet) return;
    // A message can arrive with no context set, for example during the handshake, and then goes
    // out with a null handle.
    log_message(g_context ? g_context->log_handle : nullptr, severity, t);
}

extern "C" int32_t KORVEL_CALL plugin_service(int32_t code, char* text, void* argument, void* extra) {
    switch (code) {
        case SERVICE_IMPORT: {
            if (!text || !extra || !equal_nocase(text, "temp")) return 1;
            auto* ref = static_cast<double*>(extra);
            ref[0] = kRefTemperature, ref[1] = 0.0;
            return 0;
        }
        case SERVICE_READ: {
            if (!argument || !extra) return 1;
            const auto* ref = static_cast<const double*>(argument);
            double& value = *static_cast<double*>(extra);
            // Cleared first, so a refused read (another kind, or no context) leaves 0 in the
            // plug-in's variable and not an old value.
            value = 0.0;
            if (ref[0] != kRefTemperature || !g_context) return 1;
            value = g_context->temperature_celsius;
            return 0;
        }
        case SERVICE_INSTANCE_NAME:
            // The simulator's instance names are its own; its log adds them.
            if (text && reinterpret_cast<uintptr_t>(extra) > 0) text[0] = '\0';
            return 0;
        default:
            return 1;
    }
}

std::string field(const char* p, size_t capacity) {
    // Stops at the capacity when the array holds no NUL, so the read stays inside the field.
    return std::string(p, strnlen(p, capacity));
}

Catalogue read_catalogue() {
    UDMInitFn init = nullptr;
    GetPlugIn(&init);
    ModelInitRecord record{};
    if (init) init(&plugin_message, &plugin_service, &record);
    Catalogue c;
    c.state_size = record.state_size;
    for (int32_t i = 0;; ++i) {
        NodeInfoRecord* r = ListNodeInfo(i);
        if (!r) break;
        // Copied into strings at once, because the next ListNodeInfo call overwrites the one
        // static record.
        CatalogueText e{field(r->name, sizeof r->name), field(r->description, sizeof r->description),
                        field(r->default_text, sizeof r->default_text)};
        if (r->kind == KIND_OUTPUT)
            c.outputs.push_back(e);
        else if (r->kind == KIND_PARAMETER)
            c.parameters.push_back(e);
        else if (r->kind == KIND_NODE)
            c.nodes.push_back(e);
    }
    return c;
}

}  // namespace

const Catalogue& plugin_catalogue() {
    // The first caller runs the handshake while concurrent callers wait for it; later calls only
    // return the finished object.
    static const Catalogue catalogue = read_catalogue();
    return catalogue;
}

void log_message(void* handle, int severity, const std::string& text) {
    const uint32_t level = severity >= SEVERITY_ERROR ? LOG_LVL_ERR : LOG_LVL_WARN;
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    if (osdi_log) return osdi_log(handle, line.c_str(), level);
    std::fprintf(stderr, "korvel: %s", line.c_str());
}

void open_session(PluginSession& s, int kind, const std::string& list, const CallContext& context) {
    // Reads the old handles, so s must be either zeroed or open on entry; uninitialised bytes
    // would be taken for live blocks.
    close_session(s);
    s.kind = kind;
    s.state = GlobalAlloc(GHND, plugin_catalogue().state_size);
    s.record = GlobalAlloc(GHND, sizeof(HostCallRecord));
    s.vectors = GlobalAlloc(GHND, kVectorBytes + 8);
    s.matrix = GlobalAlloc(GHND, kMatrixBytes);
    ContextScope scope(context);
    std::vector<char> text(list.begin(), list.end());
    text.push_back('\0');
    UDMMain(request_code(PHASE_SETUP, kind), text.data(), nullptr, nullptr, s.state, s.record);
    auto* rec = static_cast<HostCallRecord*>(GlobalLock(s.record));
    // Handles and offsets are entered after set-up and before resolution, so the resolve request
    // is the first to find them in the record.
    rec->vector_block = s.vectors;
    rec->solution_offset = 0;
    rec->rhs_offset = static_cast<uint16_t>(kRhsOffset);
    rec->matrix_block = s.matrix;
    rec->row_offset = 0;
    rec->column_offset = static_cast<uint16_t>(kColumnOffset);
    rec->value_offset = static_cast<uint16_t>(kValueOffset);
    rec->flag_offset = static_cast<uint16_t>(kFlagOffset);
    GlobalUnlock(s.record);
    UDMMain(request_code(PHASE_RESOLVE, s.kind), nullptr, nullptr, nullptr, s.state, s.record);
    // Pinned for the session's life: a locked block keeps its address, so the
    // evaluations read and write in place (the plug-in's frame still locks
    // them for each request, as it must).
    s.solution = static_cast<double*>(GlobalLock(s.vectors));
    s.pinned_matrix = static_cast<uint8_t*>(GlobalLock(s.matrix));
}

EvaluationView evaluate_session(PluginSession& s, const double* x, double time, double smallest_step,
                                const CallContext& context) {
    // Copies kUnknowns values for both kinds, so x must hold that many even for a DC session.
    std::memcpy(s.solution, x, sizeof(double) * kUnknowns);
    double in[8] = {0, time, 0, 1.0, 0, smallest_step, 0, 0};
    double out[8] = {};
    ContextScope scope(context);
    UDMMain(request_code(PHASE_EVALUATE, s.kind), nullptr, in, out, s.state, s.record);
    const uint8_t* m = s.pinned_matrix;
    // These pointers lead into the session's own blocks: the next evaluation overwrites the data
    // and close_session frees it, so copy whatever has to last.
    return {reinterpret_cast<const int32_t*>(m),
            reinterpret_cast<const int32_t*>(m + kColumnOffset),
            reinterpret_cast<const double*>(m + kValueOffset),
            m + kFlagOffset,
            s.solution + kUnknowns,
            kKindCounts[s.kind].entry_count,
            out[0] == 1.0,
            out[1]};
}

double channel_value(PluginSession& s, int channel, const CallContext& context) {
    if (!s.state) return 0.0;
    double in[8] = {static_cast<double>(channel), 0, 0, 0, 0, 0, 0, 0};
    double out[8] = {};
    ContextScope scope(context);
    UDMMain(request_code(PHASE_OUTPUT_VALUE, s.kind), nullptr, in, out, s.state, s.record);
    return out[0];
}

int channel_of(PluginSession& s, const std::string& name, const CallContext& context) {
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    double out[8] = {};
    ContextScope scope(context);
    UDMMain(request_code(PHASE_OUTPUT_INDEX, s.kind), text.data(), nullptr, out, s.state, s.record);
    return static_cast<int>(out[0]);
}

void close_session(PluginSession& s) {
    if (!s.state) return;
    // The order matters: the host's locks go first, then the plug-in gets its release request
    // while state and record still exist, and only then are the blocks freed.
    if (s.solution) GlobalUnlock(s.vectors);
    if (s.pinned_matrix) GlobalUnlock(s.matrix);
    CallContext quiet;
    ContextScope scope(quiet);
    UDMMain(request_code(PHASE_RELEASE, s.kind), nullptr, nullptr, nullptr, s.state, s.record);
    for (uint32_t h : {s.vectors, s.matrix, s.record, s.state})
        if (h) GlobalFree(h);
    // Zeroed handles turn a second close into a no-op and let open_session reuse the session.
    s = PluginSession{};
}

}  // namespace korvel::osdi
