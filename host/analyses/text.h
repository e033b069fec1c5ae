// Small text helpers of the analyses' messages.
#pragma once

#include <cctype>
#include <cstdio>
#include <string>

namespace korvel::sim {

inline std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

inline std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

}  // namespace korvel::sim
