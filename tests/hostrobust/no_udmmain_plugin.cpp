// A deliberately broken plug-in: it exports GetPlugIn, UDMInit,
// GetVersionNumber and ListNodeInfo like korvel, but no UDMMain. A host must
// refuse it by the name of the missing export.
#include <cstring>

#include "plugin/host_interface.h"

extern "C" {

__attribute__((visibility("default"))) int UDMInit(MessageCallback, HostServiceCallback, ModelInitRecord* init) {
    init->model_tag = 17;
    init->state_size = 4928;
    init->spare_word = 0;
    return 0;
}

__attribute__((visibility("default"))) int GetPlugIn(UDMInitFn* slot) {
    *slot = &UDMInit;
    return 2;
}

__attribute__((visibility("default"))) int GetVersionNumber(void) {
    return 2;
}

__attribute__((visibility("default"))) NodeInfoRecord* ListNodeInfo(int32_t index) {
    static NodeInfoRecord record;
    static const char* const kNodes[] = {"BASE", "EMITTER", "COLLECTOR"};
    if (index < 0 || index > 2) return nullptr;
    std::memset(&record, 0, sizeof record);
    std::strncpy(record.name, kNodes[index], sizeof record.name - 1);
    record.kind = korvel::KIND_NODE;
    return &record;
}

}  // extern "C"
