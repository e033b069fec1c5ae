// Loads the plug-in as a host does (dlopen, the five exports by name) and
// prints its self-description: every catalogue entry with its kind,
// description and default text, then the block size that UDMInit reports.
//
//   catalogue_demo [path/to/libkorvel.so]
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "plugin/host_interface.h"

namespace {

// Turns a catalogue entry's kind into the word for the table. An unknown value prints as "?" and
// does not stop the listing.
const char* kind_name(int32_t kind) {
    switch (kind) {
        case korvel::KIND_NODE:
            return "node";
        case korvel::KIND_PARAMETER:
            return "parameter";
        case korvel::KIND_OUTPUT:
            return "output";
        default:
            return "?";
    }
}

void print_message(int32_t severity, const char* text) {
    std::printf("message (severity %d): %s\n", static_cast<int>(severity), text);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "./libkorvel.so";
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    auto get_plug_in = reinterpret_cast<GetPlugInFn>(dlsym(library, "GetPlugIn"));
    auto version = reinterpret_cast<GetVersionNumberFn>(dlsym(library, "GetVersionNumber"));
    auto list = reinterpret_cast<ListNodeInfoFn>(dlsym(library, "ListNodeInfo"));
    // The exports are tested together before the first call, so a library that lacks one of them
    // is reported and not called through a null pointer.
    if (get_plug_in == nullptr || version == nullptr || list == nullptr) {
        std::fprintf(stderr, "%s lacks the plug-in exports\n", path.c_str());
        return 1;
    }

    UDMInitFn init = nullptr;
    get_plug_in(&init);
    ModelInitRecord record{};
    // Messages sent during the call are printed by print_message. The service callback is null:
    // the demo creates no instance and sends no UDMMain request.
    init(&print_message, nullptr, &record);
    std::printf("%s: version %d, model tag %u, instance block %u bytes\n\n", path.c_str(), version(),
                static_cast<unsigned>(record.model_tag), static_cast<unsigned>(record.state_size));

    std::printf("%5s  %-10s %-15s %-41s %s\n", "index", "kind", "name", "description", "default");
    int entries = 0;
    // The catalogue's length is not asked for; a null entry marks its end. Indices start at 0, so
    // the count printed below equals the first index that returned null.
    for (int32_t index = 0;; ++index) {
        const NodeInfoRecord* entry = list(index);
        if (entry == nullptr) break;
        std::printf("%5d  %-10s %-15s %-41s %s\n", static_cast<int>(index), kind_name(entry->kind), entry->name,
                    entry->description, entry->default_text);
        ++entries;
    }
    std::printf("\n%d entries\n", entries);
    // The library is unloaded last, after the table is printed, because the entries are reached
    // through pointers that its own function returned.
    dlclose(library);
    return 0;
}
