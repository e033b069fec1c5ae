// The host's two callbacks, stored process-wide by UDMInit, and the helpers
// through which every other part of korvel talks back to the host.
#pragma once

#include <cstdint>

#include "plugin/host_interface.h"

namespace korvel {

struct HostCallbacks {
    MessageCallback message = nullptr;
    HostServiceCallback service = nullptr;
};

// Written only by UDMInit.
HostCallbacks& host_callbacks();

inline constexpr int kNameBufferSize = 260;

// Asks the host for the name of the instance whose InstanceState handle is
// `instance`; the buffer holds kNameBufferSize bytes. Returns the host's result.
int32_t query_instance_name(char* buffer, uint32_t instance);

// Sends `severity`, then the message text; nothing when no callback is stored.
void send_message(int32_t severity, const char* text);

// Sends "<instance name>:  <text>", composed in a 260-byte buffer and cut
// there when the composition is longer.
void send_instance_message(int32_t severity, uint32_t instance, const char* text);

}  // namespace korvel
