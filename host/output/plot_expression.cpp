// Expressions of `korvel-sim plot` (see plot_expression.h): a recursive
// descent over sum, product, unary sign and primary (number, vector, part
// function, parenthesis), each step a column of complex values.
#include "host/output/plot_expression.h"

#include <cctype>
#include <cmath>
#include <cstdlib>

#include "host/output/file_io.h"

namespace korvel::sim {

namespace {

using Column = std::vector<std::complex<double>>;

// One Parser reads one text over one table, from the loosest binding to the tightest: sum,
// product, unary, primary. Each rule fills the PlotValues it is given and moves pos_ past what it
// read. Every column that succeeds holds t_.points() values, so two operands can be combined index
// by index.
class Parser {
public:
    Parser(const ResultTable& t, const std::string& text, std::string (*unit_of)(const ResultVector&))
        : t_(t), s_(text), unit_of_(unit_of) {}

    bool parse(PlotValues& out, std::string& error) {
        // A name of the file as it stands, whatever characters it holds, before any reading as an expression.
        for (const auto& v : t_.vectors)
            if (to_lower(v.name) == to_lower(s_)) return vector(s_, out);
        if (!sum(out)) return error = error_, false;
        skip();
        // The rules stop at the first character they cannot use. For "v(a) v(b)" the sum ends
        // after v(a), and the rest is reported here instead of being dropped.
        if (pos_ != s_.size()) return error = "unexpected '" + s_.substr(pos_) + "' in " + s_, false;
        return true;
    }

private:
    const ResultTable& t_;
    // Held by reference, like the table, so both must outlive the parser.
    const std::string& s_;
    std::string (*unit_of_)(const ResultVector&);
    size_t pos_ = 0;
    std::string error_;

    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool take(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) return ++pos_, true;
        return false;
    }
    // Keeps the first message, so an outer rule that fails afterwards does not hide it. The
    // constant false lets callers write `take(')') || fail(...)`.
    bool fail(const std::string& why) {
        if (error_.empty()) error_ = why;
        return false;
    }

    // A sum keeps its terms' unit when they share one; a plain number (an offset) takes the other's.
    bool sum(PlotValues& v) {
        const size_t first = pos_;
        if (!product(v)) return false;
        // Judged from the text the product consumed, since a column of equal values does not show
        // whether it came from a literal. That span can include blanks on either side.
        bool left_number = is_number(s_.substr(first, pos_ - first));
        for (;;) {
            const bool plus = take('+');
            if (!plus && !take('-')) return true;
            PlotValues r;
            const size_t at = pos_;
            if (!product(r)) return false;
            const bool right_number = is_number(s_.substr(at, pos_ - at));
            // Adding to v in place makes the operators group from the left: 8-3-2 gives 5, then 3.
            for (size_t p = 0; p < v.values.size(); ++p) v.values[p] += plus ? r.values[p] : -r.values[p];
            if (left_number)
                v.unit = r.unit;
            else if (!right_number && r.unit != v.unit)
                v.unit.clear();
            // Stays true while only literals have been added: in 2+3+v(a) the left side still
            // counts as a number at the last step, so the sum takes the unit of v(a).
            left_number = left_number && right_number;
            v.complex = v.complex || r.complex;
        }
    }

    // A product or quotient has no unit an axis could name: 1000*i(v1) in "A" would read a thousand times
    // the current.
    bool product(PlotValues& v) {
        if (!unary(v)) return false;
        for (;;) {
            const bool times = take('*');
            if (!times && !take('/')) return true;
            PlotValues r;
            if (!unary(r)) return false;
            // The division is complex and unchecked, so a zero in the divisor gives a non-finite
            // point, not an error.
            for (size_t p = 0; p < v.values.size(); ++p)
                v.values[p] = times ? v.values[p] * r.values[p] : v.values[p] / r.values[p];
            v.unit.clear();
            v.complex = v.complex || r.complex;
        }
    }

    // Binds tighter than * and /, so v(a)*-2 is accepted. A minus may repeat through the
    // recursion, while a plus is taken once and must be followed by a primary.
    bool unary(PlotValues& v) {
        if (take('-')) {
            if (!unary(v)) return false;
            for (auto& x : v.values) x = -x;
            return true;
        }
        take('+');
        return primary(v);
    }

    // A plain number (a scale factor), as opposed to a vector or an expression of vectors.
    static bool is_number(const std::string& text) {
        const size_t start = text.find_first_not_of(' ');
        if (start == std::string::npos) return false;
        char* end = nullptr;
        std::strtod(text.c_str() + start, &end);
        return end != text.c_str() + start && std::string(end).find_first_not_of(' ') == std::string::npos;
    }

    bool primary(PlotValues& v) {
        skip();
        const size_t points = t_.points();
        if (take('(')) return sum(v) && (take(')') || fail("a ')' is missing in " + s_));
        if (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
            char* end = nullptr;
            const double x = std::strtod(s_.c_str() + pos_, &end);
            // Continues where strtod stopped, so an exponent as in 1e3 belongs to the number, but
            // the k of 1k is left unread and ends in an error.
            pos_ = static_cast<size_t>(end - s_.c_str());
            // The literal is spread over all points to match the vector columns. Unit and complex
            // keep the defaults of the fresh PlotValues.
            v.values.assign(points, x);
            return true;
        }
        return name(v);
    }

    // A vector (v(a), i(v1), nq1.ic, vcc) or a part function of an expression.
    bool name(PlotValues& v) {
        const size_t start = pos_;
        while (pos_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_' ||
                                    s_[pos_] == '.' || s_[pos_] == '#' || s_[pos_] == ':'))
            ++pos_;
        if (pos_ == start) return fail("a vector or number is missing at '" + s_.substr(start) + "' in " + s_);
        std::string word = s_.substr(start, pos_ - start);
        const std::string lower = to_lower(word);
        static const char* const parts[] = {"db", "mag", "ph", "phase", "re", "real", "im", "imag"};
        // These words are functions only when a parenthesis follows; otherwise a vector called
        // "db" is still looked up by name.
        for (const char* f : parts)
            if (lower == f && take('(')) return part(lower, v);
        if (pos_ < s_.size() && s_[pos_] == '(') {  // v(node), i(source): the name runs to its ')'
            const size_t close = s_.find(')', pos_);
            if (close == std::string::npos) return fail("a ')' is missing in " + s_);
            // Everything up to the first ')' is part of the name, so the minus in v(a-b) is not a
            // subtraction.
            word = s_.substr(start, close + 1 - start);
            pos_ = close + 1;
        }
        return vector(word, v);
    }

    bool vector(const std::string& word, PlotValues& v) {
        const std::string lower = to_lower(word);
        for (size_t k = 0; k < t_.vectors.size(); ++k) {
            if (to_lower(t_.vectors[k].name) != lower) continue;
            v.values.resize(t_.points());
            // Vector 0, the scale, is read as real even in a complex table; imag is touched only
            // for vectors that pass this test.
            const bool complex = t_.complex && !t_.vectors[k].real_only && k != 0;
            for (size_t p = 0; p < v.values.size(); ++p) v.values[p] = {t_.real[k][p], complex ? t_.imag[k][p] : 0.0};
            v.unit = unit_of_(t_.vectors[k]);
            v.complex = complex;
            return true;
        }
        return fail("no vector " + word);
    }

    // The opening parenthesis is already consumed by name. The argument is a full sum, so
    // db(v(out)/v(in)) divides the complex values first: a ratio of 10 gives 20 dB, and a ratio of
    // 0 gives minus infinity.
    bool part(const std::string& f, PlotValues& v) {
        if (!sum(v) || !(take(')') || fail("a ')' is missing in " + s_))) return false;
        for (auto& x : v.values) {
            const double value = f == "db"                   ? 20.0 * std::log10(std::abs(x))
                                 : f == "mag"                ? std::abs(x)
                                 : f == "ph" || f == "phase" ? std::arg(x) * 180.0 / M_PI
                                 : f == "im" || f == "imag"  ? x.imag()
                                                             : x.real();
            // Assigning a double clears the imaginary part, which matches complex = false below.
            x = value;
        }
        v.unit = f == "db" ? "dB" : f == "ph" || f == "phase" ? "°" : v.unit;
        v.complex = false;
        return true;
    }
};

}  // namespace

bool evaluate_plot_expression(const ResultTable& table, const std::string& text,
                              std::string (*unit_of)(const ResultVector&), PlotValues& out, std::string& error) {
    // Clears what an earlier call left in `out`, because a literal sets neither unit nor complex.
    // After a failure `out` may be partly filled.
    out = PlotValues();
    Parser parser(table, text, unit_of);
    return parser.parse(out, error);
}

}  // namespace korvel::sim
