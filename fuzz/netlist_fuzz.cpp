// korvel-sim's netlist reader on arbitrary text: every input either reads or
// is refused with a NetlistError (which names the file and line); no other
// exception, no crash. The netlist stands for a file in a scratch folder that
// holds two files to include: one that includes itself and one resistor.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "host/netlist/reader.h"

namespace korvel::fuzz {

namespace {

void write_text(const std::string& path, const char* text) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    KORVEL_FUZZ_CHECK(file != nullptr);
    std::fputs(text, file);
    std::fclose(file);
}

const std::string& netlist_dir() {
    static const std::string dir = [] {
        char name[] = "/tmp/korvel-netlist-fuzz-XXXXXX";
        KORVEL_FUZZ_CHECK(mkdtemp(name) != nullptr);
        const std::string path(name);
        write_text(path + "/self.cir", "* includes itself\n.include self.cir\n");
        write_text(path + "/sub.cir", "* one resistor\nRsub a 0 1k\n");
        return path;
    }();
    // Registered after `dir` is complete, so it runs before `dir` is gone.
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ec;
                                            std::filesystem::remove_all(netlist_dir(), ec);
                                        }) == 0;
    (void)removed_at_exit;
    return dir;
}

}  // namespace

int netlist_one(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Devices and kernel files would make the reader wait or read forever.
    if (text.find("/dev") != std::string::npos || text.find("/proc") != std::string::npos ||
        text.find("/sys") != std::string::npos)
        return 0;
    try {
        const korvel::sim::Netlist netlist = korvel::sim::parse_netlist(text, netlist_dir() + "/fuzz.cir");
        for (const auto& element : netlist.elements) KORVEL_FUZZ_CHECK(!element.name.empty());
    } catch (const korvel::sim::NetlistError& e) {
        KORVEL_FUZZ_CHECK(!e.where().file.empty());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "netlist reader threw something else than NetlistError: %s\n", e.what());
        std::abort();
    }
    return 0;
}

}  // namespace korvel::fuzz

#ifndef KORVEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvel::fuzz::netlist_one(data, size);
}
#endif
