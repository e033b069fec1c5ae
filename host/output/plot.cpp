// Plots of result files with gnuplot. gnuplot is started without a shell and
// reads its script on standard input; every text that comes from the user or
// from the file (paths, titles, vector names) enters the script only as a
// single-quoted gnuplot string, in which nothing is special but the quote.
#include "host/output/plot.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <tuple>

#include "host/output/file_io.h"
#include "host/output/plot_expression.h"
#include "host/output/process.h"

namespace korvel::sim {

namespace {

// Draws vectors of a result file as a PNG or SVG picture by way of an external gnuplot process.
// The command line becomes a PlotRequest, select_series evaluates the wanted vectors into a
// PlotData, and from that come a text data file and a gnuplot script. These two must agree: the
// scale is column 1, series s is column s + 2, and the blank lines written at curve starts are the
// block borders the script counts. Both the data file and the unfinished picture are temporary,
// and the target is replaced only after gnuplot has succeeded.
const char* const kUsage =
    "usage: korvel-sim plot FILE VECTOR... -o OUT.png|OUT.svg [options]\n"
    "  FILE        a raw file (binary or ASCII) or a CSV file written by korvel-sim run\n"
    "  VECTOR      a vector name as in the file, e.g. v(out), i(v1), q1.tempjnct, or an\n"
    "              expression of them with + - * / ( ) and numbers, e.g. 'v(a)-v(b)';\n"
    "              db(x), mag(x), ph(x), re(x), im(x) for parts of a complex vector\n"
    "              (a complex vector alone is drawn as db(x))\n"
    "options:\n"
    "  -o, --output FILE   the picture, .png or .svg (required)\n"
    "  --title TEXT        title above the plot (default: the file's title)\n"
    "  --logx, --linx      logarithmic or linear scale axis (default: log for AC)\n"
    "  --size WxH          picture size in pixels (default 1000 wide, 300 per panel)\n"
    "  --panels            one panel per VECTOR (default: one per unit)\n"
    "  -h, --help          this text\n"
    "Vectors of one unit share a panel; panels are stacked over the scale. A .dc family\n"
    "(two sources swept) draws one labelled curve per outer value, up to 16.\n";

}  // namespace

const char* plot_usage() {
    return kUsage;
}

namespace {

// Units of the plug-in's output channels, by channel name in lower case.
const std::map<std::string, std::string>& channel_units() {
    static const std::map<std::string, std::string> units = {
        {"vbe", "V"},       {"vbc", "V"},       {"vce", "V"},      {"ic", "A"},       {"ib", "A"},
        {"i_c", "A"},       {"i_b", "A"},       {"b_n", ""},       {"b_i", ""},       {"s_bjt", "S"},
        {"g_bjt", "S"},     {"cbe", "F"},       {"cbc", "F"},      {"cce", "F"},      {"tempjnct", "°C"},
        {"tempintr", "°C"}, {"tempc", "°C"},    {"pel", "W"},      {"pcond", "W"},    {"pconv", "W"},
        {"prad", "W"},      {"e_switch", "J"},  {"p_switch", "W"}, {"e_tot", "J"},    {"p_tot", "W"},
        {"delta_t", "s"},   {"step_clock", ""}, {"fault_vce", ""}, {"fault_vbe", ""}, {"fault_ic", ""},
        {"fault_ib", ""},   {"fault_temp", ""}, {"charge", ""}};
    return units;
}

// Tells which units take an SI prefix. "°C", "dB" and "°" are absent, so a temperature of 1500
// reads "1500 °C" and not "1.5 k°C".
bool is_scalable(const std::string& unit) {
    static const char* const units[] = {"V", "A", "s", "Hz", "W", "J", "F", "S", "Ω", "C", "H"};
    for (const char* u : units)
        if (unit == u) return true;
    return false;
}

// Infinite and NaN values are passed over so that they cannot decide the axis prefix. Without a
// finite value the result is 0, for which si_prefix gives no prefix.
double max_abs(const std::vector<double>& values) {
    double m = 0.0;
    for (const double v : values)
        if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    return m;
}

// Builds texts such as "Voltage (mV)" from quantity, prefix and unit; a quantity without a unit
// gets no empty brackets.
std::string axis_label(const std::string& quantity, const std::string& prefix, const std::string& unit) {
    if (unit.empty()) return quantity;
    return quantity + " (" + prefix + unit + ")";
}

// Scale factors enter the script with 17 significant digits, so that the text reads back to the
// same double.
std::string number_text(double value) {
    std::string text;
    append_g17(text, value);
    return text;
}

// "f(x)" with f one of the part functions: the function and x.
bool split_function(const std::string& text, std::string& function, std::string& argument) {
    const size_t open = text.find('(');
    // The argument needs at least one character: in "db(x)" the bracket is at 2 and the length is
    // 5, which just passes.
    if (open == std::string::npos || text.size() < open + 3 || text.back() != ')') return false;
    // db(v(a))-db(v(b)) is no part function of one argument: the first '(' must close at the end.
    int depth = 0;
    // The loop stops before the last character. In "db(a)-db(b)" the depth is back at 0 at index
    // 4, so the text is left to the expression evaluator as a whole.
    for (size_t i = open; i + 1 < text.size(); ++i)
        if ((depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0) == 0) return false;
    // The name decides: "v(out)" has the same shape, but "v" is not in the list, so it stays a
    // vector name.
    const std::string name = to_lower(text.substr(0, open));
    static const char* const functions[] = {"db", "mag", "ph", "phase", "re", "real", "im", "imag"};
    for (const char* f : functions) {
        if (name == f) {
            // Long spellings are reduced to the short ones here, since part_values and
            // expression_series compare with "ph", "re" and "im" alone.
            function = name == "phase" ? "ph" : name == "real" ? "re" : name == "imag" ? "im" : name;
            argument = text.substr(open + 1, text.size() - open - 2);
            return true;
        }
    }
    return false;
}

// The comparison ignores case, the first match wins, and -1 means that there is none.
int find_vector(const ResultTable& table, const std::string& name) {
    const std::string lower = to_lower(name);
    for (size_t v = 0; v < table.vectors.size(); ++v)
        if (to_lower(table.vectors[v].name) == lower) return static_cast<int>(v);
    return -1;
}

std::string available_vectors(const ResultTable& table) {
    std::string list;
    // An error message names at most 24 vectors and then gives the total, so that a file with
    // hundreds of them stays readable.
    const size_t shown = std::min<size_t>(table.vectors.size(), 24);
    for (size_t v = 0; v < shown; ++v) list += (v ? ", " : "") + table.vectors[v].name;
    if (shown < table.vectors.size()) list += ", ... (" + std::to_string(table.vectors.size()) + " in all)";
    return list;
}

// Creates a private folder for the plot data; an empty TMPDIR counts as unset. mkdtemp replaces
// the X characters in place, so `pattern` holds the real path afterwards. An empty string means
// failure, and the caller has to remove the folder.
std::string temp_folder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvel_plot_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::string();
    return pattern;
}

bool has_extension(const std::string& path, const char* extension) {
    const std::string lower = to_lower(path);
    const std::string ext = extension;
    // The path must be longer than the extension, so a bare ".png" is not accepted as a picture
    // name.
    return lower.size() > ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0;
}

// In a family each curve has a colour of its own, and this limit equals the number of entries in
// kColours; with more curves, colours would repeat.
constexpr size_t kMaxLabelledCurves = 16;

// The points where the curves after the first begin. A swept family: vector 1 (the outer source) is
// constant along each curve and every curve starts at the first one's scale value, whichever way the inner
// sweep runs. Any other table: where its scale turns against its first step.
std::vector<size_t> curve_starts(const ResultTable& table) {
    const auto& x = table.real[0];
    std::vector<size_t> starts;
    // Four points are the least that two curves of two points each can have.
    if (!table.complex && table.vectors.size() >= 2 && x.size() >= 4) {
        const auto& outer = table.real[1];
        bool family = true;
        for (size_t p = 1; p < x.size() && family; ++p) {
            if (outer[p] == outer[p - 1]) continue;
            // With scale 0 1 2 0 1 2 and outer values 5 5 5 6 6 6, the outer value changes at p =
            // 3. There the scale is back at its first value and the curve before has 3 points, so
            // 3 becomes a start.
            family = x[p] == x[0] && p - (starts.empty() ? 0 : starts.back()) >= 2;
            starts.push_back(p);
        }
        // The last curve needs two points as well; no later change of the outer value would have
        // checked it.
        if (family && !starts.empty() && x.size() - starts.back() >= 2) return starts;
        // An ordinary second vector that changes from point to point fails the test early, and the
        // starts gathered until then must not reach the second method.
        starts.clear();
    }
    // The sign of the first step gives the direction. For the scale 0 1 2 0 1 it is positive, and
    // the step of -2 at p = 3 starts a curve; for a falling scale the signs swap. Repeated scale
    // values give a product of 0 and start nothing.
    const double direction = x.size() > 1 ? x[1] - x[0] : 0.0;
    for (size_t p = 1; p < x.size(); ++p)
        if ((x[p] - x[p - 1]) * direction < 0) starts.push_back(p);
    return starts;
}

// The legend texts of a swept family's curves, or none when the table is not one or has too many.
std::vector<std::string> family_labels(const ResultTable& table, const std::vector<size_t>& starts) {
    // The number of curves is one more than the number of starts, because the first curve begins
    // at point 0 and is not listed.
    if (starts.empty() || starts.size() + 1 > kMaxLabelledCurves || table.vectors.size() < 2) return {};
    const auto& outer = table.real[1];
    std::vector<size_t> begins = {0};
    begins.insert(begins.end(), starts.begin(), starts.end());
    // The end of the table serves as a final border, so that the last curve is handled like the
    // others.
    begins.push_back(outer.size());
    // The starts may come from the scale's direction alone, so the outer value is checked along
    // each curve. The negated comparison also rejects NaN, which is not equal to itself.
    for (size_t k = 0; k + 1 < begins.size(); ++k)
        for (size_t p = begins[k]; p < begins[k + 1]; ++p)
            if (!(outer[p] == outer[begins[k]])) return {};
    const std::string unit = unit_of(table.vectors[1]);
    std::vector<std::string> labels;
    for (size_t k = 0; k + 1 < begins.size(); ++k)
        labels.push_back(table.vectors[1].name + " = " + value_text(outer[begins[k]], unit));
    return labels;
}

}  // namespace

// Returns the prefix and the factor that brings a value into its range. For 0.0047 the logarithm
// is about -2.33, a third of it rounds down to -1, and the exponent becomes -3: prefix "m" and
// factor 1000, which gives 4.7.
std::pair<std::string, double> si_prefix(double magnitude) {
    static const struct {
        int exponent;
        const char* prefix;
    } prefixes[] = {{-15, "f"}, {-12, "p"}, {-9, "n"}, {-6, "µ"}, {-3, "m"},
                    {0, ""},    {3, "k"},   {6, "M"},  {9, "G"},  {12, "T"}};
    // Zero, negative, infinite and NaN magnitudes have no usable logarithm and keep their unit
    // unscaled.
    if (!(magnitude > 0) || !std::isfinite(magnitude)) return {"", 1.0};
    int exponent = static_cast<int>(std::floor(std::log10(magnitude) / 3.0)) * 3;
    // Beyond the table's ends the outermost prefix is used, so 1e-18 is shown as 0.001 with "f".
    exponent = std::clamp(exponent, -15, 12);
    for (const auto& p : prefixes)
        if (p.exponent == exponent) return {p.prefix, std::pow(10.0, -exponent)};
    return {"", 1.0};
}

std::string value_text(double value, const std::string& unit) {
    char buffer[64];
    if (is_scalable(unit)) {
        // The sign is dropped just for choosing the prefix; -0.0047 with unit "V" becomes "-4.7
        // mV".
        const auto [prefix, factor] = si_prefix(std::fabs(value));
        std::snprintf(buffer, sizeof buffer, "%.4g %s%s", value * factor, prefix.c_str(), unit.c_str());
    } else if (unit.empty()) {
        std::snprintf(buffer, sizeof buffer, "%.4g", value);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.4g %s", value, unit.c_str());
    }
    return buffer;
}

// Finds the unit by trying the most specific source first: the plug-in channel after the last dot,
// then the vector's declared type, then the type its name implies. An empty result stands for a
// unitless or unknown quantity.
std::string unit_of(const ResultVector& vector) {
    const std::string name = to_lower(vector.name);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot + 1 < name.size() && name.find('(') == std::string::npos) {
        const auto found = channel_units().find(name.substr(dot + 1));
        // An empty unit found here is final too. The channel "q1.charge" is unitless, although the
        // type "charge" further down would give "C".
        if (found != channel_units().end()) return found->second;
    }
    const std::string type = to_lower(vector.type);
    static const std::map<std::string, std::string> type_units = {
        {"voltage", "V"},     {"current", "A"},   {"time", "s"},     {"frequency", "Hz"},  {"temperature", "°C"},
        {"temp-sweep", "°C"}, {"power", "W"},     {"charge", "C"},   {"capacitance", "F"}, {"impedance", "Ω"},
        {"admittance", "S"},  {"res-sweep", "Ω"}, {"decibel", "dB"}, {"phase", "°"}};
    const auto found = type_units.find(type);
    if (found != type_units.end()) return found->second;
    const std::string implied = type_from_name(vector.name);
    if (implied == "voltage") return "V";
    if (implied == "current") return "A";
    if (implied == "time") return "s";
    if (implied == "frequency") return "Hz";
    if (name == "temp" || name == "temperature") return "°C";
    return "";
}

std::string quantity_of(const std::string& unit) {
    static const std::map<std::string, std::string> quantities = {
        {"V", "Voltage"}, {"A", "Current"},    {"s", "Time"},        {"Hz", "Frequency"},  {"°C", "Temperature"},
        {"W", "Power"},   {"J", "Energy"},     {"F", "Capacitance"}, {"S", "Conductance"}, {"Ω", "Resistance"},
        {"C", "Charge"},  {"H", "Inductance"}, {"dB", "Magnitude"},  {"°", "Phase"}};
    const auto found = quantities.find(unit);
    // Unitless and unknown units share the heading "Value".
    return found == quantities.end() ? "Value" : found->second;
}

std::string png_terminal(int width, int height, const std::string& picture) {
    const std::string size = std::to_string(width) + "," + std::to_string(height);
    // The choice is made inside gnuplot when the script runs, since pngcairo is missing from some
    // builds. "noenhanced" keeps underscores and carets in vector names as plain characters.
    std::string s = "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n";
    s += "  set terminal pngcairo size " + size + " noenhanced font 'sans,10' background rgb 'white'\n";
    s += "} else {\n";
    s += "  set terminal png size " + size + " noenhanced background rgb 'white'\n";
    s += "}\n";
    s += "set output " + gnuplot_quote(picture) + "\n";
    return s;
}

// Inside single quotes gnuplot reads a doubled quote as one, so "it's" becomes 'it''s'. Control
// characters turn into spaces, because a line break would end the command in the middle of the
// string.
std::string gnuplot_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Where char is signed, the bytes of UTF-8 text such as "µ" are negative and would pass
        // for control characters without this cast.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\'')
            quoted += "''";
        else if (u < 0x20 || u == 0x7f)
            quoted += ' ';
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

namespace {

// The values of a part function (db, mag, ph with its phase unwrapped, re, im) of complex values.
std::vector<double> part_values(const std::string& function, const std::vector<std::complex<double>>& z) {
    std::vector<double> out(z.size());
    double previous_phase = 0.0, unwrap = 0.0;
    for (size_t p = 0; p < z.size(); ++p) {
        // The real part serves both "re" and an empty function name, which is how real vectors and
        // expressions come through unchanged.
        double value = z[p].real();
        if (function == "db") {
            // A magnitude of 0 gives minus infinity, which write_plot_data later writes as NaN.
            value = 20.0 * std::log10(std::abs(z[p]));
        } else if (function == "mag") {
            value = std::abs(z[p]);
        } else if (function == "im") {
            value = z[p].imag();
        } else if (function == "ph") {
            // std::arg jumps between -180 and 180 degrees, so whole turns are added to keep
            // neighbouring points within 180 degrees. After 170 a raw phase of -170 would be a
            // step of -340; `unwrap` grows to 360 and the value becomes 190. The offset stays in
            // force for the points that follow.
            const double phase = std::arg(z[p]) * 180.0 / M_PI;
            if (p > 0) {
                while (phase + unwrap - previous_phase > 180.0) unwrap -= 360.0;
                while (phase + unwrap - previous_phase < -180.0) unwrap += 360.0;
            }
            value = phase + unwrap;
            previous_phase = value;
        }
        out[p] = value;
    }
    return out;
}

// One series: a vector, an expression of vectors, or a part function of either; a complex one alone is
// drawn as its db.
bool expression_series(const ResultTable& table, const std::string& wanted, PlotSeries& series, std::string& error) {
    std::string function, argument = wanted;
    // The whole text is tried as a vector name first, so a vector that is itself called "db(x)" in
    // the file is taken as it stands.
    if (find_vector(table, wanted) < 0) split_function(wanted, function, argument);
    PlotValues values;
    if (!evaluate_plot_expression(table, argument, unit_of, values, error)) return false;
    // A complex value cannot be drawn as one line, so its magnitude in decibels is chosen when no
    // part was asked for.
    if (function.empty() && values.complex) function = "db";
    const int index = find_vector(table, argument);
    // The lookup ignores case, so the label takes the spelling of the file and not that of the
    // command line.
    const std::string name = index >= 0 ? table.vectors[index].name : argument;
    series.label = function.empty() ? name : function + "(" + name + ")";
    // Decibels and phase replace the unit of the argument, while mag, re and im keep it.
    series.unit = function == "db" ? "dB" : function == "ph" ? "°" : values.unit;
    series.values = part_values(function, values.values);
    return true;
}

}  // namespace

// Fills `data` with the scale, the curve borders and one series per wanted vector. Returns false
// with `error` when the table is malformed, a text cannot be evaluated or the scale does not suit
// a logarithmic axis.
bool select_series(const ResultTable& table, const PlotRequest& request, PlotData& data, std::string& error) {
    if (!check_table(table, error)) return false;
    if (request.vectors.empty()) {
        error = "no vector to plot; the file has: " + available_vectors(table);
        return false;
    }
    // make_plot may call this for several plots with the same object, so whatever a failed attempt
    // left behind is dropped first.
    data = PlotData();
    data.x = table.real[0];
    const ResultVector& scale = table.vectors[0];
    data.x_unit = unit_of(scale);
    const std::string scale_type = to_lower(scale.type);
    const std::string scale_name = to_lower(scale.name);
    if (scale_type == "time" || scale_type == "frequency" || scale_name == "time" || scale_name == "frequency")
        data.x_label = quantity_of(data.x_unit);
    else
        data.x_label = scale.name;
    const bool ac = table.complex || scale_type == "frequency" || scale_name == "frequency";
    // 1 forces a logarithmic axis, 0 a linear one, and -1 leaves the choice to the kind of table.
    data.log_x = request.log_x == 1 || (request.log_x == -1 && ac);
    data.curve_starts = curve_starts(table);
    data.curve_labels = family_labels(table, data.curve_starts);
    data.panel_per_series = request.panels;
    // The check covers the automatic choice too: an AC table whose scale contains 0 is refused
    // unless a linear axis is requested. The negated comparison catches NaN as well.
    if (data.log_x) {
        for (const double x : data.x) {
            if (!(x > 0)) {
                error = "the scale " + scale.name + " has values <= 0 and cannot be drawn logarithmic";
                return false;
            }
        }
    }

    for (const std::string& wanted : request.vectors) {
        PlotSeries series;
        if (!expression_series(table, wanted, series, error)) {
            error += " in " + request.input + "; it has: " + available_vectors(table);
            return false;
        }
        // The position in this list fixes the data column, the colour and the order of the panels.
        data.series.push_back(std::move(series));
    }
    return true;
}

// Writes one line per point: the scale, then the series in order, separated by spaces. Each series
// must hold a value for every scale point, because the length of the scale alone bounds the loop.
bool write_plot_data(const PlotData& data, const std::string& path, std::string& error) {
    AtomicFile file;
    if (!file.open(path, error)) return false;
    std::string text;
    size_t next_curve = 0;
    for (size_t p = 0; p < data.x.size(); ++p) {
        // A blank line ends a curve: gnuplot draws no retrace line, and `every` counts it as a block.
        if (next_curve < data.curve_starts.size() && data.curve_starts[next_curve] == p) text += '\n', ++next_curve;
        // Infinities and NaN are both written as "NaN", the text that the script declares as
        // missing data; a gap in the columns would shift the later series.
        const auto put = [&text](double v) {
            if (std::isfinite(v))
                append_g17(text, v);
            else
                text += "NaN";
        };
        put(data.x[p]);
        for (const auto& series : data.series) {
            text += ' ';
            put(series.values[p]);
        }
        text += '\n';
        // The text is handed on whenever it passes 65536 bytes, so a long result does not have to
        // fit into one string.
        if (text.size() > (1 << 16)) {
            file.write(text);
            text.clear();
        }
    }
    file.write(text);
    return file.commit(error);
}

namespace {

// Panels: one per unit, in order of first appearance, each with the series it shows.
struct Panels {
    // The two lists run in parallel: members[i] holds indices into PlotData::series for the panel
    // with units[i].
    std::vector<std::string> units;
    std::vector<std::vector<size_t>> members;
};

Panels group_panels(const PlotData& data) {
    Panels p;
    for (size_t s = 0; s < data.series.size(); ++s) {
        const auto found = std::find(p.units.begin(), p.units.end(), data.series[s].unit);
        // With one panel per series a new panel opens even when its unit has appeared before, so
        // `units` may then hold duplicates.
        if (found == p.units.end() || data.panel_per_series) {
            p.units.push_back(data.series[s].unit);
            p.members.push_back({s});
        } else {
            p.members[static_cast<size_t>(found - p.units.begin())].push_back(s);
        }
    }
    return p;
}

// The position in the list plus one is the gnuplot line type number, so reordering the entries
// changes the colours of existing plots.
constexpr std::array<const char*, 16> kColours = {"#0072b2", "#d55e00", "#009e73", "#cc79a7", "#e69f00", "#56b4e9",
                                                  "#000000", "#999999", "#882255", "#117733", "#332288", "#ddcc77",
                                                  "#aa4499", "#44aa99", "#661100", "#6699cc"};
constexpr std::array<const char*, 8> kDashes = {"solid",  "(12,6)",         "(3,4)", "(12,4,3,4)",
                                                "(24,8)", "(12,4,3,4,3,4)", "(6,6)", "(24,6,6,6)"};

// The line type and dash type of curve `n` among curves told apart by colour first.
std::string curve_style(size_t colour, size_t dash) {
    // gnuplot counts both types from 1. When the colours run out, the dash moves on: colour 17
    // with dash 0 gives line type 2 and dash type 2, so it differs from colour 1, which has dash
    // type 1.
    return " lt " + std::to_string(colour % kColours.size() + 1) + " dt " +
           std::to_string((dash + colour / kColours.size()) % kDashes.size() + 1);
}

// The terminal, the line types, the axes' formats and the layout of the panels.
std::string script_settings(const PlotData& data, const std::string& output_file, bool svg, int width, int height,
                            size_t panels) {
    std::string s;
    s += "set encoding utf8\n";
    if (svg) {
        const std::string size = std::to_string(width) + "," + std::to_string(height);
        s += "set terminal svg size " + size + " dynamic noenhanced font 'sans,12' background rgb 'white'\n";
        s += "set output " + gnuplot_quote(output_file) + "\n";
    } else {
        s += png_terminal(width, height, output_file);
    }
    // Sixteen colours that stay apart on white (the first eight also for most colour-blind readers), and
    // eight dash patterns: no two of 16 curves look alike, nor of 16 vectors of a family.
    for (size_t c = 0; c < kColours.size(); ++c)
        s += "set linetype " + std::to_string(c + 1) + " lc rgb '" + kColours[c] + "' lw 1.5\n";
    s += "set linetype cycle " + std::to_string(kColours.size()) + "\n";
    for (size_t d = 0; d < kDashes.size(); ++d) s += "set dashtype " + std::to_string(d + 1) + " " + kDashes[d] + "\n";
    s += "set datafile missing 'NaN'\n";
    s += "set grid\n";
    // A family's legend is long: beside the plot, not over its curves.
    s += data.curve_labels.empty() ? "set key top right opaque box\n" : "set key outside right top box\n";
    // The x axis ends exactly at the first and last data value instead of being extended to the
    // next tick mark.
    s += "set autoscale xfix\n";
    if (data.log_x) {
        s += "set logscale x\n";
        // gnuplot itself adds the prefix to each tick, such as "1k" for 1000; this suits an axis
        // that spans many decades, where one common factor would not.
        s += "set format x '%.0s%c'\n";
    } else {
        s += "set format x '%g'\n";
    }
    s += "set format y '%g'\n";
    if (panels > 1) {
        // The upper margin is a fraction of the picture's height; with a title it is lowered to
        // leave room for the text.
        const double top = data.title.empty() ? 0.97 : 0.93;
        // In a multiplot the title belongs to the layout. Set as an ordinary title, it would be
        // repeated above every panel.
        s += "set multiplot layout " + std::to_string(panels) + ",1";
        if (!data.title.empty()) s += " title " + gnuplot_quote(data.title);
        // Fixed left and right margins line the panels up, so that equal scale values stand above
        // one another whatever the width of the tick labels.
        s += " margins 0.1,0.97,0.08," + number_text(top) + " spacing 0,0.05\n";
    } else if (!data.title.empty()) {
        s += "set title " + gnuplot_quote(data.title) + "\n";
    }
    return s;
}

// One panel's plot command: its series (or, for a family, one curve per data block and series).
std::string panel_plot(const PlotData& data, const std::string& data_file, const std::vector<size_t>& members,
                       const std::string& x_expr, double factor) {
    std::string s = "plot ";
    bool first = true;
    for (const size_t index : members) {
        // Column 1 is the scale and gnuplot counts from 1, so series 0 is "$2".
        const std::string column = "$" + std::to_string(index + 2);
        const std::string y_expr = factor == 1.0 ? "(" + column + ")" : "(" + column + "*" + number_text(factor) + ")";
        const std::string using_part = " using " + x_expr + ":" + y_expr;
        if (data.curve_labels.empty()) {
            if (!first) s += ", \\\n     ";
            first = false;
            // The style follows the index among all series and not the place within the panel, so
            // two panels do not both start with the first colour.
            s += gnuplot_quote(data_file) + using_part + " with lines" + curve_style(index, 0) + " title " +
                 gnuplot_quote(data.series[index].label);
            continue;
        }
        // A family: one colour per curve (data block), one dash type per vector.
        for (size_t k = 0; k < data.curve_labels.size(); ++k) {
            if (!first) s += ", \\\n     ";
            first = false;
            // "every :::k::k" selects data block k, counted from 0. Blocks are separated by the
            // blank lines of write_plot_data, so block k is the curve that curve_labels[k] names.
            s += gnuplot_quote(data_file) + " every :::" + std::to_string(k) + "::" + std::to_string(k) + using_part +
                 " with lines" + curve_style(k, index) + " title " +
                 gnuplot_quote(data.series[index].label + ", " + data.curve_labels[k]);
        }
    }
    return s + "\n";
}

}  // namespace

// Builds the whole script as text and touches no file. Scaling is done in the plot commands, so
// the data file keeps the plain values and the axis label carries the matching prefix.
std::string plot_script(const PlotData& data, const std::string& data_file, const std::string& output_file, bool svg,
                        int width, int height) {
    const Panels p = group_panels(data);
    const size_t panels = p.units.size();
    std::string x_prefix;
    double x_factor = 1.0;
    // A logarithmic axis keeps its plain values, because its tick format already adds prefixes. On
    // a linear one a largest time of 0.005 gives the factor 1000, the expression "($1*1000)" and
    // the label "Time (ms)".
    if (!data.log_x && is_scalable(data.x_unit)) std::tie(x_prefix, x_factor) = si_prefix(max_abs(data.x));
    std::string s = script_settings(data, output_file, svg, width, height, panels);
    const std::string x_label = axis_label(data.x_label, x_prefix, data.x_unit);
    const std::string x_expr = x_factor == 1.0 ? "($1)" : "($1*" + number_text(x_factor) + ")";
    for (size_t panel = 0; panel < panels; ++panel) {
        const std::string& unit = p.units[panel];
        std::string prefix;
        double factor = 1.0;
        if (is_scalable(unit)) {
            double m = 0.0;
            // The series of a panel share one axis, so its largest value sets the prefix for all
            // of them.
            for (const size_t index : p.members[panel]) m = std::max(m, max_abs(data.series[index].values));
            std::tie(prefix, factor) = si_prefix(m);
        }
        // The panels stand over the same scale, so the bottom one alone carries its label.
        if (panel + 1 == panels)
            s += "set xlabel " + gnuplot_quote(x_label) + "\n";
        else
            s += "unset xlabel\n";
        s += "set ylabel " + gnuplot_quote(axis_label(quantity_of(unit), prefix, unit)) + "\n";
        s += panel_plot(data, data_file, p.members[panel], x_expr, factor);
    }
    if (panels > 1) s += "unset multiplot\n";
    // Closing the output makes gnuplot finish the picture file.
    s += "unset output\n";
    return s;
}

// Runs the whole path from the input file to the finished picture. The output's extension is
// checked first, before any file is read.
bool make_plot(const PlotRequest& request, std::string& error) {
    const bool svg = has_extension(request.output, ".svg");
    if (!svg && !has_extension(request.output, ".png")) {
        error = request.output + ": the picture must be a .png or .svg file";
        return false;
    }
    ResultTable table;
    PlotData data;
    if (has_extension(request.input, ".raw")) {
        // A raw file may hold several plots: take the first with every vector.
        std::vector<ResultTable> plots;
        if (!read_raw_plots(request.input, plots, error)) return false;
        std::string first_error;
        bool found = false;
        for (const auto& plot : plots) {
            if (select_series(plot, request, data, error)) {
                table = plot;
                found = true;
                break;
            }
            // When no plot fits, the message about the first one is reported; later plots would
            // otherwise overwrite it.
            if (first_error.empty()) first_error = error;
        }
        if (!found) {
            error = first_error;
            return false;
        }
    } else {
        if (!read_result_file(request.input, table, error)) return false;
        if (!select_series(table, request, data, error)) return false;
    }
    // The title comes from the request, else from the file's own title, else from the file's name.
    data.title = request.title.empty() ? table.title : request.title;
    if (data.title.empty()) data.title = std::filesystem::path(request.input).filename().string();

    std::set<std::string> units;
    for (const auto& series : data.series) units.insert(series.unit);
    const int width = request.width > 0 ? request.width : 1000;
    const int height = request.height > 0 ? request.height : 80 + 300 * static_cast<int>(units.size());

    const std::string folder = temp_folder();
    if (folder.empty()) {
        error = "cannot create a temporary folder for the plot data";
        return false;
    }
    const std::string data_file = folder + "/plot.dat";
    bool ok = write_plot_data(data, data_file, error);
    if (ok) {
        // The script is passed as a function because the temporary picture name it must contain is
        // chosen in draw_with_gnuplot.
        ok = draw_with_gnuplot(
            [&](const std::string& picture) { return plot_script(data, data_file, picture, svg, width, height); },
            request.output, error);
    }
    std::error_code ignored;
    // The folder goes whether drawing succeeded or not, and a failure to remove it does not change
    // the result.
    std::filesystem::remove_all(folder, ignored);
    return ok;
}

bool draw_with_gnuplot(const std::function<std::string(const std::string& picture)>& script, const std::string& output,
                       std::string& error) {
    // gnuplot draws into a temporary file beside the target, renamed when done; it is named as the result
    // files' temporaries are (".<name>.<pid>.0.tmp"), so that a run killed while gnuplot draws leaves one
    // that the next run in the folder recognises and removes.
    const std::filesystem::path target(output);
    // The temporary file lies in the target's own folder, so the rename stays within one file
    // system and swaps the picture in one step.
    const std::string output_temp =
        (target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".0.tmp"))
            .string();
    const ProcessResult run = run_process({"gnuplot"}, script(output_temp), true);
    // The checks follow the order of events: started, exit status, picture present and not empty,
    // renamed. An exit status of 0 is not taken as proof of a picture. The target is touched by
    // the last step alone, so an earlier picture survives a failed run.
    bool ok = false;
    std::error_code size_error;
    if (!run.started)
        error = run.error + " (install gnuplot, e.g. the Debian package gnuplot-nox)";
    else if (run.exit_status != 0)
        error = "gnuplot failed (exit " + std::to_string(run.exit_status) + "): " + run.output;
    else if (std::filesystem::file_size(output_temp, size_error) == 0 || size_error)
        error = "gnuplot wrote no picture: " + run.output;
    else if (std::rename(output_temp.c_str(), output.c_str()) != 0)
        error = output + ": cannot replace the file";
    else
        ok = true;
    std::error_code ignored;
    // After a successful rename there is nothing left under this name, and removing a missing file
    // is no error.
    std::filesystem::remove(output_temp, ignored);
    return ok;
}

// Parsing starts at argv[0], so the caller passes just the arguments that follow the subcommand.
// The exit status is 0 for success or help, 1 when the plot fails and 2 for a wrong command line.
int run_plot_command(int argc, char** argv) {
    PlotRequest request;
    std::vector<std::string> positional;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves the loop index past it, so that it is not parsed
        // again. It is taken as it is, even with a leading minus; a null result means that the
        // message has been printed.
        const auto value = [&](const char* option) -> const char* {
            if (i + 1 >= argc) {
                std::cerr << "korvel-sim plot: " << option << " needs a value\n" << kUsage;
                return nullptr;
            }
            return argv[++i];
        };
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "-o" || arg == "--output") {
            const char* v = value("-o");
            if (!v) return 2;
            request.output = v;
        } else if (arg == "--title") {
            const char* v = value("--title");
            if (!v) return 2;
            request.title = v;
        } else if (arg == "--panels") {
            request.panels = true;
        } else if (arg == "--logx") {
            request.log_x = 1;
        } else if (arg == "--linx") {
            request.log_x = 0;
        } else if (arg == "--size") {
            const char* v = value("--size");
            if (!v) return 2;
            int w = 0;
            int h = 0;
            char tail = 0;
            // The trailing %c has to stay unmatched: "1200x800" converts two items, while
            // "1200x800px" converts three and is refused.
            if (std::sscanf(v, "%dx%d%c", &w, &h, &tail) != 2 || w < 100 || h < 100 || w > 20000 || h > 20000) {
                std::cerr << "korvel-sim plot: --size wants WIDTHxHEIGHT in pixels, e.g. 1200x800\n";
                return 2;
            }
            request.width = w;
            request.height = h;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "-") {
            std::cerr << "korvel-sim plot: unknown option " << arg << "\n" << kUsage;
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    // Two positional arguments are the minimum, the file and one vector; options may stand before,
    // between or after them.
    if (positional.size() < 2 || request.output.empty()) {
        std::cerr << "korvel-sim plot: "
                  << (positional.empty()      ? "no file given"
                      : positional.size() < 2 ? "no vector given"
                                              : "no output picture given (-o)")
                  << "\n"
                  << kUsage;
        return 2;
    }
    request.input = positional[0];
    request.vectors.assign(positional.begin() + 1, positional.end());
    std::string error;
    if (!make_plot(request, error)) {
        std::cerr << "korvel-sim plot: " << error << "\n";
        return 1;
    }
    return 0;
}

}  // namespace korvel::sim
