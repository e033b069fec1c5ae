// The built plug-in as a host sees it: the shared library's dynamic symbols,
// its needed libraries, and the handshake through the loaded exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/globalmem.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"

using namespace korvel;

namespace {

// Inspects the built library file with nm and readelf, then loads the same file with dlopen and
// calls it through pointers looked up by name. The LoadedPlugin tests allocate blocks here and
// pass the handles to the loaded code, so both sides must share one global memory library. Message
// text is collected in a file-wide variable, because the callback signature carries no context
// pointer.
const std::string kLibrary = KORVEL_BUILD_DIR "/libkorvel.so";

// Output is read to its end before the pipe is closed, so the command is not cut off while
// writing. A failed popen returns an empty list without a failure of its own; both callers then
// fail, having found no name or tag. A line over 4095 characters arrives in pieces.
std::vector<std::string> command_lines(const std::string& command) {
    std::vector<std::string> lines;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return lines;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        lines.push_back(text);
    }
    // Zero means the command ran and exited with status 0. EXPECT is used because gtest's ASSERT
    // macros do not compile in a function that returns a value.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

TEST(Exports, LibraryDefinesExactlyTheFiveExports) {
    std::set<std::string> names;
    for (const std::string& line : command_lines("nm -D --defined-only '" + kLibrary + "'")) {
        // "<address> <type> <name>"
        const size_t last = line.rfind(' ');
        ASSERT_NE(last, std::string::npos) << line;
        names.insert(line.substr(last + 1));
    }
    EXPECT_EQ(names, (std::set<std::string>{"GetPlugIn", "UDMInit", "GetVersionNumber", "UDMMain", "ListNodeInfo"}));
}

TEST(Exports, LibraryNeedsTheGlobalMemoryStandInBesideIt) {
    bool needs_globalmem = false;
    bool runs_from_origin = false;
    for (const std::string& line : command_lines("readelf -d '" + kLibrary + "'")) {
        if (line.find("(NEEDED)") != std::string::npos && line.find("[libglobalmem.so]") != std::string::npos)
            needs_globalmem = true;
        // Either tag will do, since linkers differ in which one they write. The loader replaces
        // $ORIGIN with the directory of the library itself.
        if ((line.find("(RUNPATH)") != std::string::npos || line.find("(RPATH)") != std::string::npos) &&
            line.find("$ORIGIN") != std::string::npos)
            runs_from_origin = true;
    }
    EXPECT_TRUE(needs_globalmem);
    EXPECT_TRUE(runs_from_origin);
}

struct Messages {
    std::vector<std::string> first, second;
};
Messages messages;
void first_callback(int32_t, const char* text) {
    messages.first.emplace_back(text);
}
void second_callback(int32_t, const char* text) {
    messages.second.emplace_back(text);
}

class LoadedPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves the library's symbols at load, so a missing one fails here with the
        // dlerror text instead of in the middle of a test.
        library = dlopen(kLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        get_plug_in = reinterpret_cast<GetPlugInFn>(dlsym(library, "GetPlugIn"));
        init = reinterpret_cast<UDMInitFn>(dlsym(library, "UDMInit"));
        version = reinterpret_cast<GetVersionNumberFn>(dlsym(library, "GetVersionNumber"));
        main = reinterpret_cast<UDMMainFn>(dlsym(library, "UDMMain"));
        list = reinterpret_cast<ListNodeInfoFn>(dlsym(library, "ListNodeInfo"));
        ASSERT_TRUE(get_plug_in && init && version && main && list);
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when the pointer may still be null.
        if (library != nullptr) dlclose(library);
    }
    void* library = nullptr;
    GetPlugInFn get_plug_in = nullptr;
    UDMInitFn init = nullptr;
    GetVersionNumberFn version = nullptr;
    UDMMainFn main = nullptr;
    ListNodeInfoFn list = nullptr;
};

TEST_F(LoadedPlugin, HandshakeHandsOutUDMInitAndTheRecord) {
    UDMInitFn slot = nullptr;
    EXPECT_EQ(get_plug_in(&slot), 2);
    EXPECT_EQ(slot, init);
    EXPECT_EQ(version(), 2);

    ModelInitRecord record;
    // Filling with ones first shows that init writes the fields: a spare_word left alone would not
    // read as 0.
    std::memset(&record, 0xFF, sizeof record);
    EXPECT_EQ(init(&first_callback, nullptr, &record), 0);
    EXPECT_EQ(record.model_tag, 17);
    // The real size of the block: 5208 bytes with 8-byte name pointers.
    EXPECT_EQ(record.state_size, sizeof(InstanceState));
    EXPECT_EQ(record.state_size, sizeof(void*) == 8 ? 5208 : 4928);
    EXPECT_EQ(record.spare_word, 0);
}

TEST_F(LoadedPlugin, NullRecordPointersAreSurvived) {
    EXPECT_EQ(get_plug_in(nullptr), 2);
    EXPECT_EQ(init(nullptr, nullptr, nullptr), 0);
}

// A second UDMInit replaces both callbacks for every instance.
TEST_F(LoadedPlugin, SecondInitReplacesTheCallbacks) {
    ModelInitRecord record{};
    const uint32_t instance = GlobalAlloc(GHND, sizeof(InstanceState));
    const uint32_t call_record = GlobalAlloc(GHND, sizeof(HostCallRecord));
    std::string list_text(75, ',');
    messages = {};

    init(&first_callback, nullptr, &record);
    EXPECT_EQ(main(1, list_text.data(), nullptr, nullptr, instance, call_record), RESULT_OK);
    init(&second_callback, nullptr, &record);
    // The text parameter is writable, so the list is refilled to give the second request the same
    // input as the first.
    list_text.assign(75, ',');
    EXPECT_EQ(main(1, list_text.data(), nullptr, nullptr, instance, call_record), RESULT_OK);
    // Exactly one entry in each list shows that the first callback was not called again after the
    // second init.
    EXPECT_EQ(messages.first, std::vector<std::string>{":  Parameterliste des UDC corrupt!"});
    EXPECT_EQ(messages.second, std::vector<std::string>{":  Parameterliste des UDC corrupt!"});

    EXPECT_EQ(GlobalTotalLocks(), 0);
    GlobalFree(call_record);
    GlobalFree(instance);
}

TEST_F(LoadedPlugin, CatalogueIsReachableWithoutHandshake) {
    const NodeInfoRecord* entry = list(33);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name, "TYPE_BJT");
    EXPECT_EQ(entry->kind, KIND_PARAMETER);
    EXPECT_EQ(list(-1), nullptr);
}

}  // namespace
