// The host's two callbacks, stored process-wide by UDMInit, and the helpers
// through which every other part of korvel talks back to the host. Before
// UDMInit has run no callback is stored: messages are dropped and services
// answer as a host that knows nothing (result -1, nothing written).
//
// A UDMInit may run while another thread's request is calling back: the pair
// is published as one pointer to a pair that never changes afterwards, so a
// request sees either the old pair or the new one, whole.
#pragma once

#include <cstdint>

#include "plugin/host_interface.h"

namespace korvel {

struct HostCallbacks {
    MessageCallback message = nullptr;
    HostServiceCallback service = nullptr;
};

// The pair in force; both null before the first UDMInit.
HostCallbacks host_callbacks();
// UDMInit's: puts `callbacks` in force for every later call back.
void publish_host_callbacks(const HostCallbacks& callbacks);

inline constexpr int kNameBufferSize = 260;

// Calls HostServiceCallback; -1 when no callback is stored.
int32_t call_host_service(int32_t code, char* text, void* argument, void* extra);

// Asks the host for the name of the instance whose InstanceState handle is
// `instance`; the buffer holds kNameBufferSize bytes. Returns the host's result.
int32_t query_instance_name(char* buffer, uint32_t instance);

// Sends `severity`, then the message text; nothing when no callback is stored.
void send_message(int32_t severity, const char* text);

// Sends "<instance name>:  <text>", composed in a 260-byte buffer and cut
// there when the composition is longer.
void send_instance_message(int32_t severity, uint32_t instance, const char* text);

// Sends severity 3 "Cannot import value <name> of model <instance name> !".
// The text has no fixed length (a parameter name may be as long as the list
// field it came from); a null name is shown empty.
void send_import_failure(uint32_t instance, const char* parameter_name);

}  // namespace korvel
