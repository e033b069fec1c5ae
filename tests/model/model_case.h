// Helpers of the model tests: parameter lists by slot, and instances set up
// and resolved with them.
#pragma once

#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "params/param_table.h"
#include "tests/fixture/test_host.h"

namespace korvel::testing {

using ParamValues = std::vector<std::pair<Param, double>>;

using ParamNames = std::vector<std::pair<Param, std::string>>;

// A set-up list that gives the listed slots their values (or names of host
// quantities) and leaves every other field empty (initial value).
inline std::string parameter_list(const ParamValues& values, const ParamNames& names = {}) {
    std::vector<std::string> fields;
    const auto field = [&fields](Param slot) -> std::string& {
        if (fields.size() <= static_cast<size_t>(slot)) fields.resize(slot + 1);
        return fields[slot];
    };
    for (const auto& [slot, value] : values) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", value);
        field(slot) = text;
    }
    for (const auto& [slot, name] : names) field(slot) = name;
    std::string list;
    for (size_t i = 0; i < fields.size(); ++i) list += (i ? "," : "") + fields[i];
    return list;
}

// An instance of `kind`, set up with `values` and resolved (pattern declared).
inline std::unique_ptr<TestHost> make_instance(int kind, const ParamValues& values) {
    auto host = std::make_unique<TestHost>(kind);
    host->setup(parameter_list(values));
    host->resolve();
    return host;
}

inline ParamValues with(ParamValues base, const ParamValues& more) {
    for (const auto& entry : more) base.push_back(entry);
    return base;
}

}  // namespace korvel::testing
