// The output folder of a run: made and proved writable before any analysis
// runs, cleared of the temporary files that a killed run of korvel-sim left
// behind, and each analysis's set of result files removed before the new set
// is written, so that a failed write never leaves an old file beside a new one.
#pragma once

#include <string>
#include <vector>

namespace korvel::sim {

// Creates `folder` when missing and writes (and removes) a file in it; false
// with `error` when it cannot be made or written to.
bool prepare_output_folder(const std::string& folder, std::string& error);

// Removes the result writers' temporary files (".<name>.csv.<pid>.<n>.tmp",
// ".<name>.raw.<pid>.<n>.tmp", ".meas.txt.<pid>.<n>.tmp", likewise run.txt's
// and the manifest's) whose process no longer runs; returns how many.
int remove_stale_temporaries(const std::string& folder);

// True for a temporary file name of the result writers; `pid` receives its process.
bool is_result_temporary(const std::string& file_name, long& pid);

// Removes the file `path` of an earlier run; false with `error` when it stays.
bool remove_earlier_file(const std::string& path, std::string& error);

// Removes `folder`/`base`.csv and `base`.raw; false with `error` when one stays.
bool remove_result_set(const std::string& folder, const std::string& base, std::string& error);

// The folder holds one run: korvel-sim lists the files a run wrote (plain names, one a line) in
// `folder`/.korvel-sim-manifest, and the next run removes those files, and only those, before its own.
inline constexpr const char* kManifestName = ".korvel-sim-manifest";

// Removes the files the manifest lists (a name with a slash, "." or "..", a folder, or a file already gone
// is passed over) and then the manifest; the number removed, or -1 with `error` when one of them stays.
int remove_previous_run(const std::string& folder, std::string& error);

// Writes the manifest of this run: the base names of `paths` (files in `folder`).
bool write_manifest(const std::string& folder, const std::vector<std::string>& paths, std::string& error);

// Writes `text` to `path` under a temporary name and renames it when complete.
bool write_text_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace korvel::sim
