// Subcircuit definitions taken out of the netlist's lines, and the X line's
// parts. The expansion itself is the reader's: it reads a body's lines as
// statements in the instance's scope.
#include "host/netlist/subcircuits.h"

#include <algorithm>
#include <cctype>

namespace korvel::sim {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives an empty key when the text starts with a blank, and the whole text when it holds none.
std::string keyword(const std::string& text) {
    return lower(text.substr(0, text.find_first_of(" \t")));
}

// Makes each '=' a word of its own whether or not blanks surround it, so "w=2" and "w = 2" both
// give w, =, 2. The parsers below rely on this when they look one word ahead for '='.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : s) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '=') {
            if (!cur.empty()) out.push_back(cur);
            cur.clear();
            if (c == '=') out.push_back("=");
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// "name=value" pairs from `from` on; "params:" may stand before them.
std::vector<std::pair<std::string, std::string>> assignments(const std::vector<std::string>& t, size_t from,
                                                             const SourceLocation& where, const std::string& what) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = from; i < t.size();) {
        if (lower(t[i]) == "params:") {
            ++i;
            continue;
        }
        // A pair takes three words, so i + 2 must still be a valid index; "w=" at the end of a
        // line fails here.
        if (i + 2 >= t.size() || t[i + 1] != "=")
            throw NetlistError(where, what + ": expected name=value, got '" + t[i] + "'");
        std::string name = lower(t[i]);
        for (const auto& p : out)
            if (p.first == name) throw NetlistError(where, what + ": parameter " + name + " given twice");
        std::string text = t[i + 2];
        // The braces around an expression go and the inside stays text, case kept: "{2*W}" becomes
        // "2*W".
        if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
        out.push_back({name, text});
        i += 3;
    }
    return out;
}

// Ports run up to "params:" or the first word followed by '='. ".subckt div in out r=1k" splits
// into seven words and stops at r (i = 4), leaving ports in and out and the default r = 1k.
SubcircuitDefinition header(const Line& line) {
    std::vector<std::string> t = words(line.text);
    if (t.size() < 2) throw NetlistError(line.where, ".subckt needs a name and its nodes");
    SubcircuitDefinition d;
    d.name = lower(t[1]);
    d.where = line.where;
    size_t i = 2;
    for (; i < t.size(); ++i) {
        if (lower(t[i]) == "params:" || (i + 1 < t.size() && t[i + 1] == "=")) break;
        // Reached for an '=' right after the subcircuit's name; after a port, the look-ahead has
        // already ended the loop.
        if (t[i] == "=") throw NetlistError(line.where, ".subckt " + d.name + ": '=' without a parameter name");
        d.ports.push_back(lower(t[i]));
    }
    d.defaults = assignments(t, i, line.where, ".subckt " + d.name);
    return d;
}

}  // namespace

// Keeps a stack of open definitions: a line goes to the innermost one, and .ends moves that one
// into the library. Nested definitions land in the same flat map as the outer ones, so names must
// be unique across the whole netlist. Lines are moved out as the loop goes, so after a throw the
// caller's vector must not be used as the netlist.
SubcircuitLibrary extract_subcircuits(std::vector<Line>& lines) {
    SubcircuitLibrary library;
    std::vector<Line> top;
    std::vector<SubcircuitDefinition> open;  // the definitions being read, innermost last
    for (Line& line : lines) {
        std::string key = keyword(line.text);
        if (key == ".subckt") {
            open.push_back(header(line));
        } else if (key == ".ends") {
            if (open.empty()) throw NetlistError(line.where, ".ends without .subckt");
            std::vector<std::string> t = words(line.text);
            // The name after .ends is optional, but when given it must match the innermost open
            // definition, which catches blocks closed in the wrong order.
            if (t.size() > 1 && lower(t[1]) != open.back().name)
                throw NetlistError(line.where, ".ends " + lower(t[1]) + " closes .subckt " + open.back().name);
            SubcircuitDefinition d = std::move(open.back());
            open.pop_back();
            if (library.count(d.name))
                throw NetlistError(d.where, ".subckt " + d.name + " is defined twice (first at " +
                                                library.at(d.name).where.file + ":" +
                                                std::to_string(library.at(d.name).where.line) + ")");
            library.emplace(d.name, std::move(d));
        } else if (open.empty()) {
            // Tested before .end, so that an .end outside any definition stays among the top-level
            // lines, which keep their order.
            top.push_back(std::move(line));
        } else if (key == ".end") {
            throw NetlistError(open.back().where, ".subckt " + open.back().name + " has no .ends");
        } else {
            open.back().body.push_back(std::move(line));
        }
    }
    if (!open.empty()) throw NetlistError(open.back().where, ".subckt " + open.back().name + " has no .ends");
    lines = std::move(top);
    return library;
}

// Needs at least one word in t. The subcircuit is the last word before the parameters and the
// nodes are what lies between: "x1 a b div r=2k" has end = 4, nodes a and b, subcircuit div and
// value r = 2k. Whether the node count fits the definition's ports is not checked here.
SubcircuitCall parse_subcircuit_call(const std::vector<std::string>& t, const SourceLocation& where) {
    SubcircuitCall c;
    c.name = lower(t[0]);
    size_t end = t.size();
    for (size_t i = 1; i < t.size(); ++i)
        if (lower(t[i]) == "params:" || (i + 1 < t.size() && t[i + 1] == "=")) {
            end = i;
            break;
        }
    if (end < 2) throw NetlistError(where, c.name + ": expected nodes and a subcircuit name");
    for (size_t i = 1; i + 1 < end; ++i) {
        if (t[i] == "=") throw NetlistError(where, c.name + ": expected a node name, got '='");
        c.nodes.push_back(lower(t[i]));
    }
    c.subcircuit = lower(t[end - 1]);
    c.values = assignments(t, end, where, c.name);
    return c;
}

// Adds up the body depth first, with an X line counting as what it expands to rather than as
// itself: one resistor line and two X lines of a 3-line subcircuit give 1 + 3 + 3 = 7. An unknown
// name counts as one line. Negative results are markers, not sizes, and callers must test for them
// before adding.
long expanded_size(const SubcircuitLibrary& library, const std::string& name, int depth,
                   std::map<std::string, long>& sizes) {
    constexpr long kTooLarge = 1L << 40;
    auto known = sizes.find(name);
    if (known != sizes.end()) return known->second;
    auto def = library.find(name);
    if (def == library.end()) return 1;
    // Too deep is not memoised: reached from higher up, the same definition may fit.
    if (depth <= 0) return kNestedTooDeep;
    // While it is being counted: a definition reached again contains itself.
    sizes[name] = kContainsItself;
    long total = 0;
    for (const Line& line : def->second.body) {
        std::vector<std::string> t = words(line.text);
        long n = 1;
        if (!t.empty() && std::tolower(static_cast<unsigned char>(t[0][0])) == 'x') {
            try {
                n = expanded_size(library, parse_subcircuit_call(t, line.where).subcircuit, depth - 1, sizes);
            } catch (const NetlistError&) {
                n = 1;  // the reader reports the line
            }
        }
        if (n < 0) {
            // Removes the in-progress mark; left in place, it would make a later call report this
            // definition as containing itself. The other marker is stored, so whatever contains a
            // self-containing definition gets the same answer.
            if (n == kNestedTooDeep) sizes.erase(name);
            return n == kNestedTooDeep ? n : sizes[name] = n;
        }
        // Capped at every addition, because sizes can grow by a factor at each nesting level and
        // the sum must not overflow.
        total = std::min(kTooLarge, total + n);
    }
    return sizes[name] = total;
}

// The order decides: ground and global names win over a port of the same name, and a port wins
// over a local node. With prefix "x1." and port in tied to n5, "in" gives n5 and "m" gives x1.m.
// Names are compared as they come, so they must already be lower case.
std::string SubcircuitScope::node(const std::string& local) const {
    if (local == "0" || local == "gnd" || (globals && globals->count(local))) return local;
    auto it = ports.find(local);
    if (it != ports.end()) return it->second;
    return prefix + local;
}

}  // namespace korvel::sim
