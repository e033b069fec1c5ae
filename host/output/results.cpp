// Shared parts of the result files: the temporary-name-and-rename writer,
// number texts, table checks and the choice between raw and CSV input.
#include "host/output/results.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>

#include "host/output/file_io.h"

namespace korvel::sim {

namespace {

// Provides what the raw and CSV code share: an output file that appears under its final name only
// when complete, number texts that read back exactly, a consistency check for tables, and the
// choice of reader for an input file. An AtomicFile is used in the order open, write, commit; it
// collects data in a temporary file beside the target, remembers the first write error, and
// renames on commit. Whatever is not committed is deleted by discard(), which the destructor calls
// too.
std::string errno_text(int code) {
    return std::strerror(code);
}

// Tells apart the files of one process, also across threads, while the process id in the name
// tells apart processes.
std::atomic<unsigned> temp_counter{0};

}  // namespace

AtomicFile::~AtomicFile() {
    discard();
}

// The handle and the name are tested separately because a failed commit() has already closed the
// file but still has the temporary name to remove.
void AtomicFile::discard() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

bool AtomicFile::open(const std::string& path, std::string& error) {
    discard();
    path_ = path;
    write_errno_ = 0;
    if (path.empty()) {
        error = "empty output file name";
        return false;
    }
    const size_t slash = path.rfind('/');
    // The temporary file goes into the target's own folder, so that the rename stays within one
    // file system. "run/out.raw" splits into "run/" and "out.raw"; "run/" leaves no base name and
    // is refused.
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty()) {
        error = path + ": not a file name";
        return false;
    }
    // O_EXCL on a name of our own: never follows or truncates another file.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = folder + "." + base + "." + std::to_string(::getpid()) + "." +
                                std::to_string(temp_counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            // Only a name already taken is worth another try, which draws the next counter value;
            // other errors would come back the same.
            if (errno == EEXIST) continue;
            error = path + ": cannot create a file in its folder: " + errno_text(errno);
            return false;
        }
        file_ = ::fdopen(fd, "wb");
        if (!file_) {
            // Saved first, because close and unlink may change errno.
            const int code = errno;
            ::close(fd);
            ::unlink(candidate.c_str());
            error = path + ": " + errno_text(code);
            return false;
        }
        // Recorded only now that the file exists and is ours, so discard() never deletes a file
        // this object did not create.
        temp_path_ = std::move(candidate);
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 16);
        return true;
    }
    error = path + ": cannot find a free temporary name";
    return false;
}

void AtomicFile::write(const void* data, size_t size) {
    if (!file_ || write_errno_ != 0 || size == 0) return;
    // The first error sticks and turns later writes into no-ops, so callers may write without
    // checking and look at commit() alone. EIO stands in when errno was not set.
    if (std::fwrite(data, 1, size, file_) != size) write_errno_ = errno != 0 ? errno : EIO;
}

bool AtomicFile::commit(std::string& error) {
    if (!file_) {
        error = path_ + ": not open";
        return false;
    }
    int code = write_errno_;
    if (code == 0 && std::fflush(file_) != 0) code = errno != 0 ? errno : EIO;
    if (code == 0 && std::ferror(file_)) code = EIO;
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file. EINVAL and EROFS mean that the file does not support syncing, which is not
    // a failed write.
    if (code == 0 && ::fsync(::fileno(file_)) != 0 && errno != EINVAL && errno != EROFS) code = errno;
    // Closes even after an error, to release the handle; its own result counts too, since closing
    // can report a late write error.
    const int close_result = std::fclose(file_);
    file_ = nullptr;
    if (code == 0 && close_result != 0) code = errno != 0 ? errno : EIO;
    if (code != 0) {
        error = path_ + ": write failed: " + errno_text(code);
        discard();
        return false;
    }
    // rename replaces an existing target in one step, so a reader sees either the old file or the
    // complete new one.
    if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        error = path_ + ": cannot replace the file: " + errno_text(errno);
        discard();
        return false;
    }
    // The temporary name is gone after the rename; clearing it leaves the destructor nothing to
    // delete.
    temp_path_.clear();
    return true;
}

void append_g17(std::string& out, double value) {
    char buffer[64];
    // 17 significant digits are enough to restore any finite double exactly: 0.1 becomes
    // 0.10000000000000001. to_chars ignores the locale and writes no terminating zero, hence the
    // append up to result.ptr.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    out.append(buffer, result.ptr);
}

void append_e16(std::string& out, double value) {
    char buffer[64];
    // One digit before the point and 16 after it make the same 17 significant digits: 0.1 becomes
    // 1.0000000000000001e-01.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 16);
    out.append(buffer, result.ptr);
}

std::string format_g17(double value) {
    std::string text;
    append_g17(text, value);
    return text;
}

std::string format_e16(double value) {
    std::string text;
    append_e16(text, value);
    return text;
}

bool parse_double(std::string_view text, double& value) {
    // from_chars does not accept a leading plus sign.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range) {
        // Underflow to zero or overflow to infinity, as strtod does.
        const std::string copy(text);
        char* stop = nullptr;
        value = std::strtod(copy.c_str(), &stop);
        // "1e999" gives infinity and "1e-400" zero, both accepted; the whole text must still be
        // used up, so "1e999x" fails.
        return stop == copy.c_str() + copy.size();
    }
    // Trailing characters make the text invalid, as in "1.5x". `value` may have been set by then,
    // so it counts only when the result is true.
    return result.ec == std::errc() && result.ptr == end;
}

bool read_whole_file(const std::string& path, std::string& content, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + errno_text(errno);
        return false;
    }
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = path + ": read failed";
        return false;
    }
    return true;
}

std::string to_lower(std::string_view text) {
    std::string lower(text);
    // Changes ASCII letters only, so the bytes of UTF-8 names stay as they are.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool check_table(const ResultTable& table, std::string& error) {
    if (table.vectors.empty()) {
        error = "the result table has no vectors";
        return false;
    }
    if (table.real.size() != table.vectors.size()) {
        error = "the result table has " + std::to_string(table.vectors.size()) + " vectors but " +
                std::to_string(table.real.size()) + " columns of values";
        return false;
    }
    // Imaginary columns are checked for a complex table only; a real one may carry any number of
    // them.
    if (table.complex && table.imag.size() != table.vectors.size()) {
        error = "the complex result table has " + std::to_string(table.imag.size()) +
                " columns of imaginary parts for " + std::to_string(table.vectors.size()) + " vectors";
        return false;
    }
    const size_t points = table.points();
    for (size_t v = 0; v < table.vectors.size(); ++v) {
        if (table.vectors[v].name.empty()) {
            error = "vector " + std::to_string(v) + " has no name";
            return false;
        }
        if (table.real[v].size() != points || (table.complex && table.imag[v].size() != points)) {
            error = "vector " + table.vectors[v].name + " does not have " + std::to_string(points) + " points";
            return false;
        }
    }
    return true;
}

std::string type_from_name(const std::string& name) {
    const std::string lower = to_lower(name);
    if (lower == "time") return "time";
    if (lower == "frequency") return "frequency";
    // More than three characters means that something stands between the parentheses: "v(a)" is a
    // voltage, "v()" is not.
    if (lower.size() > 3 && lower.back() == ')') {
        if (lower.starts_with("v(")) return "voltage";
        if (lower.starts_with("i(")) return "current";
        return "notype";
    }
    // Plug-in output channels, <instance>.<channel>.
    const size_t dot = lower.rfind('.');
    if (dot == std::string::npos || dot == 0 || lower.find('(') != std::string::npos) return "notype";
    // The last dot counts, so "x1.q1.ic" yields the channel "ic" and thus a current.
    const std::string channel = lower.substr(dot + 1);
    static const struct {
        const char* channel;
        const char* type;
    } channels[] = {
        {"vbe", "voltage"},          {"vbc", "voltage"},       {"vce", "voltage"},    {"ic", "current"},
        {"ib", "current"},           {"i_c", "current"},       {"i_b", "current"},    {"tempjnct", "temperature"},
        {"tempintr", "temperature"}, {"tempc", "temperature"}, {"pel", "power"},      {"pcond", "power"},
        {"pconv", "power"},          {"prad", "power"},        {"p_switch", "power"}, {"p_tot", "power"},
        {"cbe", "capacitance"},      {"cbc", "capacitance"},   {"cce", "capacitance"}};
    for (const auto& c : channels)
        if (channel == c.channel) return c.type;
    return "notype";
}

bool read_result_file(const std::string& path, ResultTable& table, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot open: " + errno_text(errno);
        return false;
    }
    std::string first;
    std::getline(in, first);
    in.close();
    // Only the first line decides, in any letter case. A file that starts with none of these keys,
    // even an empty one, goes to the CSV reader.
    const std::string lower = to_lower(first);
    static const char* const raw_keys[] = {"title:", "date:", "plotname:", "flags:", "no. variables:"};
    for (const char* key : raw_keys)
        if (lower.starts_with(key)) return read_raw(path, table, error);
    return read_csv(path, table, error);
}

}  // namespace korvel::sim
