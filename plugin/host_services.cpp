// Handshake state and message composition. Messages are composed in fixed
// buffers and never run past them.
#include "plugin/host_services.h"

#include <cstring>

namespace korvel {

HostCallbacks& host_callbacks() {
    static HostCallbacks callbacks;
    return callbacks;
}

int32_t query_instance_name(char* buffer, uint32_t instance) {
    HostServiceCallback service = host_callbacks().service;
    if (service == nullptr) return -1;
    InstanceNameRequest request{4.0, instance};
    return service(SERVICE_INSTANCE_NAME, buffer, &request,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(kNameBufferSize)));
}

void send_message(int32_t severity, const char* text) {
    MessageCallback message = host_callbacks().message;
    if (message != nullptr) message(severity, text);
}

namespace {
// Appends `text` to the NUL-terminated `buffer` of `capacity` bytes, cutting it
// at the buffer's end.
void append_bounded(char* buffer, size_t capacity, const char* text) {
    size_t used = strnlen(buffer, capacity - 1);
    while (*text != '\0' && used + 1 < capacity) buffer[used++] = *text++;
    buffer[used] = '\0';
}
}  // namespace

void send_instance_message(int32_t severity, uint32_t instance, const char* text) {
    char name[kNameBufferSize] = "";
    query_instance_name(name, instance);
    name[kNameBufferSize - 1] = '\0';  // a host that overruns its terminator is cut here
    char message[kNameBufferSize] = "";
    append_bounded(message, sizeof message, name);
    append_bounded(message, sizeof message, ":  ");
    append_bounded(message, sizeof message, text);
    send_message(severity, message);
}

}  // namespace korvel
