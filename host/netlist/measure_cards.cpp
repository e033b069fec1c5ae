// Reading .meas cards: tokens split at blanks and '=', quoted and braced
// expressions kept whole; keywords in any case.
#include "host/netlist/measure_cards.h"

#include <cctype>

namespace korvel::sim {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Quotes and braces are removed and their content joins the current token, blanks included:
// VAL='vdd / 2' becomes VAL, =, vdd / 2. A braced text ends at the first closing brace.
std::vector<std::string> tokens(const std::string& s, const SourceLocation& where) {
    std::vector<std::string> out;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) out.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\'' || c == '"' || c == '{') {
            const char close = c == '{' ? '}' : c;
            size_t j = s.find(close, i + 1);
            if (j == std::string::npos) throw NetlistError(where, std::string(".meas: unbalanced ") + c);
            cur += s.substr(i + 1, j - i - 1);
            i = j;
        } else if (c == '=') {
            flush();
            out.push_back("=");
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            cur += c;
        }
    }
    flush();
    return out;
}

// A result vector rather than a level: v(..), vdb(..) and the like, i(..), or a plug-in channel (q1.ic).
bool is_vector_name(const std::string& s) {
    for (const char* f : {"v(", "vm(", "vdb(", "vp(", "vr(", "vi(", "i("})
        if (s.rfind(f, 0) == 0) return true;
    size_t dot = s.find('.');
    return dot != std::string::npos && dot + 1 < s.size() && std::isalpha(static_cast<unsigned char>(s[dot + 1])) &&
           std::isalpha(static_cast<unsigned char>(s[0]));
}

// A cursor i_ runs over the tokens: next() takes one, assigned() takes '=' and a value, and
// event() reads on until the part ends. card() fixes the order of these calls.
class MeasureParser {
public:
    MeasureParser(const std::string& text, const SourceLocation& where) : t_(tokens(text, where)), where_(where) {}

    MeasureCard card() {
        MeasureCard m;
        m.where = where_;
        m.analysis = lower(next("tran, dc or ac"));
        if (m.analysis != "tran" && m.analysis != "dc" && m.analysis != "ac")
            fail("the analysis must be tran, dc or ac, not '" + m.analysis + "'");
        m.name = lower(next("a name"));
        std::string kind = lower(next("TRIG, WHEN, FIND, AVG, RMS, MIN, MAX, PP, INTEG or PARAM"));
        if (kind == "trig") {
            m.kind = MeasureCard::Kind::TrigTarg;
            m.trig = event(false);
            // event() stops in front of TARG without taking it, so the keyword is read and checked
            // here before the second event.
            if (lower(next("TARG")) != "targ") fail("expected TARG after the TRIG part");
            m.targ = event(false);
        } else if (kind == "when") {
            m.kind = MeasureCard::Kind::When;
            m.targ = event(true);
        } else if (kind == "find") {
            m.find = lower(next("a vector"));
            std::string how = lower(next("AT= or WHEN"));
            if (how == "at") {
                m.kind = MeasureCard::Kind::FindAt;
                m.at = assigned("AT");
            } else if (how == "when") {
                m.kind = MeasureCard::Kind::FindWhen;
                m.targ = event(true);
            } else {
                fail("FIND " + m.find + " needs AT= or WHEN, not '" + how + "'");
            }
        } else if (kind == "avg" || kind == "rms" || kind == "min" || kind == "max" || kind == "pp" ||
                   kind == "integ" || kind == "integral") {
            m.kind = MeasureCard::Kind::Statistic;
            // Both spellings are stored as "integ", so later code has one name to compare.
            m.statistic = kind == "integral" ? "integ" : kind;
            m.find = lower(next("a vector"));
            // FROM= and TO= may come in either order or be left out; the loop runs to the end of
            // the line.
            while (i_ < t_.size()) {
                std::string k = lower(t_[i_++]);
                if (k == "from")
                    m.from = assigned("FROM");
                else if (k == "to")
                    m.to = assigned("TO");
                else
                    fail("unexpected '" + t_[i_ - 1] + "' (FROM= and TO= follow " + kind + ")");
            }
        } else if (kind == "param") {
            m.kind = MeasureCard::Kind::Param;
            m.expression = assigned("PARAM");
        } else {
            fail("'" + kind + "' is not a measure (TRIG, WHEN, FIND, AVG, RMS, MIN, MAX, PP, INTEG, PARAM are)");
        }
        // Catches what a branch left over, for example a TARG after a WHEN measure, at which
        // event() stops.
        if (i_ < t_.size()) fail("unexpected '" + t_[i_] + "'");
        return m;
    }

private:
    [[noreturn]] void fail(const std::string& why) const { throw NetlistError(where_, ".meas: " + why); }

    std::string next(const char* what) {
        if (i_ >= t_.size()) fail(std::string("expected ") + what);
        return t_[i_++];
    }

    // "= value" after a keyword just read.
    std::string assigned(const char* key) {
        // Checks for both tokens before reading either, so "AT=" at the end of a line is an error
        // and not a read past the tokens.
        if (i_ + 1 >= t_.size() || t_[i_] != "=") fail(std::string(key) + " needs '=value'");
        i_ += 2;
        return t_[i_ - 1];
    }

    // TRIG/TARG part (vec VAL=v or AT=t) or WHEN part (vec=v or vec=vec2), with TD= and the edge.
    MeasureEvent event(bool when) {
        MeasureEvent e;
        std::string first = next("a vector or AT=");
        // AT= gives a time directly and ends the event; VAL=, TD= and the edges belong to the
        // vector form.
        if (!when && lower(first) == "at") {
            e.at = assigned("AT");
            return e;
        }
        e.vector = lower(first);
        if (when) {
            std::string right = assigned("WHEN");
            // WHEN a=b: the crossing of a - b through zero.
            const bool two_vectors = is_vector_name(lower(right));
            // WHEN v(a)=2.5 stores the level "2.5" and no other vector; WHEN v(a)=v(b) stores v(b)
            // and the level "0".
            e.other = two_vectors ? lower(right) : std::string();
            e.level = two_vectors ? std::string(1, '0') : right;
        }
        while (i_ < t_.size()) {
            std::string k = lower(t_[i_]);
            // Left in place for card(), which expects to read it.
            if (k == "targ") break;
            ++i_;
            if (k == "val" && !when) {
                e.level = assigned("VAL");
            } else if (k == "td") {
                e.td = assigned("TD");
            } else if (k == "rise" || k == "fall" || k == "cross") {
                e.edge = k == "rise"   ? MeasureEvent::Edge::Rise
                         : k == "fall" ? MeasureEvent::Edge::Fall
                                       : MeasureEvent::Edge::Cross;
                std::string n = lower(assigned("RISE/FALL/CROSS"));
                if (n == "last") {
                    e.last = true;
                } else {
                    size_t used = 0;
                    int count = 0;
                    try {
                        count = std::stoi(n, &used);
                    } catch (const std::exception&) {
                        used = 0;
                    }
                    // stoi stops at the first character that is no digit: "2.5" gives 2 with one
                    // of three characters used and is refused. After an exception count is still
                    // 0, which is refused as well.
                    if (used != n.size() || count < 1) fail(k + "= takes a positive whole number or LAST");
                    e.count = count;
                }
            } else {
                fail("unexpected '" + t_[i_ - 1] + "'");
            }
        }
        // In the WHEN form the level was set above, so this concerns TRIG and TARG parts without
        // VAL=.
        if (e.level.empty()) fail(e.vector + " needs VAL=");
        return e;
    }

    std::vector<std::string> t_;
    size_t i_ = 0;
    SourceLocation where_;
};

// v(a,b) -> v(a), v(b); vdb(a) -> v(a); i(v1); q1.ic.
void base_vectors(const std::string& spec, std::vector<std::string>& out) {
    if (spec.empty()) return;
    size_t open = spec.find('(');
    if (open == std::string::npos || spec.back() != ')') return out.push_back(spec);
    // The first letter settles the quantity: vdb(out,in) is computed from v(out) and v(in), and
    // i(v1) stays a current. Names without parentheses, such as q1.ic, are passed on unchanged.
    const char kind = spec[0] == 'i' ? 'i' : 'v';
    std::string inside = spec.substr(open + 1, spec.size() - open - 2);
    size_t comma = inside.find(',');
    out.push_back(std::string(1, kind) + "(" + inside.substr(0, comma) + ")");
    if (comma != std::string::npos) out.push_back(std::string(1, kind) + "(" + inside.substr(comma + 1) + ")");
}

}  // namespace

MeasureCard parse_measure(const std::string& text, const SourceLocation& where) {
    return MeasureParser(text, where).card();
}

std::vector<std::string> measure_vectors(const MeasureCard& m) {
    std::vector<std::string> out;
    // Fields that a measure does not use are empty and are skipped by base_vectors. The same
    // vector can appear twice; parse_netlist drops repeats when it extends the .save list.
    for (const std::string* s : {&m.find, &m.trig.vector, &m.trig.other, &m.targ.vector, &m.targ.other})
        base_vectors(*s, out);
    return out;
}

}  // namespace korvel::sim
