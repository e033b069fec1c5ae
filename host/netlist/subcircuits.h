// Subcircuits: `.subckt NAME ports [params: p=v ...]` ... `.ends` blocks and
// the `X` lines that place them. The reader expands every X line in place
// into the body's lines, read in a scope that names what they make the way
// ngspice prints it: an element r1 of instance x1 becomes `x1.r1`, a local
// node m becomes `x1.m` (nested: `x1.x2.m`), ports stand for the caller's
// nodes and ground stays ground. Parameters of the instance are the
// definition's defaults overridden by the X line's values.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/netlist/lines.h"

namespace korvel::sim {

struct SubcircuitDefinition {
    std::string name;                                           // lower case
    std::vector<std::string> ports;                             // lower case
    std::vector<std::pair<std::string, std::string>> defaults;  // name, value text, in order
    std::vector<Line> body;
    SourceLocation where;
};

using SubcircuitLibrary = std::map<std::string, SubcircuitDefinition>;

// Takes every .subckt ... .ends block out of `lines` (a definition inside
// another is a definition of its own). A `.model` line of a body belongs to
// each instance, as `x1.name`, and may use the instance's parameters.
// Throws NetlistError.
SubcircuitLibrary extract_subcircuits(std::vector<Line>& lines);

// The number of lines one instance of `name` expands to, its instances'
// included (memoised per definition in `sizes`); kContainsItself for a
// definition that contains itself, kNestedTooDeep for instances nested more
// than `depth` levels (counted before the recursion could exhaust the stack).
constexpr long kContainsItself = -1, kNestedTooDeep = -2;
long expanded_size(const SubcircuitLibrary& library, const std::string& name, int depth,
                   std::map<std::string, long>& sizes);

// An X line split into its parts (values still as text).
struct SubcircuitCall {
    std::string name;  // lower case, as written
    std::vector<std::string> nodes;
    std::string subcircuit;
    std::vector<std::pair<std::string, std::string>> values;
};

SubcircuitCall parse_subcircuit_call(const std::vector<std::string>& tokens, const SourceLocation& where);

// How the lines of one instance name their nodes and elements, and the
// parameters they see.
struct SubcircuitScope {
    std::string prefix;                              // "x1." or "x1.x2."; empty at the top level
    std::map<std::string, std::string> ports;        // port -> caller's node
    std::map<std::string, double> params;            // the netlist's .param values with the instance's on top
    std::map<std::string, std::string> models;       // a model of the body (or an enclosing one) -> its own name
    const std::set<std::string>* globals = nullptr;  // .global nodes, never local
    int depth = 0;

    std::string node(const std::string& local) const;
    std::string element(const std::string& local) const { return prefix + local; }
    std::string model(const std::string& local) const {
        auto it = models.find(local);
        return it == models.end() ? local : it->second;
    }
};

}  // namespace korvel::sim
