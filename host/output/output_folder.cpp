// The output folder of a run (see output_folder.h).
#include "host/output/output_folder.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "host/output/file_io.h"

namespace korvel::sim {

namespace {

// Prepares a run's output folder, clears away what earlier runs left in it and writes small text
// files. Two kinds of leftovers are told apart: temporary files are recognised by their names and
// removed when their process is gone, while finished files are removed because the manifest lists
// them. write_manifest and remove_previous_run work as a pair across runs and share one rule for
// acceptable names, so a change to the manifest's form concerns both.
bool all_digits(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

bool process_runs(long pid) {
    // This run has written nothing yet: a file of its own id was left by an earlier process of that id.
    if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
    // Signal 0 delivers nothing and merely tests whether the process exists. EPERM means that it
    // exists but belongs to another user, so it counts as running.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace

bool prepare_output_folder(const std::string& folder, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The result of create_directories is not consulted: what counts is that a folder is there
    // afterwards, whether new or old.
    if (!std::filesystem::is_directory(folder, ec)) {
        error = "cannot create the output folder " + folder;
        return false;
    }
    // Permissions say little (root, read-only mounts, /proc): a file is created and removed.
    const std::string probe = folder + "/.korvel-sim-probe." + std::to_string(::getpid()) + ".tmp";
    // O_EXCL makes the call fail when the name is taken, so the probe cannot open or empty an
    // existing file.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot write to the output folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool is_result_temporary(const std::string& name, long& pid) {
    // "." <base> "." csv|raw|png|svg "." <pid> "." <counter> ".tmp" (results, stress sheets), or the
    // measures' ".meas.txt." <pid> ..., the run record's ".run.txt." <pid> ... and the manifest's
    if (name.size() < 14 || name.front() != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) return false;
    const std::string stem = name.substr(0, name.size() - 4);
    const size_t counter_dot = stem.rfind('.');
    if (counter_dot == std::string::npos || !all_digits(stem.substr(counter_dot + 1))) return false;
    const size_t pid_dot = stem.rfind('.', counter_dot - 1);
    if (pid_dot == std::string::npos || pid_dot == 0) return false;
    const std::string pid_text = stem.substr(pid_dot + 1, counter_dot - pid_dot - 1);
    // Nine digits fit a 32-bit long, so the std::stol below cannot overflow.
    if (!all_digits(pid_text) || pid_text.size() > 9) return false;
    const std::string target = stem.substr(1, pid_dot - 1);
    // Five characters are a one-letter base and its extension, as in "a.csv"; the check also keeps
    // the substr start below from wrapping around.
    if (target.size() < 5) return false;
    const std::string ext = target.substr(target.size() - 4);
    const bool text = target == "meas.txt" || target == "run.txt" || target == kManifestName;
    if (ext != ".csv" && ext != ".raw" && ext != ".png" && ext != ".svg" && !text) return false;
    pid = std::stol(pid_text);
    return true;
}

int remove_stale_temporaries(const std::string& folder) {
    int removed = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        long pid = 0;
        if (!is_result_temporary(it->path().filename().string(), pid) || process_runs(pid)) continue;
        if (!it->is_regular_file(ec)) continue;
        // Removal has an error code of its own, because the loop stops on `ec`; one file that
        // cannot be deleted does not end the scan.
        std::error_code gone;
        if (std::filesystem::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

bool remove_earlier_file(const std::string& path, std::string& error) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    // Success is judged by the file's absence, so a path that was not there to begin with also
    // passes. symlink_status looks at a link itself, so a dangling link still counts as present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return true;
    error = "cannot remove the earlier " + path;
    return false;
}

bool remove_result_set(const std::string& folder, const std::string& base, std::string& error) {
    for (const char* ext : {".csv", ".raw"})
        if (!remove_earlier_file(folder + "/" + base + ext, error)) return false;
    return true;
}

namespace {

// A name the manifest may list: a file directly in the folder, never a path that leads out of it.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name != kManifestName;
}

}  // namespace

int remove_previous_run(const std::string& folder, std::string& error) {
    const std::string manifest = folder + "/" + kManifestName;
    std::ifstream in(manifest);
    // A manifest that cannot be opened, as in a fresh folder, means there is nothing to remove and
    // is no error.
    if (!in) return 0;
    int removed = 0;
    std::error_code ec;
    for (std::string name; std::getline(in, name);) {
        if (!plain_file_name(name)) continue;
        const std::filesystem::path path = folder + "/" + name;
        const auto status = std::filesystem::symlink_status(path, ec);
        // A link is removed as a link, and its target stays untouched.
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_symlink(status)) continue;
        if (!remove_earlier_file(path.string(), error)) return -1;
        ++removed;
    }
    in.close();
    // The manifest goes last: when a listed file stays, the list survives and the next run can try
    // again, passing over the files already gone.
    if (!remove_earlier_file(manifest, error)) return -1;
    return removed;
}

bool write_manifest(const std::string& folder, const std::vector<std::string>& paths, std::string& error) {
    std::string text;
    for (const auto& p : paths) {
        const std::string name = std::filesystem::path(p).filename().string();
        // Names are filtered as they are on reading, which also keeps the manifest from listing
        // itself.
        if (plain_file_name(name)) text += name + "\n";
    }
    return write_text_file(folder + "/" + kManifestName, text, error);
}

bool write_text_file(const std::string& path, const std::string& text, std::string& error) {
    AtomicFile file;
    if (!file.open(path, error)) return false;
    file.write(text.data(), text.size());
    // write() returns nothing, so commit() is where a failure is reported; without a successful
    // commit the destructor removes the temporary file.
    return file.commit(error);
}

}  // namespace korvel::sim
