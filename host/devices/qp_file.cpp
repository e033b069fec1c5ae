// QP file names and checks (see qp_file.h).
#include "host/devices/qp_file.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/devices/plugin_loader.h"

namespace korvel::sim {

namespace {

// Turns an instance name into a file name that stays in the output folder, and guards the
// hand-over of an operating point through such a file. Writing goes remove, request, check, so the
// outcome is judged by what is on disk, not by the plug-in's return value. Failures come back as
// false with a text in `error`, which success leaves untouched.
constexpr size_t kMaxPlainName = 64;

bool is_plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '+' || c == '.';
}

// FNV-1a: stable from run to run and platform to platform.
uint64_t name_hash(const std::string& name) {
    uint64_t h = 14695981039346656037ull;
    for (const char c : name) {
        // Through unsigned char, a byte above 127 hashes alike whether plain char is signed or
        // not.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

std::string instance_file_name(const std::string& instance, const std::string& extension) {
    bool plain = !instance.empty() && instance.size() <= kMaxPlainName && instance.front() != '.';
    for (const char c : instance) plain = plain && is_plain(c);
    if (plain) return instance + extension;
    // The replacements lose information, so the hash covers the whole original name: "n/../../x"
    // becomes "n_.._.._x~" plus 16 hex digits and the extension.
    std::string name;
    for (const char c : instance.substr(0, kMaxPlainName)) name += is_plain(c) ? c : '_';
    if (!name.empty() && name.front() == '.') name.front() = '_';
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(name_hash(instance)));
    return name + hash + extension;
}

std::string qp_file_path(const std::string& folder, const std::string& instance) {
    return folder + "/" + instance_file_name(instance, ".qp");
}

bool check_qp_file(const std::string& path, std::string& error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        error = path + " does not exist";
        return false;
    }
    const auto size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    char last = 0;
    if (!ec && size > 0 && in.seekg(-1, std::ios::end)) in.get(last);
    // ec is tested as well as the size because file_size returns the largest value on failure, not
    // 0.
    if (ec || size == 0 || !in || last != '\n') {
        error = path + " is empty, incomplete or unreadable";
        return false;
    }
    return true;
}

bool write_qp_file(PluginInstance& instance, const std::string& path, std::string& error) {
    std::error_code ec;
    // A leftover must go first, or the check below would accept it as the new result. Removing an
    // absent file is no error, so exists() decides.
    std::filesystem::remove(path, ec);
    if (std::filesystem::exists(path, ec)) {
        error = path + ": an earlier file cannot be removed";
        return false;
    }
    instance.write_qp(path);
    if (check_qp_file(path, error)) return true;
    error = instance.name() + ": the plug-in wrote no QP file: " + error;
    return false;
}

}  // namespace korvel::sim
