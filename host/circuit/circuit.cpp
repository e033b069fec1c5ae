// The compiled circuit: its unknowns, the load loop over its elements (the
// plug-in instances evaluated at once on the worker pool where there is one)
// and the condensed system's expansion.
#include "host/circuit/circuit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "host/devices/sources.h"

namespace korvel::sim {

// Builds and solves one linear system per Newton step or frequency point. A load clears the matrix
// and right-hand side and lets the elements add their stamps; where the plug-in instances are
// condensed, the solve covers only the first system_size_ unknowns and expand() then fills in the
// rest of the step. uncondense() switches to the full system, after which a new load is needed.
// The remaining functions look up unknowns, set sweep values and put failures into words.
Circuit::~Circuit() = default;

// The index returned is the position in unknowns, so the order of the calls is the numbering.
int Circuit::add_unknown(const std::string& name, Quantity q, bool is_node, const std::string& meaning) {
    unknowns.push_back({name, q, is_node, meaning});
    return size() - 1;
}

int Circuit::new_state() {
    return extra_states_++;
}

// A negative index, such as ground's -1, is ignored. A scale that is not finite still enables the
// state but is not kept: an infinity would win every later maximum.
void Circuit::enable_lte(int s, double scale) {
    if (s < 0 || s >= static_cast<int>(lte_enabled_.size())) return;
    lte_enabled_[s] = 1;
    if (std::isfinite(scale)) lte_scale_[s] = std::max(lte_scale_[s], scale);
}

int Circuit::node(const std::string& name) const {
    if (name == "0" || name == "gnd") return -1;
    auto it = node_index_.find(name);
    if (it == node_index_.end()) throw std::runtime_error("no node '" + name + "'");
    return it->second;
}

int Circuit::branch(const std::string& element) const {
    auto it = branch_index_.find(element);
    return it == branch_index_.end() ? -1 : it->second;
}

// Throws std::out_of_range for an unknown name; an element that is neither kind of source is left
// as it is.
void Circuit::set_source_value(const std::string& element, double value) {
    Element* e = by_name_.at(element);
    if (auto* v = dynamic_cast<VoltageSource*>(e)) v->s_.dc = value;
    if (auto* i = dynamic_cast<CurrentSource*>(e)) i->s_.dc = value;
}

double Circuit::source_value(const std::string& element) const {
    Element* e = by_name_.at(element);
    if (auto* v = dynamic_cast<VoltageSource*>(e)) return v->s_.dc;
    if (auto* i = dynamic_cast<CurrentSource*>(e)) return i->s_.dc;
    return 0.0;
}

void Circuit::load(LoadContext& c) {
    // These pointers must be in place before any element runs, since the evaluations below read
    // the same context, possibly from several threads. The caller provides b, with at least
    // system_size_ entries.
    matrix.clear_real();
    c.a = matrix.real();
    c.lte_scale = lte_scale_.data();
    c.lte_enabled = lte_enabled_.data();
    // (Condensed, the instances' own unknowns have no rows here: their entries of b are written by the
    // back-substitution after the solve.)
    std::fill(c.b, c.b + system_size_, 0.0);
    if (pool_) {
        // The instances evaluate at once; then every element adds into the system in its order, as the
        // loop below would, so that the sums and the messages come out the same on any number of threads.
        auto evaluate = [&c, this](int first, int last) {
            for (int i = first; i < last; ++i) plugins[i]->evaluate(c);
        };
        pool_->run(static_cast<int>(plugins.size()), evaluate);
        for (auto& el : elements)
            if (PluginDevice* p = el->plugin())
                p->stamp(c);
            else
                el->load(c);
    } else {
        for (auto& el : elements) el->load(c);
    }
    // Only node rows get the shunt: on the diagonal of a branch current it would act as a
    // resistance in the branch's voltage equation.
    if (c.gshunt > 0)
        for (int k = 0; k < system_size_; ++k)
            if (unknowns[k].is_node) c.a[matrix.diagonal(k)] += c.gshunt;
}

void Circuit::uncondense() {
    condensed_ = false;
    system_size_ = size();
    for (PluginDevice* p : plugins) p->set_condensation({});
    // The old matrix has places for the smaller system only, so it is replaced and every position
    // reserved again. Value pointers taken from it earlier are void; load() fetches them anew.
    matrix = SparseMatrix();
    reserve_matrix();
}

void Circuit::expand(double* dx) {
    // In the full system the solve has already given every unknown's step.
    if (!condensed_) return;
    // Each instance writes its own unknowns' step from the terminals' step: the instances are independent.
    auto expand = [dx, this](int first, int last) {
        for (int i = first; i < last; ++i) plugins[i]->expand(dx);
    };
    if (pool_)
        pool_->run(static_cast<int>(plugins.size()), expand);
    else
        expand(0, static_cast<int>(plugins.size()));
}

double absolute_tolerance(Quantity q, const SimOptions& o) {
    switch (q) {
        case Quantity::Voltage:
        case Quantity::Temperature:
            return o.vntol;
        case Quantity::Current:
            return o.abstol;
        case Quantity::Charge:
        case Quantity::Energy:
            return o.chgtol;
        case Quantity::Power:
            return 1e3 * o.abstol;
    }
    // Each case above returns, so only a value without a case gets here.
    return o.abstol;
}

bool Circuit::settle_bypassed(double* x) {
    if (!condensed_) return false;
    bool moved = false;
    // settle() stands before the || so that it runs for every instance; the other way round, the
    // first one that moved would keep the rest from settling.
    for (PluginDevice* p : plugins) moved = p->settle(x) || moved;
    return moved;
}

long Circuit::instance_evaluations() const {
    long n = 0;
    for (const PluginDevice* p : plugins) n += p->evaluations();
    return n;
}

long Circuit::instance_bypasses() const {
    long n = 0;
    for (const PluginDevice* p : plugins) n += p->bypasses();
    return n;
}

void Circuit::load_ac(AcContext& c) {
    matrix.clear_complex();
    c.a = matrix.complex_pairs();
    // Unlike load(), this clears all size() unknowns, two doubles each: unknown 3 has its real
    // part in b[6] and its imaginary part in b[7].
    std::fill(c.b, c.b + 2 * size(), 0.0);
    for (auto& el : elements) el->load_ac(c);
}

// Sorted but not made unique: a time that two elements report appears twice.
std::vector<double> Circuit::breakpoints(const WaveContext& w) const {
    std::vector<double> out;
    for (const auto& el : elements) el->breakpoints(w, out);
    std::sort(out.begin(), out.end());
    return out;
}

std::string Circuit::describe_unknown(int index) const {
    if (index < 0 || index >= size()) return "an unknown row";
    const auto& u = unknowns[index];
    // Strips the "v(" and the ")": "v(out)" has 6 characters, so 3 are taken from position 2,
    // giving "out".
    if (index < nodes_) return "node " + u.name.substr(2, u.name.size() - 3);
    if (u.name.rfind("i(", 0) == 0) return "the branch current of " + u.name.substr(2, u.name.size() - 3);
    size_t hash = u.name.find('#');
    // Must precede the plug-in case, as both names contain '#'; is_node tells them apart. "nq1#7"
    // without it becomes "instance nq1 (its unknown 7)".
    if (hash != std::string::npos && u.is_node) return "the inner anode of " + u.name.substr(0, hash);
    if (hash != std::string::npos)
        return "instance " + u.name.substr(0, hash) + " (its unknown " + u.name.substr(hash + 1) +
               (u.meaning.empty() ? "" : ", " + u.meaning) + ")";
    return u.name;
}

std::string Circuit::non_finite_stamp() {
    const int width = kind == ANALYSIS_AC ? 2 : 1;  // AC values are (real, imaginary) pairs
    for (PluginDevice* device : plugins) {
        PluginInstance& inst = device->instance();
        const PluginInstance::Results r = kind == ANALYSIS_AC
                                              ? PluginInstance::Results{inst.values(), inst.flags(), inst.rhs()}
                                              : inst.lock_results();
        auto text = [&](double v) {
            return "plug-in instance " + inst.name() + " stamps a non-finite value (" +
                   (std::isnan(v) ? "nan"
                    : v > 0       ? "inf"
                                  : "-inf") +
                   ") ";
        };
        for (int e = 0; e < inst.entries(); ++e)
            for (int w = 0; w < width; ++w)
                if (const double v = r.values[width * e + w]; !std::isfinite(v))
                    return text(v) + "at its matrix entry " + std::to_string(e) + " (row " +
                           std::to_string(inst.row(e)) + ", column " + std::to_string(inst.col(e)) +
                           " of its unknowns)";
        for (int k = 0; k < inst.unknowns(); ++k)
            for (int w = 0; w < width; ++w)
                if (const double v = r.rhs[width * k + w]; !std::isfinite(v))
                    return text(v) + "at its right-hand side row " + std::to_string(k);
    }
    return "";
}

}  // namespace korvel::sim
