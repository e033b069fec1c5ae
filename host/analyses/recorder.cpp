// The recorder (see recorder.h).
#include "host/analyses/recorder.h"

#include <algorithm>
#include <set>

#include "host/analyses/fault_thresholds.h"
#include "host/analyses/text.h"
#include "host/netlist/measure_cards.h"

namespace korvel::sim {

namespace {

// Without a .save card a table keeps every node voltage and source current, and of each plug-in instance
// its terminal currents, junction temperature and electrical loss power: what a waveform is read for, a
// tenth of the 33 channels. An operating point, one point, also keeps the rest of its table's columns.
// Another plug-in, whose catalogue names none of these, keeps all its channels.
bool default_channel(const std::string& channel, bool operating_point) {
    static const char* const kept[] = {"ic", "ib", "tempjnct", "pel"};
    static const char* const op_table[] = {"vbe", "vce", "p_tot"};
    for (const char* c : kept)
        if (channel == c) return true;
    for (const char* c : op_table)
        if (operating_point && channel == c) return true;
    return false;
}

// What an AC instance holds: the small-signal magnitudes of the terminal voltages and currents and the
// quiescent point read from its QP file. Its temperatures, losses and latches are those of its set-up, not
// of this circuit, and are left out of an AC table.
bool ac_channel(const std::string& channel) {
    static const char* const held[] = {"vbe", "vbc", "vce",   "ic",    "ib",  "i_c", "i_b",
                                       "b_n", "b_i", "s_bjt", "g_bjt", "cbe", "cbc", "cce"};
    return std::find_if(std::begin(held), std::end(held), [&](const char* c) { return channel == c; }) !=
           std::end(held);
}

}  // namespace

Recorder::Recorder(Circuit& ckt, const Netlist& n, const PluginLibrary* library, ResultTable& table,
                   const std::string& scale, const std::string& scale_type, bool complex,
                   const std::vector<std::string>* channels)
    : ckt_(ckt), table_(table) {
    table.title = n.title;
    table.complex = complex;
    if (!scale.empty()) add_vector(scale, scale_type, -1, -1, -1);
    std::set<std::string> wanted, measured;
    if (!channels) wanted.insert(n.saves.begin(), n.saves.end());
    const bool all = !channels && n.save_all;
    const bool by_default = !channels && n.saves.empty() && !n.save_all;
    // A measure reads its vectors from the table, whatever the default leaves out.
    if (by_default)
        for (const auto& m : n.measures)
            for (const auto& v : measure_vectors(m)) measured.insert(v);
    auto listed_or_all = [&](const std::string& name) { return all || wanted.count(name) || measured.count(name); };
    auto keep = [&](const std::string& name) { return by_default || listed_or_all(name); };
    for (int k = 0; k < ckt.node_count(); ++k)
        if (keep(ckt.unknowns[k].name)) add_vector(ckt.unknowns[k].name, "voltage", k, -1, -1);
    for (const auto& e : n.elements)
        if (e.type == 'v' && keep("i(" + e.name + ")"))
            add_vector("i(" + e.name + ")", "current", ckt.branch(e.name), -1, -1);
    // Inductor currents, from n+ through the inductor to n- (a power engineer's load current).
    for (const auto& e : n.elements)
        if (e.type == 'l' && keep("i(" + e.name + ")"))
            add_vector("i(" + e.name + ")", "current", ckt.branch(e.name), -1, -1);
    bool known_catalogue = false;
    for (int o = 0; library && o < static_cast<int>(library->outputs().size()); ++o)
        known_catalogue = known_catalogue || default_channel(lower(library->outputs()[o].name), false);
    for (size_t p = 0; p < ckt.plugins.size(); ++p) {
        auto& inst = ckt.plugins[p]->instance();
        inst.bind_outputs();
        // The outputs are the catalogue's, in catalogue order.
        for (int o = 0; library && o < static_cast<int>(library->outputs().size()); ++o) {
            const std::string channel = lower(library->outputs()[o].name);
            const std::string full = inst.name() + "." + channel;
            const bool listed = channels && std::count(channels->begin(), channels->end(), channel) > 0;
            const bool kept = by_default && (!known_catalogue || default_channel(channel, scale.empty()));
            if (complex && known_catalogue && !ac_channel(channel)) {
                wanted.erase(full);
                continue;
            }
            if (listed_or_all(full) || listed || kept)
                add_vector(full, type_from_name(full), -1, static_cast<int>(p), o);
        }
    }
    for (const auto& w : wanted)
        if (std::none_of(table.vectors.begin(), table.vectors.end(),
                         [&](const ResultVector& v) { return v.name == w; }))
            unknown_saves.push_back(w);
}

Recorder stress_recorder(Circuit& ckt, const Netlist& n, const PluginLibrary* library, StressReport& report) {
    if (library) report.devices = stress_devices(n, *library);
    if (report.devices.empty()) return Recorder(ckt, n, nullptr, report.channels, "", "", false, &stress_channels());
    return Recorder(ckt, n, library, report.channels, "time", "time", false, &stress_channels());
}

void Recorder::record(double scale, const double* x) {
    size_t v = 0;
    if (has_scale_) table_.real[v++].push_back(scale);
    for (; v < sources_.size(); ++v) {
        const Source& s = sources_[v];
        double value = 0.0;
        if (s.unknown >= 0)
            value = x[s.unknown];
        else if (s.plugin >= 0)
            value = ckt_.plugins[s.plugin]->instance().output(s.output);
        else if (s.fixed)
            value = *s.fixed;
        table_.real[v].push_back(value);
    }
}

void Recorder::record_complex(double scale, const double* xz) {
    size_t v = 0;
    if (has_scale_) table_.real[v].push_back(scale), table_.imag[v++].push_back(0.0);
    for (; v < sources_.size(); ++v) {
        const Source& s = sources_[v];
        double re = 0.0, im = 0.0;
        if (s.unknown >= 0)
            re = xz[2 * s.unknown], im = xz[2 * s.unknown + 1];
        else if (s.plugin >= 0)
            re = ckt_.plugins[s.plugin]->instance().output(s.output);
        table_.real[v].push_back(re);
        table_.imag[v].push_back(im);
    }
}

void Recorder::add_fixed(const std::string& name, const std::string& type, const double* value) {
    ResultVector rv{name, type};
    size_t at = has_scale_ ? 1 : 0;
    table_.vectors.insert(table_.vectors.begin() + at, rv);
    table_.real.insert(table_.real.begin() + at, std::vector<double>());
    if (table_.complex) table_.imag.insert(table_.imag.begin() + at, std::vector<double>());
    Source s;
    s.fixed = value;
    sources_.insert(sources_.begin() + at, s);
}

void Recorder::add_vector(const std::string& name, const std::string& type, int unknown, int plugin, int output) {
    if (unknown == -1 && plugin == -1 && table_.vectors.empty()) has_scale_ = true;
    // A plug-in channel in AC is a real quantity: a magnitude of the small-signal solution or a value of
    // the operating point.
    table_.vectors.push_back({name, type, table_.complex && plugin >= 0});
    table_.real.emplace_back();
    if (table_.complex) table_.imag.emplace_back();
    sources_.push_back({unknown, plugin, output, nullptr});
}

}  // namespace korvel::sim
