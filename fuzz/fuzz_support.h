// Shared by the fuzz targets: a check that ends the run with a message (so
// that libFuzzer keeps the input as a crash), and the checks that every host
// request must pass whatever the input: no byte written outside the host's
// arrays, no block left locked, every composed message inside its buffer.
//
// A target defines its body as a function; LLVMFuzzerTestOneInput is defined
// only when KORVEL_FUZZ_NO_ENTRY is not set, so that the regression replay
// test can include every target into one GoogleTest executable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fixture/test_host.h"

#define KORVEL_FUZZ_CHECK(condition)                                                           \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace korvel::fuzz {

// The text of an input up to its first NUL byte (or all of it); `rest`
// receives the bytes behind that NUL.
inline std::string leading_text(const uint8_t* data, size_t size, const uint8_t*& rest, size_t& rest_size) {
    size_t n = 0;
    while (n < size && data[n] != 0) ++n;
    rest = n < size ? data + n + 1 : data + size;
    rest_size = n < size ? size - n - 1 : 0;
    return std::string(reinterpret_cast<const char*>(data), n);
}

// The next double of a byte stream, or `fallback` when it is used up.
inline double take_double(const uint8_t*& data, size_t& size, double fallback) {
    if (size < sizeof(double)) return fallback;
    double value;
    __builtin_memcpy(&value, data, sizeof value);
    data += sizeof value;
    size -= sizeof value;
    return value;
}

inline void check_host(const korvel::testing::TestHost& host) {
    KORVEL_FUZZ_CHECK(host.guards_intact());
    KORVEL_FUZZ_CHECK(korvel::testing::total_locks() == 0);
}

inline void check_messages() {
    for (const auto& message : korvel::testing::services().messages) {
        // Only the import message is formatted without a fixed limit.
        if (message.text.rfind("Cannot import value <", 0) == 0) continue;
        const bool range = message.text.find(" and therefor out of range ") != std::string::npos;
        KORVEL_FUZZ_CHECK(message.text.size() < (range ? 125u : 260u));
        KORVEL_FUZZ_CHECK(message.severity == 2 || message.severity == 3);
    }
}

inline bool known_result(int32_t code) {
    return code == 0 || code == 28195 || code == 28003 || code == 28194;
}

}  // namespace korvel::fuzz
