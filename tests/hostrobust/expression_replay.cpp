// Every seed and regression input of the expression fuzz target, run through
// the target's code in the ordinary test build.
#define KORVEL_FUZZ_NO_ENTRY 1

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/expression_fuzz.cpp"

TEST(FuzzReplay, ExpressionReader) {
    int inputs = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        const auto dir = std::filesystem::path(KORVEL_SOURCE_DIR) / "fuzz" / folder / "expression";
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            SCOPED_TRACE(entry.path().string());
            korvel::fuzz::expression_one(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++inputs;
        }
    }
    EXPECT_GE(inputs, 7);
}
