// The evaluation request allocates nothing. The shared plug-in is loaded with
// dlopen, as a host loads it, instances of every kind are set up beforehand,
// and a thread of its own (so that anything a thread's first request would
// allocate counts too) runs requests 3, 12 and 21 in every region, with new
// time steps, a step request, a named parameter and output reads, while every
// malloc, calloc, realloc and aligned allocation of the process is counted.
// Sanitizer builds bring their own allocator and skip the test.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "params/param_table.h"
#include "platform/globalmem.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KORVEL_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KORVEL_OWN_ALLOCATOR 1
#endif
#endif

namespace {
// The gate and the tally are atomic because the replaced functions below serve every thread of the
// process. Relaxed order is enough: the worker itself opens the gate, makes the requests and reads
// the tally.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
void count() {
    if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
}
}  // namespace

#if !defined(KORVEL_OWN_ALLOCATOR)
extern "C" {
// glibc's own entry points behind the public names. The replacements have to forward to these,
// since calling malloc from malloc would recurse. Defined in the executable, the replacements are
// found first when the plug-in's symbols are bound, so its allocations pass through them even with
// RTLD_LOCAL. free stays glibc's, which fits because the memory is glibc's as well.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t bytes) {
    count();
    return __libc_malloc(bytes);
}
void* calloc(size_t n, size_t bytes) {
    count();
    return __libc_calloc(n, bytes);
}
void* realloc(void* p, size_t bytes) {
    count();
    return __libc_realloc(p, bytes);
}
void* memalign(size_t alignment, size_t bytes) {
    count();
    return __libc_memalign(alignment, bytes);
}
void* aligned_alloc(size_t alignment, size_t bytes) {
    count();
    return __libc_memalign(alignment, bytes);
}
// Failure is reported through the return value as an error number, 12 being ENOMEM on Linux, not
// through errno.
int posix_memalign(void** p, size_t alignment, size_t bytes) {
    count();
    *p = __libc_memalign(alignment, bytes);
    return *p != nullptr ? 0 : 12;
}
}
#endif

namespace {

using namespace korvel;

UDMMainFn udm_main = nullptr;
// What the host answers for AMBIENT. The worker changes it between steps; the main thread reads it
// only before the worker starts or after it is joined.
double ambient = 35.0;

// The host's side of named parameters: an import accepts the one name AMBIENT and fills in a
// two-number reference, and a read returns the current ambient without looking at a reference, as
// there is only one name. It runs inside counted requests, so it must not allocate either.
int32_t service(int32_t code, char* text, void*, void* extra) {
    if (code == SERVICE_IMPORT) {
        if (text == nullptr || std::strcmp(text, "AMBIENT") != 0) return 1;
        auto* reference = static_cast<double*>(extra);
        reference[0] = 7.0;
        reference[1] = 1.0;
        return 0;
    }
    if (code == SERVICE_READ) {
        *static_cast<double*>(extra) = ambient;
        return 0;
    }
    return 1;
}

// The pointer is used after the unlock, so this relies on the block staying where it is while
// unlocked.
void* address(uint32_t handle) {
    void* p = GlobalLock(handle);
    GlobalUnlock(handle);
    return p;
}

// Owns four memory blocks and one set-up instance in them. The constructor runs set-up and then
// resolution, the destructor releases, so udm_main must be valid for the whole lifetime. A copy
// would release and free the same handles twice.
struct Instance {
    int kind;
    uint32_t state, record, vectors, matrix;
    double in[8] = {};
    double out[8] = {};

    Instance(int k, std::string list, const std::string& resolve_text = "") : kind(k) {
        const int entries = kKindCounts[k].entry_count;
        const int unknowns = 3 + kKindCounts[k].internal_count;
        // The small-signal kind takes two doubles per value, the others one; solution() strides
        // accordingly.
        const size_t size = k == ANALYSIS_AC ? 16 : 8;
        state = GlobalAlloc(GHND, sizeof(InstanceState));
        record = GlobalAlloc(GHND, sizeof(HostCallRecord));
        vectors = GlobalAlloc(GHND, 2 * unknowns * size);
        // Two 4-byte arrays, then the values, one flag byte per entry and 8 bytes to spare. With
        // 10 entries of 8 bytes, columns start at 40, values at 80 and flags at 160, in a block of
        // 178 bytes. The offsets are stored in 16 bits and must stay below 65536.
        matrix = GlobalAlloc(GHND, 8 * entries + entries * size + entries + 8);
        auto* r = static_cast<HostCallRecord*>(address(record));
        r->vector_block = vectors;
        r->rhs_offset = static_cast<uint16_t>(unknowns * size);
        r->matrix_block = matrix;
        r->column_offset = static_cast<uint16_t>(4 * entries);
        r->value_offset = static_cast<uint16_t>(8 * entries);
        r->flag_offset = static_cast<uint16_t>(8 * entries + entries * size);
        list.push_back('\0');
        udm_main(request_code(PHASE_SETUP, k), list.data(), in, out, state, record);
        std::string path = resolve_text;
        path.push_back('\0');
        udm_main(request_code(PHASE_RESOLVE, k), resolve_text.empty() ? nullptr : path.data(), in, out, state, record);
    }
    ~Instance() {
        // Release comes before the frees because the request still works on the state and record
        // blocks.
        udm_main(request_code(PHASE_RELEASE, kind), nullptr, in, out, state, record);
        for (uint32_t h : {matrix, vectors, record, state}) GlobalFree(h);
    }
    void solution(const std::vector<double>& x) {
        auto* v = static_cast<double*>(address(vectors));
        const int stride = kind == ANALYSIS_AC ? 2 : 1;
        // point() gives 30 numbers for every kind; those beyond the kind's unknowns are dropped so
        // that the write stays out of the right-hand side.
        for (size_t u = 0; u < x.size() && u < static_cast<size_t>(3 + kKindCounts[kind].internal_count); ++u)
            v[stride * u] = x[u];
    }
    int32_t evaluate(double time) {
        in[1] = time;
        // 1e9 is the reciprocal of the 1e-9 step by which the worker advances time.
        in[3] = kind == ANALYSIS_TRANSIENT ? 1e9 : 0.0;
        in[5] = 1e-15;
        return udm_main(request_code(PHASE_EVALUATE, kind), nullptr, in, out, state, record);
    }
    double channel(int number) {
        in[0] = number;
        udm_main(request_code(PHASE_OUTPUT_VALUE, kind), nullptr, in, out, state, record);
        return out[0];
    }
};

// The text holds 19 fields and ends in a comma, so extra begins at the twentieth. In
// "AMBIENT,,,,,,,0.6" the name is field 20 and 0.6 is field 27.
std::string device_list(const char* extra) {
    // TYPE_BJT, TYPE_FWD, TYPE_THERM, TYPE_DYN, BN0, BI0, VEARLY, M0, ISAT0, RB0, ...
    return std::string("1,1,2,1,100,2,60,1.2,1e-14,2,,,,1e-9,0.05,1e-9,0.5,1e-9,0.02,") + extra;
}

std::vector<double> point(double vbe, double vce, double ibe, double ibc, double rise) {
    std::vector<double> x(30, 0.0);
    x[0] = vbe, x[2] = vce, x[3] = vbe, x[5] = vce, x[6] = vbe, x[7] = 1e-3, x[8] = 1e-5, x[9] = 1e-3;
    x[10] = ibe, x[11] = ibc, x[12] = -1e-6, x[15] = rise, x[16] = 0.5 * rise, x[17] = 0.2 * rise;
    return x;
}

}  // namespace

TEST(NoAllocation, EvaluationRequestsOfEveryKindAllocateNothing) {
#if defined(KORVEL_OWN_ALLOCATOR)
    GTEST_SKIP() << "a sanitizer's allocator is in place";
#else
    void* lib = dlopen(KORVEL_BUILD_DIR "/libkorvel.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto get_plugin = reinterpret_cast<GetPlugInFn>(dlsym(lib, "GetPlugIn"));
    udm_main = reinterpret_cast<UDMMainFn>(dlsym(lib, "UDMMain"));
    ASSERT_NE(get_plugin, nullptr);
    ASSERT_NE(udm_main, nullptr);
    UDMInitFn init = nullptr;
    // Has to precede the first Instance, since it hands over the service callback that answers for
    // AMBIENT.
    get_plugin(&init);
    ModelInitRecord record{};
    init([](int32_t, const char*) {}, &service, &record);

    // Transient kind: thermal network, diode, charges, connector inductances,
    // TEMPAMB named (refreshed at every evaluation), a breakthrough voltage
    // that trips on the first new step.
    Instance tran(ANALYSIS_TRANSIENT, device_list("AMBIENT,,,,,,,0.6"));
    Instance dc(ANALYSIS_DC, device_list("AMBIENT"));
    const std::string qp =
        (std::filesystem::temp_directory_path() / ("korvel_noalloc_" + std::to_string(::getpid()) + ".txt")).string();
    // The small-signal instance is resolved from a QP file, so the DC instance is evaluated once
    // and writes it first. The file can go as soon as the constructor of ac returns.
    dc.solution(point(0.7, 3.0, 1e-4, -1e-12, 0.0));
    dc.evaluate(0.0);
    std::string qp_text = qp;
    qp_text.push_back('\0');
    udm_main(REQUEST_WRITE_QP, qp_text.data(), dc.in, dc.out, dc.state, dc.record);
    Instance ac(ANALYSIS_AC, device_list("AMBIENT"), qp);
    std::filesystem::remove(qp);

    // Every solution is built before the counting starts.
    std::vector<std::vector<double> > points;
    // Cycles through three operating points while the temperature rise grows from 0 to 5.7: step 4
    // takes the second point with a rise of 1.2.
    for (int step = 0; step < 20; ++step) {
        const double rise = 0.3 * step;
        points.push_back(step % 3 == 0   ? point(0.72, 4.0, 1e-4, -1e-12, rise)
                         : step % 3 == 1 ? point(0.78, 0.1, 1e-3, 5e-4, rise)
                                         : point(-1.0, 5.0, -1e-9, -6e-9, rise));
    }
    // Starts at -1 so that a zero can only come from the worker.
    long counted = -1;
    std::thread worker([&] {
        // Switched on inside the thread, so that creating the thread is not counted but its first
        // request is.
        counting = true;
        double t = 0.0;
        for (int step = 0; step < 20; ++step) {
            t += 1e-9;
            tran.solution(points[step]);
            dc.solution(points[step]);
            // The first pass meets a new time and solution, the other two repeat them unchanged.
            for (int iteration = 0; iteration < 3; ++iteration) {
                tran.evaluate(t);
                dc.evaluate(t);
            }
            // The small-signal instance sees the new value at once, the other two at the next
            // step.
            ambient = 35.0 + step;
            ac.evaluate(1e3 * (step + 1));
            for (int channel = 1; channel <= 51; ++channel) tran.channel(channel);
        }
        // Counting ends before the thread does, which keeps its teardown out of the tally.
        counting = false;
        counted = allocations.load();
    });
    worker.join();
    EXPECT_EQ(counted, 0) << "allocations during evaluation requests";
    // The library stays loaded: the instances release through it on the way out.
#endif
}
