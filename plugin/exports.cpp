// The five exports of the plug-in. They translate the C arguments into typed
// calls and back; nothing else lives here. Loading and unloading need no work
// from the model: the library has no load-time hooks of its own.
#include "params/catalogue.h"
#include "plugin/frame.h"
#include "plugin/host_interface.h"
#include "plugin/host_services.h"
#include "plugin/instance_state.h"

#if defined(_WIN32)
#define KORVEL_EXPORT
#else
#define KORVEL_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

KORVEL_EXPORT int KORVEL_CALL UDMInit(MessageCallback message, HostServiceCallback service, ModelInitRecord* init) {
    korvel::publish_host_callbacks({message, service});
    // A host that passes no record learns nothing, but does not crash us.
    if (init != nullptr) {
        init->model_tag = korvel::kModelTag;
        init->state_size = korvel::kStateSize;
        init->spare_word = 0;
    }
    return 0;
}

KORVEL_EXPORT int KORVEL_CALL GetPlugIn(UDMInitFn* slot) {
    if (slot != nullptr) *slot = &UDMInit;
    return 2;
}

KORVEL_EXPORT int KORVEL_CALL GetVersionNumber(void) {
    return 2;
}

KORVEL_EXPORT int32_t KORVEL_CALL UDMMain(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                                          uint32_t call_record) {
    return korvel::dispatch_request(request, text, in, out, instance, call_record);
}

KORVEL_EXPORT NodeInfoRecord* KORVEL_CALL ListNodeInfo(int32_t index) {
    return korvel::catalogue_entry(static_cast<uint32_t>(index));
}

}  // extern "C"
