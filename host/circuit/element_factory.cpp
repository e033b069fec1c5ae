// The element factory: a netlist's cards become the circuit's elements and
// unknowns for one analysis kind.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "host/circuit/circuit.h"
#include "host/devices/diode.h"
#include "host/devices/node_hold.h"
#include "host/devices/ordinary_elements.h"
#include "host/devices/sources.h"

namespace korvel::sim {

namespace {

constexpr double kBoltzmannOverCharge = 1.380649e-23 / 1.602176634e-19;

std::string exact_text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// What korvel's internal unknowns stand for, so that a singular row or a
// stuck Newton iteration can be named in the model's terms.
const char* korvel_unknown_meaning(int kind, int j) {
    static const char* large[] = {"base",
                                  "emitter",
                                  "collector",
                                  "inner base",
                                  "inner emitter",
                                  "inner collector",
                                  "inner end of the base connector",
                                  "emitter connector current",
                                  "base connector current",
                                  "collector connector current",
                                  "base-emitter junction current",
                                  "base-collector junction current",
                                  "free-wheeling diode current",
                                  "Ube probe",
                                  "radiated power",
                                  "junction temperature rise",
                                  "chip temperature rise",
                                  "case temperature rise",
                                  "base-collector capacitance node",
                                  "collector-emitter capacitance node",
                                  "base-collector capacitance branch current",
                                  "collector-emitter capacitance branch current",
                                  "junction heat content",
                                  "chip heat content",
                                  "case heat content",
                                  "base-emitter depletion charge",
                                  "base-collector depletion charge",
                                  "collector-emitter depletion charge",
                                  "base-emitter diffusion charge",
                                  "base-collector diffusion charge"};
    static const char* small[] = {"base",
                                  "emitter",
                                  "collector",
                                  "inner base",
                                  "inner emitter",
                                  "inner collector",
                                  "base connector",
                                  "collector connector",
                                  "base current meter",
                                  "collector current meter"};
    if (kind == ANALYSIS_AC) return j >= 0 && j < 10 ? small[j] : "";
    return j >= 0 && j < 30 ? large[j] : "";
}

Quantity korvel_quantity(int kind, int j) {
    if (kind == ANALYSIS_AC) return j <= 7 ? Quantity::Voltage : Quantity::Current;
    if (j <= 6 || j == 13 || j == 18 || j == 19) return Quantity::Voltage;
    if (j <= 12 || j == 20 || j == 21) return Quantity::Current;
    if (j == 14) return Quantity::Power;
    if (j <= 17) return Quantity::Temperature;
    if (j <= 24) return Quantity::Energy;
    return Quantity::Charge;
}

}  // namespace

std::string plugin_parameter_list(const ElementCard& element, const ModelCard& model, const PluginLibrary& library) {
    if (element.has_list) return element.list;
    const auto& params = library.parameters();
    std::vector<std::string> fields(params.size());
    for (size_t i = 0; i < params.size(); ++i) fields[i] = params[i].default_text;
    bool base_list = model.has_list;
    if (base_list) {
        // The model's raw list replaces the defaults; named values still override its fields.
        fields.clear();
        std::string cur;
        for (char ch : model.list) {
            if (ch == ',') {
                fields.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        fields.push_back(cur);
        if (fields.size() < params.size()) fields.resize(params.size());
    }
    auto apply = [&](const std::vector<std::pair<std::string, PluginValue>>& given, const SourceLocation& where) {
        for (const auto& [name, value] : given) {
            int index = library.parameter_index(name);
            if (index < 0) throw NetlistError(where, "the plug-in has no parameter " + name);
            fields[index] = value.is_number ? exact_text(value.number) : value.name;
        }
    };
    apply(model.plugin_params, model.where);
    apply(element.params, element.where);
    std::string list;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].find(',') != std::string::npos)
            throw NetlistError(element.where, element.name + ": a parameter value must not contain a comma");
        if (i) list += ',';
        list += fields[i];
    }
    return list;
}

void Circuit::add_node_holds(const Netlist& netlist) {
    auto hold = [&](const NodeVoltageCard& card, NodeHold::Phase phase) {
        auto it = node_index_.find(card.node);
        if (it == node_index_.end())
            throw NetlistError(card.where, "v(" + card.node + "): no such node in the circuit");
        auto el = std::make_unique<NodeHold>(it->second, card.volts, phase);
        el->name = (phase == NodeHold::Phase::Nodeset ? ".nodeset v(" : ".ic v(") + card.node + ")";
        elements.push_back(std::move(el));
    };
    for (const auto& card : netlist.initial_conditions) hold(card, NodeHold::Phase::InitialCondition);
    for (const auto& card : netlist.nodesets) hold(card, NodeHold::Phase::Nodeset), ++nodesets;
}

Circuit::Circuit(const Netlist& netlist, int analysis_kind, std::shared_ptr<PluginLibrary> library, HostContext& host,
                 const std::string& qp_folder)
    : kind(analysis_kind) {
    auto is_ground = [](const std::string& n) { return n == "0" || n == "gnd"; };
    for (const auto& e : netlist.elements)
        for (const auto& n : e.nodes)
            if (!is_ground(n) && !node_index_.count(n))
                node_index_[n] = add_unknown("v(" + n + ")", Quantity::Voltage, true);
    nodes_ = size();
    host.node_index = node_index_;
    auto node_of = [&](const std::string& n) { return is_ground(n) ? -1 : node_index_.at(n); };
    double vt = kBoltzmannOverCharge * (netlist.temp_celsius + 273.15);
    // Plug-in instances' own unknowns come after every other unknown, so that a condensed system is the
    // leading part of the circuit's unknowns.
    struct Internals {
        PluginDevice* device;
        std::string name;
        int count;
        bool known;
    };
    std::vector<Internals> internals;
    for (const auto& e : netlist.elements) {
        std::unique_ptr<Element> el;
        int p = node_of(e.nodes[0]), q = e.nodes.size() > 1 ? node_of(e.nodes[1]) : -1;
        switch (e.type) {
            case 'r':
                el = std::make_unique<Resistor>(p, q, e.value);
                break;
            case 'c':
                el = std::make_unique<Capacitor>(p, q, e.value, e.has_ic, e.ic);
                if (p != q && e.value != 0.0) capacitor_charges_.push_back({p, q, e.value});
                break;
            case 'l': {
                int k = add_unknown("i(" + e.name + ")", Quantity::Current, false);
                branch_index_[e.name] = k;
                el = std::make_unique<Inductor>(p, q, k, e.value, e.has_ic, e.ic);
                break;
            }
            case 'v': {
                int k = add_unknown("i(" + e.name + ")", Quantity::Current, false);
                branch_index_[e.name] = k;
                auto v = std::make_unique<VoltageSource>(p, q, k, e.source);
                v->wave = &wave;
                el = std::move(v);
                break;
            }
            case 'i': {
                auto i = std::make_unique<CurrentSource>(p, q, e.source);
                i->wave = &wave;
                el = std::move(i);
                break;
            }
            case 'e': {
                int k = add_unknown("i(" + e.name + ")", Quantity::Current, false);
                branch_index_[e.name] = k;
                el = std::make_unique<Vcvs>(p, q, k, node_of(e.nodes[2]), node_of(e.nodes[3]), e.value);
                break;
            }
            case 'g':
                el = std::make_unique<Vccs>(p, q, node_of(e.nodes[2]), node_of(e.nodes[3]), e.value);
                break;
            case 'd': {
                const ModelCard& ms = netlist.models.at(e.model);
                DiodeModel dm;
                auto get = [&](const char* k, double& slot) {
                    auto it = ms.numbers.find(k);
                    if (it != ms.numbers.end()) slot = it->second;
                };
                get("IS", dm.is), get("N", dm.n), get("RS", dm.rs), get("CJO", dm.cjo), get("VJ", dm.vj);
                get("M", dm.m), get("TT", dm.tt), get("IBV", dm.ibv);
                if (ms.numbers.count("BV")) dm.has_bv = true, dm.bv = ms.numbers.at("BV");
                if (dm.is <= 0 || dm.n <= 0 || dm.vj <= 0 || dm.m >= 1 || e.value <= 0)
                    throw NetlistError(e.where, e.name + ": diode needs IS > 0, N > 0, VJ > 0, M < 1 and area > 0");
                int inner = p;
                if (dm.rs > 0) inner = add_unknown(e.name + "#anode", Quantity::Voltage, true);
                int qs = new_state();
                el = std::make_unique<Diode>(p, inner, q, diode_at_temperature(dm, netlist.temp_celsius), e.value, vt,
                                             qs);
                break;
            }
            case 'n': {
                if (!library) throw NetlistError(e.where, e.name + ": no plug-in library is loaded");
                if (library->nodes().size() != e.nodes.size())
                    throw NetlistError(
                        e.where, e.name + ": the plug-in has " + std::to_string(library->nodes().size()) + " nodes");
                const ModelCard& ms = netlist.models.at(e.model);
                std::string list = plugin_parameter_list(e, ms, *library);
                auto inst = std::make_unique<PluginInstance>(library, e.name, analysis_kind);
                inst->setup(list);
                std::string qp;
                if (analysis_kind == ANALYSIS_AC) qp = qp_folder + "/" + e.name + ".qp";
                inst->resolve(qp);
                std::vector<int> terminals;
                for (const auto& n : e.nodes) terminals.push_back(node_of(n));
                bool known =
                    library->nodes().size() == 3 && inst->unknowns() - 3 == kKindCounts[analysis_kind].internal_count;
                const int count = inst->unknowns();
                auto dev = std::make_unique<PluginDevice>(*this, std::move(inst), terminals);
                internals.push_back({dev.get(), e.name, count, known});
                plugins.push_back(dev.get());
                el = std::move(dev);
                break;
            }
            default:
                throw NetlistError(e.where, "unsupported element");
        }
        el->name = e.name;
        by_name_[e.name] = el.get();
        elements.push_back(std::move(el));
    }
    add_node_holds(netlist);
    system_size_ = size();
    for (const Internals& in : internals) {
        const int first = size();
        for (int j = 3; j < in.count; ++j)
            add_unknown(in.name + "#" + std::to_string(j),
                        in.known ? korvel_quantity(analysis_kind, j) : Quantity::Current, false,
                        in.known ? korvel_unknown_meaning(analysis_kind, j) : "");
        in.device->place_internals(first);
    }
    // The small-signal kind is linear and solved once per frequency: it keeps the full system.
    condensed_ = netlist.options.condense && analysis_kind != ANALYSIS_AC && !internals.empty();
    if (!condensed_) system_size_ = size();
    for (auto& el : elements) el->place_states(size());
    lte_quantity_.resize(state_count(), Quantity::Voltage);
    lte_enabled_.resize(state_count(), 0);
    lte_scale_.resize(state_count(), 0.0);
    for (const auto& [name, k] : branch_index_)
        if (auto* l = dynamic_cast<Inductor*>(by_name_[name])) enable_lte(k, Quantity::Current, std::fabs(l->l_));
    for (int s = size(); s < state_count(); ++s) enable_lte(s, Quantity::Charge, 1.0);
    for (auto& el : elements) el->reserve(matrix);
    matrix.finalize(system_size_);
    for (auto& el : elements) el->bind(matrix);
    if (condensed_) {
        // One stretch of whole cache lines per instance, in the circuit's order, that its evaluation
        // writes and the stamping reads straight through.
        int largest = 0;
        for (PluginDevice* p : plugins) largest = std::max(largest, p->stage_size());
        const size_t lines = (static_cast<size_t>(largest) + kStageLine - 1) / kStageLine;
        stage_.assign(lines * plugins.size(), StageLine{});
        for (size_t i = 0; i < plugins.size(); ++i) plugins[i]->set_stage(stage_[i * lines].values);
    }
    if (analysis_kind != ANALYSIS_AC && !plugins.empty())
        if (int count = worker_threads(netlist.options.threads, static_cast<int>(plugins.size())); count > 1)
            pool_ = std::make_unique<WorkerPool>(count);
}

}  // namespace korvel::sim
