// The stress sheets drawn by gnuplot. The panels are placed in pixels of the
// sheet (margins at screen positions), so that the two panels of an instance
// sit close together with one time axis below them, and the pairs apart.
// Texts from the netlist enter the script only through gnuplot_quote.
#include "host/output/stress_sheet.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "host/output/file_io.h"
#include "host/output/plot.h"

namespace korvel::sim {

namespace {

// Sheet geometry in pixels.
constexpr int kTitle = 44;      // the sheet's title
// The title and panels take 30 + 170 + 8 + 170 = 378 pixels of this height; the remaining 62 hold
// the time axis with its label and the space to the next pair.
constexpr int kPair = 440;      // one instance: title, two panels, time axis
constexpr int kPairTitle = 30;  // above the upper panel
constexpr int kPanel = 170;     // each panel
constexpr int kPanelGap = 8;    // between the two panels of a pair
// The left margin is the wider one because the value axis with its numbers and label stands there.
constexpr int kLeft = 90, kRight = 30;

// A curve and its peak dot share a colour, and the trip lines have the same one in both panels.
const char* const kTempColour = "#d55e00";
const char* const kPowerColour = "#0072b2";
const char* const kTripColour = "#cc0000";

// Infinities become NaN as well. The spelling must match the "set datafile missing 'NaN'" line of
// the script.
std::string number(double value) {
    std::string text;
    if (std::isfinite(value))
        append_g17(text, value);
    else
        text = "NaN";
    return text;
}

int index_of(const ResultTable& table, const std::string& name) {
    for (size_t v = 0; v < table.vectors.size(); ++v)
        if (table.vectors[v].name == name) return static_cast<int>(v);
    return -1;
}

// Non-finite values are skipped, so one of them cannot spoil the scale; an empty column gives 0.
double largest_magnitude(const std::vector<double>& values) {
    double m = 0.0;
    for (const double v : values)
        if (std::isfinite(v)) m = std::max(m, std::fabs(v));
    return m;
}

// One datablock per instance: time, TEMPJNCT, PEL.
std::string datablock(const ResultTable& table, const std::string& block, const std::string& device) {
    // A channel that is not in the table is no error here: its column is filled with NaN. The
    // order of the three columns is what the "using" clauses in pair_panels count on.
    const int tj = index_of(table, device + ".tempjnct");
    const int pel = index_of(table, device + ".pel");
    std::string text = block + " << EOD\n";
    for (size_t p = 0; p < table.points(); ++p) {
        text += number(table.real[0][p]) + ' ';
        text += number(tj >= 0 ? table.real[tj][p] : NAN) + ' ';
        text += number(pel >= 0 ? table.real[pel][p] : NAN) + '\n';
    }
    return text + "EOD\n";
}

// All four values are fractions of the sheet, the vertical ones measured from its bottom edge.
// Fixing every margin stops gnuplot from fitting them to the label widths, which would shift the
// two panels of a pair against each other.
std::string margins(double left, double right, double top, double bottom) {
    return "set lmargin at screen " + number(left) + "\nset rmargin at screen " + number(right) +
           "\nset tmargin at screen " + number(top) + "\nset bmargin at screen " + number(bottom) + "\n";
}

// The dashed lines of the tripped latches (both panels), and their names (`named`: the upper one).
std::string trip_marks(const DeviceStress& device, double time_factor, bool named) {
    std::string s;
    for (size_t f = 0; f < kFaultLatches.size(); ++f) {
        const double t = device.trips[f];
        if (std::isnan(t)) continue;
        // Scaled by the same factor as the curve's time, or the line would miss its place on the
        // axis.
        const std::string x = number(t * time_factor);
        // The "graph 0" to "graph 1" ends span the panel's full height whatever its value range
        // is.
        s += "set arrow from first " + x + ", graph 0 to first " + x + ", graph 1 nohead front lw 1.5 dt 2 lc rgb '" +
             kTripColour + "'\n";
        // Each latch has its own height, from 0.92 for the first down to 0.52 for the fifth, so
        // the names of latches that trip together do not cover each other.
        if (named)
            s += "set label " + gnuplot_quote(std::string(kFaultLatches[f]) + " " + value_text(t, "s")) + " at first " +
                 x + ", graph " + number(0.92 - 0.1 * static_cast<double>(f)) +
                 " offset character 0.6,0 front tc rgb '" + kTripColour + "'\n";
    }
    return s;
}

// The factors must be those of the curve the dot sits on: 1.0 for the temperature, the power
// prefix's factor for PEL. A channel without a peak gets no dot.
std::string peak_mark(const ChannelPeak& peak, double time_factor, double value_factor, const char* colour) {
    if (std::isnan(peak.time)) return "";
    return "set label '' at first " + number(peak.time * time_factor) + ", first " + number(peak.value * value_factor) +
           " point pt 7 ps 1.1 lc rgb '" + colour + "' front\n";
}

// Where one instance's pair of panels sits on its sheet, in screen fractions.
struct PairPlace {
    double left, right;
    double upper_top, upper_bottom, lower_top, lower_bottom;
};

// One instance: TEMPJNCT above PEL over the common time axis, peaks dotted, trips dashed.
std::string pair_panels(const DeviceStress& device, const std::string& block, const PairPlace& place,
                        const std::string& time_prefix, double time_factor) {
    // Entry 0 of kFaultChecks must remain the TEMPJNCT check: the upper panel takes its peak from
    // there without looking at the channel name.
    const ChannelPeak& tj = device.checks[0].peak;
    const auto [power_prefix, power_factor] = si_prefix(std::fabs(device.pel.value));
    std::string s = margins(place.left, place.right, place.upper_top, place.upper_bottom);
    s += "set title " +
         gnuplot_quote(device.name + ":  max TEMPJNCT " + value_text(tj.value, "°C") + " at " +
                       value_text(tj.time, "s") + ",  max PEL " + value_text(device.pel.value, "W") + " at " +
                       value_text(device.pel.time, "s")) +
         "\n";
    // Settings persist from plot to plot, so the upper panel has to drop the time numbers and the
    // label that the lower panel of the previous pair has set.
    s += "set format x ''\nunset xlabel\nset ylabel 'TEMPJNCT (°C)'\n";
    // Arrows and labels are drawn by the next plot command and therefore have to be set before it.
    s += trip_marks(device, time_factor, true) + peak_mark(tj, time_factor, 1.0, kTempColour);
    s += "plot " + block + " using ($1*" + number(time_factor) + "):2 with lines lw 1.5 lc rgb '" + kTempColour + "'\n";
    // Without this the lower panel would repeat the title, the trip names and the temperature dot.
    s += "unset title\nunset label\nunset arrow\n";

    s += margins(place.left, place.right, place.lower_top, place.lower_bottom);
    s += "set format x '%g'\nset xlabel " + gnuplot_quote("Time (" + time_prefix + "s)") + "\n";
    s += "set ylabel " + gnuplot_quote("PEL (" + power_prefix + "W)") + "\n";
    // The trip lines are set again because they were cleared above; their names stand only in the
    // upper panel.
    s += trip_marks(device, time_factor, false) + peak_mark(device.pel, time_factor, power_factor, kPowerColour);
    s += "plot " + block + " using ($1*" + number(time_factor) + "):($3*" + number(power_factor) +
         ") with lines lw 1.2 lc rgb '" + kPowerColour + "'\n";
    // Clears the marks so that they do not show up in the next instance's panels.
    return s + "unset label\nunset arrow\n";
}

}  // namespace

// The sheet index counts from 0 and the file names from 1, the first without a number: sheet 1 is
// "stem-2.png". remove_stress_sheets relies on this pattern.
std::string stress_sheet_path(const std::string& stem, size_t sheet) {
    return sheet == 0 ? stem + ".png" : stem + "-" + std::to_string(sheet + 1) + ".png";
}

// Draws devices `first` to first + count - 1; count must be at least 1 and the table must hold a
// point, since the time range is read from its ends.
std::string stress_sheet_script(const StressReport& report, size_t first, size_t count, size_t sheet, size_t sheets,
                                const std::string& picture) {
    const ResultTable& table = report.channels;
    const int columns = count == 1 ? 1 : 2;
    // Rounds up: five instances in two columns need (5 + 1) / 2 = 3 rows, a sheet of 1500 by 44 +
    // 3 * 440 = 1364 pixels.
    const int rows = static_cast<int>((count + static_cast<size_t>(columns) - 1) / static_cast<size_t>(columns));
    const int width = columns == 1 ? 1000 : 1500;
    const int height = kTitle + rows * kPair;
    // The layout counts pixels downwards from the top edge, gnuplot's screen positions upwards
    // from the bottom, hence the subtraction from 1.
    const auto screen_y = [height](int pixels) { return 1.0 - static_cast<double>(pixels) / height; };
    const auto screen_x = [width](int pixels) { return static_cast<double>(pixels) / width; };
    // One prefix and factor for the whole sheet, so that range, curves and marks of all panels are
    // in the same unit of time.
    const auto [time_prefix, time_factor] = si_prefix(largest_magnitude(table.real[0]));

    std::string s = "set encoding utf8\n" + png_terminal(width, height, picture);
    // The blocks are numbered by the device's place in the report, not on the sheet; the plotting
    // loop below forms the same names.
    for (size_t d = first; d < first + count; ++d)
        s += datablock(table, "$d" + std::to_string(d), report.devices[d].name);
    s += "set datafile missing 'NaN'\nset grid\nunset key\nset format y '%g'\n";
    // The full run is fixed as the range, so the panels share one time scale even where a channel
    // has gaps.
    s += "set xrange [" + number(table.real[0].front() * time_factor) + ":" +
         number(table.real[0].back() * time_factor) + "]\n";
    std::string title = (table.title.empty() ? std::string("transient") : table.title) +
                        ": junction temperature and loss power of each instance";
    if (sheets > 1) title += " (sheet " + std::to_string(sheet + 1) + " of " + std::to_string(sheets) + ")";
    s += "set multiplot title " + gnuplot_quote(title) + " font ',12'\n";

    for (size_t k = 0; k < count; ++k) {
        // Fills the sheet row by row. In two columns instance k = 3 goes to row 1, column 1: its
        // upper panel starts at 44 + 440 + 30 = 514 pixels and its lower one at 514 + 170 + 8 =
        // 692, and both run from 840 to 1470 across.
        const int row = static_cast<int>(k) / columns, column = static_cast<int>(k) % columns;
        const int top = kTitle + row * kPair + kPairTitle;
        const int lower = top + kPanel + kPanelGap;
        const PairPlace place{screen_x(column * width / columns + kLeft),
                              screen_x((column + 1) * width / columns - kRight),
                              screen_y(top),
                              screen_y(top + kPanel),
                              screen_y(lower),
                              screen_y(lower + kPanel)};
        s += pair_panels(report.devices[first + k], "$d" + std::to_string(first + k), place, time_prefix, time_factor);
    }
    // Unsetting the output makes gnuplot finish and close the picture file.
    return s + "unset multiplot\nunset output\n";
}

bool draw_stress_sheets(const StressReport& report, const std::string& stem, std::vector<std::string>& files,
                        std::string& error) {
    const size_t devices = report.devices.size();
    // Rounds up, and no devices give no sheets. With eight to a sheet, nine devices make two: the
    // second starts at device 8 and holds one, which gives it the narrow layout.
    const size_t sheets = (devices + kDevicesPerSheet - 1) / kDevicesPerSheet;
    for (size_t sheet = 0; sheet < sheets; ++sheet) {
        const size_t first = sheet * kDevicesPerSheet;
        const size_t count = std::min(kDevicesPerSheet, devices - first);
        const std::string path = stress_sheet_path(stem, sheet);
        // The picture's name comes in as a parameter, so the script writes to the name
        // draw_with_gnuplot hands it, not to `path` directly.
        const auto script = [&](const std::string& picture) {
            return stress_sheet_script(report, first, count, sheet, sheets, picture);
        };
        // The first failure ends the drawing; sheets already finished stay in place and in
        // `files`.
        if (!draw_with_gnuplot(script, path, error)) return false;
        files.push_back(path);
    }
    return true;
}

bool remove_stress_sheets(const std::string& stem, std::string& error) {
    const std::filesystem::path first(stress_sheet_path(stem, 0));
    // A stem without a folder has an empty parent path, which cannot be iterated; "." stands in
    // for it.
    const std::filesystem::path folder = first.parent_path().empty() ? "." : first.parent_path();
    // stem-2.png, stem-3.png, ...: digits between the stem's name and ".png".
    const std::string name = std::filesystem::path(stem).filename().string() + "-";
    // The paths are collected first and removed afterwards, because whether a running directory
    // iteration notices a removal is unspecified.
    std::vector<std::filesystem::path> sheets{first};
    std::error_code ec;
    // The error code ends the loop instead of throwing, so a folder that does not exist yet leaves
    // only the first sheet's path to deal with.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string file = it->path().filename().string();
        // The length test comes first: it demands at least one character between the name and
        // ".png" and keeps the subtractions below from wrapping. For the stem "stress",
        // "stress-2.png" passes and "stress-.png" does not.
        if (file.size() <= name.size() + 4 || file.compare(0, name.size(), name) != 0 ||
            file.compare(file.size() - 4, 4, ".png") != 0)
            continue;
        const std::string number = file.substr(name.size(), file.size() - name.size() - 4);
        // Only digits count as a sheet number, so a neighbour such as "stress-old.png" is left
        // alone.
        if (number.find_first_not_of("0123456789") == std::string::npos) sheets.push_back(it->path());
    }
    for (const auto& sheet : sheets) {
        // As with the CSV file, it is not the removal's own result that counts but whether
        // something is still there under that name.
        std::filesystem::remove(sheet, ec);
        if (std::filesystem::exists(std::filesystem::symlink_status(sheet, ec))) {
            error = "cannot remove the earlier " + sheet.string();
            return false;
        }
    }
    return true;
}

}  // namespace korvel::sim
