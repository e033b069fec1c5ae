// dlopen loading, the process-wide host callbacks, and the request sequence
// of one plug-in instance. Host references handed out by the import service
// are pairs (kind, index): 1 = circuit temperature, 2 = .param number index,
// 3 = node voltage (unknown index, -1 for ground).
#include "host/devices/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "host/devices/library_file.h"
#include "platform/globalmem.h"

namespace korvel::sim {

namespace {

// Brings a plug-in library into the process, gives its init function two C callbacks, and sends
// requests to single instances through memory blocks addressed by handle. Loading reads the
// plug-in's catalogue into outputs, parameters and nodes, which instances reach through a shared
// pointer. An instance goes through setup(), which learns the sizes and allocates the vector and
// matrix blocks, then resolve(), which reads the pattern, and then evaluations, whose results are
// copied back or read in place. While a request runs the plug-in may call back for messages,
// values or its name. The context behind those answers is one pointer for the whole process,
// whereas the current instance is tracked per thread.
HostContext* g_context = nullptr;
// The instance whose request is running on this thread: messages that do
// not name their instance themselves (the range messages) get its name in
// front.
thread_local const std::string* g_current_instance = nullptr;

// Restores the previous name rather than null, so a request started inside another leaves the
// outer one's name in force. Only the address is held, so the string must outlive the guard.
struct CurrentInstance {
    explicit CurrentInstance(const std::string& name) : saved(g_current_instance) { g_current_instance = &name; }
    ~CurrentInstance() { g_current_instance = saved; }
    const std::string* saved;
};
// Keyed by the handle of the state block, which is how the plug-in identifies an instance when it
// asks for a name. The constructor adds the entry and the destructor removes it.
std::map<uint32_t, std::string>& instance_names() {
    static std::map<uint32_t, std::string> names;
    return names;
}

std::string lower(std::string s) {
    // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
    // char holds for bytes above 127 where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Doubles, because a reference travels as two doubles; whole numbers this small compare exactly.
constexpr double kRefTemp = 1.0, kRefParam = 2.0, kRefNode = 3.0;

// Counts the message before handing it on, so the totals hold even without a message handler.
// Severity 3 and above counts as an error. With a handler set nothing goes to stderr.
void deliver(int severity, const std::string& t) {
    if (g_context) {
        ++g_context->messages;
        if (severity >= 3) ++g_context->errors;
        if (g_context->message) return g_context->message(severity, t);
    }
    const char* what = severity >= 3 ? "error" : severity == 2 ? "warning" : "note";
    std::cerr << "korvel-sim: plug-in " << what << " (severity " << severity << "): " << t << "\n";
}

extern "C" void KORVEL_CALL host_message(int32_t severity, const char* text) {
    std::string t = text ? text : "";
    // The prefix is skipped when the text already contains the instance name anywhere, so a
    // message that names its instance does not carry the name twice.
    if (g_current_instance && !g_current_instance->empty() && t.find(*g_current_instance) == std::string::npos)
        t = *g_current_instance + ":  " + t;
    // With a deferral alive on this thread the message is only stored, already prefixed, because
    // the current instance may have changed by the time it is delivered. Counting also waits until
    // then.
    if (auto* kept = detail::deferred_messages) return kept->push_back({severity, std::move(t)});
    deliver(severity, t);
}

// Returns 0 on success and 1 for an unknown code, a missing argument or a name or reference that
// cannot be resolved.
extern "C" int32_t KORVEL_CALL host_service(int32_t code, char* text, void* argument, void* extra) {
    HostContext* ctx = g_context;
    switch (code) {
        case 0: {  // import: name -> reference
            if (!text || !extra || !ctx) return 1;
            auto* ref = static_cast<double*>(extra);
            std::string name = lower(text);
            // Names are tried in a fixed order: temperature, then parameters, then node voltages.
            // A parameter called temp is therefore never reached, and of two equal parameter names
            // the first wins.
            if (name == "temp") {
                ref[0] = kRefTemp, ref[1] = 0;
                return 0;
            }
            for (size_t i = 0; i < ctx->param_names.size(); ++i)
                if (ctx->param_names[i] == name) {
                    ref[0] = kRefParam, ref[1] = static_cast<double>(i);
                    return 0;
                }
            // The length test rejects an empty "v()". For "v(out)", six characters, substr(2, 3)
            // gives "out".
            if (name.size() > 3 && name.rfind("v(", 0) == 0 && name.back() == ')') {
                std::string node = name.substr(2, name.size() - 3);
                if (node == "0" || node == "gnd") {
                    ref[0] = kRefNode, ref[1] = -1;
                    return 0;
                }
                auto it = ctx->node_index.find(node);
                if (it == ctx->node_index.end()) return 1;
                ref[0] = kRefNode, ref[1] = it->second;
                // Each imported unknown is recorded once, however often it is imported; ground
                // returned earlier and is not recorded.
                if (auto* nodes = ctx->imported_nodes;
                    nodes && std::find(nodes->begin(), nodes->end(), it->second) == nodes->end())
                    nodes->push_back(it->second);
                return 0;
            }
            return 1;
        }
        case 1: {  // read: reference -> present value
            if (!argument || !extra) return 1;
            auto* ref = static_cast<const double*>(argument);
            double& value = *static_cast<double*>(extra);
            // Cleared before any check that can fail from here on, so a failed read leaves 0 and
            // not a stale number.
            value = 0.0;
            if (!ctx) return 1;
            int index = static_cast<int>(ref[1]);
            if (ref[0] == kRefTemp) {
                value = ctx->temp_celsius;
            } else if (ref[0] == kRefParam && index >= 0 && index < static_cast<int>(ctx->param_values.size())) {
                value = ctx->param_values[index];
            } else if (ref[0] == kRefNode) {
                // Ground, index -1, reads as 0, and so does every node while no solution is set.
                value = (index >= 0 && ctx->solution) ? ctx->solution[index] : 0.0;
            } else {
                return 1;
            }
            return 0;
        }
        case 4: {  // instance name
            if (!text || !argument) return 1;
            InstanceNameRequest request;
            // Copied out instead of cast, so nothing is assumed about the alignment of the
            // caller's argument.
            std::memcpy(&request, argument, sizeof request);
            // For this code the last argument is not an address but the size of the text buffer,
            // carried in the pointer's value. A size of 0 fails, as there would be no room for the
            // terminator.
            size_t capacity = reinterpret_cast<uintptr_t>(extra);
            if (capacity == 0) return 1;
            // An unknown handle yields an empty name and still reports success.
            auto it = instance_names().find(request.instance);
            std::string name = it == instance_names().end() ? "" : it->second;
            // One byte is kept for the terminator: with a capacity of 8, a ten-character name is
            // cut to its first 7.
            size_t n = std::min(name.size(), capacity - 1);
            std::memcpy(text, name.data(), n);
            text[n] = '\0';
            return 0;
        }
        default:
            return 1;
    }
}

// The fields are fixed-size arrays that may be filled to the last byte without a terminator, so
// the length is bounded by the capacity.
std::string text_field(const char* p, size_t capacity) {
    return std::string(p, strnlen(p, capacity));
}

}  // namespace

// Where this thread's messages are kept while a deferral is alive.
constinit thread_local std::vector<PluginMessage>* detail::deferred_messages = nullptr;

// Delivers in the order of arrival and empties the list, so a second call does not repeat or
// recount anything.
void deliver_messages(std::vector<PluginMessage>& messages) {
    for (const PluginMessage& m : messages) deliver(m.severity, m.text);
    messages.clear();
}

// Keeps the pointer, not a copy, so the context must stay alive while it is set. With null,
// messages go to stderr and imports and reads fail.
void set_host_context(HostContext* context) {
    g_context = context;
}
HostContext* host_context() {
    return g_context;
}

std::string default_plugin_path() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "libkorvel.so";
    // readlink writes no terminator, which is why one byte of the buffer was held back for it.
    buf[n] = '\0';
    auto dir = std::filesystem::path(buf).parent_path();
    // Test executables live one folder below the host.
    if (!std::filesystem::exists(dir / "libkorvel.so") && std::filesystem::exists(dir.parent_path() / "libkorvel.so"))
        dir = dir.parent_path();
    return (dir / "libkorvel.so").string();
}

// Throws on every failure, so a returned library has its entry points resolved, a nonzero state
// size and at least one node in its catalogue.
std::shared_ptr<PluginLibrary> PluginLibrary::load(const std::string& path) {
    std::shared_ptr<PluginLibrary> lib(new PluginLibrary);
    lib->path_ = path;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw std::runtime_error("plug-in library not found: " + path);
    // Must come before dlopen, which already runs the library's own initialisers.
    if (std::string why; !check_library_file(path, why)) throw std::runtime_error(why);
    // A bare file name would make dlopen search the library path: pass a path.
    std::string open_path = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved symbols fail here and not in the middle of a request; RTLD_LOCAL
    // keeps the plug-in's symbols from resolving references in libraries loaded later.
    lib->handle_ = dlopen(open_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib->handle_) throw std::runtime_error("cannot load plug-in " + path + ": " + dlerror());
    auto symbol = [&](const char* name) {
        void* p = dlsym(lib->handle_, name);
        if (!p) throw std::runtime_error("plug-in " + path + " does not export " + name);
        return p;
    };
    auto get_plugin = reinterpret_cast<GetPlugInFn>(symbol("GetPlugIn"));
    lib->main_ = reinterpret_cast<UDMMainFn>(symbol("UDMMain"));
    auto list = reinterpret_cast<ListNodeInfoFn>(symbol("ListNodeInfo"));
    UDMInitFn init = nullptr;
    get_plugin(&init);
    if (!init) throw std::runtime_error("plug-in " + path + ": GetPlugIn returned no UDMInit");
    ModelInitRecord record{};
    // The callbacks are handed over here, before the catalogue is listed or an instance makes a
    // request.
    init(&host_message, &host_service, &record);
    if (record.state_size == 0) throw std::runtime_error("plug-in " + path + ": UDMInit reported no state size");
    lib->state_size_ = record.state_size;
    // The first null record ends the catalogue; the bound stops a plug-in that never returns one.
    // Entries of other kinds are dropped.
    for (int32_t i = 0; i < 100000; ++i) {
        NodeInfoRecord* r = list(i);
        if (!r) break;
        CatalogueEntry e{text_field(r->name, sizeof r->name), text_field(r->description, sizeof r->description),
                         text_field(r->default_text, sizeof r->default_text)};
        if (r->kind == KIND_OUTPUT)
            lib->outputs_.push_back(e);
        else if (r->kind == KIND_PARAMETER)
            lib->parameters_.push_back(e);
        else if (r->kind == KIND_NODE)
            lib->nodes_.push_back(e);
    }
    if (lib->nodes_.empty()) throw std::runtime_error("plug-in " + path + ": the catalogue lists no nodes");
    // Keys are lower case, so lookup ignores case. emplace keeps the first of two names that
    // differ only in case.
    for (size_t i = 0; i < lib->parameters_.size(); ++i)
        lib->parameter_of_.emplace(lower(lib->parameters_[i].name), static_cast<int>(i));
    return lib;
}

PluginLibrary::~PluginLibrary() {
    // The library stays mapped: instances of other analyses may still point into it.
}

int PluginLibrary::parameter_index(const std::string& name) const {
    const auto it = parameter_of_.find(lower(name));
    return it != parameter_of_.end() ? it->second : -1;
}

// Allocates only the state and call-record blocks. The vector and matrix blocks wait for setup(),
// since their sizes depend on what the plug-in reports there.
PluginInstance::PluginInstance(std::shared_ptr<PluginLibrary> library, std::string name, int kind)
    : lib_(std::move(library)), name_(std::move(name)), kind_(kind) {
    state_ = GlobalAlloc(GHND, lib_->state_size());
    record_ = GlobalAlloc(GHND, sizeof(HostCallRecord));
    if (!state_ || !record_) throw std::runtime_error(name_ + ": cannot allocate the instance blocks");
    instance_names()[state_] = name_;
}

PluginInstance::~PluginInstance() {
    // Release has to come first: the request still uses the state and record blocks, and the
    // plug-in can still look up its name during it. It also unpins the blocks freed below.
    release();
    instance_names().erase(state_);
    for (uint32_t h : {vectors_, matrix_, record_, state_})
        if (h) GlobalFree(h);
}

// Sends the instance's list to the plug-in, reads back how many internal unknowns and matrix
// entries it declares, then allocates the shared blocks and writes their handles and offsets into
// the call record for later requests.
void PluginInstance::setup(const std::string& list) {
    // The request takes a writable, terminated char buffer, so the text is copied.
    std::vector<char> text(list.begin(), list.end());
    text.push_back('\0');
    CurrentInstance current(name_);
    lib_->call(request_code(PHASE_SETUP, kind_), text.data(), nullptr, nullptr, state_, record_);
    auto* rec = static_cast<HostCallRecord*>(GlobalLock(record_));
    internal_ = rec->internal_count;
    entries_ = rec->entry_count;
    int n = unknowns();
    int vs = value_size();
    // Solution, then right-hand side; pattern arrays one after the other.
    solution_offset_ = 0;
    rhs_offset_ = static_cast<size_t>(n) * vs;
    size_t vector_bytes = 2 * rhs_offset_;
    row_offset_ = 0;
    col_offset_ = 4u * entries_;
    // Rows and columns take 4 bytes per entry each, so values start at 8 per entry. With 10
    // entries of 8-byte values: columns at 40, values at 80, flags at 160, and 178 bytes in all
    // with the 8 spare.
    value_offset_ = 8u * entries_;
    flag_offset_ = value_offset_ + static_cast<size_t>(entries_) * vs;
    size_t matrix_bytes = flag_offset_ + entries_ + 8;
    // The record holds offsets in 16 bits, and a larger one would be silently cut by the casts
    // below. With 8-byte values the matrix block takes 17 bytes per entry plus 8, so 3854 entries
    // fit and 3855 do not.
    if (matrix_bytes > 0xFFFF || vector_bytes > 0xFFFF) {
        GlobalUnlock(record_);
        throw std::runtime_error(name_ + ": the plug-in's pattern is too large for 16-bit offsets");
    }
    vectors_ = GlobalAlloc(GHND, vector_bytes + 8);
    matrix_ = GlobalAlloc(GHND, matrix_bytes);
    rec->vector_block = vectors_;
    rec->solution_offset = static_cast<uint16_t>(solution_offset_);
    rec->rhs_offset = static_cast<uint16_t>(rhs_offset_);
    rec->matrix_block = matrix_;
    rec->row_offset = static_cast<uint16_t>(row_offset_);
    rec->column_offset = static_cast<uint16_t>(col_offset_);
    rec->value_offset = static_cast<uint16_t>(value_offset_);
    rec->flag_offset = static_cast<uint16_t>(flag_offset_);
    GlobalUnlock(record_);
    rows_.assign(entries_, 0);
    cols_.assign(entries_, 0);
    // Sized in doubles: the byte size of a value divided by 8 is the number of doubles it takes.
    values_.assign(static_cast<size_t>(entries_) * vs / 8, 0.0);
    flags_.assign(entries_, 0);
    rhs_.assign(static_cast<size_t>(n) * vs / 8, 0.0);
}

// Needs the blocks from setup(). An empty text is passed as null, not as an empty string. The
// plug-in's row and column indices are copied out once here, as later evaluations refresh only
// values, flags and right-hand side.
void PluginInstance::resolve(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    CurrentInstance current(name_);
    lib_->call(request_code(PHASE_RESOLVE, kind_), text.empty() ? nullptr : buf.data(), nullptr, nullptr, state_,
               record_);
    auto* m = static_cast<uint8_t*>(GlobalLock(matrix_));
    std::memcpy(rows_.data(), m + row_offset_, 4u * entries_);
    std::memcpy(cols_.data(), m + col_offset_, 4u * entries_);
    GlobalUnlock(matrix_);
    // Checked once here, so that code using the pattern to index arrays of unknowns() elements
    // stays in range.
    for (int e = 0; e < entries_; ++e)
        if (rows_[e] < 0 || rows_[e] >= unknowns() || cols_[e] < 0 || cols_[e] >= unknowns())
            throw std::runtime_error(name_ + ": the plug-in declared entry " + std::to_string(e) + " at (" +
                                     std::to_string(rows_[e]) + ", " + std::to_string(cols_[e]) + "), outside its " +
                                     std::to_string(unknowns()) + " unknowns");
    read_back();
}

// Copies values, flags and right-hand side into the instance's own vectors, which then stay
// unchanged until the next call whatever the plug-in does to its blocks.
void PluginInstance::read_back() {
    int vs = value_size();
    auto* m = static_cast<uint8_t*>(GlobalLock(matrix_));
    std::memcpy(values_.data(), m + value_offset_, static_cast<size_t>(entries_) * vs);
    std::memcpy(flags_.data(), m + flag_offset_, entries_);
    GlobalUnlock(matrix_);
    auto* v = static_cast<uint8_t*>(GlobalLock(vectors_));
    std::memcpy(rhs_.data(), v + rhs_offset_, static_cast<size_t>(unknowns()) * vs);
    GlobalUnlock(vectors_);
}

// The copying form: the solution goes in under a short lock, the request runs, and the results are
// copied out. The solution must hold unknowns() values of value_size() bytes.
int32_t PluginInstance::evaluate(const double* solution, double time, double coefficient, double smallest_step,
                                 double out[2]) {
    int vs = value_size();
    auto* v = static_cast<uint8_t*>(GlobalLock(vectors_));
    std::memcpy(v + solution_offset_, solution, static_cast<size_t>(unknowns()) * vs);
    GlobalUnlock(vectors_);
    const int32_t r = request_evaluation(time, coefficient, smallest_step, out);
    read_back();
    return r;
}

int32_t PluginInstance::request_evaluation(double time, double coefficient, double smallest_step, double out[2]) {
    // The plug-in finds time in slot 1, the coefficient in slot 3 and the smallest step in slot 5;
    // the other slots stay zero.
    double in[8] = {0, time, 0, coefficient, 0, smallest_step, 0, 0};
    double o[8] = {0, 0, 0, 0, 0, 0, 0, 0};  // out[0] = 0: the plug-in writes it only when it asks
    CurrentInstance current(name_);
    const int32_t r = lib_->call(request_code(PHASE_EVALUATE, kind_), nullptr, in, o, state_, record_);
    out[0] = o[0];
    out[1] = o[1];
    return r;
}

void PluginInstance::pin() {
    // The solution and result blocks stay locked from the first evaluation in place to the release: a
    // locked block keeps its address, so the Newton iterations read and write them without a lock and
    // unlock of their own each time (the plug-in's frame still locks them, as every request does).
    if (pinned_vectors_) return;
    // This pointer also serves as the flag for both locks, so the two blocks are pinned and
    // unpinned together.
    pinned_vectors_ = static_cast<uint8_t*>(GlobalLock(vectors_));
    pinned_matrix_ = static_cast<uint8_t*>(GlobalLock(matrix_));
}

// Does nothing when the blocks are not pinned, so release() can call it unconditionally.
void PluginInstance::unpin() {
    if (!pinned_vectors_) return;
    GlobalUnlock(matrix_);
    GlobalUnlock(vectors_);
    pinned_vectors_ = pinned_matrix_ = nullptr;
}

// Unlike evaluate(), copies one double per unknown and does not call read_back(): the instance's
// own result vectors keep their earlier contents, and the new results are reached through
// lock_results().
int32_t PluginInstance::evaluate_in_place(const double* solution, double time, double coefficient, double smallest_step,
                                          double out[2]) {
    pin();
    std::memcpy(pinned_vectors_ + solution_offset_, solution, static_cast<size_t>(unknowns()) * sizeof(double));
    return request_evaluation(time, coefficient, smallest_step, out);
}

// The returned pointers look straight into the plug-in's blocks. They hold until unpin(), but the
// next evaluation overwrites what they point to.
PluginInstance::Results PluginInstance::lock_results() {
    // The offsets are multiples of 8 in blocks the stand-in allocates aligned, so the arrays are read in place.
    pin();
    const uint8_t* m = pinned_matrix_;
    const uint8_t* v = pinned_vectors_;
    return {reinterpret_cast<const double*>(m + value_offset_), m + flag_offset_,
            reinterpret_cast<const double*>(v + rhs_offset_)};
}

// Empty because the blocks stay pinned between evaluations; release() ends the lock.
void PluginInstance::unlock_results() {}

int32_t PluginInstance::write_qp(const std::string& path) {
    std::vector<char> buf(path.begin(), path.end());
    buf.push_back('\0');
    CurrentInstance current(name_);
    return lib_->call(REQUEST_WRITE_QP, buf.data(), nullptr, nullptr, state_, record_);
}

// Asks the plug-in for the channel number of each catalogue output, in catalogue order, so
// output(i) refers to the i-th entry of outputs(). Clearing first lets it be called again.
void PluginInstance::bind_outputs() {
    channels_.clear();
    for (const auto& o : lib_->outputs()) {
        std::vector<char> buf(o.name.begin(), o.name.end());
        buf.push_back('\0');
        double out[8] = {};
        lib_->call(request_code(PHASE_OUTPUT_INDEX, kind_), buf.data(), nullptr, out, state_, record_);
        channels_.push_back(out[0]);
    }
}

double PluginInstance::output(int index) {
    // Channel 0 means the plug-in assigned none to that name, as out[0] starts at 0. Such an
    // output, an index out of range, or a call before bind_outputs() gives 0 without a request.
    if (index < 0 || index >= static_cast<int>(channels_.size()) || channels_[index] == 0.0) return 0.0;
    double in[8] = {channels_[index], 0, 0, 0, 0, 0, 0, 0};
    double out[8] = {};
    lib_->call(request_code(PHASE_OUTPUT_VALUE, kind_), nullptr, in, out, state_, record_);
    return out[0];
}

void PluginInstance::release() {
    unpin();
    if (released_ || !state_) return;
    // Set before the call, so the plug-in gets the release request once even when release() is
    // called explicitly and then again by the destructor.
    released_ = true;
    lib_->call(request_code(PHASE_RELEASE, kind_), nullptr, nullptr, nullptr, state_, record_);
}

}  // namespace korvel::sim
