// The output folder of a run: made and proved writable before any analysis
// runs, cleared of the temporary files that a killed run of korvel-sim left
// behind, and each analysis's set of result files removed before the new set
// is written, so that a failed write never leaves an old file beside a new one.
#pragma once

#include <string>

namespace korvel::sim {

// Creates `folder` when missing and writes (and removes) a file in it; false
// with `error` when it cannot be made or written to.
bool prepare_output_folder(const std::string& folder, std::string& error);

// Removes the result writers' temporary files (".<name>.csv.<pid>.<n>.tmp",
// ".<name>.raw.<pid>.<n>.tmp", ".meas.txt.<pid>.<n>.tmp") whose process no
// longer runs; returns how many.
int remove_stale_temporaries(const std::string& folder);

// True for a temporary file name of the result writers; `pid` receives its process.
bool is_result_temporary(const std::string& file_name, long& pid);

// Removes the file `path` of an earlier run; false with `error` when it stays.
bool remove_earlier_file(const std::string& path, std::string& error);

// Removes `folder`/`base`.csv and `base`.raw; false with `error` when one stays.
bool remove_result_set(const std::string& folder, const std::string& base, std::string& error);

}  // namespace korvel::sim
