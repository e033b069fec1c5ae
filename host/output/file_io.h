// File helpers of the result writers: a file written under a temporary name in
// the target's folder and renamed over the target only when complete, number
// texts that read back to the same double, and a whole-file reader.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvel::sim {

class AtomicFile {
public:
    AtomicFile() = default;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Removes the temporary file unless commit() succeeded.
    ~AtomicFile();

    // Creates the temporary file beside `path`.
    bool open(const std::string& path, std::string& error);
    void write(const void* data, size_t size);
    void write(std::string_view text) { write(text.data(), text.size()); }
    // Flushes, syncs, closes and renames the temporary file to the target.
    bool commit(std::string& error);

    std::FILE* stream() { return file_; }
    const std::string& temp_path() const { return temp_path_; }

private:
    void discard();

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string temp_path_;
    int write_errno_ = 0;
};

// Shortest-safe text of a double: 17 significant digits (%.17g), or
// scientific notation with 17 significant digits (%.16e); both read back
// to the same double. Non-finite values give "inf", "-inf", "nan".
std::string format_g17(double value);
std::string format_e16(double value);
// Appends without allocating a new string.
void append_g17(std::string& out, double value);
void append_e16(std::string& out, double value);

// Parses a whole number text (a leading '+' allowed; "inf", "nan" too);
// false when anything else is left over.
bool parse_double(std::string_view text, double& value);

// Reads a whole file; false with `error` naming the file on failure.
bool read_whole_file(const std::string& path, std::string& content, std::string& error);

// ASCII lower case.
std::string to_lower(std::string_view text);

}  // namespace korvel::sim
