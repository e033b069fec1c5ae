// A hostile host: a long random sequence of requests over a pool of
// instances, each driven within its own analysis kind (its blocks are sized
// for that kind) and released before every new set-up. Parameter lists,
// solution vectors (NaN, infinities, 1e300), named-parameter values, time
// sequences, frequencies and channel numbers are random, and so is the way
// the host answers name requests and imports. After every request:
// a known result code, no guard byte around the host's arrays changed, no host
// byte of HostCallRecord or of `out` beyond the two it may write touched, no
// block left locked. Requests that select nothing change nothing. Over the run
// no handle and no heap memory is kept.
//
// Now and then the host breaks its side of the contract (faults injected):
// an instance block or call record shorter than its record, vector and
// matrix blocks smaller than the counts, an offset past a block's end, a
// discarded, null or stale handle, a release of a block never set up. Each
// must be refused (or, for the release, free nothing), touch no byte of the
// host's and, for a block too small, send a message about the instance.
// The run ends with its figures: requests, faults injected by kind, handles,
// locks and heap before and after.
//
// KORVEL_SOAK_REQUESTS sets the number of requests (default one million),
// KORVEL_SOAK_SEED the random seed (make soak runs a longer, fixed sequence).
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "params/param_table.h"
#include "platform/globalmem.h"
#include "tests/fixture/test_host.h"

#if defined(__SANITIZE_ADDRESS__)
// g++ defines __SANITIZE_ADDRESS__ and clang answers through __has_feature. The feature test sits
// in a nested #if because a preprocessor without __has_feature could not parse the call, even
// behind a defined() on the same line.
#define KORVEL_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEL_SOAK_ASAN 1
#endif
#endif
#if defined(KORVEL_SOAK_ASAN)
// From the sanitizer runtime (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

// Declared here so that refused() can call the entry point with instance and record handles of its
// own choosing; the other requests go through TestHost::request().
extern "C" int32_t UDMMain(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                           uint32_t call_record);

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Heap bytes in use: the sanitizer's allocator when it replaces malloc.
size_t heap_in_use() {
#if defined(KORVEL_SOAK_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks counts the bytes in allocated chunks. mallinfo2 has size_t fields, where the older
    // mallinfo had int ones that wrap on a large heap.
    return mallinfo2().uordblks;
#endif
}

// Reads a positive decimal number from the environment. Unset, empty, zero, negative or followed
// by other text ("10k") all give the fallback, so a mistyped value runs the default sequence
// without a word.
long env_number(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return (end != nullptr && *end == '\0' && value > 0) ? value : fallback;
}

// Range messages are composed in 125 bytes, the other set-up messages in 260.
bool is_range_message(const std::string& text) {
    // Matches the message's own wording, "therefor" included. If the wording in the plug-in
    // changes, this must change with it, or range messages are judged by the 260-byte limit
    // instead of the 125-byte one.
    return text.find(" and therefor out of range ") != std::string::npos;
}

// The constructor defines these names at 25.0 and evaluate() changes them during the run. The
// names in the next list are never defined here; "temp" differs from a defined name only in case.
const std::array<const char*, 5> kDefinedNames = {"TEMP", "TAMB", "VX", "GAIN", "R_LOAD"};
const std::array<const char*, 4> kUndefinedNames = {"NOPE", "temp", "T E M P", "1x"};

// Drives a pool of instances. run() picks one at random and step() chooses a request its state
// allows; the request goes out through send(), which makes the checks common to all requests,
// while the calling method adds its own. Deliberate breaches go through refused() instead. Each
// check returns an empty text for success or a description of the first failure, which is handed
// up unchanged or with context added, so nothing here uses gtest's macros.
class Soak {
public:
    explicit Soak(uint64_t seed) : rng_(seed) {
        char pattern[] = "/tmp/korvel-soak-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = dir;
        for (const char* name : kDefinedNames) services().define(name, 25.0);
        // Instances are created kind by kind, so with three per kind the indices 0 to 2 are kind
        // 0, 3 to 5 kind 1 and 6 to 8 kind 2. resolve() relies on this order when it picks a QP
        // file from the first six.
        for (int kind = 0; kind < 3; ++kind)
            for (int i = 0; i < kPerKind; ++i) {
                const std::string name = "Q" + std::to_string(kind) + std::to_string(i);
                // The reference holds only for this turn of the loop, since the next emplace_back
                // may move the vector's elements. The TestHost itself stays where it is, behind
                // its unique_ptr.
                Instance& inst = hosts_.emplace_back();
                inst.host = std::make_unique<TestHost>(kind, static_cast<uint8_t>(rng_()), name);
                inst.qp_path = dir_ + "/" + name + ".qp";
                HostCallRecord& r = inst.host->record();
                // Distinct patterns go into the host's own bytes before the image is taken, so
                // that a stray write, even of zeros, shows up when send() compares the record with
                // record_image.
                r.host_word = 0xBEEF;
                std::memset(r.host_bytes_a, 0x5A, sizeof r.host_bytes_a);
                std::memset(r.host_bytes_b, 0xC3, sizeof r.host_bytes_b);
                std::memcpy(&inst.record_image, &r, sizeof r);
            }
        garbage_path_ = dir_ + "/garbage.qp";
        std::FILE* file = std::fopen(garbage_path_.c_str(), "w");
        if (file == nullptr) throw std::runtime_error("cannot write the garbage QP file");
        // Lines a number reader can stumble over: overflow in both directions, nan and inf, empty
        // lines, a lone sign, a hexadecimal float and an underflow.
        std::fputs("1e999\n-1e999\nnan\ninf\n\n\n-\n0x1p3\n1e-400\n", file);
        std::fclose(file);
    }

    ~Soak() {
        // The files go first because rmdir removes only an empty directory. An instance that never
        // wrote its QP file just makes remove() fail, which is ignored.
        for (Instance& inst : hosts_) std::remove(inst.qp_path.c_str());
        std::remove(garbage_path_.c_str());
        rmdir(dir_.c_str());
    }

    // Runs `requests` requests; returns an empty text or the first failure.
    std::string run(long requests) {
        // n counts steps, not calls: a step that sets up an instance already in use sends a
        // release and then the set-up. requests_sent_ counts the calls. Numbering starts again at
        // 0 for each call of run(), so a failure after the warm-up is numbered from the warm-up's
        // end.
        for (long n = 0; n < requests; ++n) {
            Instance& inst = hosts_[pick(hosts_.size())];
            std::string failure = step(inst);
            if (!failure.empty()) return "request " + std::to_string(n) + " on " + name_of(inst) + ": " + failure;
            // Bounds the memory taken by the recorded messages and imports. It comes after the
            // step so that send() has already judged the messages of its own requests.
            if (n % 4096 == 0) forget_messages();
        }
        return {};
    }

    // Releases every instance and drops what the test host recorded, so that
    // the heap holds only what korvel keeps.
    std::string release_all() {
        for (Instance& inst : hosts_) {
            // Only instances with a set-up behind them are released; the others hold no name
            // copies to free.
            if (!inst.set_up) continue;
            std::string failure = send(inst, request_code(PHASE_RELEASE, inst.host->kind()), nullptr);
            if (!failure.empty()) return failure;
            inst.set_up = inst.resolved = false;
            // The release must leave every name pointer null as well as free the copies; a pointer
            // left behind could be freed again by a later release.
            for (int slot = 0; slot < kParameterCount; ++slot)
                if (inst.host->state().param_names[slot] != nullptr) return "a name copy survived the release";
        }
        forget_messages();
        return {};
    }

    size_t instances() const { return hosts_.size(); }
    long requests_sent() const { return requests_sent_; }

    // Faults injected, by kind, with the printed name of each.
    enum Fault {
        kShortInstance,
        kShortRecord,
        kShortVector,
        kShortMatrix,
        kOffsetPastTheEnd,
        kDiscardedBlock,
        kNullBlock,
        kStaleHandle,
        kGarbageRelease,
        // Sizes both faults_ and kFaultNames and bounds the random choice in inject_fault(). A new
        // kind needs its own case there, as the default branch performs the garbage release.
        kFaultKinds
    };
    // Indexed by Fault, so the order must follow the enumerators.
    static constexpr const char* kFaultNames[kFaultKinds] = {
        "instance block too small", "call record too small",       "vector block too small",
        "matrix block too small",   "offset past the block's end", "discarded sub-block",
        "null sub-block handle",    "stale instance handle",       "release of a block never set up"};
    long faults(int kind) const { return faults_[kind]; }

private:
    static constexpr int kPerKind = 3;

    struct Instance {
        std::unique_ptr<TestHost> host;
        // True from a successful set-up until the release; set_up() reads it to decide whether a
        // release has to come first.
        bool set_up = false;
        // True once the matrix pattern has been asked for since the last set-up. step() sends
        // regular evaluations only when it is set.
        bool resolved = false;
        // The time passed in in[1] for the kinds other than AC. It moves on from one evaluation to
        // the next and returns to zero at set-up.
        double time = 0.0;
        std::string qp_path;
        // The record as the host filled it in. send() compares the host's fields with this copy
        // after each request, so a fault that alters the live record must put it back before the
        // next send().
        HostCallRecord record_image{};
        // Kept between requests: an entry that a request does not set still holds the value of an
        // earlier one. out, in contrast, is refilled by each send().
        double in[8] = {};
        double out[8] = {};
    };

    // The one source of randomness. Any draw added, removed or moved shifts everything after it,
    // so a seed that showed a failure no longer leads to the same sequence.
    std::mt19937_64 rng_;
    std::vector<Instance> hosts_;
    std::string dir_;
    std::string garbage_path_;
    // The latest parameter list. Besides set-up, output_index() and nothing() reuse it as
    // arbitrary text, and it may be empty after forget_messages().
    std::string list_;
    // Backs the pointer returned by text(), which stays good only until the next call of text() or
    // forget_messages().
    std::vector<char> text_;
    size_t messages_checked_ = 0;  // messages already judged
    long requests_sent_ = 0;
    long faults_[kFaultKinds] = {};

    // Gives 0 to n - 1; n must not be zero. The slight bias of the modulo does not matter for such
    // small n.
    size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
    double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); }
    bool chance(double p) { return uniform(0.0, 1.0) < p; }
    // Spreads values evenly over the decades instead of crowding them at the top: between 1e-3 and
    // 1e12 each of the fifteen decades is equally likely. Both bounds must be positive.
    double log_uniform(double lo, double hi) { return std::exp(uniform(std::log(lo), std::log(hi))); }

    static std::string name_of(const Instance& inst) {
        return "kind " + std::to_string(inst.host->kind()) + " instance " +
               std::to_string(inst.host->instance_handle());
    }

    // Drops what the test host records about every call, and the test's own
    // text buffers (their capacity follows the longest list so far).
    void forget_messages() {
        // Swapping with an empty temporary gives the storage back, which clear() would keep. The
        // heap comparison at the end of the test depends on that.
        std::string().swap(list_);
        std::vector<char>().swap(text_);
        // Must go back to zero together with the messages; otherwise send() would start past the
        // end of the new list and let later messages through unjudged.
        messages_checked_ = 0;
        HostServices& host = services();
        decltype(host.messages)().swap(host.messages);
        decltype(host.imported)().swap(host.imported);
        decltype(host.read_references)().swap(host.read_references);
        decltype(host.name_requests)().swap(host.name_requests);
    }

    double special() {
        // 5e-324 is the smallest subnormal double and 1.7976931348623157e308 the largest finite
        // one, so products of these values vanish or overflow. Both zeros are listed because their
        // signs can lead to different infinities.
        static constexpr double kSpecial[] = {
            kNaN, kInf, -kInf, 1e300, -1e300, 1e-300, -1e-300, 0.0, -0.0, 5e-324, 1.7976931348623157e308, 1e15, -1e15};
        return kSpecial[pick(std::size(kSpecial))];
    }

    // Nine in ten are ordinary: within 2 of zero, or within 100 for the fifth of them scaled by
    // 50. The rest come from special().
    double voltage() { return chance(0.9) ? uniform(-2.0, 2.0) * (chance(0.2) ? 50.0 : 1.0) : special(); }

    // Text for one parameter. For most slots, of a hundred draws 10 are empty, 35 the default, 20
    // a value in range, 10 a number with a suffix letter, 10 a defined name, 4 an undefined one, 8
    // a special value and 3 a long word.
    std::string field(int slot) {
        const ParamDef& def = kParams[slot];
        const int choice = static_cast<int>(pick(100));
        char number[64];
        // The first four slots get a small integer from -1 to 2 in sixty cases of a hundred. The
        // thresholds below see only the remaining draws for them, so those slots get no empty
        // field or default text from here.
        if (slot < 4 && choice < 60) return std::to_string(static_cast<int>(pick(4)) - 1);
        if (choice < 10) return "";
        if (choice < 45) return def.default_text;
        if (choice < 65) {
            // The cap at 1e6 keeps the span finite when the upper limit is huge or infinite;
            // without it nearly all draws would be enormous, or infinite. "%.17g" has enough
            // digits to bring the same double back.
            const double value = def.lower + uniform(0.0, 1.0) * (std::min(def.upper, 1e6) - def.lower);
            std::snprintf(number, sizeof number, "%.17g", value);
            return number;
        }
        if (choice < 75) {
            static constexpr char kSuffix[] = "tgkmunpfTGKMUNPF";
            // pick(16) leaves out the array's seventeenth character, the terminator.
            std::snprintf(number, sizeof number, "%g%c", uniform(-999.0, 999.0), kSuffix[pick(16)]);
            return number;
        }
        if (choice < 85) return kDefinedNames[pick(kDefinedNames.size())];
        if (choice < 89) return kUndefinedNames[pick(kUndefinedNames.size())];
        if (choice < 97) {
            std::snprintf(number, sizeof number, "%.17g", special());
            return number;
        }
        // One letter repeated 1 to 400 times. The longer ones exceed the 260-byte message buffer,
        // so a message that quoted one in full would not fit.
        return std::string(1 + pick(400), static_cast<char>('A' + pick(26)));
    }

    void make_list() {
        list_.clear();
        // Usually 0 to 70 fields, and in one list of twenty 71 to 80. No fields gives an empty
        // list. The modulo below keeps the index within kParams however many fields are asked for.
        const int fields = chance(0.05) ? 71 + static_cast<int>(pick(10)) : static_cast<int>(pick(71));
        for (int n = 0; n < fields; ++n) {
            if (n > 0) list_ += ',';
            list_ += field(n % kParameterCount);
        }
    }

    // Makes a writable, terminated copy, because the entry point takes a char* and not a const
    // one.
    char* text(const std::string& value) {
        text_.assign(value.begin(), value.end());
        text_.push_back('\0');
        return text_.data();
    }

    // One request with the checks that hold for every request.
    std::string send(Instance& inst, int32_t code, char* text_arg, int32_t* result_out = nullptr) {
        // A value not expected as an answer, so an untouched element of out can be told from a
        // written one. nothing() compares with the same literal; the two must stay equal.
        constexpr double kSentinel = -7.25e99;
        for (double& o : inst.out) o = kSentinel;
        double in_before[8];
        std::memcpy(in_before, inst.in, sizeof in_before);
        const int32_t result = inst.host->request(code, text_arg, inst.in, inst.out);
        ++requests_sent_;
        // Compared as bytes because in may hold NaN, which is unequal to itself under !=.
        if (std::memcmp(in_before, inst.in, sizeof in_before) != 0)
            return "request " + std::to_string(code) + " wrote into in";
        // Stored ahead of the checks below, so the caller has the result whatever they find.
        if (result_out != nullptr) *result_out = result;
        if (result != RESULT_OK && result != RESULT_NO_HANDLE && result != RESULT_LOCK_FAILED &&
            result != RESULT_BAD_CHANNEL)
            return "request " + std::to_string(code) + " returned " + std::to_string(result);
        // These two codes are known but belong to broken handles and blocks. send() only carries
        // requests that keep the contract, so here they are failures too.
        if ((result == RESULT_NO_HANDLE || result == RESULT_LOCK_FAILED))
            return "request " + std::to_string(code) + " failed with " + std::to_string(result);
        if (total_locks() != 0) return "request " + std::to_string(code) + " left a block locked";
        if (!inst.host->guards_intact()) return "request " + std::to_string(code) + " wrote outside the host's arrays";
        // Starts at 2 because a request may write out[0] and out[1].
        for (int i = 2; i < 8; ++i)
            if (std::memcmp(&inst.out[i], &kSentinel, sizeof kSentinel) != 0)
                return "request " + std::to_string(code) + " wrote out[" + std::to_string(i) + "]";
        HostCallRecord now;
        std::memcpy(&now, &inst.host->record(), sizeof now);
        // Compared field by field: the counts are left out, since set-up fills them in, and
        // padding bytes cannot cause a false alarm.
        if (now.host_word != inst.record_image.host_word ||
            std::memcmp(now.host_bytes_a, inst.record_image.host_bytes_a, sizeof now.host_bytes_a) != 0 ||
            std::memcmp(now.host_bytes_b, inst.record_image.host_bytes_b, sizeof now.host_bytes_b) != 0 ||
            now.vector_block != inst.record_image.vector_block || now.matrix_block != inst.record_image.matrix_block ||
            now.solution_offset != inst.record_image.solution_offset ||
            now.rhs_offset != inst.record_image.rhs_offset || now.row_offset != inst.record_image.row_offset ||
            now.column_offset != inst.record_image.column_offset ||
            now.value_offset != inst.record_image.value_offset || now.flag_offset != inst.record_image.flag_offset)
            return "request " + std::to_string(code) + " changed a host field of HostCallRecord";
        // The import message is formatted without a fixed limit; every other
        // message is composed in a buffer of 260 or (range messages) 125 bytes.
        const std::vector<Message>& messages = services().messages;
        // Carries on from the last message judged. Messages recorded by refused() are therefore
        // picked up here by the next send(), provided they have not been dropped in between.
        for (; messages_checked_ < messages.size(); ++messages_checked_) {
            const std::string& message = messages[messages_checked_].text;
            // size() leaves out the terminator: a 260-byte buffer holds at most 259 characters, so
            // a text of 260 is already too long.
            if (message.size() >= (is_range_message(message) ? 125u : 260u) &&
                message.rfind("Cannot import value <", 0) != 0)
                return "a message longer than its buffer: " + message.substr(0, 80);
        }
        return {};
    }

    std::string set_up(Instance& inst) {
        const int kind = inst.host->kind();
        // Set-up over a live instance would break the contract, so an instance in use is released
        // first.
        if (inst.set_up) {
            std::string failure = send(inst, request_code(PHASE_RELEASE, kind), nullptr);
            if (!failure.empty()) return failure;
        }
        make_list();
        // One set-up in fifty gets no list at all. The list is still made, so list_ is filled for
        // later use and the failure text.
        std::string failure = send(inst, request_code(PHASE_SETUP, kind), chance(0.02) ? nullptr : text(list_));
        if (!failure.empty()) return failure + " (list \"" + list_ + "\")";
        const HostCallRecord& r = inst.host->record();
        if (r.internal_count != kKindCounts[kind].internal_count || r.entry_count != kKindCounts[kind].entry_count ||
            r.aux_count != 0)
            return "set-up reported wrong counts";
        inst.record_image.internal_count = r.internal_count;
        inst.record_image.entry_count = r.entry_count;
        inst.set_up = true;
        // A new set-up puts the instance back to the start: the pattern has to be asked for again
        // before regular evaluations.
        inst.resolved = false;
        inst.time = 0.0;
        return {};
    }

    std::string resolve(Instance& inst) {
        const int kind = inst.host->kind();
        char* path = nullptr;
        if (kind == ANALYSIS_AC) {
            const int choice = static_cast<int>(pick(10));
            // Of ten AC requests, five name the QP file of one of the first six instances, two the
            // garbage file, two a file that does not exist and one passes null. The chosen
            // instance may not have written its file yet, so even the first group can meet a
            // missing one.
            if (choice < 5)
                path = text(hosts_[pick(2 * kPerKind)].qp_path);  // a large-signal instance's
            else if (choice < 7)
                path = text(garbage_path_);
            else if (choice < 9)
                path = text(dir_ + "/missing.qp");
        } else if (chance(0.5)) {
            path = text(inst.qp_path);  // requests 2 and 11 must not read it
        }
        std::string failure = send(inst, request_code(PHASE_RESOLVE, kind), path);
        if (!failure.empty()) return failure;
        const int unknowns = inst.host->unknowns();
        // Rows and columns count from zero: with 10 unknowns, 9 is the last valid index. A host
        // that places entries by these numbers would otherwise reach outside its matrix.
        for (int e = 0; e < inst.host->entries(); ++e) {
            const int32_t row = inst.host->rows()[e];
            const int32_t column = inst.host->columns()[e];
            if (row < 0 || row >= unknowns || column < 0 || column >= unknowns)
                return "pattern entry " + std::to_string(e) + " lies outside the unknowns";
        }
        inst.resolved = true;
        return {};
    }

    void random_solution(Instance& inst) {
        // Drawn once for the whole vector: half are moderate, with every third element up to 20 in
        // size, three in ten mix voltages and special values, and two in ten consist of special
        // values alone.
        const int mode = static_cast<int>(pick(10));
        // AC solutions take two doubles per unknown, so the loop covers twice as many elements.
        const size_t stride = inst.host->kind() == ANALYSIS_AC ? 2 : 1;
        double* x = inst.host->solution();
        for (size_t i = 0; i < static_cast<size_t>(inst.host->unknowns()) * stride; ++i)
            x[i] = mode < 5 ? uniform(-1.0, 1.0) * (i % 3 == 2 ? 20.0 : 1.0) : mode < 8 ? voltage() : special();
    }

    std::string evaluate(Instance& inst) {
        const int kind = inst.host->kind();
        // Otherwise the previous solution stays in place, and the instance is evaluated again at
        // the same point.
        if (chance(0.3)) random_solution(inst);
        // The named values belong to the shared host services, so a change here reaches the other
        // instances as well.
        if (chance(0.05)) {
            services().set(kDefinedNames[pick(kDefinedNames.size())], chance(0.7) ? uniform(-300.0, 300.0) : special());
        }
        if (kind == ANALYSIS_AC) {
            inst.in[1] = chance(0.9) ? log_uniform(1e-3, 1e12) : special();
        } else {
            // Of twenty draws, twelve move the time on, four leave it, two step back and two pass
            // a special value without touching inst.time, so the sequence resumes from where it
            // was. Stepping back soon after set-up can make the time negative.
            const int choice = static_cast<int>(pick(20));
            if (choice < 12) {
                inst.time += log_uniform(1e-12, 1e-3);  // a new step
            } else if (choice < 18) {
                if (choice >= 16) inst.time -= log_uniform(1e-12, 1e-4);  // a rejected step
            }                                                             // else one more Newton iteration
            inst.in[1] = choice < 18 ? inst.time : special();
            // Drawn without regard to the change in time above, so the values in in[3] and in[5]
            // need not agree with the steps taken.
            inst.in[3] = chance(0.9) ? log_uniform(1e3, 1e13) : special();
            inst.in[5] = chance(0.9) ? log_uniform(1e-18, 1e-9) : special();
        }
        return send(inst, request_code(PHASE_EVALUATE, kind), nullptr);
    }

    std::string output_value(Instance& inst) {
        double number;
        const int choice = static_cast<int>(pick(20));
        // Whole numbers from -3 to 56, then fractions, then numbers near multiples of 65536, which
        // test the reduction to 16 bits, and finally special values.
        if (choice < 14)
            number = static_cast<double>(static_cast<int>(pick(60)) - 3);
        else if (choice < 16)
            number = uniform(-5.0, 60.0);
        else if (choice < 18)
            number = 65536.0 * static_cast<double>(static_cast<int>(pick(5)) - 2) + pick(60);
        else
            number = special();
        inst.in[0] = number;
        int32_t result = 0;
        std::string failure = send(inst, request_code(PHASE_OUTPUT_VALUE, inst.host->kind()), nullptr, &result);
        if (!failure.empty()) return failure;
        if (result == RESULT_BAD_CHANNEL && inst.out[0] != 0.0) return "a bad channel did not report 0.0";
        // Outside this range the conversion to int32_t is undefined in C++, so for such numbers
        // only the general checks and the 0.0 for a bad channel apply.
        if (std::isfinite(number) && std::fabs(number) < 2147483648.0) {
            // The expected channel: the fraction is cut off and the low 16 bits are kept. 5.7
            // gives 5, 65541 (65536 + 5) gives 5 as well, -3 gives 65533 and -0.5 gives 0, which
            // is not a channel.
            const auto channel = static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(number)));
            const bool valid = channel >= 1 && channel <= kChannelCount;
            if (valid != (result == RESULT_OK))
                return "channel " + std::to_string(number) + " gave result " + std::to_string(result);
        }
        return {};
    }

    std::string output_index(Instance& inst) {
        static const char* kNames[] = {"TEMPJNCT", "UBE", "IC", "PTOT", "TRACE0", "DD9", "", "ube", "X", "TEMPJNCT "};
        // One in ten is null. Of the rest, four in five come from the table, with near misses such
        // as another case or a trailing blank, and the others are the first 40 characters of the
        // latest parameter list.
        char* name = chance(0.1) ? nullptr : text(chance(0.8) ? kNames[pick(std::size(kNames))] : list_.substr(0, 40));
        std::string failure = send(inst, request_code(PHASE_OUTPUT_INDEX, inst.host->kind()), name);
        if (!failure.empty()) return failure;
        const double channel = inst.out[0];
        // Written as a negated range so that NaN fails too. The sentinel also lies outside the
        // range, so a request that leaves out[0] alone is caught.
        if (!(channel >= 0.0 && channel <= kChannelCount) || channel != std::floor(channel))
            return "phase 5 answered channel " + std::to_string(channel);
        return {};
    }

    std::string nothing(Instance& inst) {
        static constexpr int32_t kCodes[] = {0,
                                             -1,
                                             4,
                                             8,
                                             9,
                                             13,
                                             17,
                                             18,
                                             22,
                                             26,
                                             27,
                                             28,
                                             1000,
                                             2055,
                                             2057,
                                             std::numeric_limits<int32_t>::min(),
                                             std::numeric_limits<int32_t>::max()};
        const int32_t code = kCodes[pick(std::size(kCodes))];
        // Copies the whole state as bytes, so a change to any field or padding byte counts.
        std::vector<uint8_t> before(sizeof(InstanceState));
        std::memcpy(before.data(), &inst.host->state(), before.size());
        std::string failure = send(inst, code, text(list_));
        if (!failure.empty()) return failure;
        if (std::memcmp(before.data(), &inst.host->state(), before.size()) != 0)
            return "request " + std::to_string(code) + " changed the instance";
        // Goes over all eight elements, since send() leaves out[0] and out[1] to the request.
        for (int i = 0; i < 8; ++i)
            if (inst.out[i] != -7.25e99) return "request " + std::to_string(code) + " wrote out";
        return {};
    }

    std::string write_qp(Instance& inst) {
        const int choice = static_cast<int>(pick(10));
        // Seven in ten write the instance's own file, which AC instances may read later; two aim
        // at a folder that does not exist and one passes null. A write that cannot succeed must
        // still return a code send() accepts.
        char* path = choice < 7 ? text(inst.qp_path) : choice < 9 ? text(dir_ + "/no/such/dir/x.qp") : nullptr;
        return send(inst, REQUEST_WRITE_QP, path);
    }

    // Now and then the host changes how it answers: names without a
    // terminator, no names at all, failed imports of defined names.
    void vary_services() {
        HostServices& host = services();
        // These settings apply to all instances and stay until the next call, so many requests run
        // under each combination.
        host.unterminated_instance_name = chance(0.3);
        host.write_instance_name = chance(0.8);
        host.import_result_for_defined = chance(0.8) ? 0 : 1;
    }

    // A block of the host's for a fault, filled with a pattern it must keep.
    struct FaultBlock {
        // A fixed nonzero pattern, so that cleared bytes show up as well as changed ones.
        static constexpr uint8_t kFill = 0xA5;
        uint32_t handle;
        size_t size;
        explicit FaultBlock(size_t bytes) : handle(GlobalAlloc(GMEM_MOVEABLE, bytes)), size(bytes) {
            std::memset(GlobalLock(handle), kFill, bytes);
            GlobalUnlock(handle);
        }
        // Frees the block at the end of its scope. Users must have taken its handle out of the
        // record by then; copying is disabled because two owners would free it twice.
        ~FaultBlock() { GlobalFree(handle); }
        FaultBlock(const FaultBlock&) = delete;
        FaultBlock& operator=(const FaultBlock&) = delete;
        bool untouched() const {
            const auto* p = static_cast<const uint8_t*>(GlobalLock(handle));
            GlobalUnlock(handle);
            if (p == nullptr) return true;  // discarded: nothing to touch
            for (size_t i = 0; i < size; ++i)
                if (p[i] != kFill) return false;
            return true;
        }
    };

    // One request the host sends against its contract: `expected` result, no
    // byte of the instance or of `block` changed, no lock left, and for a
    // block too small one message about the instance.
    std::string refused(Instance& inst, int32_t code, uint32_t instance, uint32_t record, int32_t expected,
                        const FaultBlock* block, bool message) {
        // Taken from the real instance even when the request names another handle, so a write that
        // lands on the wrong instance is noticed.
        const std::vector<uint8_t> state(reinterpret_cast<const uint8_t*>(&inst.host->state()),
                                         reinterpret_cast<const uint8_t*>(&inst.host->state()) + sizeof(InstanceState));
        const size_t messages = services().messages.size();
        // Only the first two elements are marked and checked.
        double out[8] = {-1.0, -1.0};
        const int32_t result = UDMMain(code, nullptr, inst.in, out, instance, record);
        ++requests_sent_;
        const std::string what = "request " + std::to_string(code) + " against the contract";
        if (result != expected) return what + " returned " + std::to_string(result);
        if (total_locks() != 0) return what + " left a block locked";
        if (block != nullptr && !block->untouched()) return what + " wrote into the host's block";
        if (std::memcmp(state.data(), &inst.host->state(), state.size()) != 0) return what + " changed the instance";
        if (!inst.host->guards_intact()) return what + " wrote outside the host's arrays";
        if (out[0] != -1.0 || out[1] != -1.0) return what + " wrote out";
        // Counts what this one call added. Blocks that are too small and offsets past the end must
        // give exactly one message; the other faults none.
        const size_t sent = services().messages.size() - messages;
        if (sent != (message ? 1u : 0u)) return what + " sent " + std::to_string(sent) + " messages";
        // While the host answers names as it should, the message starts with
        // the instance's (a name without terminator fills the buffer alone).
        const HostServices& host = services();
        // The name is only predictable while the host writes it and terminates it, so the prefix
        // is left unchecked in the other modes of vary_services().
        if (message && host.write_instance_name && !host.unterminated_instance_name &&
            host.messages.back().text.rfind(name_of_instance(inst) + ":  ", 0) != 0)
            return what + " sent \"" + host.messages.back().text + "\"";
        return {};
    }

    static std::string name_of_instance(const Instance& inst) {
        return services().instance_names.at(inst.host->instance_handle());
    }

    std::string inject_fault(Instance& inst) {
        const int kind = inst.host->kind();
        const auto fault = static_cast<Fault>(pick(kFaultKinds));
        const int32_t evaluation = request_code(PHASE_EVALUATE, kind);
        // Phases 1 to 7, chosen at random: a bad instance or record has to be refused whatever the
        // request.
        const int32_t any_code = request_code(1 + static_cast<int>(pick(7)), kind);
        const uint32_t instance = inst.host->instance_handle();
        const uint32_t record = inst.host->record_handle();
        HostCallRecord& r = inst.host->record();
        // Counted before the outcome is known. A wrong answer ends the run, so the figures printed
        // at the end cover only faults that were answered correctly.
        ++faults_[fault];
        std::string failure;
        switch (fault) {
            case kShortInstance: {
                // From 16 bytes up to one less than the full state.
                FaultBlock block(16 + pick(sizeof(InstanceState) - 16));
                // The substitute handle gets the instance's name, because refused() expects the
                // message to start with it. The entry is removed again below, before the block is
                // freed and its handle can be given out anew.
                services().instance_names[block.handle] = name_of_instance(inst);
                failure = refused(inst, any_code, block.handle, record, RESULT_LOCK_FAILED, &block, true);
                services().instance_names.erase(block.handle);
                break;
            }
            case kShortRecord: {
                FaultBlock block(pick(sizeof(HostCallRecord)));
                failure = refused(inst, any_code, instance, block.handle, RESULT_LOCK_FAILED, &block, true);
                break;
            }
            case kShortVector:
            case kShortMatrix: {
                const bool vector = fault == kShortVector;
                // Any size short of the last array's end.
                const size_t element = kind == ANALYSIS_AC ? 16 : 8;
                const size_t n = inst.host->unknowns(), e = inst.host->entries();
                // The end of the array that reaches furthest: 8 bytes per element, 16 for AC, 4
                // per column index and 1 per flag. With the later vector array at offset 80 and 10
                // unknowns of 8 bytes, the end is 160 and the block gets 0 to 159 bytes.
                const size_t end = vector ? std::max(r.solution_offset, r.rhs_offset) + n * element
                                   : kind == ANALYSIS_AC
                                       ? std::max<size_t>(r.column_offset + 4 * e, r.value_offset + e * element)
                                       : size_t{r.flag_offset} + e;
                FaultBlock block(pick(end));
                if (vector) {
                    r.vector_block = block.handle;
                } else {
                    r.matrix_block = block.handle;
                }
                // A short vector block is tried with evaluations only; a short matrix block is
                // also tried, half the time, with the request that fills in the pattern.
                const int32_t code = vector || chance(0.5) ? evaluation : request_code(PHASE_RESOLVE, kind);
                failure = refused(inst, code, instance, record, RESULT_LOCK_FAILED, &block, true);
                // The host's own handles go back before the block is freed at the end of this
                // scope, and before the next send() compares the record.
                r.vector_block = inst.host->vector_handle();
                r.matrix_block = inst.host->matrix_handle();
                break;
            }
            case kOffsetPastTheEnd: {
                const HostCallRecord intact = r;
                // Gives 32768 to 64760, which fits in 16 bits. Being a multiple of 8, it is
                // aligned for doubles, so only the distance is wrong.
                const uint16_t far = static_cast<uint16_t>(8 * (4096 + pick(4000)));
                switch (pick(3)) {
                    case 0:
                        r.rhs_offset = far;
                        break;
                    case 1:
                        r.solution_offset = far;
                        break;
                    default:
                        r.value_offset = far;
                        break;
                }
                failure = refused(inst, evaluation, instance, record, RESULT_LOCK_FAILED, nullptr, true);
                r = intact;
                break;
            }
            case kDiscardedBlock:
            case kNullBlock: {
                const bool vector = chance(0.5);
                FaultBlock block(64);
                // Discarding frees the memory but keeps the handle, so locking it fails. That is
                // why the expected code differs from the one for a null handle.
                if (fault == kDiscardedBlock) GlobalDiscard(block.handle);
                const uint32_t handle = fault == kDiscardedBlock ? block.handle : 0u;
                if (vector) {
                    r.vector_block = handle;
                } else {
                    r.matrix_block = handle;
                }
                const int32_t expected = fault == kDiscardedBlock ? RESULT_LOCK_FAILED : RESULT_NO_HANDLE;
                failure = refused(inst, evaluation, instance, record, expected, nullptr, false);
                r.vector_block = inst.host->vector_handle();
                r.matrix_block = inst.host->matrix_handle();
                break;
            }
            case kStaleHandle: {
                // Allocated and freed at once to get a number that was once valid. The test
                // allocates no global block between the free and the request, so it does not give
                // the number out again itself.
                const uint32_t stale = GlobalAlloc(GHND, sizeof(InstanceState));
                GlobalFree(stale);
                failure = refused(inst, any_code, stale, record, RESULT_LOCK_FAILED, nullptr, false);
                break;
            }
            default: {  // kGarbageRelease
                // Large enough to pass for an instance, but filled with 0xA5, so each name pointer
                // in it is a nonzero garbage value. The release must return success without
                // freeing through any of them or changing a byte.
                FaultBlock block(sizeof(InstanceState));
                failure =
                    refused(inst, request_code(PHASE_RELEASE, kind), block.handle, record, RESULT_OK, &block, false);
                break;
            }
        }
        return failure.empty() ? failure : std::string(kFaultNames[fault]) + ": " + failure;
    }

    // A fault may hit an instance in any state, even before its first set-up. Otherwise the state
    // decides: set-up first, then mostly the pattern request, and evaluations only after that.
    std::string step(Instance& inst) {
        if (chance(0.002)) vary_services();
        if (chance(0.01)) return inject_fault(inst);
        if (!inst.set_up) return set_up(inst);
        const int choice = static_cast<int>(pick(1000));
        if (!inst.resolved) {
            if (choice < 800) return resolve(inst);
            if (choice < 900) return output_value(inst);
            if (choice < 950) return output_index(inst);
            return nothing(inst);
        }
        // The thresholds are per thousand: 780 evaluations, 100 output values, 40 channel
        // look-ups, 30 requests that select nothing, 15 repeated pattern requests, 10 QP writes,
        // 10 releases and 15 new set-ups.
        if (choice < 780) return evaluate(inst);
        if (choice < 880) return output_value(inst);
        if (choice < 920) return output_index(inst);
        if (choice < 950) return nothing(inst);
        if (choice < 965) return resolve(inst);
        if (choice < 975) return write_qp(inst);
        if (choice < 985) {
            // With the flag cleared, the next regular step on this instance sets it up without
            // sending a second release.
            inst.set_up = inst.resolved = false;
            return send(inst, request_code(PHASE_RELEASE, inst.host->kind()), nullptr);
        }
        return set_up(inst);
    }
};

TEST(Soak, HostileHostRequests) {
    install();
    const long requests = env_number("KORVEL_SOAK_REQUESTS", 1000000);
    const auto seed = static_cast<uint64_t>(env_number("KORVEL_SOAK_SEED", 20261222));
    const int64_t handles_before = GlobalLiveHandles();
    {
        // Lives in its own scope so that its destructor has freed the hosts' blocks before the
        // last handle check.
        Soak soak(seed);
        const int64_t handles = GlobalLiveHandles();
        // Four handles for each instance: its state, the call record, the vector block and the
        // matrix block.
        ASSERT_EQ(handles - handles_before, static_cast<int64_t>(4 * soak.instances()));

        // A first quarter warms every path (and the host's own containers) up.
        const long warm_up = requests / 4;
        ASSERT_EQ(soak.run(warm_up), "") << "seed " << seed;
        ASSERT_EQ(soak.release_all(), "");
        // Taken right after release_all(), the same state as the second measurement, so the two
        // figures can be compared.
        const size_t heap_before = heap_in_use();

        ASSERT_EQ(soak.run(requests - warm_up), "") << "seed " << seed;
        ASSERT_EQ(soak.release_all(), "");
        EXPECT_EQ(GlobalLiveHandles(), handles);
        EXPECT_EQ(total_locks(), 0);
        const size_t heap_after = heap_in_use();
        // The 64 KiB allow for small lasting allocations outside the plug-in's control. A steady
        // leak still shows: with the default number of requests, 16 bytes lost in one step of a
        // hundred come to 120,000 bytes over the 750,000 steps after the warm-up.
        EXPECT_LE(heap_after, heap_before + 64 * 1024) << "heap grew from " << heap_before << " to " << heap_after;

        long injected = 0;
        // The counters are not reset between the two runs, so these totals include the warm-up.
        for (int fault = 0; fault < Soak::kFaultKinds; ++fault) injected += soak.faults(fault);
        std::printf("soak: seed %llu, %zu instances, %ld requests sent, %ld faults injected\n",
                    static_cast<unsigned long long>(seed), soak.instances(), soak.requests_sent(), injected);
        for (int fault = 0; fault < Soak::kFaultKinds; ++fault)
            std::printf("soak:   %-32s %8ld answered as they should be\n", Soak::kFaultNames[fault],
                        soak.faults(fault));
        std::printf(
            "soak: handles live %lld -> %lld, locks held %lld, heap in use %zu -> %zu bytes after the warm-up\n",
            static_cast<long long>(handles), static_cast<long long>(GlobalLiveHandles()),
            static_cast<long long>(total_locks()), heap_before, heap_after);
    }
    EXPECT_EQ(GlobalLiveHandles(), handles_before);
}

}  // namespace
