// parse_number on arbitrary text: never reads past the terminator, never
// changes the token, and every answer is either false with 0.0 or true with a
// finite number.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "params/parse_number.h"

namespace korvel::fuzz {

int parse_number_one(const uint8_t* data, size_t size) {
    const uint8_t* rest;
    size_t rest_size;
    // An exactly sized heap copy, so that a read past the NUL is caught.
    const std::string text = leading_text(data, size, rest, rest_size);
    char* token = new char[text.size() + 1];
    std::memcpy(token, text.c_str(), text.size() + 1);

    double number = 12345.0;
    const bool result = korvel::parse_number(token, number);
    KORVEL_FUZZ_CHECK(std::memcmp(token, text.c_str(), text.size() + 1) == 0);
    if (result) {
        KORVEL_FUZZ_CHECK(std::isfinite(number));
    } else {
        KORVEL_FUZZ_CHECK(number == 0.0 && !std::signbit(number));
    }
    // A second call gives the same answer.
    double again = -1.0;
    KORVEL_FUZZ_CHECK(korvel::parse_number(token, again) == result);
    KORVEL_FUZZ_CHECK(std::memcmp(&again, &number, sizeof number) == 0);
    delete[] token;
    return 0;
}

}  // namespace korvel::fuzz

#ifndef KORVEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return korvel::fuzz::parse_number_one(data, size);
}
#endif
