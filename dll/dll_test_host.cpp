// Test host of the Windows build. It loads korvel the way the host simulator
// does (LoadLibrary, GetProcAddress by plain name, every block from the OS's
// GlobalAlloc as a movable block), runs the handshake, reads the catalogue and
// drives two instances through their requests: a DC instance (set-up from a
// parameter list with one named field, pattern, one evaluation at a
// forward-active point, every output channel, the QP file) and a small-signal
// instance that reads that QP file back. Everything korvel hands back is
// written to a results file, one value per line.
//
// Built natively from the same source (dlopen, the global-memory stand-in) the
// program produces the reference run; the Windows run is then given that file
// and compares value by value. Integers and texts must be equal; a double must
// be bit-identical, or differ by at most --max-ulp units in the last place.
//
// Besides the comparison, the host checks the boundary itself on every
// request: result codes, no block left locked (the OS's own lock count under
// Windows), no byte written outside the arrays it handed over, the counts of
// set-up, and the handshake values.
//
// Usage: dll_test_host LIBRARY RESULTS [REFERENCE [--max-ulp N]]
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dlfcn.h>

#include "platform/globalmem.h"
#endif

using namespace korvel;

namespace {

// Counts the failed checks of the whole run. run() stops early if it is above zero after the
// look-up of the exports, and main turns it into the exit status.
int g_failures = 0;

// Reports and carries on, so one run lists all the mismatches it meets. Code that cannot continue
// after a failure has to return by itself.
void fail(const std::string& what) {
    ++g_failures;
    std::printf("FAIL: %s\n", what.c_str());
}

void check(bool condition, const std::string& what) {
    if (!condition) fail(what);
}

// ---- Global memory, as the host allocates it -------------------------------

#if defined(_WIN32)
uint32_t block_alloc(size_t bytes) {
    // A movable block's handle is not its address, so the bytes can be reached only between lock
    // and unlock, and the system keeps a lock count for it. That count is what block_lock_count
    // reads.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes);
    // A 32-bit process: the handle fits the host's 32-bit fields.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
}
HGLOBAL os_handle(uint32_t h) {
    return reinterpret_cast<HGLOBAL>(static_cast<uintptr_t>(h));
}
uint8_t* block_lock(uint32_t h) {
    return static_cast<uint8_t*>(GlobalLock(os_handle(h)));
}
void block_unlock(uint32_t h) {
    GlobalUnlock(os_handle(h));
}
void block_free(uint32_t h) {
    GlobalFree(os_handle(h));
}
// GlobalFlags packs the block's flags and its lock count into one number; the mask keeps the
// count.
int block_lock_count(uint32_t h) {
    return static_cast<int>(GlobalFlags(os_handle(h)) & GMEM_LOCKCOUNT);
}
#else
uint32_t block_alloc(size_t bytes) {
    return GlobalAlloc(GHND, bytes);
}
uint8_t* block_lock(uint32_t h) {
    return static_cast<uint8_t*>(GlobalLock(h));
}
void block_unlock(uint32_t h) {
    GlobalUnlock(h);
}
void block_free(uint32_t h) {
    GlobalFree(h);
}
int block_lock_count(uint32_t h) {
    return GlobalLockCount(h);
}
#endif

// ---- The library ------------------------------------------------------------

class Library {
public:
    // A failed load prints the system's reason and leaves the handle null. It does not throw, so
    // the caller has to ask loaded() before it looks up a symbol.
    explicit Library(const char* path) {
#if defined(_WIN32)
        handle_ = LoadLibraryA(path);
        if (handle_ == nullptr) std::printf("LoadLibrary(%s) failed, error %lu\n", path, GetLastError());
#else
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) std::printf("dlopen(%s) failed: %s\n", path, dlerror());
#endif
    }
    // Unloading makes every function pointer taken from the library invalid. main keeps the object
    // in a block around run(), so nothing calls the plug-in afterwards.
    ~Library() {
#if defined(_WIN32)
        if (handle_ != nullptr) FreeLibrary(handle_);
#else
        if (handle_ != nullptr) dlclose(handle_);
#endif
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const {
        return handle_ != nullptr;
    }

    // Gives null for a name that is not exported. run() uses that both ways: the five plain names
    // must be found, and the decorated ones must not.
    void* symbol(const char* name) const {
#if defined(_WIN32)
        return reinterpret_cast<void*>(GetProcAddress(handle_, name));
#else
        return dlsym(handle_, name);
#endif
    }

    template <typename Fn>
    Fn function(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

private:
#if defined(_WIN32)
    HMODULE handle_ = nullptr;
#else
    void* handle_ = nullptr;
#endif
};

// ---- Results -----------------------------------------------------------------

// One line per value: key, type, payload. Types: i integer, d double (its bits
// in hex, then the decimal for the reader), s text, n a note about this build
// that is not compared (sizes that follow the pointer width, line ends).
class Results {
public:
    void integer(const std::string& key, long long value) { add(key, 'i', std::to_string(value)); }
    void real(const std::string& key, double value) {
        uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        char text[64];
        // The bits take exactly 16 hex digits and a blank follows, so the decimal starts at
        // position 17; bits_of and compare() rely on those positions. The value 1.0 becomes
        // "3ff0000000000000 1".
        std::snprintf(text, sizeof text, "%016" PRIx64 " %.17g", bits, value);
        add(key, 'd', text);
    }
    void text(const std::string& key, const std::string& value) { add(key, 's', escape(value)); }
    void note(const std::string& key, const std::string& value) { add(key, 'n', escape(value)); }

    bool write(const char* path) const {
        // Binary mode keeps Windows from turning LF into CR LF, so the files of both builds have
        // the same form.
        std::FILE* f = std::fopen(path, "wb");
        if (f == nullptr) return false;
        for (const auto& line : lines_) std::fprintf(f, "%s\n", line.c_str());
        // The text may still sit in the stream's buffer, so a full disk can show up as late as the
        // close; that too counts as a failed write.
        return std::fclose(f) == 0;
    }

    const std::vector<std::string>& lines() const { return lines_; }

private:
    std::vector<std::string> lines_;

    void add(const std::string& key, char type, const std::string& payload) {
        // The type is a single character between two tabs, so it stands one position after the
        // first tab and the payload three after it. Both read_results and compare() depend on
        // this.
        lines_.push_back(key + '\t' + type + '\t' + payload);
    }
    // Keeps a text on one line and free of tabs, which would break the line format. The backslash
    // is doubled, so an escape cannot be mistaken for the same characters in the original text.
    // Bytes outside printable ASCII become hex, for example 0xB0 turns into \xb0.
    static std::string escape(const std::string& value) {
        std::string out;
        for (unsigned char c : value) {
            if (c == '\\') {
                out += "\\\\";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out;
    }
};

std::string indexed(const std::string& key, long long i) {
    return key + '[' + std::to_string(i) + ']';
}

// ---- Host services -----------------------------------------------------------

struct Services {
    std::vector<std::pair<int32_t, std::string>> messages;
    std::map<uint32_t, std::string> instance_names;
    int imports = 0;
    int reads = 0;
};
Services g_services;

// The one named host quantity of the test: the simulation temperature.
constexpr const char* kTemperatureName = "TEMP";
// A pair of the host's own choosing. It is handed out at the import and has to come back unchanged
// with a read, so a mix-up of the reference in between shows as a refused read. The pair also
// appears among the recorded parameter fields.
constexpr int32_t kTemperatureRef[2] = {3, 11};
constexpr double kTemperature = 27.0;

void KORVEL_CALL on_message(int32_t severity, const char* text) {
    // The text is copied because the pointer need not outlive the call. A null pointer is recorded
    // as a visible mark and not dropped, so the two builds can be compared on it.
    g_services.messages.emplace_back(severity, text != nullptr ? text : "<null>");
}

// Answers the plug-in's requests to the host. 0 means done, 1 means that the host does not know
// the name, reference or instance, and -1 a code it does not serve. What `argument` and `extra`
// point to depends on the code.
int32_t KORVEL_CALL on_service(int32_t code, char* text, void* argument, void* extra) {
    switch (code) {
        case SERVICE_IMPORT: {
            ++g_services.imports;
            // The list's TREF ends here: it is not the one name the host knows, so the import is
            // refused and `extra` stays untouched.
            if (text == nullptr || std::strcmp(text, kTemperatureName) != 0) return 1;
            auto* reference = static_cast<double*>(extra);
            reference[0] = kTemperatureRef[0];
            reference[1] = kTemperatureRef[1];
            return 0;
        }
        case SERVICE_READ: {
            ++g_services.reads;
            const auto* reference = static_cast<const double*>(argument);
            // The reference travels as two doubles and is compared with integers; that is exact,
            // since small whole numbers have an exact double form. A wrong reference gives 0.0
            // together with result 1.
            const bool known = reference[0] == kTemperatureRef[0] && reference[1] == kTemperatureRef[1];
            *static_cast<double*>(extra) = known ? kTemperature : 0.0;
            return known ? 0 : 1;
        }
        case SERVICE_INSTANCE_NAME: {
            const auto* request = static_cast<const InstanceNameRequest*>(argument);
            // For this code `extra` is no address: the pointer's value itself is the size of the
            // text buffer. snprintf cuts a longer name to that size and still terminates it, and a
            // size of 0 is refused beforehand.
            const size_t capacity = reinterpret_cast<uintptr_t>(extra);
            auto found = g_services.instance_names.find(request->instance);
            if (found == g_services.instance_names.end() || capacity == 0) return 1;
            std::snprintf(text, capacity, "%s", found->second.c_str());
            return 0;
        }
        default:
            return -1;
    }
}

// ---- One instance ------------------------------------------------------------

struct Exports {
    GetPlugInFn get_plug_in = nullptr;
    UDMInitFn udm_init = nullptr;
    GetVersionNumberFn get_version_number = nullptr;
    UDMMainFn udm_main = nullptr;
    ListNodeInfoFn list_node_info = nullptr;
};

constexpr uint8_t kGuardByte = 0xA5;
constexpr size_t kGuardBytes = 64;
// The filling of a new state block. It differs from zero, so a field that set-up leaves alone
// shows up in the results as a repeated 0x5A pattern and not as a plausible 0.
constexpr uint8_t kStateFill = 0x5A;
constexpr size_t kRecordBytes = 64;

// Rounds up to the next multiple of 8, so that what follows may hold doubles. 63 rows of 4 bytes
// after a 64-byte guard end at 316, which becomes 320; a multiple of 8 stays as it is.
size_t align8(size_t n) {
    return (n + 7u) & ~size_t{7};
}

// The four blocks of one instance, laid out the way a host might: every array
// fenced by guard bytes, offsets of the host's choosing.
class Instance {
public:
    // Lays out the four blocks, fills them and registers the name, but sends no request. run()
    // sends set-up, resolve and release itself so that their results are recorded. If an
    // allocation fails, ok() is false and the object must not be used further.
    Instance(const Exports& exports, int kind, uint16_t state_size, const std::string& name)
        : exports_(exports), kind_(kind), state_size_(state_size) {
        unknowns_ = 3 + kKindCounts[kind].internal_count;
        entries_ = kKindCounts[kind].entry_count;
        element_ = kind == ANALYSIS_AC ? 16 : 8;

        solution_offset_ = kGuardBytes;
        // Each array is followed by 64 guard bytes. With 18 unknowns of 8 bytes the solution lies
        // at 64 to 208, the right-hand side at 272 to 416, and the block has 480 bytes.
        rhs_offset_ = solution_offset_ + unknowns_ * element_ + kGuardBytes;
        vector_bytes_ = rhs_offset_ + unknowns_ * element_ + kGuardBytes;
        row_offset_ = kGuardBytes;
        // The padding that align8 adds also belongs to the guard. With 63 entries the rows end at
        // 316 and the columns start at 384, so 68 bytes in between are watched. The values follow
        // at 704 and the flags at 1272.
        column_offset_ = align8(row_offset_ + 4 * entries_) + kGuardBytes;
        value_offset_ = align8(column_offset_ + 4 * entries_) + kGuardBytes;
        flag_offset_ = value_offset_ + entries_ * element_ + kGuardBytes;
        matrix_bytes_ = align8(flag_offset_ + entries_) + kGuardBytes;

        state_ = block_alloc(state_size_);
        record_ = block_alloc(kRecordBytes);
        vector_ = block_alloc(vector_bytes_);
        matrix_ = block_alloc(matrix_bytes_);
        ok_ = state_ != 0 && record_ != 0 && vector_ != 0 && matrix_ != 0;
        check(ok_, name + ": GlobalAlloc");
        if (!ok_) return;

        // A block as the host hands it over: not cleared. Set-up must not
        // depend on its contents, and what it keeps (dd, reserved bytes,
        // host_ref) is then the same pattern in both builds.
        std::memset(block_lock(state_), kStateFill, state_size_);
        block_unlock(state_);

        uint8_t* v = block_lock(vector_);
        // The whole block first gets the guard byte, then the arrays proper are cleared. Whatever
        // lies outside them is thereby guard, and guards_intact can check it without a list of its
        // own.
        std::memset(v, kGuardByte, vector_bytes_);
        std::memset(v + solution_offset_, 0, unknowns_ * element_);
        std::memset(v + rhs_offset_, 0, unknowns_ * element_);
        block_unlock(vector_);
        uint8_t* m = block_lock(matrix_);
        std::memset(m, kGuardByte, matrix_bytes_);
        std::memset(m + row_offset_, 0, 4 * entries_);
        std::memset(m + column_offset_, 0, 4 * entries_);
        std::memset(m + value_offset_, 0, entries_ * element_);
        std::memset(m + flag_offset_, 0, entries_);
        block_unlock(matrix_);

        auto* r = reinterpret_cast<HostCallRecord*>(block_lock(record_));
        // A mark in a field that belongs to the host. run() checks after the DC set-up that it
        // still reads 0xBEEF.
        r->host_word = 0xBEEF;
        r->vector_block = vector_;
        r->matrix_block = matrix_;
        r->solution_offset = static_cast<uint16_t>(solution_offset_);
        r->rhs_offset = static_cast<uint16_t>(rhs_offset_);
        r->row_offset = static_cast<uint16_t>(row_offset_);
        r->column_offset = static_cast<uint16_t>(column_offset_);
        r->value_offset = static_cast<uint16_t>(value_offset_);
        r->flag_offset = static_cast<uint16_t>(flag_offset_);
        block_unlock(record_);

        // Registered before the first request, so the name is there when a callback asks for it
        // during set-up.
        g_services.instance_names[state_] = name;
    }

    // Takes the name out first, since the system may give the same handle to a later block. The
    // blocks are tested one by one because a constructor that stopped early leaves some handles at
    // 0.
    ~Instance() {
        g_services.instance_names.erase(state_);
        if (matrix_ != 0) block_free(matrix_);
        if (vector_ != 0) block_free(vector_);
        if (record_ != 0) block_free(record_);
        if (state_ != 0) block_free(state_);
    }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool ok() const { return ok_; }
    int kind() const { return kind_; }
    int unknowns() const { return unknowns_; }
    int entries() const { return entries_; }

    // One UDMMain call with this instance's handles, checked for its result
    // code, for blocks left locked and for writes outside the host's arrays.
    int32_t request(int32_t code, char* text, const double* in, double* out, const std::string& what) {
        double spare_in[8] = {};
        double spare_out[8] = {};
        // Null stands for "not of interest" on this side only: the plug-in still gets a valid
        // array of eight zeros to read and another one to write to.
        const int32_t result = exports_.udm_main(code, text, in != nullptr ? in : spare_in,
                                                 out != nullptr ? out : spare_out, state_, record_);
        const uint32_t handles[4] = {state_, record_, vector_, matrix_};
        const char* names[4] = {"InstanceState", "HostCallRecord", "vector block", "matrix block"};
        for (int i = 0; i < 4; ++i) {
            // The locks are counted before guards_intact takes its own. A request has to give back
            // each lock it takes, also when it ends with an error code.
            const int locks = block_lock_count(handles[i]);
            check(locks == 0, what + ": request " + std::to_string(code) + " left the " + names[i] + " locked (" +
                                  std::to_string(locks) + ")");
        }
        check(guards_intact(), what + ": request " + std::to_string(code) + " wrote outside the host's arrays");
        return result;
    }

    // Returns a copy, so the block is unlocked again before the caller looks at it and the next
    // request finds a lock count of 0.
    HostCallRecord record() {
        HostCallRecord copy;
        std::memcpy(&copy, block_lock(record_), sizeof copy);
        block_unlock(record_);
        return copy;
    }

    InstanceState state() {
        InstanceState copy;
        std::memset(&copy, 0, sizeof copy);
        // Copies no more than the smaller of the two sizes. If the plug-in's state_size differs
        // from this build's struct, the copy neither reads past the block nor runs past the
        // struct, and the remainder stays 0.
        std::memcpy(&copy, block_lock(state_), std::min<size_t>(sizeof copy, state_size_));
        block_unlock(state_);
        return copy;
    }

    // Real parts of the solution (imaginary parts 0 in the small-signal kind).
    void set_solution(const std::vector<double>& x) {
        uint8_t* v = block_lock(vector_);
        // Stops at the shorter of list and vector. The transient instance has 30 unknowns and gets
        // the 18 of kDcPoint; its other 12 keep the 0 from the constructor.
        for (size_t u = 0; u < x.size() && u < static_cast<size_t>(unknowns_); ++u) {
            std::memcpy(v + solution_offset_ + u * element_, &x[u], sizeof(double));
        }
        block_unlock(vector_);
    }

    struct Snapshot {
        std::vector<int32_t> rows, columns;
        std::vector<double> values;  // element_/8 doubles per entry
        std::vector<uint8_t> flags;
        std::vector<double> rhs;  // element_/8 doubles per unknown
    };

    Snapshot snapshot() {
        Snapshot s;
        // Doubles per number: 1 in the real kinds, 2 in the small-signal kind, where the imaginary
        // part directly follows the real one.
        const size_t parts = element_ / 8;
        s.rows.resize(entries_);
        s.columns.resize(entries_);
        s.values.resize(entries_ * parts);
        s.flags.resize(entries_);
        s.rhs.resize(unknowns_ * parts);
        const uint8_t* m = block_lock(matrix_);
        std::memcpy(s.rows.data(), m + row_offset_, 4 * entries_);
        std::memcpy(s.columns.data(), m + column_offset_, 4 * entries_);
        std::memcpy(s.values.data(), m + value_offset_, entries_ * element_);
        std::memcpy(s.flags.data(), m + flag_offset_, entries_);
        block_unlock(matrix_);
        const uint8_t* v = block_lock(vector_);
        std::memcpy(s.rhs.data(), v + rhs_offset_, unknowns_ * element_);
        block_unlock(vector_);
        return s;
    }

private:
    // A reference and not a copy, so the Exports object in run() has to outlive its instances.
    const Exports& exports_;
    int kind_;
    uint16_t state_size_;
    int unknowns_ = 0;
    int entries_ = 0;
    size_t element_ = 8;
    bool ok_ = false;
    uint32_t state_ = 0, record_ = 0, vector_ = 0, matrix_ = 0;
    size_t solution_offset_ = 0, rhs_offset_ = 0, vector_bytes_ = 0;
    size_t row_offset_ = 0, column_offset_ = 0, value_offset_ = 0, flag_offset_ = 0, matrix_bytes_ = 0;

    // Goes over the gaps before, between and after the arrays, three in the vector block and five
    // in the matrix block. One changed byte is enough for false; a write that happens to store
    // 0xA5 is not noticed.
    bool guards_intact() {
        bool intact = true;
        auto scan = [&](const uint8_t* b, size_t from, size_t to) {
            for (size_t i = from; i < to; ++i) intact = intact && b[i] == kGuardByte;
        };
        const uint8_t* v = block_lock(vector_);
        scan(v, 0, solution_offset_);
        scan(v, solution_offset_ + unknowns_ * element_, rhs_offset_);
        scan(v, rhs_offset_ + unknowns_ * element_, vector_bytes_);
        block_unlock(vector_);
        const uint8_t* m = block_lock(matrix_);
        scan(m, 0, row_offset_);
        scan(m, row_offset_ + 4 * entries_, column_offset_);
        scan(m, column_offset_ + 4 * entries_, value_offset_);
        scan(m, value_offset_ + entries_ * element_, flag_offset_);
        scan(m, flag_offset_ + entries_, matrix_bytes_);
        block_unlock(matrix_);
        return intact;
    }
};

// ---- The run -----------------------------------------------------------------

// npn with the free-wheeling diode and the static thermal network, all other
// parameters at their initial values except three that bring the host's
// callbacks into play: the ambient temperature is the host's quantity TEMP,
// the reference temperature a name the host does not know (an import
// message), and the normal current gain lies above its bound (a range
// message at the evaluation).
constexpr const char* kParameterList = "1,1,1,0,20000,,,,,,,,,,,,,,,TEMP,TREF";
// The same with TYPE_DYN = 1: capacitances and charges in the transient kind.
constexpr const char* kTransientList = "1,1,1,1,20000,,,,,,,,,,,,,,,TEMP,TREF";

// A forward-active point of the DC unknowns: base-emitter junction at 0.72 V,
// collector 5 V above the emitter, currents of a few milliamperes, small
// temperature rises.
const std::vector<double> kDcPoint = {
    0.72,      // BASE
    0.0,       // EMITTER
    5.0,       // COLLECTOR
    0.7195,    // inner base
    0.0002,    // inner emitter
    4.999,     // inner collector
    0.7199,    // base connector, inner end
    -2.02e-3,  // emitter current
    2.0e-5,    // base current
    2.0e-3,    // collector current
    2.0e-5,    // base-emitter junction current
    -1.0e-12,  // base-collector junction current
    0.0,       // diode current
    0.7193,    // base-emitter probe
    0.0,       // radiated power
    0.8,       // junction temperature rise
    0.5,       // chip temperature rise
    0.2,       // case temperature rise
};

// Channels that the output look-up is asked for by name, one of them unknown.
const char* const kOutputNames[] = {"VBE", "IC", "IB", "B_N", "TEMPJNCT", "PEL", "TRACE0", "DD0", "DD9", "NOSUCH"};

// Records the result code and also checks it at once. A wrong code therefore fails the reference
// run itself, not just a later comparison.
void record_request(Results& out, const std::string& key, int32_t result, int32_t expected = RESULT_OK) {
    out.integer(key + ".result", result);
    check(result == expected, key + ": result " + std::to_string(result) + ", expected " + std::to_string(expected));
}

void record_state(Results& out, const std::string& key, const InstanceState& st) {
    // Set-up's mark holds the instance's handle, the platform's own number.
    IntegerWords copy = st.words;
    copy.setup_instance = 0;
    // Each group of the state is read as a plain array of its element type, so the keys carry a
    // position and not a field name. Adding or moving a field shifts the later indices, and the
    // reference file then has to be produced again.
    const auto* words = reinterpret_cast<const int32_t*>(&copy);
    for (size_t i = 0; i < sizeof st.words / 4; ++i) out.integer(indexed(key + ".word", i), words[i]);
    for (int i = 0; i < 10; ++i) out.real(indexed(key + ".dd", i), st.dd[i]);
    const auto* flags = reinterpret_cast<const int16_t*>(&st.flags);
    for (size_t i = 0; i < sizeof st.flags / 2; ++i) out.integer(indexed(key + ".flag", i), flags[i]);
    const auto* doubles = reinterpret_cast<const double*>(&st.s);
    for (size_t i = 0; i < sizeof st.s / 8; ++i) out.real(indexed(key + ".s", i), doubles[i]);
    for (int n = 0; n < kParameterCount; ++n) {
        out.integer(indexed(key + ".param.numeric", n), st.params[n].numeric);
        out.integer(indexed(key + ".param.ref0", n), st.params[n].host_ref[0]);
        out.integer(indexed(key + ".param.ref1", n), st.params[n].host_ref[1]);
        out.real(indexed(key + ".param.value", n), st.params[n].value);
        // The name is a pointer whose value differs from run to run, so only its presence is
        // recorded.
        out.integer(indexed(key + ".param.named", n), st.param_names[n] != nullptr ? 1 : 0);
        out.integer(indexed(key + ".param.range_reported", n), st.range_reported[n]);
    }
}

// `pattern` is set after resolve, which writes the row and column numbers, and left out after an
// evaluation to keep the file from repeating them. `complex` has to match the instance's kind,
// because it decides how the values are paired. Flags are recorded for the real kinds alone.
void record_matrix(Results& out, const std::string& key, const Instance::Snapshot& s, bool pattern, bool complex) {
    const size_t parts = complex ? 2 : 1;
    for (size_t e = 0; e < s.rows.size(); ++e) {
        if (pattern) {
            out.integer(indexed(key + ".row", e), s.rows[e]);
            out.integer(indexed(key + ".column", e), s.columns[e]);
        }
        out.real(indexed(key + ".value", e), s.values[e * parts]);
        if (complex) out.real(indexed(key + ".value_im", e), s.values[e * parts + 1]);
        if (!complex) out.integer(indexed(key + ".flag", e), s.flags[e]);
    }
    for (size_t u = 0; u < s.rhs.size() / parts; ++u) {
        out.real(indexed(key + ".rhs", u), s.rhs[u * parts]);
        if (complex) out.real(indexed(key + ".rhs_im", u), s.rhs[u * parts + 1]);
    }
}

void record_outputs(Results& out, const std::string& key, Instance& inst) {
    const int32_t index_request = request_code(PHASE_OUTPUT_INDEX, inst.kind());
    const int32_t value_request = request_code(PHASE_OUTPUT_VALUE, inst.kind());
    for (const char* name : kOutputNames) {
        std::vector<char> text(name, name + std::strlen(name) + 1);
        // Starts from -1, so a request that leaves the result alone shows up as -1. The unknown
        // name NOSUCH is also expected to end with RESULT_OK; what the look-up answers for it is
        // recorded from result[0].
        double result[2] = {-1.0, -1.0};
        record_request(out, key + ".index." + name, inst.request(index_request, text.data(), nullptr, result, key));
        out.real(key + ".index." + name, result[0]);
    }
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        double in[8] = {static_cast<double>(channel)};
        double result[2] = {-1.0, -1.0};
        record_request(out, indexed(key + ".channel", channel), inst.request(value_request, nullptr, in, result, key));
        out.real(indexed(key + ".channel", channel), result[0]);
    }
    // One request outside the channels, which has to be refused with RESULT_BAD_CHANNEL. The 52 is
    // written out here, so raising kChannelCount to 52 or beyond calls for another number in these
    // lines.
    double in[8] = {52.0};
    double result[2] = {-1.0, -1.0};
    record_request(out, key + ".channel[52]", inst.request(value_request, nullptr, in, result, key),
                   RESULT_BAD_CHANNEL);
    out.real(key + ".channel[52]", result[0]);
}

// The QP file as written: its lines (a value line in the %g form, an exponent
// with its leading zeros dropped, since the platform's conversion may write
// two or three digits) and its line ends.
void record_qp_file(Results& out, const std::string& key, const char* path) {
    // Opened in binary mode; a text stream on Windows would swallow the CR characters that are to
    // be counted.
    std::ifstream file(path, std::ios::binary);
    check(file.good(), key + ": request 2056 wrote no file " + path);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    int crlf = 0, lf = 0;
    std::vector<std::string> lines;
    std::string line;
    // Splits at LF and takes a preceding CR off. Text after the last LF stays in `line` and is not
    // added to the list, so the check below fails if the file does not end with a line end.
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\n') {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
                ++crlf;
            } else {
                ++lf;
            }
            lines.push_back(line);
            line.clear();
        } else {
            line += content[i];
        }
    }
    check(line.empty(), key + ": the last line has no line end");
#if defined(_WIN32)
    check(lf == 0, key + ": line ends that are not the platform's text-mode CR LF");
    out.note(key + ".line_ends", "CRLF " + std::to_string(crlf));
#else
    check(crlf == 0, key + ": CR LF line ends on a platform whose text mode writes LF");
    out.note(key + ".line_ends", "LF " + std::to_string(lf));
#endif
    out.integer(key + ".lines", static_cast<long long>(lines.size()));
    check(lines.size() == 24, key + ": " + std::to_string(lines.size()) + " lines, expected 24");
    for (size_t k = 0; k < lines.size(); ++k) {
        std::string text = lines[k];
        const size_t e = text.find_first_of("eE");
        // Looks for an exponent, an e followed by a sign, so that words containing an e are left
        // as they are. "1.5e-012" becomes "1.5e-12". The last digit is kept even if it is 0:
        // "1e+00" becomes "1e+0".
        if (e != std::string::npos && e + 1 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-')) {
            size_t digits = e + 2;
            while (digits + 1 < text.size() && text[digits] == '0') ++digits;
            text.erase(e + 2, digits - (e + 2));
        }
        out.text(indexed(key + ".line", k + 1), text);
    }
}

// Runs the steps in an order that matters: exports, handshake, catalogue, then the DC instance,
// the transient one and the small-signal one. The handshake gives the state size that every
// instance needs, and the DC instance writes the QP file that the small-signal one reads.
void run(const Library& lib, Results& out) {
    Exports x;
    x.get_plug_in = lib.function<GetPlugInFn>("GetPlugIn");
    x.udm_init = lib.function<UDMInitFn>("UDMInit");
    x.get_version_number = lib.function<GetVersionNumberFn>("GetVersionNumber");
    x.udm_main = lib.function<UDMMainFn>("UDMMain");
    x.list_node_info = lib.function<ListNodeInfoFn>("ListNodeInfo");
    check(x.get_plug_in != nullptr, "export GetPlugIn");
    check(x.udm_init != nullptr, "export UDMInit");
    check(x.get_version_number != nullptr, "export GetVersionNumber");
    check(x.udm_main != nullptr, "export UDMMain");
    check(x.list_node_info != nullptr, "export ListNodeInfo");
    // Without all five exports the calls below would go through a null pointer, so the run ends
    // here and the failures already counted decide the status.
    if (g_failures > 0) return;
#if defined(_WIN32)
    // cdecl names carry no decoration; a stdcall build would export these.
    check(lib.symbol("UDMMain@24") == nullptr && lib.symbol("_UDMMain@24") == nullptr, "decorated UDMMain@24 exported");
    check(lib.symbol("UDMInit@12") == nullptr && lib.symbol("_UDMInit") == nullptr, "decorated UDMInit exported");
#endif

    // Handshake.
    UDMInitFn slot = nullptr;
    const int plug_in = x.get_plug_in(&slot);
    out.integer("handshake.get_plug_in", plug_in);
    check(plug_in == 2, "GetPlugIn returns 2");
    check(slot == x.udm_init, "GetPlugIn hands out the exported UDMInit");
    const int version = x.get_version_number();
    out.integer("handshake.version", version);
    check(version == 2, "GetVersionNumber returns 2");
    ModelInitRecord init;
    // Filled with ones beforehand, so a field that UDMInit does not write fails its check; with a
    // zeroed record a missing write to spare_word would pass unseen.
    std::memset(&init, 0xFF, sizeof init);
    const int init_result = slot(&on_message, &on_service, &init);
    out.integer("handshake.udm_init", init_result);
    out.integer("handshake.model_tag", init.model_tag);
    // A note and not an integer, because the size follows the pointer width and may differ between
    // the two builds without being an error. The checks below hold it against this build instead.
    out.note("handshake.state_size", std::to_string(init.state_size));
    out.integer("handshake.spare_word", init.spare_word);
    check(init_result == 0, "UDMInit returns 0");
    check(init.model_tag == kModelTag, "model_tag 17");
    check(init.spare_word == 0, "spare_word 0");
    check(init.state_size == sizeof(InstanceState),
          "state_size " + std::to_string(init.state_size) + " is not the size of InstanceState in this build");
    if (sizeof(void*) == 4) check(init.state_size == 4928, "state_size 4928 in the 32-bit build");

    // Catalogue.
    for (int i = 0; i < kCatalogueSize; ++i) {
        const NodeInfoRecord* r = x.list_node_info(i);
        check(r != nullptr, indexed("catalogue", i) + " is missing");
        if (r == nullptr) continue;
        // The names are arrays of fixed width, and strnlen stops at that width even if a text
        // fills its array without a terminator.
        out.text(indexed("catalogue.name", i), std::string(r->name, strnlen(r->name, sizeof r->name)));
        out.integer(indexed("catalogue.kind", i), r->kind);
        out.text(indexed("catalogue.description", i),
                 std::string(r->description, strnlen(r->description, sizeof r->description)));
        out.text(indexed("catalogue.default", i),
                 std::string(r->default_text, strnlen(r->default_text, sizeof r->default_text)));
    }
    // The catalogue has to answer null just past its end and below its start, since hosts may list
    // it by counting up until null.
    check(x.list_node_info(kCatalogueSize) == nullptr, "catalogue entry 106 exists");
    check(x.list_node_info(-1) == nullptr, "catalogue entry -1 exists");

    // The DC instance: set-up, pattern, evaluation, outputs, QP file, release.
    const char* qp_path = "korvel_dll_test.qp";
    // Removes what an earlier run left behind. Otherwise a request that writes nothing would go
    // unnoticed, because the old file would be read in its place.
    std::remove(qp_path);
    {
        Instance dc(x, ANALYSIS_DC, init.state_size, "Q_DC");
        if (!dc.ok()) return;
        std::vector<char> list(kParameterList, kParameterList + std::strlen(kParameterList) + 1);
        record_request(out, "dc.setup",
                       dc.request(request_code(PHASE_SETUP, ANALYSIS_DC), list.data(), nullptr, nullptr, "dc"));
        const HostCallRecord r = dc.record();
        out.integer("dc.setup.internal_count", r.internal_count);
        out.integer("dc.setup.entry_count", r.entry_count);
        out.integer("dc.setup.aux_count", r.aux_count);
        check(r.host_word == 0xBEEF, "dc: set-up touched host_word");
        // 15 internal unknowns plus the three terminals give 18, the number of values in kDcPoint.
        check(r.internal_count == 15 && r.entry_count == 63 && r.aux_count == 0, "dc: counts 15, 63, 0");
        record_state(out, "dc.setup.state", dc.state());

        record_request(out, "dc.resolve",
                       dc.request(request_code(PHASE_RESOLVE, ANALYSIS_DC), nullptr, nullptr, nullptr, "dc"));
        record_matrix(out, "dc.pattern", dc.snapshot(), true, false);
        // Counts the imports the host has been asked for so far, the refused ones included. It is
        // recorded here, before the later instances add theirs.
        out.integer("dc.resolve.imports", g_services.imports);

        dc.set_solution(kDcPoint);
        double in[8] = {};
        in[1] = 0.0;    // time
        in[5] = 1e-12;  // smallest step
        double result[8];
        // A value that the results are not expected to hold, so an output that was not written
        // shows in the file as -7.
        for (double& v : result) v = -7.0;
        record_request(out, "dc.evaluate",
                       dc.request(request_code(PHASE_EVALUATE, ANALYSIS_DC), nullptr, in, result, "dc"));
        out.real("dc.evaluate.out[0]", result[0]);
        out.real("dc.evaluate.out[1]", result[1]);
        record_matrix(out, "dc.evaluate", dc.snapshot(), false, false);
        record_state(out, "dc.evaluate.state", dc.state());
        record_outputs(out, "dc.outputs", dc);

        std::vector<char> path(qp_path, qp_path + std::strlen(qp_path) + 1);
        // Has to come between evaluation and release: the operating point it writes is the one the
        // evaluation has just left in the state.
        record_request(out, "dc.write_qp", dc.request(REQUEST_WRITE_QP, path.data(), nullptr, nullptr, "dc"));
        record_qp_file(out, "dc.qp", qp_path);

        record_request(out, "dc.release",
                       dc.request(request_code(PHASE_RELEASE, ANALYSIS_DC), nullptr, nullptr, nullptr, "dc"));
        // Slot 19 is the field of the list that holds TEMP. Set-up keeps a copy of that name, and
        // release has to give it back and clear the pointer. The state block itself still exists
        // here, so it can be inspected.
        check(dc.state().param_names[19] == nullptr, "dc: release left the copy of TEMP");
    }

    // A transient instance at the same point, with the dynamic elements on:
    // the first time point, then a later one with the integration coefficient
    // of a 1 ns step, which brings in the charges and inductances.
    {
        Instance tr(x, ANALYSIS_TRANSIENT, init.state_size, "Q_TR");
        if (!tr.ok()) return;
        std::vector<char> list(kTransientList, kTransientList + std::strlen(kTransientList) + 1);
        record_request(out, "tr.setup",
                       tr.request(request_code(PHASE_SETUP, ANALYSIS_TRANSIENT), list.data(), nullptr, nullptr, "tr"));
        const HostCallRecord r = tr.record();
        check(r.internal_count == 27 && r.entry_count == 105 && r.aux_count == 0, "tr: counts 27, 105, 0");
        record_request(out, "tr.resolve",
                       tr.request(request_code(PHASE_RESOLVE, ANALYSIS_TRANSIENT), nullptr, nullptr, nullptr, "tr"));
        record_matrix(out, "tr.pattern", tr.snapshot(), true, false);
        tr.set_solution(kDcPoint);
        const double times[2] = {0.0, 1e-9};
        // The coefficient is the inverse of the step: 1 / 1e-9 s = 1e9. It is 0 at the first
        // point, which has no earlier point to form a derivative with.
        const double coefficients[2] = {0.0, 1e9};
        for (int k = 0; k < 2; ++k) {
            double in[8] = {};
            in[1] = times[k];
            in[3] = coefficients[k];
            in[5] = 1e-15;
            double result[8];
            for (double& v : result) v = -7.0;
            const std::string key = indexed("tr.evaluate", k);
            record_request(out, key,
                           tr.request(request_code(PHASE_EVALUATE, ANALYSIS_TRANSIENT), nullptr, in, result, "tr"));
            out.real(key + ".out[0]", result[0]);
            out.real(key + ".out[1]", result[1]);
            record_matrix(out, key, tr.snapshot(), false, false);
            record_state(out, key + ".state", tr.state());
        }
        record_request(out, "tr.release",
                       tr.request(request_code(PHASE_RELEASE, ANALYSIS_TRANSIENT), nullptr, nullptr, nullptr, "tr"));
    }

    // The small-signal instance around the QP just written.
    {
        Instance ac(x, ANALYSIS_AC, init.state_size, "Q_AC");
        if (!ac.ok()) return;
        std::vector<char> list(kParameterList, kParameterList + std::strlen(kParameterList) + 1);
        record_request(out, "ac.setup",
                       ac.request(request_code(PHASE_SETUP, ANALYSIS_AC), list.data(), nullptr, nullptr, "ac"));
        const HostCallRecord r = ac.record();
        out.integer("ac.setup.internal_count", r.internal_count);
        out.integer("ac.setup.entry_count", r.entry_count);
        check(r.internal_count == 7 && r.entry_count == 38 && r.aux_count == 0, "ac: counts 7, 38, 0");

        std::vector<char> path(qp_path, qp_path + std::strlen(qp_path) + 1);
        // The path goes in with the resolve request. This instance gets its operating point from
        // the file, so the DC block above must have run to its end.
        record_request(out, "ac.resolve",
                       ac.request(request_code(PHASE_RESOLVE, ANALYSIS_AC), path.data(), nullptr, nullptr, "ac"));
        record_matrix(out, "ac.pattern", ac.snapshot(), true, true);
        record_state(out, "ac.resolve.state", ac.state());

        // One millivolt on the first unknown and 0 on the other two terminals; the internal
        // unknowns and the imaginary parts keep their 0.
        ac.set_solution({1e-3, 0.0, 0.0});
        double in[8] = {};
        in[1] = 1e3;  // frequency in hertz
        double result[8];
        for (double& v : result) v = -7.0;
        record_request(out, "ac.evaluate",
                       ac.request(request_code(PHASE_EVALUATE, ANALYSIS_AC), nullptr, in, result, "ac"));
        record_matrix(out, "ac.evaluate", ac.snapshot(), false, true);
        record_outputs(out, "ac.outputs", ac);

        record_request(out, "ac.release",
                       ac.request(request_code(PHASE_RELEASE, ANALYSIS_AC), nullptr, nullptr, nullptr, "ac"));
    }

    // The messages are numbered in order of arrival across the instances. The comparison therefore
    // also notices a changed order, and one additional message shifts the numbers of those after
    // it.
    for (size_t k = 0; k < g_services.messages.size(); ++k) {
        out.integer(indexed("message.severity", k), g_services.messages[k].first);
        out.text(indexed("message.text", k), g_services.messages[k].second);
    }
    out.integer("messages", static_cast<long long>(g_services.messages.size()));
}

// ---- Comparison with the reference run -----------------------------------------

struct Value {
    char type;
    std::string payload;
};

// Reads a results file back and gives false if it cannot be opened or a line breaks the format,
// that is, lacks the two tabs or has a type longer than one character. A trailing CR is removed,
// so a file converted to Windows line ends is still accepted.
bool read_results(const char* path, std::vector<std::pair<std::string, Value>>& values) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string line;
    while (std::getline(file, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t a = line.find('\t');
        const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        if (b == std::string::npos || b != a + 2) return false;
        values.push_back({line.substr(0, a), {line[a + 1], line.substr(b + 1)}});
    }
    return true;
}

uint64_t bits_of(const std::string& payload) {
    return std::strtoull(payload.substr(0, 16).c_str(), nullptr, 16);
}

// Distance in units in the last place between two doubles given by their
// bits: the number of representable doubles between them (0 and -0 count as
// equal; a NaN on either side is equal only to the same bits).
uint64_t ulp_distance(uint64_t a, uint64_t b) {
    // A double's bits sort like an integer for positive numbers and in reverse for negative ones.
    // Negative numbers are therefore mapped to 0x8000000000000000 minus their bits: -0 becomes 0,
    // the same as +0, and the smallest negative number becomes -1, two steps away from the
    // smallest positive one.
    auto ordered = [](uint64_t x) -> int64_t {
        const auto s = static_cast<int64_t>(x);
        return s < 0 ? static_cast<int64_t>(0x8000000000000000ull - x) : s;
    };
    double da, db;
    std::memcpy(&da, &a, 8);
    std::memcpy(&db, &b, 8);
    // A NaN has no place in that order. Different bits give the largest distance there is, which
    // no ordinary --max-ulp admits.
    if (std::isnan(da) || std::isnan(db)) return a == b ? 0 : UINT64_MAX;
    const int64_t oa = ordered(a), ob = ordered(b);
    return oa > ob ? static_cast<uint64_t>(oa - ob) : static_cast<uint64_t>(ob - oa);
}

// Compares by key and not by line, so the order of the lines is of no matter. Returns 0 if no
// value differs beyond the tolerance and no key is missing on either side, otherwise 1.
int compare(const Results& mine, const char* reference_path, uint64_t max_ulp) {
    std::vector<std::pair<std::string, Value>> theirs_list;
    if (!read_results(reference_path, theirs_list)) {
        fail(std::string("cannot read the reference results ") + reference_path);
        return 1;
    }
    std::map<std::string, Value> theirs(theirs_list.begin(), theirs_list.end());
    std::map<std::string, Value> ours;
    for (const auto& line : mine.lines()) {
        const size_t a = line.find('\t');
        ours[line.substr(0, a)] = {line[a + 1], line.substr(a + 3)};
    }

    int compared = 0, identical = 0, rounded = 0, differing = 0;
    uint64_t worst = 0;
    std::string worst_key;
    for (const auto& [key, value] : ours) {
        // Notes are passed over here and in the second loop, so they may differ or be absent
        // without effect.
        if (value.type == 'n') continue;
        auto found = theirs.find(key);
        if (found == theirs.end()) {
            fail("only in this run: " + key);
            ++differing;
            continue;
        }
        ++compared;
        const Value& other = found->second;
        if (value.type != other.type) {
            fail(key + ": type differs");
            ++differing;
        } else if (value.type != 'd') {
            if (value.payload == other.payload) {
                ++identical;
            } else {
                fail(key + ": " + value.payload + " here, " + other.payload + " in the reference");
                ++differing;
            }
        } else {
            const uint64_t d = ulp_distance(bits_of(value.payload), bits_of(other.payload));
            if (d == 0) {
                ++identical;
            } else {
                // The largest distance is kept for deviations within the tolerance as well, so the
                // closing line shows how much of --max-ulp was used up.
                if (d > worst) {
                    worst = d;
                    worst_key = key;
                }
                // With the default tolerance of 0 nothing gets here as rounding, since a distance
                // of 0 was already counted as identical. Accepted deviations are still printed,
                // with the decimals taken from position 17 of the payload.
                if (d <= max_ulp) {
                    ++rounded;
                    std::printf("rounding: %s differs by %" PRIu64 " ulp (%s here, %s in the reference)\n", key.c_str(),
                                d, value.payload.c_str() + 17, other.payload.c_str() + 17);
                } else {
                    fail(key + ": " + std::to_string(d) + " ulp apart (" + (value.payload.c_str() + 17) + " here, " +
                         (other.payload.c_str() + 17) + " in the reference)");
                    ++differing;
                }
            }
        }
    }
    // The first loop finds keys that the reference lacks; this one finds those that this run
    // lacks, for example after it ended early.
    for (const auto& [key, value] : theirs) {
        if (value.type != 'n' && ours.find(key) == ours.end()) {
            fail("only in the reference: " + key);
            ++differing;
        }
    }
    std::printf("compared %d values with the reference: %d identical, %d within %" PRIu64 " ulp, %d differing",
                compared, identical, rounded, max_ulp, differing);
    if (worst > 0) std::printf("; largest distance %" PRIu64 " ulp at %s", worst, worst_key.c_str());
    std::printf("\n");
    return differing == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Five arguments are refused, because that would be --max-ulp without its number.
    if (argc != 3 && argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s LIBRARY RESULTS [REFERENCE [--max-ulp N]]\n", argv[0]);
        return 2;
    }
    uint64_t max_ulp = 0;
    if (argc == 6) {
        if (std::strcmp(argv[4], "--max-ulp") != 0) {
            std::fprintf(stderr, "unknown option %s\n", argv[4]);
            return 2;
        }
        max_ulp = std::strtoull(argv[5], nullptr, 10);
    }
    // Without a buffer each message is out at once, so the output up to that point is kept if a
    // call into the library crashes.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("korvel test host, %d-bit, library %s\n", static_cast<int>(8 * sizeof(void*)), argv[1]);

    Results results;
    {
        // The library is unloaded at the end of this block, before anything is written. The
        // results hold their own strings, so they do not depend on it.
        Library lib(argv[1]);
        if (!lib.loaded()) return 1;
        run(lib, results);
    }
    // The file is written before the comparison and also after failed checks, so a differing run
    // can be looked at afterwards.
    if (!results.write(argv[2])) fail(std::string("cannot write ") + argv[2]);
    std::printf("%lu values written to %s\n", static_cast<unsigned long>(results.lines().size()), argv[2]);

    // Taken after the write, so an unwritable results file counts as well. The comparison then
    // adds its own status, and a run passes only if both are 0.
    int status = g_failures == 0 ? 0 : 1;
    if (argc >= 4) status |= compare(results, argv[3], max_ulp);
    std::printf("%s\n", status == 0 ? "PASS" : "FAIL");
    return status;
}
