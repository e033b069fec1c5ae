// Handshake state and message composition. Instance messages are composed in
// fixed 260-byte buffers and cut there; the import message is sized to its
// text. A host that fills the name buffer without a terminator is cut at the
// buffer's last byte.
#include "plugin/host_services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvel {

namespace {

// Every pair UDMInit has been given, once each, kept until the library is
// unloaded: a request on another thread may still be calling through a pair
// that a later UDMInit replaced. Hosts hand over one pair, or a few.
struct PublishedPair {
    HostCallbacks callbacks;
    const PublishedPair* next;
};

std::atomic<const PublishedPair*> published_pairs{nullptr};
std::atomic<const PublishedPair*> pair_in_force{nullptr};

// No request runs while the library is unloaded (or the process ends): the
// pairs go with it, and a call back after that finds none.
struct PairsFreedAtUnload {
    ~PairsFreedAtUnload() {
        pair_in_force.store(nullptr, std::memory_order_release);
        const PublishedPair* p = published_pairs.exchange(nullptr, std::memory_order_acq_rel);
        while (p != nullptr) {
            const PublishedPair* next = p->next;
            std::free(const_cast<PublishedPair*>(p));
            p = next;
        }
    }
} pairs_freed_at_unload;

const PublishedPair* find_published(const HostCallbacks& callbacks) {
    for (const PublishedPair* p = published_pairs.load(std::memory_order_acquire); p != nullptr; p = p->next)
        if (p->callbacks.message == callbacks.message && p->callbacks.service == callbacks.service) return p;
    return nullptr;
}

}  // namespace

void publish_host_callbacks(const HostCallbacks& callbacks) {
    const PublishedPair* pair = find_published(callbacks);
    if (pair == nullptr) {
        // Without memory for a new pair the one in force stays.
        auto* added = static_cast<PublishedPair*>(std::malloc(sizeof(PublishedPair)));
        if (added == nullptr) return;
        added->callbacks = callbacks;
        added->next = published_pairs.load(std::memory_order_acquire);
        while (!published_pairs.compare_exchange_weak(added->next, added, std::memory_order_acq_rel)) {
        }
        pair = added;
    }
    pair_in_force.store(pair, std::memory_order_release);
}

HostCallbacks host_callbacks() {
    const PublishedPair* pair = pair_in_force.load(std::memory_order_acquire);
    return pair != nullptr ? pair->callbacks : HostCallbacks{};
}

int32_t call_host_service(int32_t code, char* text, void* argument, void* extra) {
    HostServiceCallback service = host_callbacks().service;
    if (service == nullptr) return -1;
    return service(code, text, argument, extra);
}

int32_t query_instance_name(char* buffer, uint32_t instance) {
    InstanceNameRequest request{4.0, instance};
    // The host interface takes the buffer's size in the pointer-typed extra argument.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    void* size = reinterpret_cast<void*>(static_cast<uintptr_t>(kNameBufferSize));
    return call_host_service(SERVICE_INSTANCE_NAME, buffer, &request, size);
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

// The instance's name as the host gives it; empty when the host writes
// nothing. The whole buffer starts zeroed, so a host that writes a short name
// without its terminator leaks no stack bytes into the message.
void instance_name(char (&name)[kNameBufferSize], uint32_t instance) {
    std::memset(name, 0, sizeof name);
    query_instance_name(name, instance);
    name[kNameBufferSize - 1] = '\0';
}

}  // namespace

void send_instance_message(int32_t severity, uint32_t instance, const char* text) {
    char name[kNameBufferSize];
    instance_name(name, instance);
    char message[kNameBufferSize] = "";
    append_bounded(message, sizeof message, name);
    append_bounded(message, sizeof message, ":  ");
    append_bounded(message, sizeof message, text);
    send_message(severity, message);
}

void send_import_failure(uint32_t instance, const char* parameter_name) {
    static constexpr const char* kFormat = "Cannot import value <%s> of model <%s> !";
    char name[kNameBufferSize];
    instance_name(name, instance);
    const char* parameter = parameter_name != nullptr ? parameter_name : "";

    // Most names fit the local buffer; a longer one gets a buffer of its own
    // size. Should that allocation fail, the message goes out cut.
    char local[512];
    const int length = std::snprintf(local, sizeof local, kFormat, parameter, name);
    if (length < 0) return;
    if (static_cast<size_t>(length) < sizeof local) {
        send_message(SEVERITY_ERROR, local);
        return;
    }
    char* whole = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (whole == nullptr) {
        send_message(SEVERITY_ERROR, local);
        return;
    }
    std::snprintf(whole, static_cast<size_t>(length) + 1, kFormat, parameter, name);
    send_message(SEVERITY_ERROR, whole);
    std::free(whole);
}

}  // namespace korvel
