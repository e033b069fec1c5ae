// The stress sheets: for every plug-in instance a pair of panels over time,
// its junction temperature (TEMPJNCT) above its loss power (PEL), with the
// peaks marked and a dashed line where a fault latch tripped. Up to eight
// instances share a sheet, two pairs to a row; more instances go on further
// sheets. gnuplot draws them from data written into its script.
#pragma once

#include <string>
#include <vector>

#include "host/output/stress_report.h"

namespace korvel::sim {

inline constexpr size_t kDevicesPerSheet = 8;

// Sheet `sheet` (from 0) of `stem`: stem.png, stem-2.png, stem-3.png, ...
std::string stress_sheet_path(const std::string& stem, size_t sheet);

// The gnuplot script of the sheet of devices [first, first + count) of a summarised report, drawn into
// `picture`; `sheets` > 1 numbers it in its title.
std::string stress_sheet_script(const StressReport& report, size_t first, size_t count, size_t sheet, size_t sheets,
                                const std::string& picture);

// Draws every sheet of a summarised report, appending the files to `files`; false with `error` at the
// first sheet gnuplot does not draw.
bool draw_stress_sheets(const StressReport& report, const std::string& stem, std::vector<std::string>& files,
                        std::string& error);

// Removes the sheets `stem`.png, `stem`-2.png, ... of an earlier run; false with `error` when one stays.
bool remove_stress_sheets(const std::string& stem, std::string& error);

}  // namespace korvel::sim
