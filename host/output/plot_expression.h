// What `korvel-sim plot` draws of a result table: a vector, or an expression
// of vectors and numbers (`v(a)-v(b)`, `nq1.ic*1000`, `db(v(out)/v(in))`)
// with + - * / and parentheses, evaluated point by point in complex numbers
// so that the parts of an AC result (db, mag, ph, re, im) can be taken of it.
#pragma once

#include <complex>
#include <string>
#include <vector>

#include "host/output/results.h"

namespace korvel::sim {

struct PlotValues {
    std::vector<std::complex<double>> values;  // one per point of the table
    std::string unit;                          // "" when the expression mixes units
    bool complex = false;                      // from a complex vector of a complex table
};

// Evaluates `text` over `table`; false with `error` (an unknown vector, a syntax error) otherwise. `unit_of`
// gives a vector's unit; the part functions are left to the caller when they are outermost.
bool evaluate_plot_expression(const ResultTable& table, const std::string& text,
                              std::string (*unit_of)(const ResultVector&), PlotValues& out, std::string& error);

}  // namespace korvel::sim
