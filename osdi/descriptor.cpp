// The descriptor of the korvel device: terminals and internal unknowns, the
// distinct Jacobian positions of the plug-in's pattern with the ones that can
// carry a time derivative, the catalogue parameters and the output channels
// as operating-point variables. The pattern and its derivative flags come
// from a probe instance set up with every dynamic element on (inductances,
// charges, diffusion charges, the transient thermal network), evaluated once:
// the entries it flags are the only ones any instance can flag.
#include <cctype>
#include <cstddef>
#include <map>

#include "osdi/device.h"

namespace korvel::osdi {

namespace {

// Names of the unknowns as the simulator lists them (terminals first, in the
// plug-in's node order), and whether the simulator judges its convergence as
// a current (absolute tolerance abstol) rather than as a voltage (vntol).
// Only the junction currents are judged as currents: the connector and
// capacitor branch currents carry capacitor currents, which at the small
// steps after an edge follow charges of nodes at tens of volts and so hold
// the solver's rounding, scaled by the integration coefficient, far above
// abstol (4e-8 A at 7e-6 A on the half-bridge's first step); ngspice's own
// transistors judge node voltages and their static currents alone. The two
// capacitor branch currents are the device's to judge (device.cpp): the
// simulator holds them divided by kDeviceJudgedScale.
//
// In static analyses the DC kind runs, which has no unknowns from 18 on: each
// of them is then held at the unknown it stands beside in a transient at
// rest (the capacitors' far nodes at the inner collector) or at 0.
struct UnknownName {
    const char* name;
    const char* units;
    bool flow;
    int static_tie = -1;
    bool device_judged = false;
};
constexpr UnknownName kUnknownNames[kUnknowns] = {
    {"base", "V", false},
    {"emitter", "V", false},
    {"collector", "V", false},
    {"base_inner", "V", false},
    {"emitter_inner", "V", false},
    {"collector_inner", "V", false},
    {"base_link", "V", false},
    {"i_emitter", "A", true},
    {"i_base", "A", true},
    {"i_collector", "A", true},
    {"i_be", "A", true},
    {"i_bc", "A", true},
    {"i_fwd", "A", true},
    {"ube_probe", "V", false},
    {"p_rad", "W", false},
    {"rise_junction", "K", false},
    {"rise_chip", "K", false},
    {"rise_case", "K", false},
    {"bc_cap", "V", false, 5},
    {"ce_cap", "V", false, 5},
    {"i_rs_bc", "A", false, -1, true},
    {"i_rs_ce", "A", false, -1, true},
    {"heat_junction", "J", false},
    {"heat_chip", "J", false},
    {"heat_case", "J", false},
    {"q_be", "C", false},
    {"q_bc", "C", false},
    {"q_ce", "C", false},
    {"qd_be", "C", false},
    {"qd_bc", "C", false},
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The probe's parameter list: catalogue defaults, every dynamic element on.
std::string probe_list(const Catalogue& c) {
    const std::map<std::string, std::string> dynamic = {
        {"TYPE_DYN", "1"}, {"TYPE_THERM", "2"}, {"TYPE_FWD", "1"}, {"LC", "1n"},    {"LB", "1n"},   {"LE", "1n"},
        {"TAU_BE", "1n"},  {"TAU_BC", "1n"},    {"C0_BE", "1p"},   {"C0_BC", "1p"}, {"C0_CE", "1p"}};
    std::string list;
    for (size_t i = 0; i < c.parameters.size(); ++i) {
        const auto it = dynamic.find(c.parameters[i].name);
        if (i) list += ',';
        list += it != dynamic.end() ? it->second : c.parameters[i].default_text;
    }
    return list;
}

// Diagnostic channels beside the catalogue's outputs.
std::vector<std::string> channel_candidates(const Catalogue& c) {
    std::vector<std::string> names;
    for (const auto& o : c.outputs) names.push_back(o.name);
    for (int i = 0; i < 8; ++i) names.push_back("TRACE" + std::to_string(i));
    for (int i = 0; i < 10; ++i) names.push_back("DD" + std::to_string(i));
    return names;
}

DeviceTables build_tables() {
    const Catalogue& c = plugin_catalogue();
    DeviceTables t;
    for (const auto& p : c.parameters) {
        t.param_names.push_back(lower(p.name));
        t.default_texts.push_back(p.default_text);
        t.param_descriptions.push_back(p.description);
    }
    t.param_names.push_back("hmin");
    t.default_texts.push_back("");
    t.param_descriptions.push_back("Smallest step a fault's step request may ask for");

    PluginSession probe{};
    CallContext context;
    open_session(probe, ANALYSIS_TRANSIENT, probe_list(c), context);
    double x[kUnknowns] = {};
    evaluate_session(probe, x, 0.0, 0.0, context);
    const EvaluationView v = evaluate_session(probe, x, 1e-9, 0.0, context);
    std::map<std::pair<int, int>, int> index;
    for (int e = 0; e < kEntries; ++e) {
        const std::pair<int, int> rc{v.rows[e], v.cols[e]};
        auto [it, fresh] = index.emplace(rc, t.jacobian_count);
        if (fresh) {
            t.pair.push_back({static_cast<uint32_t>(rc.first), static_cast<uint32_t>(rc.second)});
            t.reactive.push_back(false);
            ++t.jacobian_count;
        }
        t.jacobian_of[e] = it->second;
    }
    auto position = [&](int row, int col) {
        auto [it, fresh] = index.emplace(std::pair<int, int>{row, col}, t.jacobian_count);
        if (fresh) {
            t.pair.push_back({static_cast<uint32_t>(row), static_cast<uint32_t>(col)});
            t.reactive.push_back(false);
            ++t.jacobian_count;
        }
        return it->second;
    };
    for (int k = 0; k < kUnknowns; ++k) {
        t.static_tie[k] = kUnknownNames[k].static_tie;
        const std::string units = kUnknownNames[k].units;
        t.thermal[k] = units == "K";
        t.thermal_state[k] = units == "K" || units == "W" || units == "J";
        t.internal_current[k] = k >= kNodeCount && units == "A";
        t.device_judged[k] = kUnknownNames[k].device_judged;
        t.scale[k] = t.device_judged[k] ? kDeviceJudgedScale : 1.0;
        t.stored_heat[k] = units == "J";
        t.tie_diagonal[k] = t.tie_partner[k] = -1;
        if (k < 3 + kKindCounts[ANALYSIS_DC].internal_count) continue;
        t.tie_diagonal[k] = position(k, k);
        if (t.static_tie[k] >= 0) t.tie_partner[k] = position(k, t.static_tie[k]);
    }
    for (bool& r : t.reactive_row) r = false;
    for (int e = 0; e < kEntries; ++e)
        if (v.flags[e] & FLAG_DERIVATIVE_COEFFICIENT) {
            t.reactive[t.jacobian_of[e]] = true;
            t.reactive_row[v.rows[e]] = true;
        }

    const std::vector<std::string> candidates = channel_candidates(c);
    for (size_t k = 0; k < candidates.size(); ++k) {
        const int channel = channel_of(probe, candidates[k], context);
        if (channel <= 0) continue;
        t.opvar_names.push_back(lower(candidates[k]));
        t.opvar_descriptions.push_back(k < c.outputs.size() ? c.outputs[k].description : "Diagnostic channel");
        t.channel.push_back(channel);
    }
    close_session(probe);
    return t;
}

// The descriptor's own tables, pointing into the device tables' strings.
struct DescriptorTables {
    OsdiNode nodes[kUnknowns];
    std::vector<OsdiJacobianEntry> jacobian;
    std::vector<const char*> names;  // one per parameter and opvar (no aliases)
    std::vector<OsdiParamOpvar> params;
};

DescriptorTables& descriptor_tables() {
    static DescriptorTables d = [] {
        const DeviceTables& t = device_tables();
        DescriptorTables d;
        for (int k = 0; k < kUnknowns; ++k) {
            const UnknownName& u = kUnknownNames[k];
            d.nodes[k] = {
                u.name,
                u.units,
                u.flow ? "V" : "A",
                static_cast<uint32_t>(offsetof(InstanceData, resist_residual) + 8 * k),
                t.reactive_row[k] ? static_cast<uint32_t>(offsetof(InstanceData, react_residual) + 8 * k) : OSDI_NONE,
                OSDI_NONE,
                OSDI_NONE,
                u.flow};
        }
        for (int j = 0; j < t.jacobian_count; ++j)
            d.jacobian.push_back(
                {t.pair[j],
                 t.reactive[j] ? static_cast<uint32_t>(offsetof(InstanceData, react_ptr) + 8 * j) : OSDI_NONE,
                 JACOBIAN_ENTRY_RESIST | (t.reactive[j] ? JACOBIAN_ENTRY_REACT : 0u)});
        for (const auto& n : t.param_names) d.names.push_back(n.c_str());
        for (const auto& n : t.opvar_names) d.names.push_back(n.c_str());
        for (size_t i = 0; i < t.param_names.size(); ++i)
            d.params.push_back(
                {&d.names[i], 0, t.param_descriptions[i].c_str(), "", PARA_TY_REAL | PARA_KIND_MODEL, 0});
        for (size_t k = 0; k < t.opvar_names.size(); ++k)
            d.params.push_back({&d.names[t.param_names.size() + k], 0, t.opvar_descriptions[k].c_str(), "",
                                PARA_TY_REAL | PARA_KIND_OPVAR, 0});
        return d;
    }();
    return d;
}

}  // namespace

const DeviceTables& device_tables() {
    static const DeviceTables tables = build_tables();
    return tables;
}

OsdiDescriptor korvel_descriptor() {
    const DeviceTables& t = device_tables();
    DescriptorTables& d = descriptor_tables();
    OsdiDescriptor o{};
    o.name = "korvel";
    o.num_nodes = kUnknowns;
    o.num_terminals = kNodeCount;
    o.nodes = d.nodes;
    o.num_jacobian_entries = static_cast<uint32_t>(t.jacobian_count);
    o.jacobian_entries = d.jacobian.data();
    o.num_collapsible = 0;
    o.collapsible = nullptr;
    o.collapsed_offset = offsetof(InstanceData, collapsed);
    o.noise_sources = nullptr;
    o.num_noise_src = 0;
    o.num_params = static_cast<uint32_t>(t.param_names.size());
    o.num_instance_params = kParameterCount;
    o.num_opvars = static_cast<uint32_t>(t.opvar_names.size());
    o.param_opvar = d.params.data();
    o.node_mapping_offset = offsetof(InstanceData, node_mapping);
    o.jacobian_ptr_resist_offset = offsetof(InstanceData, resist_ptr);
    o.num_states = 0;
    o.state_idx_off = offsetof(InstanceData, state_index);
    o.bound_step_offset = offsetof(InstanceData, bound_step);
    o.instance_size = sizeof(InstanceData);
    o.model_size = sizeof(ModelData);
    return o;
}

}  // namespace korvel::osdi
