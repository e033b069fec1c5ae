// The element factory: a netlist's cards become the circuit's elements and
// unknowns for one analysis kind.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "host/circuit/circuit.h"
#include "host/devices/diode.h"
#include "host/devices/known_layouts.h"
#include "host/devices/node_hold.h"
#include "host/devices/ordinary_elements.h"
#include "host/devices/qp_file.h"
#include "host/devices/sources.h"

namespace korvel::sim {

namespace {

// Builds the circuit in the constructor, whose order fixes the layout of the unknowns: nodes
// first, then branch currents and inner diode nodes as their elements are made, then the plug-in
// instances' internals. Only after that are states placed, the matrix pattern reserved and bound,
// and condensed stages, bypass and worker threads set up. The elements list owns the objects that
// plugins and by_name_ point to, and plugin_inputs_ runs parallel to plugins.
constexpr double kBoltzmannOverCharge = 1.380649e-23 / 1.602176634e-19;

// Seventeen significant digits let the text be read back to the same double: 0.1 becomes
// 0.10000000000000001.
std::string exact_text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

// An element's raw list wins outright and is returned as written, without checks or named values.
// Otherwise the fields start from the defaults or the model's raw list, take the model's named
// values and then the element's, and are joined by commas.
std::string plugin_parameter_list(const ElementCard& element, const ModelCard& model, const PluginLibrary& library) {
    if (element.has_list) return element.list;
    const auto& params = library.parameters();
    std::vector<std::string> fields(params.size());
    for (size_t i = 0; i < params.size(); ++i) fields[i] = params[i].default_text;
    bool base_list = model.has_list;
    if (base_list) {
        // The model's raw list replaces the defaults; named values still override its fields.
        fields.clear();
        // An empty stretch between commas stays as an empty field, so positions keep their
        // meaning: 1,,3 gives three fields with the middle one empty.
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
        // A short list is padded with empty fields, not with the defaults, so that each parameter
        // has a field to write to. A longer list keeps its extra fields.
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
        // A comma inside a value would act as a separator and shift the later parameters by one
        // place. Fields cut from a raw list cannot hold one, so this catches defaults and named
        // values.
        if (fields[i].find(',') != std::string::npos)
            throw NetlistError(element.where, element.name + ": a parameter value must not contain a comma");
        if (i) list += ',';
        list += fields[i];
    }
    return list;
}

namespace {

bool is_ground(const std::string& n) {
    return n == "0" || n == "gnd";
}

// The diode's model card with SPICE's defaults, checked.
DiodeModel diode_model(const ElementCard& e, const ModelCard& ms) {
    DiodeModel dm;
    auto get = [&](const char* k, double& slot) {
        auto it = ms.numbers.find(k);
        if (it != ms.numbers.end()) slot = it->second;
    };
    get("IS", dm.is), get("N", dm.n), get("RS", dm.rs), get("CJO", dm.cjo), get("VJ", dm.vj);
    get("M", dm.m), get("TT", dm.tt), get("IBV", dm.ibv);
    if (ms.numbers.count("BV")) dm.has_bv = true, dm.bv = ms.numbers.at("BV");
    // The bounds protect later arithmetic: the depletion charge divides by VJ and 1 - M, and Diode
    // divides RS by the area and takes a logarithm with IS in the divisor.
    if (dm.is <= 0 || dm.n <= 0 || dm.vj <= 0 || dm.m >= 1 || e.value <= 0)
        throw NetlistError(e.where, e.name + ": diode needs IS > 0, N > 0, VJ > 0, M < 1 and area > 0");
    return dm;
}

}  // namespace

Circuit::Circuit(const Netlist& netlist, int analysis_kind, std::shared_ptr<PluginLibrary> library, HostContext& host,
                 const std::string& qp_folder)
    : kind(analysis_kind) {
    number_nodes(netlist);
    host.node_index = node_index_;
    const PluginSource plugin_source{library, qp_folder, &host};
    for (const auto& e : netlist.elements) {
        std::unique_ptr<Element> el = make_element(e, netlist, plugin_source);
        el->name = e.name;
        by_name_[e.name] = el.get();
        elements.push_back(std::move(el));
    }
    add_node_holds(netlist);
    // Plug-in instances' own unknowns come after every other unknown, so that a condensed system is the
    // leading part of the circuit's unknowns.
    system_size_ = size();
    number_plugin_internals();
    // The small-signal kind is linear and solved once per frequency: it keeps the full system.
    condensed_ = netlist.options.condense && analysis_kind != ANALYSIS_AC && !plugins.empty();
    if (!condensed_) system_size_ = size();
    if (condensed_)
        for (PluginDevice* p : plugins) p->set_condensation({system_size_, &elimination_plans_});
    // State numbers are relative until here and now move behind the unknowns, so size() must be
    // final: with 19 unknowns, a diode's state 2 becomes 21.
    for (auto& el : elements) el->place_states(size());
    set_up_error_control();
    reserve_matrix();
    if (condensed_) stage_instances();
    if (condensed_ && netlist.options.bypass) set_up_bypass(netlist.options);
    if (analysis_kind != ANALYSIS_AC && !plugins.empty())
        if (int count = worker_threads(netlist.options.threads, static_cast<int>(plugins.size())); count > 1)
            pool_ = std::make_unique<WorkerPool>(count);
}

void Circuit::number_nodes(const Netlist& netlist) {
    for (const auto& e : netlist.elements)
        for (const auto& n : e.nodes)
            if (!is_ground(n) && !node_index_.count(n))
                node_index_[n] = add_unknown("v(" + n + ")", Quantity::Voltage, true);
    nodes_ = size();
}

int Circuit::add_branch(const std::string& element) {
    const int k = add_unknown("i(" + element + ")", Quantity::Current, false);
    branch_index_[element] = k;
    return k;
}

std::unique_ptr<Element> Circuit::make_element(const ElementCard& e, const Netlist& netlist,
                                               const PluginSource& plugin_source) {
    // Ground becomes -1 and has no unknown. Other names are found because number_nodes has already
    // gone over the elements' nodes.
    auto node_of = [&](const std::string& n) { return is_ground(n) ? -1 : node_index_.at(n); };
    const int p = node_of(e.nodes[0]), q = e.nodes.size() > 1 ? node_of(e.nodes[1]) : -1;
    switch (e.type) {
        case 'r':
            return std::make_unique<Resistor>(p, q, e.value);
        case 'c':
            if (p != q && e.value != 0.0) capacitor_charges_.push_back({p, q, e.value});
            return std::make_unique<Capacitor>(p, q, e.value, e.has_ic, e.ic);
        case 'l': {
            const int k = add_branch(e.name);
            return std::make_unique<Inductor>(p, q, k, e.value, e.has_ic, e.ic);
        }
        case 'v': {
            const int k = add_branch(e.name);
            auto v = std::make_unique<VoltageSource>(p, q, k, e.source);
            // The address is handed over, not the value, so the source sees later changes to wave.
            v->wave = &wave;
            return v;
        }
        case 'i': {
            auto i = std::make_unique<CurrentSource>(p, q, e.source);
            i->wave = &wave;
            return i;
        }
        case 'e': {
            const int k = add_branch(e.name);
            return std::make_unique<Vcvs>(p, q, k, node_of(e.nodes[2]), node_of(e.nodes[3]), e.value);
        }
        case 'g':
            return std::make_unique<Vccs>(p, q, node_of(e.nodes[2]), node_of(e.nodes[3]), e.value);
        case 'd': {
            const DiodeModel dm = diode_model(e, netlist.models.at(e.model));
            // A series resistance needs a node between itself and the junction. Without one the
            // anode doubles as the inner node, which Diode recognises by equal indices and then
            // leaves the resistor out.
            const int inner = dm.rs > 0 ? add_unknown(e.name + "#anode", Quantity::Voltage, true) : p;
            const int qs = new_state();
            // At 27 degC this gives about 0.02586 V. N is left out here because Diode multiplies
            // it in.
            const double vt = kBoltzmannOverCharge * (netlist.temp_celsius + 273.15);
            return std::make_unique<Diode>(p, inner, q, diode_at_temperature(dm, netlist.temp_celsius), e.value, vt,
                                           qs);
        }
        case 'n': {
            std::vector<int> terminals;
            for (const auto& n : e.nodes) terminals.push_back(node_of(n));
            return make_plugin_device(e, netlist.models.at(e.model), terminals, plugin_source);
        }
        default:
            throw NetlistError(e.where, "unsupported element");
    }
}

std::unique_ptr<Element> Circuit::make_plugin_device(const ElementCard& e, const ModelCard& model,
                                                     const std::vector<int>& terminals,
                                                     const PluginSource& plugin_source) {
    const auto& library = plugin_source.library;
    if (!library) throw NetlistError(e.where, e.name + ": no plug-in library is loaded");
    if (library->nodes().size() != e.nodes.size())
        throw NetlistError(e.where, e.name + ": the plug-in has " + std::to_string(library->nodes().size()) + " nodes");
    std::string list = plugin_parameter_list(e, model, *library);
    auto inst = std::make_unique<PluginInstance>(library, e.name, kind);
    inst->setup(list);
    std::string qp;
    if (kind == ANALYSIS_AC) {
        std::string why;
        qp = qp_file_path(plugin_source.qp_folder, e.name);
        if (!check_qp_file(qp, why)) throw std::runtime_error(e.name + ": no QP file to read: " + why);
    }
    std::vector<int> imported;
    // Clears the host's pointer when this function ends, also when resolve throws, since the
    // vector it points to is local and dies with the call.
    struct Listening {
        HostContext& host;
        ~Listening() { host.imported_nodes = nullptr; }
    } listening{*plugin_source.host};
    plugin_source.host->imported_nodes = &imported;
    inst->resolve(qp);
    auto dev = std::make_unique<PluginDevice>(std::move(inst), terminals);
    // Kept without ownership: the caller puts the device into elements. The next push must stay
    // paired with this one, because set_up_bypass reads plugin_inputs_ by the index in plugins.
    plugins.push_back(dev.get());
    plugin_inputs_.push_back(std::move(imported));
    return dev;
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

void Circuit::number_plugin_internals() {
    for (PluginDevice* device : plugins) {
        // Taken before the loop adds unknowns: with 7 so far, 4 terminals and 6 device unknowns, j
        // = 4 and 5 become unknowns 7 and 8, and the device is told 7.
        const int first = size(), terminals = device->terminals(), count = device->unknowns();
        for (int j = terminals; j < count; ++j) {
            const UnknownRole* role = known_unknown_role(kind, terminals, count - terminals, j);
            add_unknown(device->name + "#" + std::to_string(j), role ? role->quantity : Quantity::Current, false,
                        role ? role->meaning : "");
        }
        device->place_internals(first);
    }
}

void Circuit::set_up_error_control() {
    lte_enabled_.resize(state_count(), 0);
    lte_scale_.resize(state_count(), 0.0);
    // Voltage sources and controlled sources have branches here too, but the cast lets through
    // inductors alone. Their current is scaled by |L|, which turns it into a flux.
    for (const auto& [name, k] : branch_index_)
        if (auto* l = dynamic_cast<Inductor*>(by_name_[name])) enable_lte(k, std::fabs(l->l_));
    for (int s = size(); s < state_count(); ++s) enable_lte(s, 1.0);
}

void Circuit::reserve_matrix() {
    // Elements first declare their entries, finalize then fixes the pattern, and bind looks up the
    // places, so the steps cannot be swapped. When condensed, the matrix covers just the leading
    // system_size_ unknowns.
    for (auto& el : elements) el->reserve(matrix);
    matrix.finalize(system_size_);
    for (auto& el : elements) el->bind(matrix);
}

void Circuit::set_up_bypass(const SimOptions& o) {
    // The tolerance of an instance's inputs is Newton's own: from a tenth of it to ten times it the edges do
    // not move, and beyond it the extra iterations cost more than the extra bypasses save (bench/README.md).
    for (size_t i = 0; i < plugins.size(); ++i) {
        PluginDevice* p = plugins[i];
        PluginDevice::Bypass b;
        b.reltol = o.reltol;
        b.vntol = o.vntol;
        b.abstol = o.abstol;
        b.inputs = plugin_inputs_[i];
        for (int j = p->terminals(); j < p->unknowns(); ++j)
            b.internal_abstol.push_back(absolute_tolerance(unknowns[p->map(j)].quantity, o));
        p->set_bypass(std::move(b));
    }
}

void Circuit::stage_instances() {
    // One stretch of whole cache lines per instance, in the circuit's order, that its evaluation writes and
    // the stamping reads straight through.
    int largest = 0;
    for (PluginDevice* p : plugins) largest = std::max(largest, p->stage_size());
    const size_t lines = (static_cast<size_t>(largest) + kStageLine - 1) / kStageLine;
    stage_.assign(lines * plugins.size(), StageLine{});
    // The instances are given addresses inside stage_, so it must not be resized after this.
    for (size_t i = 0; i < plugins.size(); ++i) plugins[i]->set_stage(stage_[i * lines].values);
}

}  // namespace korvel::sim
