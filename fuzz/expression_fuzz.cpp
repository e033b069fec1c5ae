// korvel-sim's expression reader on arbitrary text: evaluate_expression gives
// a number or throws std::runtime_error with a reason, and the same text as
// a {value} of a netlist line is read or refused with a NetlistError; no
// other exception, no crash, however deep the text nests.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "fuzz/fuzz_support.h"
#include "host/netlist/expressions.h"
#include "host/netlist/reader.h"

namespace korvel::fuzz {

int expression_one(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::map<std::string, double> params = {{"a", 1.0}, {"b", -2.5}, {"vcc", 12.0}, {"zero", 0.0}};
    try {
        (void)korvel::sim::evaluate_expression(text, params);
    } catch (const std::runtime_error& e) {
        KORVEL_FUZZ_CHECK(e.what()[0] != '\0');
    } catch (const std::exception& e) {
        std::fprintf(stderr, "expression reader threw something else than runtime_error: %s\n", e.what());
        std::abort();
    }
    // Inside a netlist: braces and line ends of the input end the value early or make lines of their own.
    try {
        (void)korvel::sim::parse_netlist(".title t\nR1 a 0 {" + text + "}\n.op\n", "expression.cir");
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
    return korvel::fuzz::expression_one(data, size);
}
#endif
