// Numbers and expressions of the netlist language: SPICE numbers with their
// scale suffixes, and the arithmetic of .param and {expr} over the
// parameters defined so far.
#include "host/netlist/expressions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace korvel::sim {

namespace {

// The cast to unsigned char keeps bytes above 0x7f, such as UTF-8 text, out of the negative range,
// for which std::tolower is undefined.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parentheses, signs and powers nest by recursion; deeper than this an
// expression is refused instead of running out of stack.
constexpr int kMaxNesting = 256;

// Recursive descent, one method per precedence level: sum calls product, product calls power,
// power calls unary, unary calls primary, and a parenthesis or an argument leads back to sum. All
// of them advance the shared pos_. Text and parameters are held by reference, so both must outlive
// the parser.
class ExpressionParser {
public:
    ExpressionParser(const std::string& text, const std::map<std::string, double>& params)
        : s_(text), params_(params) {}
    // The whole text must be used up: "2 3" evaluates 2 and then fails on the rest. pos_ is not
    // reset, so one parser serves one call.
    double parse() {
        double v = sum();
        skip();
        if (pos_ != s_.size()) fail("unexpected '" + s_.substr(pos_) + "'");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        // The whole text of a hostile expression would make a message of megabytes.
        const std::string text = s_.size() > 80 ? s_.substr(0, 80) + "..." : s_;
        throw std::runtime_error(why + " in '" + text + "'");
    }
    // One level of recursion for as long as it lives.
    struct Nesting {
        explicit Nesting(ExpressionParser& p) : parser(p) {
            // power() and unary() each hold one of these, so a pair of parentheses costs two
            // levels and a sign costs one.
            if (++parser.depth_ > kMaxNesting)
                parser.fail("expression nested more than " + std::to_string(kMaxNesting) + " levels deep");
        }
        ~Nesting() { --parser.depth_; }
        ExpressionParser& parser;
    };
    void skip() {
        while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    }
    bool eat(char c) {
        skip();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Looping instead of recursing makes equal operators group from the left: 10-4-3 is (10-4)-3 =
    // 3.
    double sum() {
        double v = product();
        for (;;) {
            if (eat('+'))
                v += product();
            else if (eat('-'))
                v -= product();
            else
                return v;
        }
    }
    double product() {
        double v = power();
        for (;;) {
            skip();
            if (pos_ + 1 < s_.size() && s_[pos_] == '*' && s_[pos_ + 1] == '*') return v;
            if (eat('*')) {
                v *= power();
            } else if (eat('/')) {
                double d = power();
                // Refused here with the expression in the message, where the floating-point
                // division would have gone on with an infinity or a NaN.
                if (d == 0.0) fail("division by zero");
                v /= d;
            } else {
                return v;
            }
        }
    }
    double power() {
        const Nesting level(*this);
        double base = unary();
        skip();
        // The exponent is read by power() itself, so powers group from the right: 2^3^2 is 2^9 =
        // 512. The base comes from unary(), so a sign binds tighter than the power and -2^2 gives
        // 4.
        if (eat('^')) return std::pow(base, power());
        if (pos_ + 1 < s_.size() && s_[pos_] == '*' && s_[pos_ + 1] == '*') {
            pos_ += 2;
            return std::pow(base, power());
        }
        return base;
    }
    double unary() {
        const Nesting level(*this);
        if (eat('-')) return -unary();
        if (eat('+')) return unary();
        return primary();
    }
    double primary() {
        skip();
        if (eat('(')) {
            double v = sum();
            if (!eat(')')) fail("missing ')'");
            return v;
        }
        if (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.')) {
            // Takes letters along with digits so that the suffix stays with its number. A sign
            // joins the number only as part of an exponent: "1e-9" is one number, while "2k-1"
            // ends at the minus and gives 2000 - 1 = 1999.
            size_t end = pos_;
            while (end < s_.size() &&
                   (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '.' ||
                    ((s_[end] == '+' || s_[end] == '-') && end > pos_ && (s_[end - 1] == 'e' || s_[end - 1] == 'E') &&
                     std::isdigit(static_cast<unsigned char>(s_[end - 2 >= pos_ ? end - 2 : end])))))
                ++end;
            double v;
            if (!parse_spice_number(s_.substr(pos_, end - pos_), v)) fail("bad number");
            pos_ = end;
            return v;
        }
        if (pos_ < s_.size() && (std::isalpha(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_')) {
            size_t end = pos_;
            while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_')) ++end;
            // Names are looked up in lower case, so the keys of the parameter map must be lower
            // case too.
            std::string name = lower(s_.substr(pos_, end - pos_));
            pos_ = end;
            // The parenthesis decides between function and parameter, even after blanks, so a
            // parameter directly followed by '(' is looked up as a function.
            if (eat('(')) {
                std::vector<double> args;
                if (!eat(')')) {
                    do args.push_back(sum());
                    while (eat(','));
                    if (!eat(')')) fail("missing ')' after arguments of " + name);
                }
                return call(name, args);
            }
            auto it = params_.find(name);
            if (it == params_.end()) fail("unknown parameter '" + name + "'");
            return it->second;
        }
        fail("expected a number or a name");
    }
    double call(const std::string& f, const std::vector<double>& a) {
        // Stands left of the comma operator in the lines below, so the count is checked before
        // a[0] or a[1] is read. Results are passed on as they come: sqrt(-1) is a NaN that the
        // caller has to catch.
        auto need = [&](size_t n) {
            if (a.size() != n) fail(f + " takes " + std::to_string(n) + " argument(s)");
        };
        if (f == "sqrt") return need(1), std::sqrt(a[0]);
        if (f == "exp") return need(1), std::exp(a[0]);
        if (f == "log" || f == "ln") return need(1), std::log(a[0]);
        if (f == "log10") return need(1), std::log10(a[0]);
        if (f == "abs") return need(1), std::fabs(a[0]);
        if (f == "sin") return need(1), std::sin(a[0]);
        if (f == "cos") return need(1), std::cos(a[0]);
        if (f == "tan") return need(1), std::tan(a[0]);
        if (f == "atan") return need(1), std::atan(a[0]);
        if (f == "min") return need(2), std::min(a[0], a[1]);
        if (f == "max") return need(2), std::max(a[0], a[1]);
        if (f == "pow" || f == "pwr") return need(2), std::pow(a[0], a[1]);
        fail("unknown function '" + f + "'");
    }

    const std::string& s_;
    const std::map<std::string, double>& params_;
    size_t pos_ = 0;
    int depth_ = 0;
};

}  // namespace

// Reads the number with strtod and scales it by the start of what follows; further letters are
// units and are not checked here. "10uF" gives 10 with the rest "uf", hence 1e-5. `value` is left
// untouched when the result is false.
bool parse_spice_number(const std::string& text, double& value) {
    const char* s = text.c_str();
    char* end = nullptr;
    if (text.empty()) return false;
    // strtod would take "inf", "nan" and hex numbers; a SPICE number starts with a digit, a sign or a point.
    char c0 = s[0];
    if (!(std::isdigit(static_cast<unsigned char>(c0)) || c0 == '.' || c0 == '+' || c0 == '-')) return false;
    size_t i = (c0 == '+' || c0 == '-') ? 1 : 0;
    // Looking one character ahead stays inside the text because c_str() ends in a NUL: for a lone
    // "+" s[1] is that NUL and the text is refused.
    if (!(std::isdigit(static_cast<unsigned char>(s[i])) ||
          (s[i] == '.' && std::isdigit(static_cast<unsigned char>(s[i + 1])))))
        return false;
    // strtod would read "0x10" as hexadecimal 16. Here the number ends at the x, which counts as a
    // letter after a plain 0.
    if (s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        value = 0.0;
        return true;
    }
    double v = std::strtod(s, &end);
    std::string suffix = lower(std::string(end));
    double scale = 1.0;
    // "meg" and "mil" must be tested before the single letters, or both would be taken for m =
    // 1e-3. Case does not matter, so "1M" is a thousandth and "1MEG" a million.
    if (suffix.rfind("meg", 0) == 0)
        scale = 1e6;
    else if (suffix.rfind("mil", 0) == 0)
        scale = 25.4e-6;
    else if (!suffix.empty()) {
        switch (suffix[0]) {
            case 't':
                scale = 1e12;
                break;
            case 'g':
                scale = 1e9;
                break;
            case 'k':
                scale = 1e3;
                break;
            case 'm':
                scale = 1e-3;
                break;
            case 'u':
                scale = 1e-6;
                break;
            case 'n':
                scale = 1e-9;
                break;
            case 'p':
                scale = 1e-12;
                break;
            case 'f':
                scale = 1e-15;
                break;
            // An unknown first letter is a unit and leaves the scale at 1: "5V" is 5. A unit that
            // starts with a scale letter does scale: "1F" is 1e-15.
            default:
                break;
        }
    }
    value = v * scale;
    return true;
}

double evaluate_expression(const std::string& text, const std::map<std::string, double>& params) {
    return ExpressionParser(text, params).parse();
}

}  // namespace korvel::sim
