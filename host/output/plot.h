// `korvel-sim plot FILE VECTOR... -o out.png|svg`: waveforms of a raw or CSV
// result file drawn by gnuplot. A VECTOR is a name or an expression of them.
// Vectors of one unit share a panel (or each has its own, --panels); panels
// are stacked over the common scale (time, frequency or the swept source).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host/output/results.h"

namespace korvel::sim {

// The arguments after the word "plot": argv[0] is FILE (main calls it with
// argc - 2, argv + 2). Returns the process exit code (0 on success, 1 when
// the plot fails, 2 for bad arguments; messages on stderr).
int run_plot_command(int argc, char** argv);
// Every option of `plot`, as `plot --help` and `korvel-sim --help` print them.
const char* plot_usage();

struct PlotRequest {
    std::string input;                 // raw or CSV file
    std::vector<std::string> vectors;  // names, optionally db(x), mag(x), ph(x), re(x), im(x)
    std::string output;                // .png or .svg
    std::string title;                 // empty: the file's title
    int log_x = -1;                    // -1: for AC plots only, 0: never, 1: always
    int width = 1000;
    int height = 0;       // 0: 300 per panel plus a header
    bool panels = false;  // one panel per vector instead of one per unit
};

// Draws the plot; false with `error` on failure (the output file is then left
// as it was).
bool make_plot(const PlotRequest& request, std::string& error);

// Runs gnuplot on the script that `script` returns for the picture file it is given (a temporary name beside
// `output`), and renames that picture to `output` once gnuplot has drawn it; false with `error` otherwise
// (`output` is then left as it was).
bool draw_with_gnuplot(const std::function<std::string(const std::string& picture)>& script, const std::string& output,
                       std::string& error);

// The gnuplot lines that open a white PNG picture of width x height pixels in `picture`: cairo's PNG
// terminal where gnuplot has it, its plain one otherwise.
std::string png_terminal(int width, int height, const std::string& picture);

// The SI prefix that brings `magnitude` into [1, 1000), and its factor ("µ", 1e6).
std::pair<std::string, double> si_prefix(double magnitude);
// "200 µA": four significant digits, with an SI prefix for the units that take one.
std::string value_text(double value, const std::string& unit);

// ---- parts exposed for tests ----

// Unit of a vector from its plug-in channel name (<instance>.<channel>), its
// raw-file type or a v(...)/i(...) name: "V", "A", "s", "Hz", "°C", "W", "J",
// "F", "S", or "" when unknown.
std::string unit_of(const ResultVector& vector);
// The quantity an axis of that unit shows, e.g. "Voltage" for "V".
std::string quantity_of(const std::string& unit);
// A gnuplot single-quoted string literal holding `text` exactly (control
// characters become blanks).
std::string gnuplot_quote(const std::string& text);

struct PlotSeries {
    std::string label;  // legend text
    std::string unit;
    std::vector<double> values;
};
struct PlotData {
    std::string title;
    std::string x_label;  // quantity of the scale
    std::string x_unit;
    bool log_x = false;
    std::vector<double> x;
    std::vector<PlotSeries> series;
    // A swept family (the table's vector 1, the outer swept source, is
    // constant along each curve and each curve starts where the first does,
    // the inner sweep rising or falling): one legend text per curve, e.g.
    // "ib = 200 µA", for up to 16 curves.
    std::vector<std::string> curve_labels;
    // Where each curve after the first begins (points of x); also for a family of more than 16 curves, or
    // where a scale that is not a family turns back.
    std::vector<size_t> curve_starts;
    bool panel_per_series = false;
};

// Picks the series out of a table; false with `error` naming a missing vector.
bool select_series(const ResultTable& table, const PlotRequest& request, PlotData& data, std::string& error);
// The gnuplot script that draws `data` from `data_file` into `output_file`;
// `data_file` must hold the columns written by write_plot_data.
std::string plot_script(const PlotData& data, const std::string& data_file, const std::string& output_file, bool svg,
                        int width, int height);
bool write_plot_data(const PlotData& data, const std::string& path, std::string& error);

}  // namespace korvel::sim
