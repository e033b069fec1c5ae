// The symbols an OSDI simulator looks up after loading korvel.osdi: the
// interface version, the one descriptor and the log hook. The descriptor is
// filled while the library loads, before the simulator reads it.
#include "osdi/device.h"

#define KORVEL_OSDI_EXPORT __attribute__((visibility("default")))

extern "C" {
KORVEL_OSDI_EXPORT extern const uint32_t OSDI_VERSION_MAJOR;
const uint32_t OSDI_VERSION_MAJOR = 0;
KORVEL_OSDI_EXPORT extern const uint32_t OSDI_VERSION_MINOR;
const uint32_t OSDI_VERSION_MINOR = 3;
KORVEL_OSDI_EXPORT extern const uint32_t OSDI_NUM_DESCRIPTORS;
const uint32_t OSDI_NUM_DESCRIPTORS = 1;
KORVEL_OSDI_EXPORT OsdiDescriptor OSDI_DESCRIPTORS[1] = {korvel::osdi::korvel_device()};
KORVEL_OSDI_EXPORT void (*osdi_log)(void* handle, const char* message, uint32_t level) = nullptr;
}
