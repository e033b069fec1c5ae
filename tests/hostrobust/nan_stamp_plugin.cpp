// A plug-in that stamps NaN: korvel itself (loaded from KORVEL_REAL_PLUGIN),
// except that every large-signal evaluation's first matrix entry is
// overwritten with NaN afterwards. A host must name the instance and the
// entry, not a singular matrix at some node.
#include <dlfcn.h>

#include <cstring>
#include <initializer_list>
#include <limits>

#include "platform/globalmem.h"
#include "plugin/host_interface.h"

namespace {

void* real_library() {
    static void* handle = dlopen(KORVEL_REAL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

template <typename F>
F real(const char* name) {
    return real_library() ? reinterpret_cast<F>(dlsym(real_library(), name)) : nullptr;
}

void poison_first_entry(uint32_t record_handle) {
    auto* record = static_cast<HostCallRecord*>(GlobalLock(record_handle));
    if (!record) return;
    if (record->entry_count > 0) {
        if (auto* matrix = static_cast<unsigned char*>(GlobalLock(record->matrix_block))) {
            const double nan = std::numeric_limits<double>::quiet_NaN();
            std::memcpy(matrix + record->value_offset, &nan, sizeof nan);
            GlobalUnlock(record->matrix_block);
        }
    }
    GlobalUnlock(record_handle);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int GetPlugIn(UDMInitFn* slot) {
    const auto f = real<GetPlugInFn>("GetPlugIn");
    return f ? f(slot) : 0;
}

__attribute__((visibility("default"))) int GetVersionNumber(void) {
    const auto f = real<GetVersionNumberFn>("GetVersionNumber");
    return f ? f() : 0;
}

__attribute__((visibility("default"))) NodeInfoRecord* ListNodeInfo(int32_t index) {
    const auto f = real<ListNodeInfoFn>("ListNodeInfo");
    return f ? f(index) : nullptr;
}

__attribute__((visibility("default"))) int32_t UDMMain(int32_t request, char* text, const double* in, double* out,
                                                       uint32_t instance, uint32_t record) {
    static const auto f = real<UDMMainFn>("UDMMain");
    const int32_t result = f(request, text, in, out, instance, record);
    for (const int kind : {korvel::ANALYSIS_TRANSIENT, korvel::ANALYSIS_DC})
        if (request == korvel::request_code(korvel::PHASE_EVALUATE, kind)) poison_first_entry(record);
    return result;
}

}  // extern "C"
