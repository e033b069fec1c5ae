// The stress report: the summary of each instance's channels, its CSV file
// and its terminal table. Both read one table of columns, so the file and the
// terminal name every value after the channel or parameter it comes from.
#include "host/output/stress_report.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>

#include "host/output/file_io.h"
#include "host/output/plot.h"
#include "host/output/stress_sheet.h"

namespace korvel::sim {

namespace {

// Index of <instance>.<channel> in the table, or -1.
int column_of(const ResultTable& table, const std::string& instance, const std::string& channel) {
    // The instance name is used as it stands and only the channel is lower-cased, so "Q1" with
    // "TEMPC" looks for "Q1.tempc". The comparison is exact, so a table whose instance is spelled
    // in another case does not match.
    const std::string name = instance + "." + to_lower(channel);
    for (size_t v = 0; v < table.vectors.size(); ++v)
        if (table.vectors[v].name == name) return static_cast<int>(v);
    return -1;
}

// The largest value (or magnitude) and the first point that reaches it.
ChannelPeak peak_of(const std::vector<double>& time, const std::vector<double>& values, bool magnitude) {
    // The defaults are NaN and stay so when no value is ever greater than the start value, as with
    // an empty column or one that holds nothing but NaN.
    ChannelPeak peak;
    double best = -INFINITY;
    for (size_t p = 0; p < values.size(); ++p) {
        const double key = magnitude ? std::fabs(values[p]) : values[p];
        // The strict comparison keeps the earliest of equal peaks and passes over NaN. The value
        // is stored with its sign even when magnitudes are ranked: from 3, -7, 7 the magnitude
        // peak is -7 at the second point.
        if (key > best) best = key, peak = {values[p], time[p]};
    }
    return peak;
}

// Needs check.peak and check.threshold filled in first. With a threshold of 175 and a peak of 150
// compared as values, the margin is 100 * (175 - 150) / 175 = 14.29 per cent and not flagged; a
// peak of 160 leaves 8.57 and is flagged. A peak beyond the threshold gives a negative margin.
void rate_check(CheckMargin& check, FaultCompare compare) {
    // An unknown threshold leaves the margin at its NaN default and the check unflagged, unlike a
    // known threshold of zero, which ends up flagged below.
    if (std::isnan(check.threshold)) return;
    // Only Magnitudes drops the threshold's sign. Under MagnitudeToValue a negative threshold
    // stays negative, so any magnitude lies beyond it and the margin is negative: threshold -10
    // with a reached 5 gives -150 per cent.
    const double limit = compare == FaultCompare::Magnitudes ? std::fabs(check.threshold) : check.threshold;
    const double reached = compare == FaultCompare::Values ? check.peak.value : std::fabs(check.peak.value);
    // A zero threshold leaves no margin to speak of: every value beyond it trips.
    check.margin = limit == 0.0 ? NAN : 100.0 * (limit - reached) / std::fabs(limit);
    // Written as a negated comparison so that a NaN margin is flagged too; "margin <
    // kMarginFlagPercent" would be false for NaN and let a zero threshold pass unmarked.
    check.flagged = !(check.margin >= kMarginFlagPercent);
}

// Cycle starts: E_SWITCH restarts, P_SWITCH changes or CHARGE turns 1 at a start; any of them shows one.
void count_cycles(DeviceStress& device, const std::vector<double>& e_switch, const std::vector<double>& p_switch,
                  const std::vector<double>& charge) {
    // The first point has no predecessor, so starts are looked for from point 1 on. That also
    // keeps latest - 1 a valid index once a start has been counted.
    size_t latest = 0;
    for (size_t p = 1; p < e_switch.size(); ++p) {
        // A point that shows several of the signs at once still counts as one start. With P_SWITCH
        // and CHARGE constant, E_SWITCH of 0, 2, 5, 1, 4, 0.5 restarts at points 3 and 5: two
        // starts, and e_cycle becomes the 4 at point 4.
        if (e_switch[p] < e_switch[p - 1] || p_switch[p] != p_switch[p - 1] || (charge[p] == 1 && charge[p - 1] == 0)) {
            ++device.cycles;
            latest = p;
        }
    }
    // The first start closes the stretch from the start of the run, no cycle of its own.
    if (device.cycles >= 2) device.e_cycle = e_switch[latest - 1];
}

// Relies on summarise_stress having checked the table's shape and that it holds at least one
// point. When a channel is missing the device is left partly filled.
bool summarise_device(const ResultTable& table, DeviceStress& device, std::string& error) {
    // Returns a pointer into the table's own column, so nothing is copied, or null with `error`
    // naming the missing channel.
    const auto channel = [&](const char* name) -> const std::vector<double>* {
        const int v = column_of(table, device.name, name);
        if (v < 0) {
            error = "stress report: no channel " + device.name + "." + to_lower(name) + " recorded";
            return nullptr;
        }
        return &table.real[v];
    };
    const std::vector<double>& time = table.real[0];
    for (size_t c = 0; c < kFaultChecks.size(); ++c) {
        const auto* values = channel(kFaultChecks[c].channel);
        if (!values) return false;
        // Both magnitude modes rank by magnitude here; they differ only in how rate_check treats
        // the threshold's sign.
        device.checks[c].peak = peak_of(time, *values, kFaultChecks[c].compare != FaultCompare::Values);
        rate_check(device.checks[c], kFaultChecks[c].compare);
    }
    const auto* tempintr = channel("TEMPINTR");
    const auto* tempc = channel("TEMPC");
    const auto* pel = channel("PEL");
    const auto* e_tot = channel("E_TOT");
    const auto* p_tot = channel("P_TOT");
    const auto* e_switch = channel("E_SWITCH");
    const auto* p_switch = channel("P_SWITCH");
    const auto* charge = channel("CHARGE");
    // The eight lookups are tested together, so when several channels are missing `error` names
    // the last of them.
    if (!tempintr || !tempc || !pel || !e_tot || !p_tot || !e_switch || !p_switch || !charge) return false;
    device.tempintr = peak_of(time, *tempintr, false);
    device.tempc = peak_of(time, *tempc, false);
    device.pel = peak_of(time, *pel, false);
    device.e_tot = e_tot->back();
    device.p_tot = p_tot->back();
    // Reset before counting because count_cycles only increments and sets e_cycle only from two
    // starts on; a second summary of the same report would otherwise add to the first.
    device.cycles = 0;
    device.e_cycle = NAN;
    count_cycles(device, *e_switch, *p_switch, *charge);
    for (size_t f = 0; f < kFaultLatches.size(); ++f) {
        const auto* latch = channel(kFaultLatches[f]);
        if (!latch) return false;
        // A latch counts as tripped only where it reads exactly 1. The first such point gives the
        // time, and a latch that never reads 1 keeps NaN, which the rest of the report takes as
        // "not tripped".
        const auto set = std::find(latch->begin(), latch->end(), 1.0);
        device.trips[f] = set == latch->end() ? NAN : time[static_cast<size_t>(set - latch->begin())];
    }
    return true;
}

// One column of the report: its header in the CSV file, its two header lines on the terminal (the channel or
// parameter, then what of it; a null top line: the file only), its unit and its value.
struct Column {
    std::string file_header;
    const char* top;
    const char* bottom;
    std::string unit;  // "%" for a margin, "" for a count
    std::function<double(const DeviceStress&)> value;
    int check = -1;  // a margin: the check whose flag marks it
};

// Gives the four columns of check c in report order. For c = 0 the file headers are "TEMPJNCT
// max", "TEMPJNCT max at", "TEMPBREAK" and "TEMPBREAK margin". An empty top line still makes a
// terminal column, under the heading to its left; only a null one drops the column there.
std::vector<Column> check_columns(size_t c, bool time_on_terminal) {
    const FaultCheck& check = kFaultChecks[c];
    const bool values = check.compare == FaultCompare::Values;
    const std::string peak = std::string(check.channel) + (values ? " max" : " peak");
    return {
        {peak, check.channel, values ? "max" : "peak", check.unit,
         [c](const DeviceStress& d) { return d.checks[c].peak.value; }},
        {peak + " at", time_on_terminal ? "" : nullptr, "at", "s",
         [c](const DeviceStress& d) { return d.checks[c].peak.time; }},
        {check.parameter, check.parameter, "threshold", check.unit,
         [c](const DeviceStress& d) { return d.checks[c].threshold; }},
        {std::string(check.parameter) + " margin", "", "margin", "%",
         [c](const DeviceStress& d) { return d.checks[c].margin; }, static_cast<int>(c)},
    };
}

// The order of the pushes is the column order of both outputs. The table is built on the first
// call and lives until the program ends, so stress_table may keep references to its elements.
const std::vector<Column>& columns() {
    static const std::vector<Column> table = [] {
        std::vector<Column> all;
        const auto add_check = [&all](size_t c, bool time_on_terminal) {
            for (auto& column : check_columns(c, time_on_terminal)) all.push_back(std::move(column));
        };
        // Check 0, the junction temperature, leads the report and is the one check whose peak time
        // also appears on the terminal; the others follow after the cycle count.
        add_check(0, true);
        all.push_back(
            {"TEMPINTR max", "TEMPINTR", "max", "°C", [](const DeviceStress& d) { return d.tempintr.value; }});
        all.push_back({"TEMPC max", "TEMPC", "max", "°C", [](const DeviceStress& d) { return d.tempc.value; }});
        all.push_back({"PEL max", "PEL", "max", "W", [](const DeviceStress& d) { return d.pel.value; }});
        all.push_back({"PEL max at", "", "at", "s", [](const DeviceStress& d) { return d.pel.time; }});
        all.push_back({"E_TOT", "E_TOT", "at end", "J", [](const DeviceStress& d) { return d.e_tot; }});
        all.push_back({"P_TOT", "P_TOT", "at end", "W", [](const DeviceStress& d) { return d.p_tot; }});
        all.push_back(
            {"E_SWITCH last cycle", "E_SWITCH", "last cycle", "J", [](const DeviceStress& d) { return d.e_cycle; }});
        // The count passes through the common double type; its empty unit is what makes
        // terminal_cell print it as a whole number.
        all.push_back({"cycles", "cycles", "", "", [](const DeviceStress& d) { return d.cycles; }});
        for (size_t c = 1; c < kFaultChecks.size(); ++c) add_check(c, false);
        // The latch times are columns of the CSV file only. The terminal gathers them in its
        // single "faults" column through faults_cell.
        for (size_t f = 0; f < kFaultLatches.size(); ++f)
            all.push_back({std::string(kFaultLatches[f]) + " at", nullptr, nullptr, "s",
                           [f](const DeviceStress& d) { return d.trips[f]; }});
        return all;
    }();
    return table;
}

std::string terminal_cell(const Column& column, const DeviceStress& device) {
    const double value = column.value(device);
    // Tested before anything else: converting NaN to long below would be undefined, and a missing
    // value shows as "-" whatever its column. A zero threshold's NaN margin also ends here, so its
    // mark is the one at the head of the row.
    if (std::isnan(value)) return "-";
    if (column.unit.empty()) return std::to_string(static_cast<long>(value));
    if (column.check < 0) return value_text(value, column.unit);
    // A margin is cut, never rounded, to its hundredths: it must not look larger than it is.
    char text[48];
    // Taking the floor cuts towards minus infinity: 9.999 prints as 9.99 and not as a flagged
    // "10.00", and -0.001 prints as -0.01, which still shows that the threshold was passed.
    std::snprintf(text, sizeof text, "%.2f %%%s", std::floor(value * 100.0) / 100.0,
                  device.checks[static_cast<size_t>(column.check)].flagged ? " !" : "");
    return text;
}

std::string faults_cell(const DeviceStress& device) {
    std::string text;
    // Lists the tripped latches in the order of kFaultLatches, which need not be the order in
    // which they tripped.
    for (size_t f = 0; f < kFaultLatches.size(); ++f) {
        if (std::isnan(device.trips[f])) continue;
        if (!text.empty()) text += ", ";
        text += std::string(kFaultLatches[f]) + " " + value_text(device.trips[f], "s");
    }
    return text.empty() ? "none" : text;
}

// The names are separated by blanks, not commas, so that they stay one field of the CSV row.
// Latches are not named: a row flagged by a latch alone has this field empty and shows the trip in
// its "at" column.
std::string flagged_parameters(const DeviceStress& device) {
    std::string text;
    for (size_t c = 0; c < kFaultChecks.size(); ++c)
        if (device.checks[c].flagged) {
            if (!text.empty()) text += ' ';
            text += kFaultChecks[c].parameter;
        }
    return text;
}

// Display width of UTF-8 text: code points, all of them one column wide here (°, µ).
size_t width_of(const std::string& text) {
    size_t width = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++width;
    return width;
}

std::string padded(const std::string& text, size_t width, bool left) {
    // The comparison guards the unsigned subtraction, which would wrap to a huge fill for a text
    // wider than the column.
    const std::string fill(width > width_of(text) ? width - width_of(text) : 0, ' ');
    return left ? text + fill : fill + text;
}

}  // namespace

// Must cover every channel that summarise_device looks up, since a channel that was not recorded
// makes the summary fail. The checked channels and latches follow from their tables; the other
// eight are listed by hand here and there.
const std::vector<std::string>& stress_channels() {
    static const std::vector<std::string> channels = [] {
        std::vector<std::string> names;
        for (const auto& check : kFaultChecks) names.push_back(to_lower(check.channel));
        for (const char* name : {"TEMPINTR", "TEMPC", "PEL", "E_TOT", "P_TOT", "E_SWITCH", "P_SWITCH", "CHARGE"})
            names.push_back(to_lower(name));
        for (const char* latch : kFaultLatches) names.push_back(to_lower(latch));
        return names;
    }();
    return channels;
}

// Meaningful only after summarise_stress: in a fresh DeviceStress no check is flagged and every
// trip is NaN, so it reads as unflagged.
bool DeviceStress::flagged() const {
    // FAULT_IB has no margin of its own here: a latch flags the row by itself.
    return std::any_of(checks.begin(), checks.end(), [](const CheckMargin& c) { return c.flagged; }) ||
           std::any_of(trips.begin(), trips.end(), [](double t) { return !std::isnan(t); });
}

bool summarise_stress(StressReport& report, std::string& error) {
    // The shape is checked first because the summary indexes the time column with positions from
    // the other columns, and the point count next because it takes each column's last element.
    if (!check_table(report.channels, error)) return false;
    if (report.channels.points() == 0) {
        error = "stress report: no accepted point";
        return false;
    }
    // Stops at the first device that fails. Earlier ones keep their summaries, but `summarised` is
    // set only when all have passed.
    for (auto& device : report.devices)
        if (!summarise_device(report.channels, device, error)) return false;
    report.summarised = true;
    return true;
}

// Expects a summarised report: the head line reads the first and last time, so the table must hold
// at least one point.
std::string stress_table(const StressReport& report) {
    const auto& time = report.channels.real[0];
    std::string text = "stress of " + std::to_string(report.devices.size()) + " plug-in instance" +
                       (report.devices.size() == 1 ? "" : "s") + " at " + std::to_string(time.size()) +
                       " accepted points from " + value_text(time.front(), "s") + " to " +
                       value_text(time.back(), "s") + ":\n";
    // Two header lines and the rows as cells first, then padded to the widest cell of each column.
    std::vector<std::vector<std::string>> rows(2 + report.devices.size());
    std::vector<bool> left;
    // Adds one cell to every row and one entry to `left`, which keeps all rows equally long and
    // lets one column index serve rows, widths and alignment. Device d sits in row d + 2, below
    // the two header lines.
    const auto add_column = [&](const char* top, const char* bottom, bool left_aligned,
                                const std::function<std::string(const DeviceStress&)>& cell) {
        rows[0].push_back(top);
        rows[1].push_back(bottom);
        for (size_t d = 0; d < report.devices.size(); ++d) rows[d + 2].push_back(cell(report.devices[d]));
        left.push_back(left_aligned);
    };
    add_column("instance", "", true, [](const DeviceStress& d) { return d.name; });
    for (const Column& column : columns())
        if (column.top)
            add_column(column.top, column.bottom, false,
                       [&column](const DeviceStress& d) { return terminal_cell(column, d); });
    add_column("faults", "tripped at", true, faults_cell);

    std::vector<size_t> widths(left.size(), 0);
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], width_of(row[c]));
    bool any_flagged = false;
    for (size_t r = 0; r < rows.size(); ++r) {
        // The first two rows are headers and have no device; testing r > 1 first keeps r - 2 from
        // wrapping.
        const bool flagged = r > 1 && report.devices[r - 2].flagged();
        any_flagged = any_flagged || flagged;
        // Both prefixes are two characters wide, so flagged and unflagged rows stay aligned.
        std::string line = flagged ? "! " : "  ";
        for (size_t c = 0; c < rows[r].size(); ++c) {
            if (c) line += "  ";
            // A left-aligned last column is written unpadded, so that lines do not end in blanks.
            line += c + 1 == rows[r].size() && left[c] ? rows[r][c] : padded(rows[r][c], widths[c], left[c]);
        }
        text += line + "\n";
    }
    if (any_flagged)
        text +=
            "! a margin below " + value_text(kMarginFlagPercent, "%") + " to a fault threshold, or a fault latched\n";
    return text;
}

// Each row has the instance name, one field per entry of columns() and the flagged parameters. The
// header is built from the same list, so a new column appears in both.
bool write_stress_csv(const std::string& path, const StressReport& report, std::string& error) {
    std::string text = "instance";
    for (const Column& column : columns()) {
        text += ',';
        text += column.file_header;
        if (!column.unit.empty()) text += " (" + column.unit + ")";
    }
    text += ",margin below " + value_text(kMarginFlagPercent, "%") + "\n";
    for (const auto& device : report.devices) {
        text += device.name;
        for (const Column& column : columns()) {
            text += ',';
            const double value = column.value(device);
            // NaN leaves the field empty but its comma stands, so later columns do not shift.
            if (!std::isnan(value)) append_g17(text, value);
        }
        text += ',';
        text += flagged_parameters(device);
        text += '\n';
    }
    // The whole text is ready before the file is opened, and success is what commit reports.
    AtomicFile file;
    if (!file.open(path, error)) return false;
    file.write(text);
    return file.commit(error);
}

bool remove_stress_files(const std::string& stem, std::string& error) {
    const std::string csv = stem + ".csv";
    std::error_code ec;
    // The result of the removal is ignored on purpose: a file that was never there is no failure.
    // The test after it decides, and symlink_status makes it see a link whose target is gone as
    // well.
    std::filesystem::remove(csv, ec);
    if (std::filesystem::exists(std::filesystem::symlink_status(csv, ec))) {
        error = "cannot remove the earlier " + csv;
        return false;
    }
    return remove_stress_sheets(stem, error);
}

bool write_stress_files(const StressReport& report, const std::string& stem, bool quiet,
                        std::vector<std::string>& files, std::ostream& diagnostics, std::string& error) {
    const std::string csv = stem + ".csv";
    if (!write_stress_csv(csv, report, error)) {
        // The lower-level reason is kept behind the path, so the caller can print `error` as it
        // is.
        error = "cannot write " + csv + ": " + error;
        return false;
    }
    files.push_back(csv);
    // The drawing's reason goes to a string of its own, so `error` is not touched by a failure
    // that still returns true.
    std::string why;
    // Drawing comes first in the condition, so `quiet` silences the warning but not the drawing.
    // Sheets finished before a failure stay listed in `files`.
    if (!draw_stress_sheets(report, stem, files, why) && !quiet)
        diagnostics << "korvel-sim: warning: the stress sheet is not drawn: " << why << "\n";
    return true;
}

}  // namespace korvel::sim
