// The netlist of korvel-sim as cards: what each element, model, analysis and
// option line of a SPICE-shaped circuit description says, with the file and
// line it comes from (netlist/reader.h reads them from text).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace korvel::sim {

struct SourceLocation {
    std::string file;
    int line = 0;
};

// `text` with control bytes and bytes that are not UTF-8 written as \xNN, so that a message that quotes
// a netlist's bytes never sends them to the terminal raw.
std::string printable(const std::string& text);
// "file:line: message"; a problem of the file as a whole (line 0) is "file: message". Printable.
std::string located_message(const SourceLocation& where, const std::string& message);

class NetlistError : public std::runtime_error {
public:
    NetlistError(const SourceLocation& where, const std::string& message)
        : std::runtime_error(located_message(where, message)), where_(where) {}
    const SourceLocation& where() const { return where_; }

private:
    SourceLocation where_;
};

// Time-dependent waveform of an independent source.
struct Waveform {
    enum class Shape { Constant, Pulse, Sin, Pwl, Exp };
    Shape shape = Shape::Constant;
    std::vector<double> args;  // SPICE argument order of the shape
};

struct SourceCard {
    double dc = 0.0;
    bool has_dc = false;
    double ac_magnitude = 0.0;
    double ac_phase_deg = 0.0;
    Waveform wave;
};

// A plug-in parameter as the netlist gives it: a number (exact double), or a
// name of a host quantity that the plug-in imports (TEMP, a .param name,
// v(node)).
struct PluginValue {
    bool is_number = true;
    double number = 0.0;
    std::string name;  // lower case, as passed to the plug-in
};

struct ElementCard {
    char type = 0;     // 'r', 'c', 'l', 'd', 'v', 'i', 'e', 'g', 'n'
    std::string name;  // lower case, full name ("r1", "nq1")
    std::vector<std::string> nodes;
    double value = 0.0;  // R, C, L value; E/G gain; D area
    bool has_ic = false;
    double ic = 0.0;
    std::string model;  // D and N
    SourceCard source;  // V and I
    // N: instance parameters, names upper case, in netlist order.
    std::vector<std::pair<std::string, PluginValue>> params;
    bool has_list = false;
    std::string list;  // list="..." passed unchanged
    SourceLocation where;
};

struct ModelCard {
    std::string name;                                                // lower case
    std::string type;                                                // "d" or "korvel"
    std::map<std::string, double> numbers;                           // diode: IS, N, ... (upper case)
    std::vector<std::pair<std::string, PluginValue>> plugin_params;  // korvel: upper-case names
    bool has_list = false;
    std::string list;
    SourceLocation where;
};

struct SweepCard {
    std::string source;  // lower-case element name
    double start = 0.0, stop = 0.0, step = 0.0;
};

struct AnalysisCard {
    enum class Kind { Op, Dc, Tran, Ac };
    Kind kind = Kind::Op;
    std::vector<SweepCard> sweeps;  // .dc: one or two
    double tstep = 0.0, tstop = 0.0, tstart = 0.0, tmax = 0.0;
    bool uic = false;
    std::string ac_scale;  // "dec", "oct", "lin"
    int ac_points = 0;
    double fstart = 0.0, fstop = 0.0;
    SourceLocation where;
};

// Auto, the default: the trapezoidal rule on the smooth stretches between edges and Gear-2 on the edges
// (time_steps.h); gear and trap hold one of them throughout.
enum class IntegrationMethod { Auto, Gear2, Trapezoidal };

struct SimOptions {
    double reltol = 1e-3;
    double abstol = 1e-12;
    double vntol = 1e-6;
    double chgtol = 1e-14;
    double gmin = 1e-12;
    double trtol = 7.0;
    double hmin = 0.0;  // 0: a tiny fraction of tstop
    int itl1 = 100;     // operating point iterations
    int itl2 = 50;      // sweep point iterations
    int itl4 = 10;      // transient point iterations
    IntegrationMethod method = IntegrationMethod::Auto;
    // Plug-in instances eliminate their own unknowns before the circuit's sparse LU (condense=0: the
    // full system, for comparison).
    bool condense = true;
    // In time points, condensed plug-in instances whose inputs barely moved since their last evaluation in
    // the same point keep its linear model (bypass=0: every load evaluates every instance).
    bool bypass = true;
    // Threads that evaluate the plug-in instances of a load at once (0: as many as the circuit's size
    // warrants, 1: the simulator's own thread alone). Results do not depend on it.
    int threads = 0;
};

// A point of the sweep: where a vector crosses a level (or another vector),
// the n-th time or the last, from TD on; or a fixed point (AT=).
struct MeasureEvent {
    enum class Edge { Rise, Fall, Cross };
    std::string vector;  // lower case, as written: v(out), vdb(out), i(v1), q1.ic
    std::string other;   // WHEN a=b: the second vector, else empty
    std::string level;   // expression text (VAL= or WHEN's right side)
    std::string at;      // AT= expression text: a fixed point instead of a crossing
    std::string td = "0";
    Edge edge = Edge::Cross;
    int count = 1;
    bool last = false;
};

struct MeasureCard {
    enum class Kind { TrigTarg, When, FindAt, FindWhen, Statistic, Param };
    std::string analysis;  // "tran", "dc", "ac"
    std::string name;      // lower case
    Kind kind = Kind::Param;
    MeasureEvent trig, targ;  // TrigTarg: both; When and FindWhen: targ
    std::string find;         // FindAt, FindWhen, Statistic: the vector
    std::string at;           // FindAt
    std::string statistic;    // "avg", "rms", "min", "max", "pp", "integ"
    std::string from, to;     // Statistic: empty for the sweep's ends
    std::string expression;   // Param
    SourceLocation where;
};

// .ic v(node)=V and .nodeset v(node)=V.
struct NodeVoltageCard {
    std::string node;  // lower case
    double volts = 0.0;
    SourceLocation where;
};

struct Netlist {
    std::string title;
    std::string file;  // the top-level file
    std::vector<ElementCard> elements;
    std::map<std::string, ModelCard> models;
    std::vector<AnalysisCard> analyses;
    std::vector<NodeVoltageCard> initial_conditions, nodesets;
    std::vector<MeasureCard> measures;  // host/netlist/measure_cards.h reads them
    SimOptions options;
    double temp_celsius = 27.0;
    std::map<std::string, double> params;    // .param, lower case
    std::vector<std::string> saves;          // .save vectors, lower case; empty: everything
    std::vector<SourceLocation> save_where;  // the card of each entry of saves
    bool save_all = false;
    std::string plugin_path;  // .plugin korvel PATH, resolved against the netlist's folder
    SourceLocation plugin_where;
    std::vector<std::string> warnings;
};

}  // namespace korvel::sim
