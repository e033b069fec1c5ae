// The exponential and the logarithm that the junction and charge laws call
// in every evaluation come from the shared maths library. Where the compiler
// knows the attribute (g++ on ELF targets), they are declared to be called
// through the GOT at the call site instead of by a jump through the PLT; the
// same functions, the same results.
#pragma once

#include <cmath>

#if defined(__has_attribute) && !defined(_WIN32)
#if __has_attribute(noplt)
extern "C" {
double expm1(double) noexcept __attribute__((noplt));
double log1p(double) noexcept __attribute__((noplt));
}
#endif
#endif
