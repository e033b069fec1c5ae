// Thresholds read back from the parameter list that set-up receives, so that
// the report compares with the very values the fault tests use.
#include "host/analyses/fault_thresholds.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "host/circuit/circuit.h"
#include "host/output/file_io.h"

namespace korvel::sim {

namespace {

// Text of nothing but blanks gives an empty string. Otherwise a first non-blank exists, so the
// second search finds one too and the length is at least one.
std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n\v\f");
    if (begin == std::string::npos) return std::string();
    return text.substr(begin, text.find_last_not_of(" \t\r\n\v\f") - begin + 1);
}

// The plug-in scales a suffixed number by steps of 1000, each rounded.
bool plugin_number(const std::string& text, double& value) {
    if (parse_double(text, value)) return true;
    // A suffixed number needs at least one digit before its letter.
    if (text.size() < 2) return false;
    static const struct {
        char letter;
        int thousands;
    } suffixes[] = {{'t', 4}, {'g', 3}, {'k', 1}, {'m', -1}, {'u', -2}, {'n', -3}, {'p', -4}, {'f', -5}};
    // The letter counts in either case, so M is milli just as m is. The cast keeps a negative char
    // out of tolower, which is undefined for it.
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text.back())));
    for (const auto& suffix : suffixes) {
        if (suffix.letter != letter || !parse_double(text.substr(0, text.size() - 1), value)) continue;
        // The sign of the step count picks which of the two loops runs. Repeated steps keep the
        // plug-in's rounding, which a single factor such as 1e-6 could miss in the last bit: "5u"
        // is 5 / 1000 / 1000.
        for (int k = 0; k < suffix.thousands; ++k) value *= 1000.0;
        for (int k = 0; k > suffix.thousands; --k) value /= 1000.0;
        return true;
    }
    return false;
}

// Empty fields are kept, since a field's position is what identifies its parameter: "a,,b" gives
// three fields, and an empty list gives one empty field.
std::vector<std::string> split_fields(const std::string& list) {
    std::vector<std::string> fields(1);
    for (const char c : list) {
        if (c == ',')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

}  // namespace

double parameter_field_value(const std::string& field, const Netlist& netlist) {
    const std::string text = trimmed(field);
    double value = 0.0;
    if (text.empty()) return NAN;
    if (plugin_number(text, value)) return value;
    const std::string name = to_lower(text);
    // The circuit temperature is looked up ahead of the .param names, so a parameter called temp
    // does not replace it here.
    if (name == "temp") return netlist.temp_celsius;
    const auto param = netlist.params.find(name);
    return param == netlist.params.end() ? NAN : param->second;
}

std::vector<DeviceStress> stress_devices(const Netlist& netlist, const PluginLibrary& library) {
    std::vector<DeviceStress> devices;
    // The report reads korvel's channels: a plug-in whose catalogue lacks one of them has no report.
    const auto& outputs = library.outputs();
    for (const std::string& channel : stress_channels())
        if (std::none_of(outputs.begin(), outputs.end(),
                         [&](const CatalogueEntry& output) { return to_lower(output.name) == channel; }))
            return devices;
    for (const auto& element : netlist.elements) {
        if (element.type != 'n') continue;
        const auto model = netlist.models.find(element.model);
        if (model == netlist.models.end()) continue;
        const std::vector<std::string> fields = split_fields(plugin_parameter_list(element, model->second, library));
        DeviceStress device;
        device.name = element.name;
        for (size_t c = 0; c < kFaultChecks.size(); ++c) {
            // The catalogue's index of the parameter is also its position in the list. A parameter
            // that is not in the catalogue, or lies past the end of the list, leaves the threshold
            // at its initial value.
            const int index = library.parameter_index(kFaultChecks[c].parameter);
            if (index >= 0 && static_cast<size_t>(index) < fields.size())
                device.checks[c].threshold = parameter_field_value(fields[static_cast<size_t>(index)], netlist);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

}  // namespace korvel::sim
