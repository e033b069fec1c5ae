// Engineering-notation numbers of parameter texts: a decimal number followed
// by nothing or by one suffix letter (t g k m u n p f, any case).
#pragma once

namespace korvel {

// True when `token` is a number; `number` is 0.0 unless the result is true.
bool parse_number(const char* token, double& number);

}  // namespace korvel
