// The exponentials, the logarithm, the power and the hyperbolic tangent that
// the junction and charge laws, the freewheeling diode's leakage and the
// temperature scaling call in evaluations come from the shared maths library.
// Where the compiler knows the attribute (g++ on ELF targets), they are
// declared to be called through the GOT at the call site instead of by a
// jump through the PLT; the same functions, the same results. (The power is
// called in every evaluation of a reverse-biased depletion row and of a
// scaling, the plain exponential in every scaling.)
#pragma once

#include <cmath>

#if defined(__has_attribute) && !defined(_WIN32)
#if __has_attribute(noplt)
extern "C" {
double expm1(double) noexcept __attribute__((noplt));
double log1p(double) noexcept __attribute__((noplt));
double pow(double, double) noexcept __attribute__((noplt));
double exp(double) noexcept __attribute__((noplt));
double tanh(double) noexcept __attribute__((noplt));
}
#endif
#endif
