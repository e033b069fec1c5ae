// The stress report of a transient: for every plug-in instance what it went
// through, read from its own output channels at the accepted time points
// (never interpolated): peak junction, chip and case temperatures, peak loss
// power, energies, switching cycles, peak terminal quantities beside the fault
// thresholds with the margin to each, and the times the fault latches tripped.
// Written as DIR/stress.csv, printed as a table, drawn as DIR/stress.png.
#pragma once

#include <array>
#include <cmath>
#include <iosfwd>
#include <string>
#include <vector>

#include "host/output/results.h"

namespace korvel::sim {

// How a fault test compares its channel with its threshold.
enum class FaultCompare {
    Magnitudes,        // |x| > |threshold|
    MagnitudeToValue,  // |x| > threshold (the threshold taken with its sign)
    Values,            // x > threshold
};

// The fault tests whose margins the report shows: the threshold parameter, the channel its test reads.
struct FaultCheck {
    const char* parameter;
    const char* channel;
    const char* unit;
    FaultCompare compare;
};
inline constexpr std::array<FaultCheck, 4> kFaultChecks = {{
    {"TEMPBREAK", "TEMPJNCT", "°C", FaultCompare::Values},
    {"IBREAK_C", "IC", "A", FaultCompare::MagnitudeToValue},
    {"VBREAK_CE", "VCE", "V", FaultCompare::Magnitudes},
    {"VBREAK_BE", "VBE", "V", FaultCompare::Magnitudes},
}};
inline constexpr std::array<const char*, 5> kFaultLatches = {"FAULT_VCE", "FAULT_VBE", "FAULT_IC", "FAULT_IB",
                                                             "FAULT_TEMP"};
// A margin below this many per cent flags the instance's row.
inline constexpr double kMarginFlagPercent = 10.0;

// The plug-in channels the report reads, lower case as the results name them after "<instance>.".
const std::vector<std::string>& stress_channels();

struct ChannelPeak {
    double value = NAN;  // the channel's value at the peak (for a magnitude: with its sign)
    double time = NAN;   // the first accepted point that reaches it
};

struct CheckMargin {
    ChannelPeak peak;        // of the checked quantity: the largest value, or the largest magnitude
    double threshold = NAN;  // as the instance is set up with it; NaN when the host cannot tell
    double margin = NAN;     // per cent of the threshold left to the peak, as the test compares them
    bool flagged = false;    // threshold known and margin below kMarginFlagPercent (or none at all)
};

// One plug-in instance. `name` and the thresholds come from the run, the rest from summarise_stress.
struct DeviceStress {
    std::string name;
    std::array<CheckMargin, kFaultChecks.size()> checks;  // in the order of kFaultChecks
    ChannelPeak tempintr, tempc, pel;
    double e_tot = NAN, p_tot = NAN;  // E_TOT and P_TOT at the last point
    // E_SWITCH at the point before the latest cycle start: the loss energy of the last complete cycle
    // (NaN with fewer than two starts). A cycle start is a point where E_SWITCH restarts, P_SWITCH
    // changes or CHARGE turns 1.
    double e_cycle = NAN;
    int cycles = 0;                                                              // cycle starts seen
    std::array<double, kFaultLatches.size()> trips = {NAN, NAN, NAN, NAN, NAN};  // first time each latch reads 1
    bool flagged() const;                                                        // a check flagged or a latch tripped
};

struct StressReport {
    ResultTable channels;               // "time", then <instance>.<channel> of stress_channels() for every instance
    std::vector<DeviceStress> devices;  // in netlist order
    bool summarised = false;            // set by summarise_stress once every device is filled
};

// Fills every device's summary from the channels (and sets `summarised`); false with `error` when a
// channel is missing or the table has no point.
bool summarise_stress(StressReport& report, std::string& error);

// The terminal table: a head line, one row per instance (a leading "!" on a flagged row, a trailing "!" on
// each margin below kMarginFlagPercent), a legend when a row is flagged.
std::string stress_table(const StressReport& report);
bool write_stress_csv(const std::string& path, const StressReport& report, std::string& error);

// Removes an earlier run's `stem`.csv and sheets (`stem`.png, `stem`-2.png, ...), so that none of them is
// left beside results they do not describe; false with `error` when one stays.
bool remove_stress_files(const std::string& stem, std::string& error);

// Writes `stem`.csv and draws the sheets `stem`.png (`stem`-2.png, ... beyond eight instances) of a summarised
// report, the files written appended to `files`. A CSV that cannot be written is an error (false with
// `error`); sheets gnuplot cannot draw only a warning on `diagnostics` (unless quiet).
bool write_stress_files(const StressReport& report, const std::string& stem, bool quiet,
                        std::vector<std::string>& files, std::ostream& diagnostics, std::string& error);

}  // namespace korvel::sim
