// The measures: result vectors looked up by name (with ngspice's v(a,b) and
// AC modifiers), crossings counted from TD on, interpolated values,
// statistics over FROM..TO, and PARAM expressions of earlier results.
#include "host/analyses/measure.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "host/netlist/expressions.h"
#include "host/output/file_io.h"

namespace korvel::sim {

namespace {

// Ends one measure only: evaluate_measures() catches it and puts its message in that measure's
// detail, then goes on with the next card.
struct MeasureFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Seventeen significant digits let a double be read back unchanged; seven are enough for messages.
std::string num(double v, bool exact = false) {
    char buf[40];
    std::snprintf(buf, sizeof buf, exact ? "%.17g" : "%.7g", v);
    return buf;
}

// Holds references to the table and the scope, so both must outlive it. Results that
// evaluate_measures() adds to the scope between two measures are therefore visible to the next
// expression.
class Measurer {
public:
    Measurer(const ResultTable& t, std::map<std::string, double>& scope) : t_(t), scope_(scope) {}

    double number(const std::string& text) const {
        try {
            // Errors of the expression evaluator are turned into a MeasureFailure that quotes the
            // text, so that they fail this measure and do not leave evaluate_measures().
            return evaluate_expression(text, scope_);
        } catch (const std::runtime_error& e) {
            throw MeasureFailure(std::string("'") + text + "': " + e.what());
        }
    }

    // The first vector of the table is the sweep variable, and its real part serves as the x axis
    // in complex tables too.
    const std::vector<double>& scale() const { return t_.real[0]; }

    // The values of a vector spec along the sweep.
    std::vector<double> values(const std::string& spec) const {
        size_t open = spec.find('(');
        std::string fn = open == std::string::npos ? "" : spec.substr(0, open);
        if (open != std::string::npos && spec.back() == ')' && fn != "v" && fn != "i") {
            // The argument keeps its parentheses, so vdb(a,b) reads v(a,b): the complex difference
            // is taken first and its magnitude after. A real table has zero imaginary parts, which
            // makes vm the absolute value. The phase is in radians, between -pi and pi.
            std::string inner = spec.substr(open);
            auto re = column("v" + inner, false), im = t_.complex ? column("v" + inner, true) : zeros();
            std::vector<double> out(re.size());
            for (size_t k = 0; k < re.size(); ++k) {
                const double m = std::hypot(re[k], im[k]);
                out[k] = fn == "vm"    ? m
                         : fn == "vdb" ? 20 * std::log10(m)
                         : fn == "vp"  ? std::atan2(im[k], re[k])
                         : fn == "vr"  ? re[k]
                         : fn == "vi"  ? im[k]
                                       : throw MeasureFailure("'" + fn + "(...)' is not a vector function");
            }
            return out;
        }
        return column(spec, false);
    }

    // A crossing of `e`'s level by its vector (or of its two vectors), or its fixed point.
    double event_point(const MeasureEvent& e) const {
        // A fixed point needs no vector, level or TD.
        if (!e.at.empty()) return number(e.at);
        std::vector<double> y = values(e.vector);
        if (!e.other.empty()) {
            std::vector<double> z = values(e.other);
            // Two vectors meet where their difference crosses, so the search below handles both
            // cases alike.
            for (size_t k = 0; k < y.size(); ++k) y[k] -= z[k];
        }
        const double level = number(e.level), td = number(e.td);
        const auto& s = scale();
        int found = 0;
        double last = NAN;
        for (size_t k = 1; k < s.size(); ++k) {
            const double a = y[k - 1] - level, b = y[k] - level;
            // The starting side is strict and the arriving side is not, so a sample exactly on the
            // level counts once: -1, 0, 1 is one rise, found in the first interval. It also keeps
            // a - b from being zero in the division below.
            const bool rise = a < 0 && b >= 0, fall = a > 0 && b <= 0;
            if (!(e.edge == MeasureEvent::Edge::Rise ? rise : e.edge == MeasureEvent::Edge::Fall ? fall : rise || fall))
                continue;
            // Linear interpolation: from -1 at 2 to 3 at 4 the crossing is 2 + 2 * (-1) / (-4) =
            // 2.5.
            const double x = s[k - 1] + (s[k] - s[k - 1]) * a / (a - b);
            // Crossings before TD are not counted at all, while one exactly at TD is.
            if (x < td) continue;
            last = x;
            // For the last crossing the walk goes on to the end of the sweep and the count stays
            // at zero, which is also the right number for the message when there was none.
            if (!e.last && ++found == e.count) return x;
        }
        if (e.last && !std::isnan(last)) return last;
        const char* edge = e.edge == MeasureEvent::Edge::Rise   ? "rising"
                           : e.edge == MeasureEvent::Edge::Fall ? "falling"
                                                                : "";
        throw MeasureFailure(std::string("no ") + edge + (*edge ? " " : "") + "crossing of " +
                             (e.other.empty() ? num(level) : e.other) + " by " + e.vector +
                             (td > 0 ? " after " + num(td) : "") + " (the " + (e.last ? "last" : ordinal(e.count)) +
                             " wanted, " + std::to_string(found) + " found)");
    }

    double value_at(const std::string& spec, double x) const {
        const auto& s = scale();
        std::vector<double> y = values(spec);
        // The sweep may run downward, so its limits are sorted, and the interval test below
        // accepts both directions.
        const double lo = std::min(s.front(), s.back()), hi = std::max(s.front(), s.back());
        if (x < lo || x > hi) throw MeasureFailure(num(x) + " lies outside the sweep " + num(lo) + " .. " + num(hi));
        // The first interval that holds x decides. Between 10 at 2 and 20 at 3, x = 2.5 gives 15.
        // An interval of zero width returns its end value instead of dividing by zero.
        for (size_t k = 1; k < s.size(); ++k)
            if ((s[k - 1] <= x && x <= s[k]) || (s[k] <= x && x <= s[k - 1]))
                return s[k] == s[k - 1] ? y[k] : y[k - 1] + (y[k] - y[k - 1]) * (x - s[k - 1]) / (s[k] - s[k - 1]);
        return y.back();
    }

    // AVG, RMS, MIN, MAX, PP, INTEG of a vector between FROM and TO (the sweep's ends when not given).
    double statistic(const MeasureCard& m, std::string& detail) const {
        const auto& s = scale();
        const double from = m.from.empty() ? s.front() : number(m.from), to = m.to.empty() ? s.back() : number(m.to);
        // Written as a negation so that a NaN limit is refused as well.
        if (!(to > from)) throw MeasureFailure("FROM " + num(from) + " must lie before TO " + num(to));
        // The points inside, with the interval's ends interpolated.
        std::vector<double> xs{from}, ys{value_at(m.find, from)};
        std::vector<double> y = values(m.find);
        // Strict comparisons, because samples that fall on FROM or TO are already covered by the
        // interpolated ends.
        for (size_t k = 0; k < s.size(); ++k)
            if (s[k] > from && s[k] < to) xs.push_back(s[k]), ys.push_back(y[k]);
        xs.push_back(to), ys.push_back(value_at(m.find, to));
        double integral = 0, squares = 0, lo = ys[0], hi = ys[0];
        for (size_t k = 1; k < xs.size(); ++k) {
            const double h = xs[k] - xs[k - 1];
            // Trapezoids weight each sample by its spacing, so uneven steps do not bias the
            // average. For 0, 2, 2 at 0, 1, 3 the integral is 1 + 4 = 5 and the average 5/3. The
            // squares are summed by the same rule: 2 + 8 = 10.
            integral += h * (ys[k] + ys[k - 1]) / 2;
            squares += h * (ys[k] * ys[k] + ys[k - 1] * ys[k - 1]) / 2;
            // Between samples the vector is taken as a straight line, so its extremes lie at the
            // points visited here.
            lo = std::min(lo, ys[k]), hi = std::max(hi, ys[k]);
        }
        detail = "from " + num(from) + " to " + num(to);
        if (m.statistic == "avg") return integral / (to - from);
        if (m.statistic == "rms") return std::sqrt(squares / (to - from));
        if (m.statistic == "integ") return integral;
        if (m.statistic == "min") return lo;
        if (m.statistic == "max") return hi;
        // Peak to peak, and the result for a statistic name not matched above.
        return hi - lo;
    }

    double measure(const MeasureCard& m, std::string& detail) const {
        switch (m.kind) {
            case MeasureCard::Kind::TrigTarg: {
                // TRIG is searched first, so if both events are missing its message is the one
                // reported. The difference is negative when TARG comes earlier.
                const double trig = event_point(m.trig), targ = event_point(m.targ);
                detail = "trig " + num(trig) + ", targ " + num(targ);
                return targ - trig;
            }
            case MeasureCard::Kind::When:
                return event_point(m.targ);
            case MeasureCard::Kind::FindAt:
                return value_at(m.find, number(m.at));
            case MeasureCard::Kind::FindWhen: {
                const double x = event_point(m.targ);
                detail = "at " + num(x);
                return value_at(m.find, x);
            }
            case MeasureCard::Kind::Statistic:
                return statistic(m, detail);
            case MeasureCard::Kind::Param:
                return number(m.expression);
        }
        // NaN is reported by evaluate_measures() as a failed measure.
        return NAN;
    }

private:
    static std::string ordinal(int n) {
        // The numbers ending in 11 to 13 are the exception to the last-digit rule: 21st and 22nd,
        // but 11th and 112th.
        const char* suffix = (n % 100 >= 11 && n % 100 <= 13) ? "th"
                             : n % 10 == 1                    ? "st"
                             : n % 10 == 2                    ? "nd"
                             : n % 10 == 3                    ? "rd"
                                                              : "th";
        return std::to_string(n) + suffix;
    }

    std::vector<double> zeros() const { return std::vector<double>(t_.points(), 0.0); }

    // A column by name; v(a,b) is v(a) - v(b); ground reads 0.
    std::vector<double> column(const std::string& name, bool imaginary) const {
        size_t comma = name.find(',');
        if (name.size() > 3 && name[1] == '(' && comma != std::string::npos) {
            std::string head = name.substr(0, 2);
            // v(a,b) is split into v(a) and v(b), each looked up by this same method, so either
            // side may be ground.
            auto a = column(head + name.substr(2, comma - 2) + ")", imaginary);
            auto b = column(head + name.substr(comma + 1), imaginary);
            for (size_t k = 0; k < a.size(); ++k) a[k] -= b[k];
            return a;
        }
        // Ground is answered before the search and does not need a vector in the table.
        if (name == "v(0)" || name == "v(gnd)") return zeros();
        for (size_t i = 0; i < t_.vectors.size(); ++i)
            if (t_.vectors[i].name == name) return imaginary ? t_.imag[i] : t_.real[i];
        throw MeasureFailure("no vector " + name + " in the results");
    }

    const ResultTable& t_;
    std::map<std::string, double>& scope_;
};

}  // namespace

std::vector<MeasureResult> evaluate_measures(const std::vector<MeasureCard>& cards, const std::string& kind,
                                             const std::string& analysis, const ResultTable& table,
                                             const std::map<std::string, double>& params) {
    std::vector<MeasureResult> out;
    // A copy of the parameters, so results added for later cards leave the caller's map alone. A
    // result with the name of a parameter replaces it for the cards that follow, which makes the
    // order of the cards matter.
    std::map<std::string, double> scope = params;
    Measurer measurer(table, scope);
    for (const MeasureCard& m : cards) {
        // Cards for other kinds of analysis are skipped without a result.
        if (m.analysis != kind) continue;
        MeasureResult r;
        r.name = m.name;
        r.analysis = analysis;
        try {
            if (m.kind != MeasureCard::Kind::Param && table.points() < 2)
                throw MeasureFailure("the analysis has fewer than two points");
            r.value = measurer.measure(m, r.detail);
            // An infinite or NaN value, such as vdb at a zero magnitude, counts as a failure and
            // never enters the scope.
            r.ok = std::isfinite(r.value);
            if (!r.ok) r.detail = "the result is not a finite number";
        } catch (const MeasureFailure& e) {
            r.detail = e.what();
        }
        // A failed measure is unknown to the ones after it, which then fail by name.
        if (r.ok) scope[m.name] = r.value;
        out.push_back(r);
    }
    return out;
}

// A success reads like "tr = 1.5e-09 (trig 1e-09, targ 2.5e-09)". The exact flag changes only the
// value; numbers in the detail were already formatted with seven digits.
std::string measure_line(const MeasureResult& r, bool exact) {
    std::string line = r.name + " = ";
    if (!r.ok) return line + "failed (" + r.detail + ")";
    line += num(r.value, exact);
    if (!r.detail.empty()) line += " (" + r.detail + ")";
    return line;
}

bool write_measures(const std::string& path, const std::vector<MeasureResult>& results, std::string& error) {
    AtomicFile file;
    if (!file.open(path, error)) return false;
    std::string analysis;
    for (const auto& r : results) {
        // A heading is written whenever the analysis name changes, so the results of one analysis
        // must be adjacent to share one.
        if (r.analysis != analysis) file.write("* " + r.analysis + "\n"), analysis = r.analysis;
        file.write(measure_line(r, true) + "\n");
    }
    // The outcome of the commit is the outcome of the call, so a true result means that this last
    // step succeeded too.
    return file.commit(error);
}

}  // namespace korvel::sim
