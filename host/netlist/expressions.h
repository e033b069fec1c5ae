// Numbers and expressions of the netlist language.
#pragma once

#include <map>
#include <string>

namespace korvel::sim {

// SPICE number with an optional scale suffix (t g meg k m mil u n p f, any
// case) and trailing unit letters ("10uF"). False when `text` does not start
// with a number.
bool parse_spice_number(const std::string& text, double& value);

// Arithmetic expression of numbers and parameters: + - * / ^ (also **),
// parentheses, unary signs and the functions sqrt exp log log10 abs sin cos
// tan atan min max pow. Throws std::runtime_error with a reason.
double evaluate_expression(const std::string& text, const std::map<std::string, double>& params);

}  // namespace korvel::sim
