// Every seed and every regression input of the plug-in's fuzz targets, run
// through the same target code in the ordinary test build (and so under
// g++'s sanitizers in `make test-sanitize`). A target that finds a fault
// aborts with the check that failed.
#define KORVEL_FUZZ_NO_ENTRY 1

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/hostile_host_fuzz.cpp"
#include "fuzz/parse_number_fuzz.cpp"
#include "fuzz/qp_reader_fuzz.cpp"
#include "fuzz/setup_eval_fuzz.cpp"

namespace {

using Target = int (*)(const uint8_t*, size_t);

void replay(const std::string& target, Target run) {
    int inputs = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const std::filesystem::path dir = std::filesystem::path(KORVEL_SOURCE_DIR) / "fuzz" / folder / target;
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    EXPECT_GT(inputs, 0) << "no inputs for " << target;
}

TEST(FuzzReplay, ParseNumber) {
    replay("parse_number", &korvel::fuzz::parse_number_one);
}

TEST(FuzzReplay, SetupAndEvaluation) {
    replay("setup_eval", &korvel::fuzz::setup_eval_one);
}

TEST(FuzzReplay, HostileHost) {
    replay("hostile_host", &korvel::fuzz::hostile_host_one);
}

TEST(FuzzReplay, QpReader) {
    replay("qp_reader", &korvel::fuzz::qp_reader_one);
}

}  // namespace
