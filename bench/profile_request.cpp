// A fixed number of evaluation requests through UDMMain of the shared
// library, for instruction counts under callgrind (make bench-profile): the
// count per request is the difference of two runs divided by the difference
// of their request counts, so set-up and loading cancel out.
//
//   profile_request <case> <requests>
//   cases: forward, saturation, cutoff (transient kind, isothermal),
//          thermal (transient kind, transient thermal network), dc (DC kind, forward)
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "params/param_table.h"
#include "platform/globalmem.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

#ifndef KORVEL_PLUGIN_PATH
#define KORVEL_PLUGIN_PATH "libkorvel.so"
#endif

using namespace korvel;

namespace {

void* address(uint32_t handle) {
    void* p = GlobalLock(handle);
    GlobalUnlock(handle);
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s forward|saturation|cutoff|thermal|dc <requests>\n", argv[0]);
        return 2;
    }
    const std::string which = argv[1];
    const long requests = std::atol(argv[2]);
    void* lib = dlopen(KORVEL_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    auto get_plugin = reinterpret_cast<GetPlugInFn>(dlsym(lib, "GetPlugIn"));
    auto udm_main = reinterpret_cast<UDMMainFn>(dlsym(lib, "UDMMain"));
    UDMInitFn init = nullptr;
    get_plugin(&init);
    ModelInitRecord record{};
    init([](int32_t, const char*) {}, [](int32_t, char*, void*, void*) -> int32_t { return 1; }, &record);

    const int kind = which == "dc" ? ANALYSIS_DC : ANALYSIS_TRANSIENT;
    const int entries = kKindCounts[kind].entry_count;
    const int unknowns = 3 + kKindCounts[kind].internal_count;
    const uint32_t state = GlobalAlloc(GHND, sizeof(InstanceState));
    const uint32_t call = GlobalAlloc(GHND, sizeof(HostCallRecord));
    const uint32_t vectors = GlobalAlloc(GHND, 16 * unknowns);
    const uint32_t matrix = GlobalAlloc(GHND, 17 * entries + 8);
    auto* r = static_cast<HostCallRecord*>(address(call));
    r->vector_block = vectors;
    r->rhs_offset = static_cast<uint16_t>(8 * unknowns);
    r->matrix_block = matrix;
    r->column_offset = static_cast<uint16_t>(4 * entries);
    r->value_offset = static_cast<uint16_t>(8 * entries);
    r->flag_offset = static_cast<uint16_t>(16 * entries);

    // The device of the benchmark circuits (bench/make_circuits).
    std::string list = "1,0," + std::string(which == "thermal" ? "2" : "0") +
                       ",1,100,1,50,1,1e-16,10,,,,0,0,0,0,0,0,27,27,,,,,,,,,,,,,,,,,,,,,,1e-12,0.75,0.33,0,5e-13,0.6,0."
                       "5,0,0,,,,1e-10,5e-9";
    std::vector<char> text(list.begin(), list.end());
    text.push_back('\0');
    double in[8] = {0, 1e-6, 0, kind == ANALYSIS_TRANSIENT ? 1e9 : 0.0, 0, 1e-15, 0, 0};
    double out[8] = {};
    udm_main(request_code(PHASE_SETUP, kind), text.data(), in, out, state, call);
    udm_main(request_code(PHASE_RESOLVE, kind), nullptr, in, out, state, call);

    auto* x = static_cast<double*>(address(vectors));
    if (which == "saturation") {
        x[3] = 0.78, x[5] = 0.1, x[10] = 1e-3, x[11] = 5e-4;
    } else if (which == "cutoff") {
        x[3] = -1.0, x[5] = 5.0, x[10] = -1e-9, x[11] = -6e-9;
    } else {
        x[3] = 0.75, x[5] = 3.0, x[10] = 1e-4, x[11] = -1e-12;
    }
    if (which == "thermal") x[15] = 3.2, x[16] = 2.1, x[17] = 1.0;
    const int32_t evaluate = request_code(PHASE_EVALUATE, kind);
    long sum = 0;
    for (long i = 0; i < requests; ++i) sum += udm_main(evaluate, nullptr, in, out, state, call);
    udm_main(request_code(PHASE_RELEASE, kind), nullptr, in, out, state, call);
    return sum == 0 ? 0 : 1;
}
