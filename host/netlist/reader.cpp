// Netlist reader: logical lines (continuations joined, comments dropped,
// includes expanded with their own file names and line numbers), then one
// statement per line. Names compare in lower case; file paths and raw
// plug-in lists keep the case the user wrote.
#include "host/netlist/reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include "host/netlist/control_block.h"
#include "host/netlist/expressions.h"
#include "host/netlist/gummel_poon_map.h"
#include "host/netlist/lines.h"
#include "host/netlist/measure_cards.h"
#include "host/netlist/subcircuits.h"

namespace korvel::sim {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Parameter names of models and plug-in devices are kept in upper case, unlike element, node and
// .param names, which are lower case.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A text of nothing but blanks gives an empty string; without the early return the substr below
// would start at npos and throw.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Points of one .dc (both sweeps) or .ac analysis, counted before anything is
// allocated: 10^6 rows of a small circuit are about 100 MB of results.
constexpr double kMaxPoints = 1e6;
// The magnitude beyond which a source value is a mistake, not a circuit.
constexpr double kMaxSourceValue = 1e20;

// A netlist file larger than this is refused rather than read into memory.
constexpr uintmax_t kMaxFileBytes = 256u << 20;

// What the includes of one netlist have cost so far, against its limits: a
// file that includes the next one several times multiplies its lines with
// every level, so the files opened and the bytes read are counted, not only
// the depth.
struct Inclusion {
    // A reference, so the limits passed to parse_netlist must live as long as the reading does.
    const ReadLimits& limits;
    std::vector<std::string> stack;  // canonical paths of the files being read, outermost first (loops)
    // Starts at the size of the netlist's own text, so the limit covers that text and its includes
    // together.
    uintmax_t bytes = 0;
    // Counts includes, repeated ones too; the netlist itself is not among them.
    long files = 0;
};

// The lines read from a netlist: its statements and the lines of its .control blocks.
struct CollectedLines {
    // Kept apart because the control commands can be planned only when all the cards are known.
    std::vector<Line> statements, control;
};

bool is_control(char c) {
    // Seen as unsigned, bytes from 0x80 up are no control characters, so UTF-8 names pass.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
}

// The first control character of a statement (tab aside), or npos: a NUL or
// an escape inside a name would make a node or element that no later line
// can name.
size_t control_character(const std::string& s) {
    const auto it = std::find_if(s.begin(), s.end(), is_control);
    return it == s.end() ? std::string::npos : static_cast<size_t>(it - s.begin());
}

// Drops an inline `;` comment, or `$` after a blank as SPICE writes it (outside quotes and braces).
std::string strip_inline_comment(const std::string& s) {
    // "R1 a b 1k $ load" is cut at the '$', while "a$b" stays whole because no blank stands before
    // it. A stray closing brace makes the count negative, and the test for <= 0 lets a later
    // comment still be found.
    bool quote = false;
    int brace = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') quote = !quote;
        if (!quote && c == '{') ++brace;
        if (!quote && c == '}') --brace;
        if (!quote && brace <= 0 && c == ';') return s.substr(0, i);
        if (!quote && brace <= 0 && c == '$' && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) return s.substr(0, i);
    }
    return s;
}

// Declared ahead because the two functions call each other: collect_lines calls include_file at an
// include line, and that calls collect_lines on the text it has read.
void collect_lines(const std::string& text, const std::string& file, int depth, CollectedLines& out,
                   bool first_is_title, std::string* title, Inclusion& inclusion);

// Checks the cheap limits first, then the path, then the size, and reads the file last. `depth` is
// that of the including file, 0 for the netlist itself, so a limit of 1 allows includes from the
// netlist but none from an included file.
void include_file(const std::string& path, const SourceLocation& where, int depth, CollectedLines& out,
                  Inclusion& inclusion) {
    const ReadLimits& limits = inclusion.limits;
    if (depth >= limits.include_depth)
        throw NetlistError(
            where, ".include nested more than " + std::to_string(limits.include_depth) + " levels deep: " + path);
    // Counted before the file is opened and not taken back afterwards, so a file included ten
    // times counts ten times.
    if (++inclusion.files > limits.included_files)
        throw NetlistError(where, ".include: more than " + std::to_string(limits.included_files) +
                                      " files included in all (a file included many times over?): " + path);
    std::error_code ec;
    // The canonical form makes two spellings of one path equal, such as sub/../a.inc and a.inc.
    // The weak variant also accepts a path that does not exist; that case is reported when the
    // file is opened.
    auto canonical = std::filesystem::weakly_canonical(path, ec).string();
    auto& stack = inclusion.stack;
    // Compares with the files still being read and not with those already finished, so including
    // one file twice in a row is allowed.
    if (std::find(stack.begin(), stack.end(), canonical) != stack.end())
        throw NetlistError(where,
                           ".include loop: " + where.file + " includes " + path + ", which is being read already");
    // A folder, pipe or device is refused before it is opened, as reading a pipe could wait
    // without end. A missing path passes this test and fails at the open below.
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
        throw NetlistError(where, ".include: " + path + " is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw NetlistError(where, ".include: cannot open " + path);
    // Asked before the content goes into memory. When the size cannot be found, file_size returns
    // the largest uintmax_t, so the file is refused too.
    if (std::filesystem::file_size(path, ec) > kMaxFileBytes)
        throw NetlistError(where, ".include: " + path + " is larger than a netlist can be");
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    inclusion.bytes += text.size();
    if (inclusion.bytes > limits.total_bytes)
        throw NetlistError(where, ".include: the netlist and its includes exceed " +
                                      std::to_string(limits.total_bytes) + " bytes in all at " + path);
    // On the stack exactly while its lines are collected. An exception in between skips the pop,
    // which does no harm because it ends the whole reading.
    stack.push_back(canonical);
    collect_lines(text, path, depth + 1, out, false, nullptr, inclusion);
    stack.pop_back();
}

// Removes one pair of equal quotes. The length test keeps a single quote character from counting
// as both ends of a pair.
std::string unquote(const std::string& s) {
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
        return s.substr(1, s.size() - 2);
    return s;
}

// A relative path starts at the folder of the file that names it, not at the working directory:
// models/q.inc in lib/main.cir is lib/models/q.inc.
std::string relative_to(const std::string& file, const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_absolute()) return path;
    std::filesystem::path base = std::filesystem::path(file).parent_path();
    return (base / p).string();
}

// Turns one file's text into logical lines appended to `lines`; an include puts its lines at the
// spot where it stands, so the order of the statements is the reading order. The order of the
// tests below matters: title, comments, control blocks, continuations, includes, then plain
// statements.
void collect_lines(const std::string& text, const std::string& file, int depth, CollectedLines& lines,
                   bool first_is_title, std::string* title, Inclusion& inclusion) {
    std::vector<Line>& out = lines.statements;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    bool in_control = false;
    while (std::getline(in, raw)) {
        // Counts physical lines, comments and continuations too, so that messages give the line an
        // editor shows.
        ++number;
        // The files are opened in binary mode, which leaves the carriage return of a CR LF line
        // end in the text.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        // The first line is the title even if it looks like a statement. Its control characters
        // become blanks, whereas in a statement they are an error.
        if (first_is_title && number == 1) {
            *title = trim(raw);
            std::replace_if(title->begin(), title->end(), is_control, ' ');
            continue;
        }
        std::string s = trim(strip_inline_comment(raw));
        if (s.empty() || s[0] == '*') continue;
        // Tested after the comment is cut off, so a control character inside a comment is not an
        // error.
        if (const size_t at = control_character(s); at != std::string::npos) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(s[at]));
            throw NetlistError({file, number}, std::string("control character ") + code + " at column " +
                                                   std::to_string(at + 1) + " (names and values must be printable)");
        }
        std::string key = lower(s.substr(0, s.find_first_of(" \t")));
        // The flag belongs to this call: a block opened in an included file ends with that file at
        // the latest.
        if (key == ".control") {
            in_control = true;
            continue;
        }
        if (key == ".endc") {
            in_control = false;
            continue;
        }
        SourceLocation where{file, number};
        // Stands before the tests for '+' and .include, so lines of a control block are stored as
        // they are, neither joined nor expanded.
        if (in_control) {
            lines.control.push_back({s, where});
            continue;
        }
        if (s[0] == '+') {
            // A '+' line extends the last statement collected, which must come from the same file.
            // Otherwise the first line of an included file could extend a statement of the file
            // that includes it.
            if (out.empty() || out.back().where.file != file)
                throw NetlistError(where, "continuation line '+' without a line to continue");
            // The blank keeps the last token of one line and the first of the next from growing
            // together.
            out.back().text += " " + s.substr(1);
            continue;
        }
        if (key == ".include" || key == ".inc" || key == ".lib") {
            if (key == ".lib") throw NetlistError(where, ".lib is not supported; use .include");
            // Taken from the line as written and not from the lower-cased key, because file names
            // may depend on case.
            std::string arg = trim(s.substr(key.size()));
            if (arg.empty()) throw NetlistError(where, ".include needs a file name");
            include_file(relative_to(file, unquote(arg)), where, depth, lines, inclusion);
            continue;
        }
        out.push_back({s, where});
        // Ends the reading of this file; when it stands in an included file, the including one
        // goes on. The .end line itself is stored and has no effect in dot().
        if (key == ".end") break;
    }
}

// Tokens of one statement: whitespace separates, '=' is a token of its own,
// {expression} and "quoted text" stay whole.
std::vector<std::string> tokenize(const std::string& s, const SourceLocation& where) {
    std::vector<std::string> tokens;
    std::string cur;
    auto flush = [&] {
        if (!cur.empty()) tokens.push_back(cur);
        cur.clear();
    };
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '{') {
            // Counts nested braces, so {a*{b}} ends at its second closing brace. If the text runs
            // out first, j reaches s.size(), which is the unbalanced case below.
            size_t depth = 0, j = i;
            for (; j < s.size(); ++j) {
                if (s[j] == '{') ++depth;
                if (s[j] == '}' && --depth == 0) break;
            }
            if (j >= s.size()) throw NetlistError(where, "unbalanced '{' in expression");
            cur += s.substr(i, j - i + 1);
            i = j;
        } else if (c == '"') {
            size_t j = s.find('"', i + 1);
            if (j == std::string::npos) throw NetlistError(where, "unterminated quoted text");
            // The quotes stay in the token: plugin_params looks for them to tell a quoted list
            // from a bare word.
            cur += s.substr(i, j - i + 1);
            i = j;
        } else if (c == '=') {
            // "a=1", "a = 1" and "a= 1" all become the three tokens a, = and 1. The readers of
            // name=value pairs rely on this and step through the tokens by three.
            flush();
            tokens.push_back("=");
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            flush();
        } else {
            cur += c;
        }
    }
    flush();
    return tokens;
}

// Replaces source-function punctuation by blanks: "PULSE(0 5 1n)" -> "PULSE 0 5 1n".
std::string blank_punctuation(const std::string& s) {
    std::string r = s;
    // Inside braces the punctuation belongs to the expression: in SIN(0 {max(a,b)} 1k) the outer
    // parentheses become blanks and the call of max stays as it is.
    int brace = 0;
    for (char& c : r) {
        if (c == '{') ++brace;
        if (c == '}') --brace;
        if (brace == 0 && (c == '(' || c == ')' || c == ',')) c = ' ';
    }
    return r;
}

// Reads one logical line per call of statement() and adds the resulting cards to the netlist it
// was given. State carries over between calls: parameters, global nodes, element names and the
// size of the expansion so far, so the order of the lines matters. Inside a subcircuit instance,
// scope_ redirects the names and parameters that the helpers look up. Netlist, subcircuit library
// and limits are references and must outlive the reader.
class Reader {
public:
    Reader(Netlist& n, const SubcircuitLibrary& subcircuits, const ReadLimits& limits)
        : n_(n), subcircuits_(subcircuits), limits_(limits) {
        // Elements already in the netlist take part in the duplicate check.
        for (const auto& e : n_.elements) element_names_.insert(e.name);
    }

    void statement(const Line& line) {
        // fail() and the new cards take their place from here, so it must be set before anything
        // is parsed. The text must not be empty, since its first character chooses the handler;
        // collect_lines drops empty lines.
        where_ = line.where;
        const std::string& s = line.text;
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
        if (c == '.') return dot(s);
        switch (c) {
            case 'r':
            case 'c':
            case 'l':
                return passive(c, tokenize(s, where_));
            case 'd':
                return diode(tokenize(s, where_));
            case 'v':
            case 'i':
                // Sources alone lose their parentheses and commas before tokenizing. Elsewhere
                // they carry meaning, as in the v(node) value of a plug-in parameter.
                return source(c, tokenize(blank_punctuation(s), where_));
            case 'e':
            case 'g':
                return controlled(c, tokenize(s, where_));
            case 'n':
                return plugin_device(tokenize(s, where_));
            case 'x':
                return subcircuit_instance(tokenize(s, where_));
            case 'q':
                return bipolar(tokenize(s, where_));
            default:
                fail(std::string("element type '") + s[0] + "' is not supported (R C L D V I E G N Q X are)");
        }
    }

    // A number, {expression} or .param name; never infinite or NaN, so that no
    // analysis, option or source starts from a value that compares false with
    // every bound.
    double value(const std::string& token) {
        const double v = raw_value(token);
        if (!std::isfinite(v)) fail("'" + token + "' is not a finite number");
        return v;
    }

    // Tries a braced expression, then a number, then a parameter name. The name comes last because
    // it cannot be confused with a number, which starts with a digit, a sign or a point.
    double raw_value(const std::string& token) {
        if (token.size() >= 2 && token.front() == '{' && token.back() == '}') {
            try {
                return evaluate_expression(token.substr(1, token.size() - 2), params());
            } catch (const std::runtime_error& e) {
                // The evaluator knows the reason but not the place; fail() adds the file and line.
                fail(e.what());
            }
        }
        double v;
        if (parse_spice_number(token, v)) {
            // parse_spice_number ignores what follows the scale letter, so the token is walked
            // again. "10uF" passes: digits, then letters. "1k5" fails at the 5 and "0x10" at the
            // 1, where reading on would have given 1000 and 0.
            size_t i = 0;
            // A number must not carry anything but a suffix and unit letters.
            while (i < token.size() && (std::isdigit(static_cast<unsigned char>(token[i])) || token[i] == '.' ||
                                        token[i] == '+' || token[i] == '-' ||
                                        ((token[i] == 'e' || token[i] == 'E') && i + 1 < token.size() &&
                                         (std::isdigit(static_cast<unsigned char>(token[i + 1])) ||
                                          token[i + 1] == '+' || token[i + 1] == '-'))))
                ++i;
            for (; i < token.size(); ++i)
                if (!std::isalpha(static_cast<unsigned char>(token[i]))) fail("bad number '" + token + "'");
            return v;
        }
        // Parameters are stored in lower case, so the token is folded before the lookup.
        auto it = params().find(lower(token));
        if (it != params().end()) return it->second;
        fail("expected a number, got '" + token + "'");
    }

private:
    [[noreturn]] void fail(const std::string& why) { throw NetlistError(where_, why); }

    double temperature(double celsius) {
        // Absolute zero itself is excluded, 1000 is included. The comparison is negated so that a
        // NaN would be refused as well.
        if (!(celsius > -273.15 && celsius <= 1000.0))
            fail("temperature " + std::to_string(celsius) + " degrees Celsius is outside (-273.15, 1000]");
        return celsius;
    }

    static std::string too_many_points(double points) {
        char text[96];
        std::snprintf(text, sizeof text, "%.3g points, more than the %.0f one analysis may have", points, kMaxPoints);
        return text;
    }

    // The parameters a value may name: inside a subcircuit the instance's on top of the netlist's.
    const std::map<std::string, double>& params() const { return scope_ ? scope_->params : n_.params; }
    // Every use and definition of a model goes through here, so that a model local to an instance
    // is found under the name instance_scope gave it.
    std::string model_name(const std::string& token) const {
        return scope_ ? scope_->model(lower(token)) : lower(token);
    }
    std::string node_name(const std::string& token) const { return scope_ ? scope_->node(lower(token)) : lower(token); }

    // An X line: the definition's lines read as statements in a scope of the instance's own.
    void subcircuit_instance(const std::vector<std::string>& t) {
        // The order is: check the call, build the inner scope, switch to it, set the defaults,
        // read the body, and switch back. A nested X line in the body comes back here through
        // statement().
        const SubcircuitCall call = parse_subcircuit_call(t, where_);
        const SubcircuitDefinition& d = definition_of(call);
        // Built while scope_ still is the caller's, because the nodes and values on the X line are
        // names of the caller.
        SubcircuitScope inner = instance_scope(call, d);
        SubcircuitScope* outer = scope_;
        const SourceLocation call_where = where_;
        // Points to a local variable, so it must be set back before this method returns.
        scope_ = &inner;
        // A .param of the body is the instance's own: defined twice only within the one body.
        std::map<std::string, SourceLocation> outer_params;
        // Leaves an empty map for the body, so two instances of one subcircuit can each define the
        // same .param. The swap after the body brings the caller's records back.
        outer_params.swap(param_where_);
        // The defaults see the instance's parameters given before them.
        where_ = d.where;
        // Each default is evaluated in the inner scope, in order, and stored before the next one
        // is read. With the defaults w=1 and l=2*w and an X line giving w=3, w is skipped and l
        // becomes 6. Errors point to the definition because where_ was moved there.
        for (const auto& [name, text] : d.defaults)
            if (!given(call, name)) inner.params[name] = value("{" + text + "}");
        for (const Line& line : d.body) statement(line);
        param_where_.swap(outer_params);
        scope_ = outer;
        // The body left where_ at its last line; later messages about this statement must name the
        // X line again.
        where_ = call_where;
    }

    static bool given(const SubcircuitCall& call, const std::string& name) {
        for (const auto& v : call.values)
            if (v.first == name) return true;
        return false;
    }

    // The definition an X line places, checked against the line and against runaway expansion.
    const SubcircuitDefinition& definition_of(const SubcircuitCall& call) {
        auto def = subcircuits_.find(call.subcircuit);
        if (def == subcircuits_.end()) fail(call.name + ": unknown subcircuit '" + call.subcircuit + "'");
        const SubcircuitDefinition& d = def->second;
        // Ports are matched by position in instance_scope, which indexes call.nodes by port number
        // and so relies on equal counts.
        if (call.nodes.size() != d.ports.size())
            fail(call.name + ": subcircuit " + d.name + " has " + std::to_string(d.ports.size()) +
                 " nodes, the line gives " + std::to_string(call.nodes.size()));
        for (const auto& [name, text] : call.values) {
            bool known = false;
            // A parameter can be set from outside only if the definition declares it with a
            // default, so a misspelt name is an error instead of being dropped silently.
            for (const auto& p : d.defaults) known = known || p.first == name;
            if (!known) fail(call.name + ": subcircuit " + d.name + " has no parameter " + name);
        }
        // Instances of instances multiply: a netlist that would expand beyond any circuit's size is
        // refused before it is read.
        if (!scope_) {
            // Asked for X lines of the netlist itself, as the size already includes the instances
            // nested inside. Counting those again when their lines are read would charge them
            // twice.
            const long size = expanded_size(subcircuits_, d.name, limits_.subcircuit_depth, expanded_sizes_);
            // Both special results must be handled before the size is added to the total, as they
            // are markers and not line counts.
            if (size == kContainsItself) fail(call.name + ": subcircuit " + d.name + " contains itself");
            if (size == kNestedTooDeep)
                fail(call.name + ": subcircuits nested more than " + std::to_string(limits_.subcircuit_depth) +
                     " deep");
            expanded_lines_ += size;
        }
        // The total runs over all instances so far: many small ones reach the limit just as one
        // large one does.
        if (expanded_lines_ > limits_.expanded_lines)
            fail(call.name + ": the subcircuits expand to more than " + std::to_string(limits_.expanded_lines) +
                 " lines");
        return d;
    }

    // Names, ports, local models and the X line's values (read in the caller's scope) of an instance.
    SubcircuitScope instance_scope(const SubcircuitCall& call, const SubcircuitDefinition& d) {
        SubcircuitScope inner;
        // An instance placed by the netlist itself has depth 1, one inside it depth 2.
        inner.depth = scope_ ? scope_->depth + 1 : 1;
        if (inner.depth > limits_.subcircuit_depth)
            fail(call.name + ": subcircuits nested more than " + std::to_string(limits_.subcircuit_depth) + " deep");
        // Nested instances chain their names: x2 inside x1 has the prefix "x1.x2.", which keeps
        // the contents of different instances apart.
        inner.prefix = (scope_ ? scope_->prefix : std::string()) + call.name + ".";
        // A pointer to the reader's own set. parse_netlist reads the .global lines before any X
        // line, so the set is filled by then.
        inner.globals = &globals_;
        // Maps each port to the node outside it. node_name still works in the caller's scope, so a
        // port of a nested instance ends at the outermost node it is wired to.
        for (size_t i = 0; i < d.ports.size(); ++i) inner.ports[d.ports[i]] = node_name(call.nodes[i]);
        if (scope_) inner.models = scope_->models;
        // Looks through the body for model cards before any of its lines is read, so an element
        // may stand before its .model. In instance x1 the model qm becomes x1.qm and hides an
        // outer model of that name.
        for (const Line& line : d.body) {
            std::istringstream words(line.text);
            std::string key, model;
            words >> key >> model;
            if (lower(key) == ".model") inner.models[lower(model)] = inner.prefix + lower(model);
        }
        // Starts from a copy of what the caller sees; what the body defines changes this copy and
        // not the caller's values. The values below are evaluated with the caller's parameters, so
        // w={w*2} doubles the caller's w.
        inner.params = params();
        for (const auto& [name, text] : call.values) inner.params[name] = value("{" + text + "}");
        return inner;
    }

    // A number, an expression or a parameter: what may stand where a value goes.
    bool is_value(const std::string& token) const {
        double v;
        // Judges the form and evaluates nothing: "1k5" counts as a value here and is refused later
        // by value().
        return !token.empty() && (token.front() == '{' || parse_spice_number(token, v) || params().count(lower(token)));
    }

    // A line whose value (or model) comes one token late names one node more than its element has.
    [[noreturn]] void one_node_too_many(const ElementCard& e, const std::string& form) {
        fail(e.name + ": one node too many (" + std::string(1, static_cast<char>(std::toupper(e.type))) +
             " lines are '" + form + "')");
    }

    // Reads what the element lines have in common: the name and `nodes` node names from t[1] on.
    // The card is returned, not stored, so each handler must finish its checks and append it to
    // the netlist itself.
    ElementCard begin(char type, const std::vector<std::string>& t, size_t nodes) {
        ElementCard e;
        e.type = type;
        e.name = scope_ ? scope_->element(lower(t[0])) : lower(t[0]);
        e.where = where_;
        if (t.size() < nodes + 1) fail(e.name + ": expected " + std::to_string(nodes) + " nodes");
        for (size_t i = 1; i <= nodes; ++i) {
            if (t[i] == "=") fail(e.name + ": expected a node name, got '='");
            e.nodes.push_back(node_name(t[i]));
        }
        // Compares names after the scope has been applied, so r1 may occur in several subcircuit
        // instances but only once in each.
        if (!element_names_.insert(e.name).second) fail("element '" + e.name + "' is defined twice");
        return e;
    }

    void passive(char type, const std::vector<std::string>& t) {
        ElementCard e = begin(type, t, 2);
        if (t.size() < 4) fail(e.name + ": missing value");
        // "R1 a b r=1k", "C1 a b c=1p" as SPICE also writes them.
        const bool named = t.size() >= 6 && t[4] == "=" && lower(t[3]) == std::string(1, type);
        // "R1 a b c 1k" has a name where the value belongs and a value right after it. The message
        // then speaks of the extra node, which says more than that c is not a number.
        if (!named && t.size() >= 5 && !is_value(t[3]) && t[3] != "=" && is_value(t[4]))
            one_node_too_many(e, "n+ n- value");
        e.value = value(t[named ? 5 : 3]);
        for (size_t i = named ? 6 : 4; i < t.size(); ++i) {
            std::string k = lower(t[i]);
            // ic=value takes three tokens; two are skipped here and the loop takes the third.
            if (k == "ic" && i + 2 < t.size() && t[i + 1] == "=") {
                e.has_ic = true;
                e.ic = value(t[i + 2]);
                i += 2;
            } else if ((k == "ic" && (i + 1 >= t.size() || t[i + 1] != "=")) || k == "=") {
                fail(e.name + ": 'ic' needs '=value'");
            } else {
                fail(e.name + ": unexpected '" + t[i] + "'");
            }
        }
        // A zero resistance would mean an infinite conductance. Negative resistances are accepted,
        // and so are capacitors and inductors of value zero.
        if (type == 'r' && e.value == 0.0) fail(e.name + ": resistance must not be zero");
        if (type != 'r' && e.value < 0.0) fail(e.name + ": value must not be negative");
        n_.elements.push_back(std::move(e));
    }

    void diode(const std::vector<std::string>& t) {
        ElementCard e = begin('d', t, 2);
        if (t.size() < 4) fail(e.name + ": missing model name");
        e.model = model_name(t[3]);
        // The area defaults to 1. Whether the model exists and is a diode model is checked in
        // parse_netlist, since its card may follow later.
        e.value = 1.0;
        if (t.size() > 4 && !is_value(t[4]) && t[4] != "=") one_node_too_many(e, "anode cathode MODEL [area]");
        if (t.size() > 4) e.value = value(t[4]);
        if (t.size() > 5) fail(e.name + ": unexpected '" + t[5] + "'");
        n_.elements.push_back(std::move(e));
    }

    void source(char type, const std::vector<std::string>& t) {
        // A cursor i walks over the tokens after the nodes. DC, AC and waveform parts may come in
        // any order, while a bare number is taken as the DC value in the first place after the
        // nodes and nowhere else.
        ElementCard e = begin(type, t, 2);
        SourceCard& src = e.source;
        size_t i = 3;
        auto number_at = [&](size_t k) {
            if (k >= t.size()) fail(e.name + ": missing value");
            const double v = value(t[k]);
            // The bound holds for every number of a source, waveform arguments and AC values
            // included.
            if (std::fabs(v) > kMaxSourceValue) fail(e.name + ": '" + t[k] + "' is beyond the 1e20 a source may take");
            return v;
        };
        auto is_number = [&](size_t k) {
            double v;
            return k < t.size() &&
                   (parse_spice_number(t[k], v) || t[k].front() == '{' || n_.params.count(lower(t[k])) > 0);
        };
        while (i < t.size()) {
            std::string k = lower(t[i]);
            // SPICE also writes dc=5 and ac=1.
            const bool assigned = i + 1 < t.size() && t[i + 1] == "=" && (k == "dc" || k == "ac");
            if (k == "dc") {
                // `assigned` counts as 0 or 1: "dc 5" has its value at i + 1 and uses two tokens,
                // "dc=5" has it at i + 2 and uses three.
                src.dc = number_at(i + 1 + assigned);
                src.has_dc = true;
                i += 2 + assigned;
            } else if (k == "ac") {
                i += 1 + assigned;
                // A bare "ac" means magnitude 1. Up to two numbers after it replace the magnitude
                // and then the phase.
                src.ac_magnitude = 1.0;
                if (is_number(i)) src.ac_magnitude = number_at(i++);
                if (is_number(i)) src.ac_phase_deg = number_at(i++);
            } else if (k == "pulse" || k == "sin" || k == "sine" || k == "pwl" || k == "exp") {
                // Constant is the state before a waveform is read, so any other shape means this
                // one is the second.
                if (src.wave.shape != Waveform::Shape::Constant) fail(e.name + ": more than one waveform");
                src.wave.shape = k == "pulse"                ? Waveform::Shape::Pulse
                                 : k == "sin" || k == "sine" ? Waveform::Shape::Sin
                                 : k == "pwl"                ? Waveform::Shape::Pwl
                                                             : Waveform::Shape::Exp;
                ++i;
                while (is_number(i)) src.wave.args.push_back(number_at(i++));
                // Checked at once, while the arguments are known to belong to this waveform.
                // "sine" is passed as "sin", the one spelling check_waveform compares with.
                check_waveform(e.name, k == "sine" ? "sin" : k, src.wave);
            } else if (is_number(i) && !src.has_dc && i == 3) {
                src.dc = number_at(i++);
                src.has_dc = true;
            } else if (i == 3 && t.size() > 4 && (is_number(4) || lower(t[4]) == "dc" || lower(t[4]) == "ac")) {
                one_node_too_many(e, "n+ n- [DC] value [AC mag [phase]] [waveform]");
            } else {
                fail(e.name + ": unexpected '" + t[i] + "'");
            }
        }
        // PULSE(0 5 ...) takes its first argument, 0. PWL(0 2 1u 5) takes the second, 2, because
        // its first argument is a time. A DC value on the line has priority.
        if (!src.has_dc && src.wave.shape != Waveform::Shape::Constant && !src.wave.args.empty()) {
            // The DC value of a waveform source is its value at time zero.
            src.dc = src.wave.shape == Waveform::Shape::Pwl && src.wave.args.size() >= 2 ? src.wave.args[1]
                                                                                         : src.wave.args[0];
        }
        n_.elements.push_back(std::move(e));
    }

    void check_waveform(const std::string& name, const std::string& kind, const Waveform& w) {
        // The waveform code may rely on these counts: optional arguments can be missing only at
        // the end of the list.
        size_t n = w.args.size();
        if (kind == "pulse" && (n < 2 || n > 7)) fail(name + ": PULSE takes 2 to 7 values (v1 v2 td tr tf pw per)");
        if (kind == "sin" && (n < 3 || n > 6)) fail(name + ": SIN takes 3 to 6 values (vo va freq td theta phase)");
        if (kind == "exp" && (n < 2 || n > 6)) fail(name + ": EXP takes 2 to 6 values (v1 v2 td1 tau1 td2 tau2)");
        if (kind == "pwl") {
            if (n < 2 || n % 2 != 0) fail(name + ": PWL takes pairs of time and value");
            // Times sit at the even places, so each is compared with the one two places before.
            // Equal times are allowed and make a step.
            for (size_t k = 2; k < n; k += 2)
                if (w.args[k] < w.args[k - 2]) fail(name + ": PWL times must not decrease");
        }
    }

    void controlled(char type, const std::vector<std::string>& t) {
        ElementCard e = begin(type, t, 4);
        if (t.size() < 6) fail(e.name + ": missing gain");
        // Seven tokens with a name at t[5] and a value at t[6] mean a fifth node, not a nonlinear
        // source; this must be tested before the general length error.
        if (t.size() == 7 && !is_value(t[5]) && is_value(t[6])) one_node_too_many(e, "n+ n- nc+ nc- gain");
        if (t.size() > 6) fail(e.name + ": unexpected '" + t[6] + "' (only the linear form is supported)");
        e.value = value(t[5]);
        n_.elements.push_back(std::move(e));
    }

    // Settles whether a parameter is a number now or a name that is resolved later. Expressions
    // and numbers are evaluated here; TEMP, .param names of the netlist and single node voltages
    // stay names.
    PluginValue plugin_value(const std::string& token) {
        PluginValue v;
        if (token.size() >= 2 && token.front() == '{') {
            v.number = value(token);
            // An expression is fixed at this point with the parameters known so far, unlike a bare
            // .param name, which stays a name.
            return v;
        }
        double d;
        std::string lt = lower(token);
        if (parse_spice_number(token, d)) {
            v.number = value(token);
            return v;
        }
        // A parameter of the subcircuit instance is a number; a .param of the netlist stays a name.
        if (scope_ && scope_->params.count(lt) && !n_.params.count(lt)) {
            v.number = scope_->params.at(lt);
            return v;
        }
        v.is_number = false;
        const bool node_voltage =
            lt.size() > 3 && lt.rfind("v(", 0) == 0 && lt.back() == ')' && lt.find(',') == std::string::npos;
        if (lt != "temp" && n_.params.count(lt) == 0 && !node_voltage)
            fail("'" + token + "' is neither a number nor a host quantity (TEMP, a .param name or v(node))");
        // Removes "v(" and ")" to get the node: v(out) has 6 characters, of which 3 from position
        // 2 are "out". Inside a subcircuit the node is then translated as on an element line.
        if (node_voltage) lt = "v(" + node_name(lt.substr(2, lt.size() - 3)) + ")";
        v.name = lt;
        return v;
    }

    // PARAM=value pairs and list="..." of a plug-in model or instance.
    void plugin_params(const std::vector<std::string>& t, size_t from,
                       std::vector<std::pair<std::string, PluginValue>>& out, bool& has_list, std::string& list) {
        // Each entry is three tokens: name, '=' and value. `out` keeps the order in which they
        // were written.
        for (size_t i = from; i < t.size(); i += 3) {
            if (i + 2 >= t.size() || t[i + 1] != "=") fail("expected PARAM=value, got '" + t[i] + "'");
            std::string key = upper(t[i]);
            // list= is not stored among the parameters; its text goes to `list` without the quotes
            // and with its case unchanged.
            if (key == "LIST") {
                std::string raw = t[i + 2];
                if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
                    fail("list= needs a quoted text: list=\"1,0,0,...\"");
                has_list = true;
                list = raw.substr(1, raw.size() - 2);
                continue;
            }
            for (const auto& p : out)
                if (p.first == key) fail("parameter " + key + " given twice");
            out.push_back({key, plugin_value(t[i + 2])});
        }
    }

    // Q<name> collector base emitter [substrate] MODEL [area] [area=a] [m=n] [off]: the substrate node
    // is there when the token after the fourth names no number or keyword. m parallel devices are one
    // of m times the area.
    void bipolar(const std::vector<std::string>& t) {
        // True for a token that cannot be a model name: a number, an expression, a known keyword
        // or the left side of an assignment. t[k] is never empty, since tokenize() drops empty
        // tokens.
        auto is_keyword = [&](size_t k) {
            std::string w = lower(t[k]);
            double v;
            return w == "=" || w == "off" || w == "area" || w == "ic" || w == "temp" || w == "dtemp" || w == "m" ||
                   parse_spice_number(t[k], v) || t[k].front() == '{' || (k + 1 < t.size() && t[k + 1] == "=");
        };
        if (t.size() < 5) fail(lower(t[0]) + ": expected collector base emitter [substrate] MODEL");
        // "Q1 c b e s qm" has four nodes: s is no known model and qm is no keyword. In "Q1 c b e
        // qm 2" the token after qm is a number, so qm is the model even if its card has not been
        // read yet.
        const bool four = t.size() >= 6 && !n_.models.count(model_name(t[4])) &&
                          !(scope_ && scope_->models.count(lower(t[4]))) && !is_keyword(5);
        ElementCard e = begin('q', t, four ? 4 : 3);
        size_t i = four ? 5 : 4;
        if (t[i] == "=") fail(e.name + ": missing model name");
        e.model = model_name(t[i++]);
        const size_t after_model = i;
        e.value = 1.0;
        double v, parallel = 1.0;
        // A number directly after the model is the area, unless '=' follows.
        if (i < t.size() && (parse_spice_number(t[i], v) || t[i].front() == '{') &&
            (i + 1 >= t.size() || t[i + 1] != "="))
            e.value = value(t[i++]);
        for (; i < t.size(); ++i) {
            std::string k = lower(t[i]);
            if ((k == "area" || k == "m") && i + 2 < t.size() && t[i + 1] == "=") {
                (k == "m" ? parallel : e.value) = value(t[i + 2]);
                i += 2;
            } else if (k == "off" ||
                       ((k == "ic" || k == "temp" || k == "dtemp") && i + 2 < t.size() && t[i + 1] == "=")) {
                // The analyses do not use these settings, so the line is accepted with a warning
                // instead of an error.
                n_.warnings.push_back(where_.file + ":" + std::to_string(where_.line) + ": " + e.name + ": '" + k +
                                      "' ignored");
                if (k != "off") {
                    i += 2;
                    // ic=vbe,vce: the second value is a token of its own once commas are blanks.
                    while (i + 1 < t.size() && t[i + 1] != "=" && lower(t[i + 1]) != "area" &&
                           parse_spice_number(t[i + 1], v))
                        ++i;
                }
            } else if (i == after_model && !is_keyword(i)) {
                one_node_too_many(e, "collector base emitter [substrate] MODEL [area]");
            } else {
                fail(e.name + ": unexpected '" + t[i] + "'");
            }
        }
        // The area must not be zero, because map_bipolar_transistors divides the resistances by
        // it.
        if (e.value <= 0 || parallel <= 0) fail(e.name + ": area and m must be positive");
        // area=2 m=3 becomes one device of area 6.
        e.value *= parallel;
        n_.elements.push_back(std::move(e));
    }

    void plugin_device(const std::vector<std::string>& t) {
        ElementCard e = begin('n', t, 3);
        if (t.size() < 5 || t[4] == "=") fail(e.name + ": missing model name (N<name> base emitter collector MODEL)");
        e.model = model_name(t[4]);
        // After the model each parameter must be a name with '='. A word without one at this place
        // suggests that the real model name comes one token late.
        if (t.size() > 5 && (t.size() == 6 || t[6] != "=") && t[5] != "=" && lower(t[5]) != "list")
            one_node_too_many(e, "base emitter collector MODEL [PARAM=value ...]");
        plugin_params(t, 5, e.params, e.has_list, e.list);
        n_.elements.push_back(std::move(e));
    }

    void dot(const std::string& s) {
        // The key is lower-cased, `rest` keeps the case the user wrote because it may hold paths
        // and quoted texts. Cards that store something return at once; what reaches the end is
        // unknown and an error.
        std::string key = lower(s.substr(0, s.find_first_of(" \t")));
        std::string rest = s.substr(key.size());
        if (key == ".end") return;
        // Other cards act on the whole netlist, and the body is read once per instance, so they
        // would take effect once for every X line.
        if (scope_ && key != ".param" && key != ".model") fail(key + " is not allowed inside a subcircuit");
        if (key == ".title") {
            n_.title = trim(rest);
            return;
        }
        if (key == ".param") return param(tokenize(rest, where_));
        if (key == ".model") return model(rest);
        if (key == ".op") {
            if (!trim(rest).empty()) fail(".op takes no arguments");
            AnalysisCard a;
            a.where = where_;
            n_.analyses.push_back(a);
            return;
        }
        if (key == ".dc") return dc(tokenize(rest, where_));
        if (key == ".tran") return tran(tokenize(rest, where_));
        if (key == ".ac") return ac(tokenize(rest, where_));
        if (key == ".options" || key == ".option" || key == ".opt") return options(tokenize(rest, where_));
        if (key == ".temp") {
            auto t = tokenize(rest, where_);
            if (t.size() != 1) fail(".temp takes one temperature in degrees Celsius");
            n_.temp_celsius = temperature(value(t[0]));
            return;
        }
        if (key == ".save") return save(tokenize(blank_punctuation_save(rest), where_));
        if (key == ".plugin") {
            auto t = tokenize(rest, where_);
            if (t.size() != 2 || lower(t[0]) != "korvel") fail(".plugin takes 'korvel PATH'");
            // Relative to the file with the .plugin line, which may be an included one. A later
            // .plugin replaces an earlier one.
            n_.plugin_path = relative_to(where_.file, unquote(t[1]));
            n_.plugin_where = where_;
            return;
        }
        if (key == ".meas" || key == ".measure") {
            // Stored first and then compared with all the others, itself excluded by address. The
            // same name is allowed once per analysis kind, so a tran and an ac measure may share
            // it.
            n_.measures.push_back(parse_measure(rest, where_));
            for (const auto& m : n_.measures)
                if (&m != &n_.measures.back() && m.name == n_.measures.back().name &&
                    m.analysis == n_.measures.back().analysis)
                    fail(".meas " + m.name + " is defined twice");
            return;
        }
        if (key == ".ic" || key == ".nodeset")
            return node_voltages(key, tokenize(rest, where_), key == ".ic" ? n_.initial_conditions : n_.nodesets);
        if (key == ".global") {
            // Takes effect for instances read afterwards, which is why parse_netlist sends these
            // lines through before the element lines.
            for (const auto& node : tokenize(rest, where_)) globals_.insert(lower(node));
            return;
        }
        if (key == ".tf" || key == ".sens" || key == ".noise" || key == ".four" || key == ".pz" || key == ".disto" ||
            key == ".sp") {
            // Known cards of other simulators give a warning, so that a netlist written for them
            // still runs.
            n_.warnings.push_back(where_.file + ":" + std::to_string(where_.line) + ": " + key +
                                  " skipped (korvel-sim has no such analysis; .op .dc .tran .ac run)");
            return;
        }
        if (key == ".print" || key == ".plot" || key == ".probe" || key == ".width") {
            n_.warnings.push_back(where_.file + ":" + std::to_string(where_.line) + ": " + key +
                                  " ignored (results go to the output folder)");
            return;
        }
        fail("unknown control line '" + key + "'");
    }

    // ".ic v(a)=1 v(b)=0.5": node voltages, each node once.
    void node_voltages(const std::string& key, const std::vector<std::string>& t, std::vector<NodeVoltageCard>& out) {
        if (t.empty()) fail(key + " needs v(node)=value");
        for (size_t i = 0; i < t.size(); i += 3) {
            std::string v = lower(t[i]);
            // The shortest valid form has four characters, v(a); a comma would make it a voltage
            // between two nodes, which cannot be set.
            if (i + 2 >= t.size() || t[i + 1] != "=" || v.size() < 4 || v.rfind("v(", 0) != 0 || v.back() != ')' ||
                v.find(',') != std::string::npos)
                fail(key + ": expected v(node)=value, got '" + t[i] + "'");
            std::string node = v.substr(2, v.size() - 3);
            if (node == "0" || node == "gnd") fail(key + ": ground cannot be set");
            for (const auto& c : out)
                if (c.node == node) fail(key + ": v(" + node + ") is given twice");
            // A hold is a source through 1e10 S: held to the sources' bound.
            const double volts = value(t[i + 2]);
            if (std::fabs(volts) > kMaxSourceValue)
                fail(key + ": '" + t[i + 2] + "' is beyond the 1e20 a source may take");
            out.push_back({node, volts, where_});
        }
    }

    // ".save v(out) i(v1) nq1.vce": keep the parentheses of vector names.
    static std::string blank_punctuation_save(const std::string& s) {
        // Commas between entries become blanks and those inside parentheses stay: "v(a,b),i(v1)"
        // gives "v(a,b) i(v1)".
        std::string r = s;
        int depth = 0;
        for (char& c : r) {
            if (c == '(') ++depth;
            if (c == ')') --depth;
            if (c == ',' && depth == 0) c = ' ';
        }
        return r;
    }

    void save(const std::vector<std::string>& t) {
        for (const auto& x : t) {
            std::string v = lower(x);
            if (v == "all")
                n_.save_all = true;
            else
                n_.saves.push_back(v), n_.save_where.push_back(where_);
        }
    }

    // Reads name=value triples and evaluates each at once, so an expression can use what was
    // defined before it, even on the same line, but nothing that follows.
    void param(const std::vector<std::string>& t) {
        if (t.empty()) fail(".param needs name=value");
        for (size_t i = 0; i < t.size(); i += 3) {
            if (i + 2 >= t.size() || t[i + 1] != "=") fail(".param: expected name=value at '" + t[i] + "'");
            std::string name = lower(t[i]);
            if (!std::isalpha(static_cast<unsigned char>(name[0])) && name[0] != '_')
                fail(".param: bad name '" + t[i] + "'");
            // plugin_value treats temp as a quantity of the host before it looks at the .param
            // names, so a parameter of that name would be ambiguous.
            if (name == "temp" || name == "time") fail(".param: '" + name + "' is reserved");
            // The last of two definitions would win silently, and every use before it would have read the first.
            if (const auto first = param_where_.find(name); first != param_where_.end())
                fail(".param " + name + " is defined twice (first at " + first->second.file + ":" +
                     std::to_string(first->second.line) + ")");
            std::string text = t[i + 2];
            if (text.size() >= 2 && text.front() == '{') text = text.substr(1, text.size() - 2);
            // Inside a subcircuit the result goes to the instance's own parameters and is gone
            // when the instance has been read.
            std::map<std::string, double>& into = scope_ ? scope_->params : n_.params;
            double v;
            try {
                v = evaluate_expression(text, into);
            } catch (const std::runtime_error& e) {
                fail(std::string(".param ") + name + ": " + e.what());
            }
            // An expression can overflow or give a NaN without throwing, as sqrt(-1) does; it is
            // stopped here, where the message can name the parameter.
            if (!std::isfinite(v)) fail(".param " + name + ": '" + text + "' is not a finite number");
            into[name] = v;
            // Recorded after success, for the message about a second definition.
            param_where_[name] = where_;
        }
    }

    void model(const std::string& rest) {
        std::string r = trim(rest);
        size_t sp = r.find_first_of(" \t");
        if (sp == std::string::npos) fail(".model needs a name and a type");
        // Inside an instance this gives the same prefixed name that instance_scope registered, so
        // each instance has its own copy of the card.
        std::string name = model_name(r.substr(0, sp));
        std::string body = trim(r.substr(sp));
        // "TYPE(...)" or "TYPE (...)": the parentheses around the parameters go.
        size_t type_end = 0;
        while (type_end < body.size() && std::isalnum(static_cast<unsigned char>(body[type_end]))) ++type_end;
        // The type ends at the first character that is neither letter nor digit, so
        // "NPN(IS=1e-14)" and "npn IS=1e-14" both give npn.
        std::string type = lower(body.substr(0, type_end));
        std::string params = trim(body.substr(type_end));
        if (!params.empty() && params.front() == '(') {
            // The card must end with the closing parenthesis; text after it would leave another
            // last character and give this error.
            if (params.back() != ')') fail(".model " + name + ": missing ')'");
            params = params.substr(1, params.size() - 2);
        }
        if (n_.models.count(name)) fail(".model " + name + " is defined twice");
        ModelCard m;
        m.name = name;
        m.type = type;
        m.where = where_;
        auto t = tokenize(params, where_);
        if (type == "d") {
            static const char* known[] = {"IS", "N", "RS", "CJO", "CJ0", "VJ", "M", "TT", "BV", "IBV"};
            for (size_t i = 0; i < t.size(); i += 3) {
                if (i + 2 >= t.size() || t[i + 1] != "=") fail(".model " + name + ": expected PARAM=value");
                std::string key = upper(t[i]);
                if (std::find(std::begin(known), std::end(known), key) == std::end(known))
                    fail(".model " + name + ": diode parameter " + key +
                         " is not supported (IS N RS CJO VJ M TT BV IBV are)");
                // CJ0 with a zero is stored under CJO with the letter, so later code looks for one
                // key. When a card gives both, the later one wins.
                if (key == "CJ0") key = "CJO";
                m.numbers[key] = value(t[i + 2]);
            }
        } else if (type == "korvel") {
            plugin_params(t, 0, m.plugin_params, m.has_list, m.list);
        } else if (type == "npn" || type == "pnp") {
            // Gummel-Poon parameters, mapped to korvel's once everything is read (host/netlist/gummel_poon_map.h).
            for (size_t i = 0; i < t.size(); i += 3) {
                if (i + 2 >= t.size() || t[i + 1] != "=") fail(".model " + name + ": expected PARAM=value");
                // Vendor libraries add texts (mfg=NXP): kept as not-a-number, an error only where a
                // number is mapped (map_bipolar_transistors).
                m.numbers[upper(t[i])] = is_value(t[i + 2]) ? value(t[i + 2]) : std::nan("");
            }
            auto bf = m.numbers.find("BF");
            // The mapping divides IS by BF. A BF that is a text is NaN, for which the comparison
            // is false; map_bipolar_transistors then reports that it needs a number.
            if (bf != m.numbers.end() && bf->second <= 0) fail(".model " + name + ": BF must be positive");
        } else {
            fail(".model " + name + ": model type '" + type + "' is not supported (d, npn, pnp, korvel are)");
        }
        n_.models[name] = std::move(m);
    }

    void dc(const std::vector<std::string>& t) {
        // One sweep is four tokens and two sweeps are eight, so the loop below reads them in steps
        // of four.
        if (t.size() != 4 && t.size() != 8) fail(".dc takes SRC start stop step [SRC2 start stop step]");
        AnalysisCard a;
        a.kind = AnalysisCard::Kind::Dc;
        a.where = where_;
        double points = 1.0;
        for (size_t i = 0; i < t.size(); i += 4) {
            SweepCard s{lower(t[i]), value(t[i + 1]), value(t[i + 2]), value(t[i + 3])};
            // A step of zero is accepted when start and stop are equal, which is a single point.
            if (s.step == 0.0 && s.start != s.stop) fail(".dc: step must not be zero");
            if (s.step != 0.0 && (s.stop - s.start) / s.step < 0) fail(".dc: step has the wrong sign");
            // 0 to 5 in steps of 0.1 is floor(50 + 1e-9) + 1 = 51 points; the small addend keeps a
            // quotient just below 50 from losing the last one. Two sweeps multiply, so 51 by 11
            // makes 561 points.
            if (s.step != 0.0) points *= std::floor(std::fabs((s.stop - s.start) / s.step) + 1e-9) + 1.0;
            // Negated so that a NaN is refused along with counts that are too large.
            if (!(points <= kMaxPoints)) fail(".dc: " + too_many_points(points));
            a.sweeps.push_back(s);
        }
        n_.analyses.push_back(a);
    }

    void tran(const std::vector<std::string>& t) {
        AnalysisCard a;
        a.kind = AnalysisCard::Kind::Tran;
        a.where = where_;
        // Collects the positional numbers, while keywords and uic are handled at once and may
        // stand anywhere between them. The numbers get their meaning after the loop.
        std::vector<double> v;
        bool start_given = false, tmax_given = false;
        for (size_t i = 0; i < t.size(); ++i) {
            std::string k = lower(t[i]);
            if (i + 2 < t.size() && t[i + 1] == "=") {
                // START= and TMAX= (also TSTART=, MAXSTEP=) as keywords.
                if (k == "start" || k == "tstart")
                    a.tstart = value(t[i + 2]), start_given = true;
                else if (k == "tmax" || k == "maxstep")
                    a.tmax = value(t[i + 2]), tmax_given = true;
                else
                    fail(".tran: unknown keyword '" + t[i] + "'");
                i += 2;
            } else if (k == "uic") {
                a.uic = true;
            } else {
                v.push_back(value(t[i]));
            }
        }
        if (v.size() < 2 || v.size() > 4) fail(".tran takes tstep tstop [tstart [tmax]] [uic]");
        a.tstep = v[0];
        a.tstop = v[1];
        if (v.size() > 2) {
            // ".tran 1n 1u 0 start=0" gives the start by position and by keyword. That is an error
            // even when the values agree, so neither silently overrides the other.
            if (start_given) fail(".tran: tstart given twice");
            a.tstart = v[2];
        }
        if (v.size() > 3) {
            if (tmax_given) fail(".tran: tmax given twice");
            a.tmax = v[3];
        }
        if (a.tstep <= 0 || a.tstop <= 0) fail(".tran: tstep and tstop must be positive");
        // A start at or after tstop would leave no time span to record.
        if (a.tstart < 0 || a.tstart >= a.tstop) fail(".tran: tstart must lie in [0, tstop)");
        if (a.tmax < 0) fail(".tran: tmax must not be negative");
        n_.analyses.push_back(a);
    }

    void ac(const std::vector<std::string>& t) {
        if (t.size() != 4) fail(".ac takes dec|oct|lin N fstart fstop");
        AnalysisCard a;
        a.kind = AnalysisCard::Kind::Ac;
        a.where = where_;
        a.ac_scale = lower(t[0]);
        if (a.ac_scale != "dec" && a.ac_scale != "oct" && a.ac_scale != "lin")
            fail(".ac: scale must be dec, oct or lin");
        double n = value(t[1]);
        // The upper bound is the largest int and is tested before the cast below, because
        // converting a double that does not fit is undefined behaviour.
        if (n < 1 || n != std::floor(n) || n > 2147483647.0) fail(".ac: number of points must be a positive integer");
        a.ac_points = static_cast<int>(n);
        a.fstart = value(t[2]);
        a.fstop = value(t[3]);
        // Both logarithmic scales need a positive start; equal frequencies are allowed and give
        // one point with dec or oct.
        if (a.fstart <= 0 || a.fstop < a.fstart) fail(".ac: need 0 < fstart <= fstop");
        const double decades = std::log10(a.fstop / a.fstart);
        // dec 10 from 1 to 1e6 spans six decades: 10 * 6 + 1 = 61 points. oct 5 from 1 to 8 spans
        // three octaves: 5 * 3 + 1 = 16. With lin, N is the total itself.
        const double points = a.ac_scale == "lin"   ? n
                              : a.ac_scale == "dec" ? std::floor(n * decades + 1e-9) + 1.0
                                                    : std::floor(n * decades / std::log10(2.0) + 1e-9) + 1.0;
        if (!(points <= kMaxPoints)) fail(".ac: " + too_many_points(points));
        n_.analyses.push_back(a);
    }

    void options(const std::vector<std::string>& t) {
        SimOptions& o = n_.options;
        for (size_t i = 0; i < t.size(); ++i) {
            std::string key = lower(t[i]);
            // An option with a value takes three tokens, a switch one. The index moves on before
            // the value is looked at, so each branch below can simply end.
            if (i + 2 < t.size() && t[i + 1] == "=") {
                const std::string& val = t[i + 2];
                i += 2;
                if (key == "method") {
                    std::string m = lower(val);
                    if (m == "gear")
                        o.method = IntegrationMethod::Gear2;
                    else if (m == "trap" || m == "trapezoidal")
                        o.method = IntegrationMethod::Trapezoidal;
                    else if (m == "auto")
                        o.method = IntegrationMethod::Auto;
                    else
                        fail(".options method must be auto, gear or trap");
                    continue;
                }
                double v = value(val);
                // `v` is captured by reference and holds the value of the option at hand; `slot`
                // is written after the check has passed.
                auto positive = [&](double& slot) {
                    if (v <= 0) fail(".options " + key + " must be positive");
                    slot = v;
                };
                // Only values that an int holds ("itl4=20t" is 2e13), and at least one iteration.
                auto iterations = [&](int& slot) {
                    if (!(v >= 1 && v <= 1e6)) fail(".options " + key + " must be from 1 to 1000000");
                    slot = static_cast<int>(v);
                };
                if (key == "reltol") {
                    // A relative tolerance of 1 or more accepts any step as converged.
                    if (!(v > 0 && v < 1)) fail(".options reltol must be positive and below 1");
                    o.reltol = v;
                } else if (key == "abstol")
                    positive(o.abstol);
                else if (key == "vntol")
                    positive(o.vntol);
                else if (key == "chgtol")
                    positive(o.chgtol);
                else if (key == "trtol")
                    positive(o.trtol);
                else if (key == "gmin") {
                    // Zero is allowed, unlike for the tolerances above.
                    if (v < 0) fail(".options gmin must not be negative");
                    o.gmin = v;
                } else if (key == "hmin" || key == "dtmin") {
                    if (v < 0) fail(".options hmin must not be negative");
                    o.hmin = v;
                } else if (key == "itl1")
                    iterations(o.itl1);
                else if (key == "itl2")
                    iterations(o.itl2);
                else if (key == "itl4")
                    iterations(o.itl4);
                else if (key == "temp")
                    n_.temp_celsius = temperature(v);
                else if (key == "condense")
                    o.condense = v != 0.0;
                else if (key == "bypass")
                    o.bypass = v != 0.0;
                else if (key == "threads") {
                    // 0: chosen from the circuit's size; more than the machine's threads only oversubscribes it.
                    if (!(v >= 0 && v <= 256 && v == std::floor(v)))
                        fail(".options threads must be a whole number from 0 to 256");
                    o.threads = static_cast<int>(v);
                } else
                    ignored_option(key);
            } else if (key == "trap" || key == "gear") {
                // The bare words trap and gear mean the same as method=trap and method=gear; auto
                // needs the method= form.
                o.method = key == "gear" ? IntegrationMethod::Gear2 : IntegrationMethod::Trapezoidal;
            } else if (key == "=") {
                fail(".options: '=' without an option name");
            } else {
                // Switches of other simulators (noacct, list, accurate, ...) change no result here.
                ignored_option(key);
            }
        }
    }

    // An option korvel-sim does not have: one warning per name, never an error.
    void ignored_option(const std::string& key) {
        // insert() reports false for a name already noted, so a repeated option adds no second
        // warning.
        if (!ignored_options_.insert(key).second) return;
        n_.warnings.push_back(where_.file + ":" + std::to_string(where_.line) + ": .options " + key +
                              " ignored (not an option of korvel-sim)");
    }

    Netlist& n_;
    const SubcircuitLibrary& subcircuits_;
    const ReadLimits& limits_;
    SubcircuitScope* scope_ = nullptr;  // the instance whose lines are being read
    std::set<std::string> globals_;     // .global nodes: the same node in every subcircuit
    long expanded_lines_ = 0;           // body lines of the instances so far, their instances' included
    // Handed to expanded_size with each X line of the netlist itself.
    std::map<std::string, long> expanded_sizes_;
    std::unordered_set<std::string> element_names_;  // lower case, for the duplicate check
    std::unordered_set<std::string> ignored_options_;
    std::map<std::string, SourceLocation> param_where_;  // where each .param of the present scope was defined
    SourceLocation where_;
};

}  // namespace

// Runs in fixed stages: collect the lines, take out the subcircuits, read parameters and globals,
// read the other statements, add the control block's cards, map the bipolar transistors, complete
// the .save list and check the references. Each stage relies on what the ones before it have put
// in the netlist.
Netlist parse_netlist(const std::string& text, const std::string& name, const ReadLimits& limits) {
    Netlist n;
    n.file = name;
    CollectedLines collected;
    std::error_code ec;
    // The netlist's own path is the first entry of the stack, so a file that includes it again is
    // reported as a loop. The bytes start with its own text and the file count at zero.
    Inclusion inclusion{limits, {std::filesystem::weakly_canonical(name, ec).string()}, text.size(), 0};
    collect_lines(text, name, 0, collected, true, &n.title, inclusion);
    // Done before any statement is read, so an X line may stand before the definition it uses.
    SubcircuitLibrary subcircuits = extract_subcircuits(collected.statements);
    Reader reader(n, subcircuits, limits);
    // .param values and .global nodes hold for the whole netlist, as in SPICE: their lines are read
    // first, in order.
    auto is_param = [](const Line& line) {
        // The same test picks the lines of the first pass and leaves them out of the second, so
        // each statement is read exactly once.
        const std::string key = lower(line.text.substr(0, line.text.find_first_of(" \t")));
        return key == ".param" || key == ".global";
    };
    for (const auto& line : collected.statements)
        if (is_param(line)) reader.statement(line);
    for (const auto& line : collected.statements)
        if (!is_param(line)) reader.statement(line);
    if (!collected.control.empty()) {
        // Placed after all the cards because it must know whether the netlist has analyses of its
        // own.
        ControlPlan plan = plan_control(collected.control, !n.analyses.empty());
        // The planned cards go through the same reader as written ones, with the same checks and
        // with the line of the command in their messages.
        for (const auto& card : plan.cards) reader.statement(card);
        if (!plan.warning.empty()) n.warnings.push_back(plan.warning);
    }
    // Must come before the checks below: it turns Q elements into type 'n' and their models into
    // korvel models, which is what those checks expect. It also needs the models of all cards.
    map_bipolar_transistors(n);
    // A measure reads its vectors from the results: a .save list keeps them.
    if (!n.saves.empty() && !n.save_all)
        for (const auto& m : n.measures)
            for (const auto& v : measure_vectors(m))
                if (std::find(n.saves.begin(), n.saves.end(), v) == n.saves.end())
                    n.saves.push_back(v), n.save_where.push_back(m.where);
    // References between statements are checked once everything is read.
    for (const auto& e : n.elements) {
        // Q elements were checked during the mapping; this covers the diodes and plug-in devices.
        if ((e.type == 'd' || e.type == 'n') && !n.models.count(e.model))
            throw NetlistError(e.where, e.name + ": unknown model '" + e.model + "'");
        if (e.type == 'd' && n.models.at(e.model).type != "d")
            throw NetlistError(e.where, e.name + ": model '" + e.model + "' is not a diode model");
        if (e.type == 'n' && n.models.at(e.model).type != "korvel")
            throw NetlistError(e.where, e.name + ": model '" + e.model + "' is not a korvel model");
    }
    for (const auto& a : n.analyses)
        for (const auto& s : a.sweeps) {
            // Names are compared in lower case, as both the sweep and the element store them. A
            // control block's dc command is covered too, since its card is among the analyses by
            // now.
            auto it = std::find_if(n.elements.begin(), n.elements.end(),
                                   [&](const ElementCard& e) { return e.name == s.source; });
            if (it == n.elements.end() || (it->type != 'v' && it->type != 'i'))
                throw NetlistError(a.where, ".dc: '" + s.source + "' is not an independent source");
        }
    return n;
}

Netlist read_netlist(const std::string& path) {
    std::error_code ec;
    // A folder gets its own message ahead of the general test for regular files. A path that does
    // not exist passes both and is reported when it cannot be opened.
    if (std::filesystem::is_directory(path, ec)) throw NetlistError({path, 0}, "is a folder, not a netlist");
    if (std::filesystem::exists(path, ec) && !std::filesystem::is_regular_file(path, ec))
        throw NetlistError({path, 0}, "is not a regular file");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw NetlistError({path, 0}, "cannot open the netlist");
    // The size is tested before the content is read; a size that cannot be determined comes back
    // as the largest value and is refused too.
    if (std::filesystem::file_size(path, ec) > kMaxFileBytes)
        throw NetlistError({path, 0}, "is too large for a netlist");
    std::stringstream buf;
    buf << in.rdbuf();
    return parse_netlist(buf.str(), path);
}

}  // namespace korvel::sim
