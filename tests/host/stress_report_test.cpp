// The stress report after a transient: its peaks are the maxima of the
// instances' own channels as the results hold them (also where .save keeps
// those channels out of the results), its trip times are the first points at
// which the latches read 1, its margins follow the fault tests' comparisons,
// and its CSV, table and sheets say so. Circuits: the half-bridge example, the
// over-current example, and an overtemperature trip; synthetic tables for the
// comparisons and the cycle starts.
#include "host/output/stress_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/analyses/fault_thresholds.h"
#include "host/output/file_io.h"
#include "host/output/plot.h"
#include "host/output/process.h"
#include "host/output/stress_sheet.h"
#include "tests/host/host_test_util.h"
#include "tests/host/temp_dir.h"

namespace fs = std::filesystem;
using namespace korvel::sim;
using korvel::sim::testing::TempDir;
using korvel::sim::testing::vec;

namespace {

const std::string kBuild = KORVEL_BUILD_DIR;
const std::string kSource = KORVEL_SOURCE_DIR;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

RunResult run_netlist_text(const std::string& text, const std::string& name, const std::string& out_dir) {
    const Netlist netlist = parse_netlist(text, name);
    RunOptions options;
    options.out_dir = out_dir;
    options.quiet = true;
    options.progress = false;
    options.plugin_path = kBuild + "/libkorvel.so";
    return run_netlist(netlist, options);
}

// The example without its .save line: every channel in the results.
// The netlist with every channel kept in place of its .save cards.
std::string without_save(const std::string& text) {
    const std::string rest = std::regex_replace(text, std::regex("\n\\.save[^\n]*"), "");
    const size_t end = rest.rfind("\n.end");
    return end == std::string::npos ? rest + ".save all\n" : rest.substr(0, end) + "\n.save all" + rest.substr(end);
}

const AnalysisResult& tran_of(const RunResult& run) {
    for (const auto& a : run.analyses)
        if (a.name == "tran") return a;
    ADD_FAILURE() << "no transient";
    return run.analyses.front();
}

// The largest value (or magnitude) of a result vector and the first time it is reached, found anew.
ChannelPeak maximum(const ResultTable& table, const std::string& name, bool magnitude) {
    const auto& time = vec(table, "time");
    const auto& values = vec(table, name);
    size_t best = 0;
    for (size_t p = 1; p < values.size(); ++p)
        if ((magnitude ? std::fabs(values[p]) : values[p]) > (magnitude ? std::fabs(values[best]) : values[best]))
            best = p;
    return {values[best], time[best]};
}

// The first time a latch reads 1 in the results, NaN when never.
double first_set(const ResultTable& table, const std::string& name) {
    const auto& time = vec(table, "time");
    const auto& values = vec(table, name);
    for (size_t p = 0; p < values.size(); ++p)
        if (values[p] == 1.0) return time[p];
    return NAN;
}

// Every summary value of the report against the instance's channels in the full results.
void expect_peaks_are_channel_maxima(const StressReport& report, const ResultTable& results) {
    for (const auto& device : report.devices) {
        SCOPED_TRACE(device.name);
        const std::string prefix = device.name + ".";
        for (size_t c = 0; c < kFaultChecks.size(); ++c) {
            const ChannelPeak expected = maximum(results, prefix + to_lower(kFaultChecks[c].channel),
                                                 kFaultChecks[c].compare != FaultCompare::Values);
            EXPECT_EQ(device.checks[c].peak.value, expected.value) << kFaultChecks[c].channel;
            EXPECT_EQ(device.checks[c].peak.time, expected.time) << kFaultChecks[c].channel;
        }
        EXPECT_EQ(device.tempintr.value, maximum(results, prefix + "tempintr", false).value);
        EXPECT_EQ(device.tempc.value, maximum(results, prefix + "tempc", false).value);
        const ChannelPeak pel = maximum(results, prefix + "pel", false);
        EXPECT_EQ(device.pel.value, pel.value);
        EXPECT_EQ(device.pel.time, pel.time);
        EXPECT_EQ(device.e_tot, vec(results, prefix + "e_tot").back());
        EXPECT_EQ(device.p_tot, vec(results, prefix + "p_tot").back());
        for (size_t f = 0; f < kFaultLatches.size(); ++f) {
            const double expected = first_set(results, prefix + to_lower(kFaultLatches[f]));
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(device.trips[f])) << kFaultLatches[f];
            else
                EXPECT_EQ(device.trips[f], expected) << kFaultLatches[f];
        }
    }
}

// The margin as each fault test compares, written out per check.
double expected_margin(size_t check, double peak, double threshold) {
    switch (kFaultChecks[check].compare) {
        case FaultCompare::Values:
            return 100.0 * (threshold - peak) / std::fabs(threshold);
        case FaultCompare::MagnitudeToValue:
            return 100.0 * (threshold - std::fabs(peak)) / std::fabs(threshold);
        case FaultCompare::Magnitudes:
            return 100.0 * (std::fabs(threshold) - std::fabs(peak)) / std::fabs(threshold);
    }
    return NAN;
}

// stress.csv: one row per instance whose numbers read back to the report's doubles.
void expect_csv_matches(const std::string& path, const StressReport& report) {
    std::istringstream in(slurp(path));
    std::string header, line;
    ASSERT_TRUE(std::getline(in, header));
    EXPECT_NE(header.find("TEMPJNCT max (°C)"), std::string::npos) << header;
    EXPECT_NE(header.find("VBREAK_CE margin (%)"), std::string::npos) << header;
    EXPECT_NE(header.find("FAULT_TEMP at (s)"), std::string::npos) << header;
    std::vector<std::string> names;
    {
        std::stringstream cells(header);
        std::string cell;
        while (std::getline(cells, cell, ',')) names.push_back(cell);
    }
    const auto column = [&](const std::string& name) {
        return static_cast<size_t>(std::find(names.begin(), names.end(), name) - names.begin());
    };
    for (const auto& device : report.devices) {
        ASSERT_TRUE(std::getline(in, line)) << device.name;
        std::vector<std::string> cells;
        std::stringstream row(line);
        std::string cell;
        while (std::getline(row, cell, ',')) cells.push_back(cell);
        cells.resize(names.size());
        EXPECT_EQ(cells[0], device.name);
        const auto number = [&](const std::string& name) {
            double value = NAN;
            if (!cells.at(column(name)).empty()) {
                EXPECT_TRUE(parse_double(cells.at(column(name)), value)) << name;
            }
            return value;
        };
        EXPECT_EQ(number("TEMPJNCT max (°C)"), device.checks[0].peak.value);
        EXPECT_EQ(number("TEMPBREAK margin (%)"), device.checks[0].margin);
        EXPECT_EQ(number("PEL max at (s)"), device.pel.time);
        EXPECT_EQ(number("IC peak (A)"), device.checks[1].peak.value);
        EXPECT_EQ(number("E_TOT (J)"), device.e_tot);
        for (size_t f = 0; f < kFaultLatches.size(); ++f) {
            const double trip = number(std::string(kFaultLatches[f]) + " at (s)");
            EXPECT_TRUE(trip == device.trips[f] || (std::isnan(trip) && std::isnan(device.trips[f])));
        }
    }
}

bool is_png(const std::string& path) {
    return slurp(path).rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

const char* const kOvertemperature = R"(Overtemperature trip
* One transistor heating its own junction (small thermal capacitance) until
* FAULT_TEMP latches at TEMPBREAK, a .param; VBREAK_CE sits 5 % above the
* supply, a margin the report flags without a trip.
.param tbreak=60
.model hot korvel TYPE_BJT=1 TYPE_THERM=2 TYPE_DYN=0 BN0=100 ISAT0=1e-14 M0=1
+ C_THERM_J=1e-5 R_THERM_I=10 C_THERM_I=1e-4 R_THERM_C=10 C_THERM_AMB=1 G_COND_AMB=1
+ TEMPAMB=TEMP TEMP0=TEMP TEMPJNCT0=TEMP TEMPBREAK=tbreak VBREAK_CE=10.5
VCC vcc 0 10
RC vcc c 2
NQ b 0 c hot
VB bb 0 pulse(0 1 10u 1u 1u 1m 2m)
RB bb b 100
.tran 1u 400u
.save v(c)
.end
)";

}  // namespace

// The half-bridge example as it is (its .save keeps few channels) and without its .save (every channel in the
// results): the same report, equal to the channels' maxima, with the catalogue's default thresholds.
TEST(StressReport, HalfBridgePeaksAreTheChannelMaximaWhateverSaveKeeps) {
    const std::string path = kSource + "/examples/half_bridge.cir";
    const std::string text = slurp(path);
    TempDir saved_dir, full_dir;
    const RunResult saved = run_netlist_text(text, path, saved_dir.path());
    const RunResult full = run_netlist_text(without_save(text), path, full_dir.path());
    ASSERT_TRUE(saved.ok && full.ok);
    const AnalysisResult& restricted = tran_of(saved);
    const AnalysisResult& complete = tran_of(full);
    ASSERT_FALSE(korvel::sim::testing::has_vec(restricted.table, "nhi.pel"));  // .save left it out of the results
    ASSERT_TRUE(korvel::sim::testing::has_vec(complete.table, "nhi.pel"));

    const StressReport& report = restricted.stress;
    ASSERT_EQ(report.devices.size(), 2u);
    EXPECT_EQ(report.devices[0].name, "nhi");
    EXPECT_EQ(report.devices[1].name, "nlo");
    expect_peaks_are_channel_maxima(report, complete.table);
    expect_peaks_are_channel_maxima(complete.stress, complete.table);

    // Thresholds: the catalogue's default texts, the margins as the tests compare.
    const double defaults[] = {1e3, 1e3, 1e4, 1e4};  // TEMPBREAK, IBREAK_C, VBREAK_CE, VBREAK_BE
    for (const auto& device : report.devices) {
        SCOPED_TRACE(device.name);
        for (size_t c = 0; c < kFaultChecks.size(); ++c) {
            EXPECT_EQ(device.checks[c].threshold, defaults[c]);
            EXPECT_DOUBLE_EQ(device.checks[c].margin, expected_margin(c, device.checks[c].peak.value, defaults[c]));
            EXPECT_FALSE(device.checks[c].flagged);
        }
        for (const double trip : device.trips) EXPECT_TRUE(std::isnan(trip));
    }
    // nlo heats up; the upper device's collector current is the free-wheeling (negative) one.
    EXPECT_GT(report.devices[1].checks[0].peak.value, 26.0);
    EXPECT_LT(report.devices[0].checks[1].peak.value, -5.0);

    // Cycles at 20 kHz over 1 ms: the last complete one's energy is what the model divided by its length
    // for P_SWITCH at the latest start.
    const DeviceStress& lower = report.devices[1];
    EXPECT_GE(lower.cycles, 19);
    const auto& t = vec(complete.table, "time");
    const auto& e_switch = vec(complete.table, "nlo.e_switch");
    const auto& p_switch = vec(complete.table, "nlo.p_switch");
    std::vector<size_t> starts;
    for (size_t p = 1; p < t.size(); ++p)
        if (p_switch[p] != p_switch[p - 1]) starts.push_back(p);
    ASSERT_GE(starts.size(), 2u);
    const size_t last = starts.back(), before = starts[starts.size() - 2];
    EXPECT_EQ(lower.e_cycle, e_switch[last - 1]);
    EXPECT_NEAR(lower.e_cycle, p_switch[last] * (t[last] - t[before]), 1e-9 * lower.e_cycle);
    // The model starts a cycle at every swing it sees, the ringing after an edge included (no edge
    // thresholds are set), so the last complete cycle may be a short one; a cycle of the whole 50 µs
    // period carries tens of µJ, at some hundred watts in each edge.
    int full_periods = 0;
    for (size_t k = 1; k < starts.size(); ++k)
        if (t[starts[k]] - t[starts[k - 1]] > 40e-6) {
            ++full_periods;
            EXPECT_GT(e_switch[starts[k] - 1], 1e-5) << "cycle ending at " << t[starts[k]];
        }
    EXPECT_GE(full_periods, 10);

    for (const auto& dir : {saved_dir.file(""), full_dir.file("")}) {
        EXPECT_TRUE(is_png(dir + "stress.png")) << dir;
        expect_csv_matches(dir + "stress.csv", report);
    }
    EXPECT_EQ(std::count(saved.files.begin(), saved.files.end(), saved_dir.file("stress.csv")), 1);
    EXPECT_EQ(std::count(saved.files.begin(), saved.files.end(), saved_dir.file("stress.png")), 1);

    const std::string table = stress_table(report);
    for (const char* name : {"TEMPJNCT", "TEMPBREAK", "TEMPINTR", "TEMPC", "PEL", "E_TOT", "P_TOT", "E_SWITCH",
                             "cycles", "IBREAK_C", "VBREAK_CE", "VBREAK_BE", "faults"})
        EXPECT_NE(table.find(name), std::string::npos) << name << "\n" << table;
    EXPECT_EQ(table.find('!'), std::string::npos) << table;
}

// Faults on purpose: the over-current example latches FAULT_IC, the overtemperature circuit FAULT_TEMP (its
// threshold a .param); the trip times are the latches' first points in the results, and a margin below
// 10 % is flagged with or without a trip.
TEST(StressReport, TripTimesAreTheLatchTimesAndMarginsAreFlagged) {
    struct Case {
        const char* what;
        std::string text;
        std::string name;
        std::string device;
        size_t latch;  // index into kFaultLatches
        size_t check;  // the check it trips, index into kFaultChecks
        double threshold;
        std::vector<size_t> flagged;  // checks flagged
    };
    const std::string example = kSource + "/examples/overcurrent_fault.cir";
    const Case cases[] = {
        {"over-current", slurp(example), example, "nq", 2, 1, 15.0, {1}},
        {"overtemperature", kOvertemperature, "overtemperature.cir", "nq", 4, 0, 60.0, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir saved_dir, full_dir;
        const RunResult saved = run_netlist_text(c.text, c.name, saved_dir.path());
        const RunResult full = run_netlist_text(without_save(c.text), c.name, full_dir.path());
        ASSERT_TRUE(saved.ok && full.ok);
        const StressReport& report = tran_of(saved).stress;
        const ResultTable& results = tran_of(full).table;
        expect_peaks_are_channel_maxima(report, results);

        const auto device = std::find_if(report.devices.begin(), report.devices.end(),
                                         [&](const DeviceStress& d) { return d.name == c.device; });
        ASSERT_NE(device, report.devices.end());
        const double trip = first_set(results, c.device + "." + to_lower(kFaultLatches[c.latch]));
        ASSERT_FALSE(std::isnan(trip));
        EXPECT_EQ(device->trips[c.latch], trip);
        for (size_t f = 0; f < kFaultLatches.size(); ++f)
            if (f != c.latch) {
                EXPECT_TRUE(std::isnan(device->trips[f])) << kFaultLatches[f];
            }

        const CheckMargin& tripped = device->checks[c.check];
        EXPECT_EQ(tripped.threshold, c.threshold);
        EXPECT_DOUBLE_EQ(tripped.margin, expected_margin(c.check, tripped.peak.value, c.threshold));
        EXPECT_LT(tripped.margin, 0.0);  // the latch trips only beyond the threshold
        for (size_t k = 0; k < kFaultChecks.size(); ++k) {
            const bool expected = std::count(c.flagged.begin(), c.flagged.end(), k) > 0;
            EXPECT_EQ(device->checks[k].flagged, expected) << kFaultChecks[k].parameter;
            if (expected) {
                EXPECT_LT(device->checks[k].margin, kMarginFlagPercent);
            }
        }
        EXPECT_TRUE(device->flagged());
        expect_csv_matches(saved_dir.file("stress.csv"), report);
        EXPECT_TRUE(is_png(saved_dir.file("stress.png")));

        // The row starts with "!", the latch and its time are named, the legend follows.
        const std::string table = stress_table(report);
        const std::string latch = std::string(kFaultLatches[c.latch]) + " " + value_text(trip, "s");
        EXPECT_NE(table.find("! " + c.device + " "), std::string::npos) << table;
        EXPECT_NE(table.find(latch), std::string::npos) << latch << "\n" << table;
        EXPECT_NE(table.find("! a margin below 10 % to a fault threshold, or a fault latched"), std::string::npos)
            << table;
    }
}

// The margin follows each test's comparison: magnitudes for the voltages, the collector current's magnitude
// against the signed threshold, the junction temperature as it is; a threshold of 0 leaves no margin and
// flags, an unknown one (NaN) neither rates nor flags.
TEST(StressReport, MarginsFollowTheFaultTestsComparisons) {
    struct Case {
        size_t check;
        double peak, threshold, margin;
        bool flagged;
    };
    const Case cases[] = {
        {0, 135.0, 150.0, 10.0, false},  // exactly 10 % left is not below it
        {0, 140.0, 150.0, 100.0 / 15.0, true},
        {0, 160.0, 150.0, -100.0 / 15.0, true},  // beyond it: the latch has tripped
        {1, -12.0, 15.0, 20.0, false},           // a negative current counts by its magnitude
        {1, 0.5, -1.0, -150.0, true},            // a negative IBREAK_C trips whatever the current
        {2, -95.0, -100.0, 5.0, true},           // both voltages by magnitude (a pnp)
        {3, 0.7, 100.0, 99.3, false},
        {2, 1.0, 0.0, NAN, true},
        {2, 1.0, NAN, NAN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(kFaultChecks[c.check].parameter) + " " + std::to_string(c.peak));
        StressReport report;
        report.channels.vectors = {{"time", "time"}};
        report.channels.real = {{0.0, 1e-6}};
        for (const std::string& channel : stress_channels()) {
            report.channels.vectors.push_back({"q." + channel, "notype"});
            report.channels.real.push_back({0.0, 0.0});
        }
        DeviceStress device;
        device.name = "q";
        device.checks[c.check].threshold = c.threshold;
        report.devices = {device};
        for (size_t v = 0; v < report.channels.vectors.size(); ++v)
            if (report.channels.vectors[v].name == "q." + to_lower(kFaultChecks[c.check].channel))
                report.channels.real[v] = {c.peak, c.peak};
        std::string error;
        ASSERT_TRUE(summarise_stress(report, error)) << error;
        const CheckMargin& m = report.devices[0].checks[c.check];
        EXPECT_EQ(m.peak.value, c.peak);
        EXPECT_EQ(m.peak.time, 0.0);  // the first point that reaches it
        if (std::isnan(c.margin))
            EXPECT_TRUE(std::isnan(m.margin)) << m.margin;
        else
            EXPECT_NEAR(m.margin, c.margin, 1e-12);
        EXPECT_EQ(m.flagged, c.flagged);
    }
}

// A latch flags its row by itself: FAULT_IB, whose threshold has no margin in the report, as well.
TEST(StressReport, ALatchFlagsItsRowWithoutAMargin) {
    StressReport report;
    report.channels.vectors = {{"time", "time"}};
    report.channels.real = {{0.0, 1e-6, 2e-6}};
    for (const std::string& channel : stress_channels()) {
        report.channels.vectors.push_back({"q." + channel, "notype"});
        report.channels.real.push_back(channel == "fault_ib" ? std::vector<double>{0, 1, 1} : std::vector<double>(3));
    }
    report.devices.resize(1);
    report.devices[0].name = "q";
    std::string error;
    ASSERT_TRUE(summarise_stress(report, error)) << error;
    const DeviceStress& device = report.devices[0];
    EXPECT_EQ(device.trips[3], 1e-6);
    for (const auto& check : device.checks) EXPECT_FALSE(check.flagged);
    EXPECT_TRUE(device.flagged());
    const std::string table = stress_table(report);
    EXPECT_NE(table.find("! q "), std::string::npos) << table;
    EXPECT_NE(table.find("FAULT_IB 1 µs"), std::string::npos) << table;
}

// Cycle starts are seen from any of their three marks (E_SWITCH restarts, P_SWITCH changes, CHARGE turns 1),
// each counted once; the last complete cycle's energy is E_SWITCH just before the latest start, none
// with a single start.
TEST(StressReport, CycleStartsAndTheLastCompleteCycle) {
    struct Case {
        const char* what;
        std::vector<double> e_switch, p_switch, charge;
        int cycles;
        double e_cycle;
    };
    const Case cases[] = {
        {"all three marks at each start",
         {0, 1, 2, 0.5, 1.5, 3, 0.2},
         {0, 0, 0, 4, 4, 4, 6},
         {0, 0, 0, 1, 0, 0, 1},
         2,
         3.0},
        {"a start without energy shows by CHARGE", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 1, 0, 1, 1}, 2, 0.0},
        {"a start seen by P_SWITCH alone", {0, 1, 1, 2, 3}, {0, 0, 1, 1, 1}, {0, 0, 0, 0, 0}, 1, NAN},
        {"no start", {0, 1, 2, 3}, {0, 0, 0, 0}, {0, 0, 0, 0}, 0, NAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StressReport report;
        const size_t points = c.e_switch.size();
        report.channels.vectors = {{"time", "time"}};
        report.channels.real = {std::vector<double>(points)};
        for (size_t p = 0; p < points; ++p) report.channels.real[0][p] = 1e-6 * static_cast<double>(p);
        for (const std::string& channel : stress_channels()) {
            report.channels.vectors.push_back({"q." + channel, "notype"});
            report.channels.real.push_back(channel == "e_switch"   ? c.e_switch
                                           : channel == "p_switch" ? c.p_switch
                                           : channel == "charge"   ? c.charge
                                                                   : std::vector<double>(points, 0.0));
        }
        report.devices.resize(1);
        report.devices[0].name = "q";
        std::string error;
        ASSERT_TRUE(summarise_stress(report, error)) << error;
        EXPECT_EQ(report.devices[0].cycles, c.cycles);
        if (std::isnan(c.e_cycle))
            EXPECT_TRUE(std::isnan(report.devices[0].e_cycle));
        else
            EXPECT_EQ(report.devices[0].e_cycle, c.e_cycle);
    }
    // A channel missing from the table is named.
    StressReport report;
    report.channels.vectors = {{"time", "time"}};
    report.channels.real = {{0.0}};
    report.devices.resize(1);
    report.devices[0].name = "q";
    std::string error;
    EXPECT_FALSE(summarise_stress(report, error));
    EXPECT_NE(error.find("q.tempjnct"), std::string::npos) << error;
}

// A threshold field as the instance reads it: numbers in the plug-in's notation, TEMP, a .param; what the
// host cannot know in advance is NaN.
TEST(StressReport, ThresholdFieldsReadAsTheInstanceReadsThem) {
    Netlist netlist;
    netlist.temp_celsius = 85.0;
    netlist.params["tbreak"] = 125.0;
    const struct {
        const char* field;
        double value;
    } cases[] = {
        {"15", 15.0},
        {"1e4", 1e4},
        {" 2.5 ", 2.5},
        {"15m", 15.0 / 1000.0},
        {"15M", 15.0 / 1000.0},
        {"2k", 2000.0},
        {"3n", 3.0 / 1000.0 / 1000.0 / 1000.0},
        {"TEMP", 85.0},
        {"tbreak", 125.0},
        {"TBREAK", 125.0},
        {"v(c)", NAN},
        {"", NAN},
        {"1meg", NAN},
        {"unknown", NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        const double value = parameter_field_value(c.field, netlist);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(value)) << value;
        else
            EXPECT_EQ(value, c.value);
    }
}

// Nine instances make two sheets, the second named stress-2.png; a tripped latch is drawn as a dashed line
// named with its time on its instance's panels.
TEST(StressReport, NineInstancesDrawTwoSheetsWithTheTripsMarked) {
    StressReport report;
    report.channels.title = "nine";
    report.channels.vectors = {{"time", "time"}};
    report.channels.real = {{}};
    for (int p = 0; p <= 50; ++p) report.channels.real[0].push_back(2e-6 * p);
    for (int d = 0; d < 9; ++d) {
        const std::string name = "q" + std::to_string(d + 1);
        for (const std::string& channel : stress_channels()) {
            report.channels.vectors.push_back({name + "." + channel, "notype"});
            std::vector<double> values;
            for (int p = 0; p <= 50; ++p) {
                const double t = 2e-6 * p;
                values.push_back(channel == "tempjnct"    ? 25.0 + d + 1e5 * t
                                 : channel == "pel"       ? 10.0 * (d + 1) * (p % 10 < 5)
                                 : channel == "fault_vce" ? (d == 8 && p >= 30 ? 1.0 : 0.0)
                                                          : 0.0);
            }
            report.channels.real.push_back(values);
        }
        DeviceStress device;
        device.name = name;
        report.devices.push_back(device);
    }
    std::string error;
    ASSERT_TRUE(summarise_stress(report, error)) << error;
    EXPECT_EQ(report.devices[8].trips[0], report.channels.real[0][30]);

    TempDir dir;
    std::vector<std::string> files;
    ASSERT_TRUE(draw_stress_sheets(report, dir.file("stress"), files, error)) << error;
    ASSERT_EQ(files, (std::vector<std::string>{dir.file("stress.png"), dir.file("stress-2.png")}));
    for (const auto& file : files) EXPECT_TRUE(is_png(file)) << file;

    const std::string second = stress_sheet_script(report, 8, 1, 1, 2, "x.png");
    EXPECT_NE(second.find("(sheet 2 of 2)"), std::string::npos);
    EXPECT_NE(second.find("'FAULT_VCE 60 µs'"), std::string::npos) << second;
    size_t arrows = 0;
    for (size_t at = second.find("\nset arrow"); at != std::string::npos; at = second.find("\nset arrow", at + 1))
        ++arrows;
    EXPECT_EQ(arrows, 2u);  // on both panels of q9
    const std::string first = stress_sheet_script(report, 0, 8, 0, 2, "x.png");
    EXPECT_EQ(first.find("\nset arrow"), std::string::npos);
    EXPECT_EQ(first.find("q9"), std::string::npos);
}

// korvel-sim prints the table after the transient's summary line, and not with --quiet; --no-stress leaves
// the whole report out; the demo prints the half-bridge's table and leaves stress.png beside its other files.
TEST(StressReport, TableOnTheTerminalUnlessQuietAndInTheDemo) {
    const std::string example = kSource + "/examples/overcurrent_fault.cir";
    TempDir dir;
    const ProcessResult loud = run_process({kBuild + "/korvel-sim", "run", example, "--out", dir.path()}, "", false);
    ASSERT_EQ(loud.exit_status, 0) << loud.output;
    EXPECT_NE(loud.output.find("stress of 2 plug-in instances"), std::string::npos) << loud.output;
    EXPECT_NE(loud.output.find("! nq "), std::string::npos) << loud.output;
    const ProcessResult quiet =
        run_process({kBuild + "/korvel-sim", "run", example, "--out", dir.path(), "--quiet"}, "", true);
    ASSERT_EQ(quiet.exit_status, 0) << quiet.output;
    EXPECT_EQ(quiet.output, "");
    EXPECT_TRUE(fs::exists(dir.file("stress.csv")));
    TempDir none;
    const ProcessResult off =
        run_process({kBuild + "/korvel-sim", "run", example, "--out", none.path(), "--no-stress"}, "", false);
    ASSERT_EQ(off.exit_status, 0) << off.output;
    EXPECT_EQ(off.output.find("stress of"), std::string::npos) << off.output;
    EXPECT_EQ(none.entries(), (std::vector<std::string>{".korvel-sim-manifest", "run.txt", "tran.csv", "tran.raw"}));

    TempDir demo;
    const ProcessResult run = run_process({kSource + "/scripts/demo.sh", kBuild, demo.path()}, "", false);
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(run.output.find("stress of 2 plug-in instances"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("nlo "), std::string::npos) << run.output;
    EXPECT_TRUE(is_png(demo.file("stress.png")));
}

// An earlier run's stress files go before this run's are written (with --no-stress too), so that no sheet of
// another run is left beside the results (a file that only looks like a sheet stays); one that cannot be removed (a
// folder in its place) is a result file not written: status 4, its path named, the transient's own files written.
TEST(StressReport, AnEarlierRunsFilesAreReplacedOrTheRunEndsWithStatus4) {
    const std::string example = kSource + "/examples/overcurrent_fault.cir";
    TempDir dir;
    for (const char* name : {"stress.csv", "stress-2.png", "stress-10.png", "stress-x.png"})
        std::ofstream(dir.file(name)) << "an earlier run";
    const ProcessResult run =
        run_process({kBuild + "/korvel-sim", "run", example, "--out", dir.path(), "--quiet"}, "", true);
    ASSERT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{".korvel-sim-manifest", "run.txt", "stress-x.png", "stress.csv",
                                                       "stress.png", "tran.csv", "tran.raw"}));
    EXPECT_NE(slurp(dir.file("stress.csv")), "an earlier run");
    // --no-stress writes no report, and leaves none of the run before beside the new results.
    const ProcessResult off =
        run_process({kBuild + "/korvel-sim", "run", example, "--out", dir.path(), "--quiet", "--no-stress"}, "", true);
    ASSERT_EQ(off.exit_status, 0) << off.output;
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{".korvel-sim-manifest", "run.txt", "stress-x.png", "tran.csv", "tran.raw"}));

    TempDir blocked;
    fs::create_directories(blocked.file("stress.csv") + "/inside");
    const ProcessResult failed =
        run_process({kBuild + "/korvel-sim", "run", example, "--out", blocked.path(), "--quiet"}, "", true);
    EXPECT_EQ(failed.exit_status, 4) << failed.output;
    EXPECT_NE(failed.output.find(blocked.file("stress.csv")), std::string::npos) << failed.output;
    EXPECT_TRUE(fs::exists(blocked.file("tran.csv")));
}
