// The plug-in device and the assembly of the plug-in's block.
//
// The circuit's equations are rows of J x = b for the next Newton iterate x
// (Newton solves them for its step, see below). A node row states that the currents leaving the node sum to
// zero; a branch row states its branch equation.
//
// How a plug-in row k is assembled. The plug-in's row k stands for
//     0 = sum over its entries without flag 0x80 of value * x[col]  +  f_k(x)  -  r_k'
// where, in a row with 0x80 entries, r_k = -f_k(x0) at the present solution
// x0 and the 0x80 entries are the derivatives of f_k; in a row without them
// r_k is the constant term. Linearising f_k about x0,
//     f_k(x) ~ -r_k + sum over 0x80 entries of value * (x[col] - x0[col]),
// gives the host's row
//     sum over all entries of value * x[col] = r_k + sum over 0x80 entries of value * x0[col].
// An entry with flag 0x01 holds a coefficient c times in[3] = a0 and stands for
// c * d(x[col])/dt = c * (a0 x[col] + hist[col]); its value already carries
// c * a0, so the host moves c * hist[col] = (value / a0) * hist[col] to the
// right-hand side (the plug-in adds no history term). The first rows, one per
// terminal (node of the plug-in's catalogue), are the terminal nodes: their
// sums are currents leaving the node into the device and add into the
// circuit's rows of the mapped nodes (a grounded terminal's row and column
// drop out); the rows after them are the plug-in's own unknowns. The
// flags are re-read after every evaluation, since the plug-in sets 0x01 bits
// in the evaluations that first need them.
//
// Newton solves for its step dx = x - x0 from the residual b - A x0 (see
// analyses/newton.h). A condensed instance therefore eliminates its rows in
// residual form, r_k - sum over entries without 0x80 of value * x0[col] (plus
// the history terms), and back-substitutes the step of its own unknowns; to
// the circuit's system it adds its reduced block S with the right-hand side
// reduced residual + S x0, so that the system reads A x = b like every other
// element's rows.
#include "host/devices/plugin_device.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "host/devices/stamps.h"

namespace korvel::sim {

namespace {

// Terminals of an instance that may be bypassed (the predicted currents are summed on the stack).
constexpr int kMaxKeptForBypass = 16;

}  // namespace

PluginDevice::PluginDevice(std::unique_ptr<PluginInstance> instance, std::vector<int> terminals)
    : instance_(std::move(instance)) {
    map_ = terminals;
    local_.assign(instance_->unknowns(), 0.0);
    local_complex_.assign(2 * instance_->unknowns(), 0.0);
}

void PluginDevice::place_internals(int first) {
    const int terminals = instance_->terminals();
    map_.resize(terminals);
    for (int j = terminals; j < instance_->unknowns(); ++j) map_.push_back(first + j - terminals);
}

void PluginDevice::reserve_condensed(SparseMatrix& m) {
    const int unknowns = instance_->unknowns();
    local_of_.assign(unknowns, -1);
    unknown_of_local_.clear();
    for (int k = 0; k < unknowns; ++k)
        if (map_[k] >= 0 && map_[k] < condensation_.system_size)
            local_of_[k] = static_cast<int>(unknown_of_local_.size()), unknown_of_local_.push_back(k);
    const int kept = static_cast<int>(unknown_of_local_.size());
    for (int k = 0; k < unknowns; ++k)
        if (map_[k] >= condensation_.system_size)
            local_of_[k] = static_cast<int>(unknown_of_local_.size()), unknown_of_local_.push_back(k);
    std::vector<std::pair<int, int>> cells;
    for (int e = 0; e < instance_->entries(); ++e) {
        const int i = local_of_[instance_->row(e)], j = local_of_[instance_->col(e)];
        cells.push_back(i >= 0 && j >= 0 ? std::make_pair(i, j) : std::make_pair(-1, -1));
    }
    elimination_.configure(static_cast<int>(unknown_of_local_.size()), kept, cells, condensation_.plans);
    local_rows_.clear();
    for (int k = 0; k < unknowns; ++k)
        if (local_of_[k] >= 0) local_rows_.push_back({k, local_of_[k]});
    circuit_of_local_.clear();
    for (int k : unknown_of_local_) circuit_of_local_.push_back(map_[k]);
    kept_positions_.clear();
    for (int i = 0; i < kept; ++i)
        for (int j = 0; j < kept; ++j)
            kept_positions_.push_back(m.reserve(map_[unknown_of_local_[i]], map_[unknown_of_local_[j]]));
}

void PluginDevice::reserve(SparseMatrix& m) {
    pos_.clear();
    kept_positions_.clear();
    local_of_.clear();
    if (condensed()) {
        reserve_condensed(m);
        return;
    }
    for (int e = 0; e < instance_->entries(); ++e)
        pos_.push_back(m.reserve(map_[instance_->row(e)], map_[instance_->col(e)]));
}

void PluginDevice::bind(const SparseMatrix& m) {
    for (auto& p : pos_) p = m.position(p);
    for (auto& p : kept_positions_) p = m.position(p);
    rows_.clear();
    for (int k = 0; k < instance_->unknowns(); ++k)
        if (map_[k] >= 0) rows_.push_back({k, map_[k]});
    flags_seen_.assign(instance_->entries(), 0);
    flags_read_ = false;
    rhs_entries_.clear();
    rhs_entries_.reserve(instance_->entries());
}

void PluginDevice::gather(const double* x, std::vector<double>& local) const {
    local.resize(map_.size());
    for (size_t j = 0; j < map_.size(); ++j) local[j] = at(x, map_[j]);
}

bool PluginDevice::read_flags(const uint8_t* f) {
    const int entries = instance_->entries();
    if (flags_read_ && std::equal(f, f + entries, flags_seen_.begin())) return false;
    flags_read_ = true;
    std::copy(f, f + entries, flags_seen_.begin());
    rhs_entries_.clear();
    for (int e = 0; e < entries; ++e) {
        int row = map_[instance_->row(e)], local_col = instance_->col(e), col = map_[local_col];
        bool linearised = (f[e] & FLAG_LINEARISED) != 0;
        bool derivative = (f[e] & FLAG_DERIVATIVE_COEFFICIENT) != 0 && col >= 0;
        const int local_row = local_of_.empty() ? -1 : local_of_[instance_->row(e)];
        if (row >= 0 && (linearised || derivative))
            rhs_entries_.push_back({e, row, local_row, local_col, col, linearised, derivative});
        else if (derivative)
            rhs_entries_.push_back({e, -1, -1, local_col, col, false, true});  // its scale only
    }
    // The condensed assembly's lists of the terms, one tight loop each.
    linear_terms_.clear();
    history_terms_.clear();
    scale_terms_.clear();
    for (const RhsEntry& d : rhs_entries_) {
        if (d.derivative) {
            // With the local unknown of a terminal column (condensed), whose scale is staged; -1 otherwise.
            const int local = local_of_.empty() ? -1 : local_of_[d.local_col];
            scale_terms_.push_back({d.entry, local >= 0 && local < elimination_.kept() ? local : -1, d.col});
        }
        if (d.local_row >= 0 && d.derivative) history_terms_.push_back({d.entry, d.local_row, d.col});
    }
    if (!local_of_.empty())
        for (int e = 0; e < entries; ++e) {
            const int local_row = local_of_[instance_->row(e)], local_col = instance_->col(e);
            if (local_row >= 0 && map_[local_col] >= 0 && (f[e] & FLAG_LINEARISED) == 0)
                linear_terms_.push_back({e, local_row, local_col});
        }
    // Row by row, each row's terms in entry order (the order in which they add up).
    if (local_rows_.empty()) return true;
    std::vector<int> rank(elimination_.size(), 0);
    for (size_t i = 0; i < local_rows_.size(); ++i) rank[local_rows_[i].second] = static_cast<int>(i);
    const auto by_row = [&rank](const Term& p, const Term& q) { return rank[p.row] < rank[q.row]; };
    std::stable_sort(linear_terms_.begin(), linear_terms_.end(), by_row);
    std::stable_sort(history_terms_.begin(), history_terms_.end(), by_row);
    row_ends_.assign(local_rows_.size(), {0, 0});
    size_t l = 0, h = 0;
    for (size_t i = 0; i < local_rows_.size(); ++i) {
        while (l < linear_terms_.size() && rank[linear_terms_[l].row] == static_cast<int>(i)) ++l;
        while (h < history_terms_.size() && rank[history_terms_[h].row] == static_cast<int>(i)) ++h;
        row_ends_[i] = {static_cast<int>(l), static_cast<int>(h)};
    }
    return true;
}

void PluginDevice::evaluate(const LoadContext& c) {
    if (keeps_model(c)) {
        // The staged block and right-hand side stay as the last evaluation left them (stage_[0] is 0).
        bypassed_ = held_ = true;
        ++bypasses_;
        return;
    }
    bypassed_ = held_ = model_kept_ = false;
    ++evaluations_;
    Evaluation& e = evaluation_;
    // What a load that stopped at an earlier instance's error left undelivered belongs to an evaluation
    // that one thread would never have run.
    e.messages.clear();
    if (e.error) e.error = nullptr;
    e.singular = -1;
    e.flags_changed = false;
    e.out[0] = e.out[1] = 0.0;
    if (stage_) stage_[0] = 1.0;  // until the elimination has staged its block
    MessageDeferral deferral(e.messages);
    try {
        const int unknowns = instance_->unknowns();
        for (int j = 0; j < unknowns; ++j) local_[j] = at(c.x, map_[j]);
        e.result = instance_->evaluate_in_place(local_.data(), c.time, c.a0, c.hmin, e.out);
        if (e.result != RESULT_OK) return;
        e.blocks = instance_->lock_results();
        e.flags_changed = read_flags(e.blocks.flags);
        if (condensed()) {
            eliminate(c);
            stage_[0] = e.singular >= 0 || e.flags_changed || e.out[0] == 1.0 || !e.messages.empty() ? 1.0 : 0.0;
            if (bypass_on_ && stage_[0] == 0.0) keep_model(c);
        }
    } catch (...) {
        e.error = std::current_exception();
    }
}

void PluginDevice::stamp(LoadContext& c) {
    if (condensed() && stage_[0] == 0.0) return stamp_condensed(c);
    Evaluation& e = evaluation_;
    deliver_messages(e.messages);
    if (e.error) std::rethrow_exception(std::exchange(e.error, nullptr));
    if (e.result != RESULT_OK)
        throw std::runtime_error(name + ": the plug-in's evaluation returned " + std::to_string(e.result));
    if (e.out[0] == 1.0) {
        if (!c.step_request || e.out[1] < c.step_proposal) {
            c.step_proposal = e.out[1];
            c.step_from = name;
        }
        c.step_request = true;
    }
    if (e.flags_changed)
        for (const RhsEntry& d : rhs_entries_)
            if (d.derivative && c.lte_enabled) c.lte_enabled[d.col] = 1;
    if (condensed()) {
        if (e.singular >= 0) {
            stamp_scales(c);
            c.singular = map_[unknown_of_local_[e.singular]];
            return;
        }
        return stamp_condensed(c);
    }
    const double* v = e.blocks.values;
    const double* r = e.blocks.rhs;
    double* b = c.b;
    double* a = c.a;
    for (auto [k, row] : rows_) b[row] += r[k];
    const int entries = instance_->entries();
    const int* pos = pos_.data();
    for (int e = 0; e < entries; ++e) a[pos[e]] += v[e];
    const double a0 = c.a0;
    double* scale = c.lte_scale;
    for (const RhsEntry& d : rhs_entries_) {
        const double value = v[d.entry];
        if (d.linearised) b[d.row] += value * local_[d.local_col];
        if (d.derivative && a0 != 0.0) {
            const double coefficient = value / a0;
            const double size = std::fabs(coefficient);
            if (std::isfinite(size)) scale[d.col] = std::max(scale[d.col], size);
            if (c.hist && d.row >= 0) b[d.row] += -coefficient * c.hist[d.col];
        }
    }
    instance_->unlock_results();
}

void PluginDevice::load(LoadContext& c) {
    evaluate(c);
    stamp(c);
}

void PluginDevice::assemble(const double* __restrict v, const double* __restrict r, const double* hist, double a0) {
    elimination_.assemble(v);
    double* __restrict b = elimination_.rhs();
    const double* __restrict x = local_.data();
    const Term* linear = linear_terms_.data();
    const Term* history = history_terms_.data();
    const RowEnds* ends = row_ends_.data();
    // Every local row is one of the plug-in's, and its right-hand side here is the row's residual at the
    // present solution x0 (the elimination solves for Newton's step): the plug-in's right-hand side, less
    // the products of the entries without flag 0x80 with x0, plus the history terms. (The products of the
    // 0x80 entries, which the row's right-hand side carries in the full system, cancel against the same
    // products in the residual, so they are left out rather than added and taken away again.)
    int l = 0, h = 0;
    const int rows = static_cast<int>(local_rows_.size());
    for (int i = 0; i < rows; ++i) {
        double sum = r[local_rows_[i].first];
        for (; l < ends[i].linear; ++l) sum -= v[linear[l].entry] * x[linear[l].column];
        if (hist)
            for (; h < ends[i].history; ++h) sum += -(v[history[h].entry] / a0) * hist[history[h].column];
        b[local_rows_[i].second] = sum;
    }
}

void PluginDevice::eliminate(const LoadContext& c) {
    const double* v = evaluation_.blocks.values;
    const double* r = evaluation_.blocks.rhs;
    const double a0 = c.a0;
    const int kept = elimination_.kept();
    // The coefficients of the derivative entries, as the uncondensed stamp keeps them: the instance's own
    // unknowns' at once (no other element has them), the terminals' as their largest, staged.
    double* terminal_scale = stage_ + 1 + kept;
    for (int i = 0; i < kept; ++i) terminal_scale[i] = 0.0;  // (a call of memset costs more for two or three)
    if (a0 != 0.0) {
        double* scale = c.lte_scale;
        for (const Term& t : scale_terms_) {
            const double size = std::fabs(v[t.entry] / a0);
            if (!std::isfinite(size)) continue;
            if (t.row >= 0)
                terminal_scale[t.row] = std::max(terminal_scale[t.row], size);
            else
                scale[t.column] = std::max(scale[t.column], size);
        }
    }
    const double* hist = a0 != 0.0 ? c.hist : nullptr;
    auto assemble_all = [&] { assemble(v, r, hist, a0); };
    int& singular = evaluation_.singular;
    assemble_all();
    if (!elimination_.planned() || !elimination_.zeros_hold()) {
        if ((singular = elimination_.plan()) >= 0) return;
        assemble_all();
    }
    if (!elimination_.eliminate()) {
        assemble_all();
        if ((singular = elimination_.plan()) >= 0) return;
        assemble_all();
        if (!elimination_.eliminate()) {
            singular = kept;
            return;
        }
    }
    // The reduced block, staged for stamp_condensed() in the order of its cells.
    if (elimination_.shared_plan() != staged_plan_) {
        staged_plan_ = elimination_.shared_plan();
        kept_cells_.clear();
        kept_cell_slots_.clear();
        kept_cell_at_.clear();
        for (int i = 0; i < kept; ++i)
            for (int j = 0; j < kept; ++j)
                if (int s = elimination_.kept_slot(i, j); s >= 0)
                    kept_cells_.push_back(kept_positions_[i * kept + j]), kept_cell_slots_.push_back(s),
                        kept_cell_at_.push_back({i, j});
    }
    const double* values = elimination_.values();
    const double* rhs = elimination_.rhs();
    double* cells = stage_ + 1 + 2 * kept;
    const int n = static_cast<int>(kept_cell_slots_.size());
    const int* slots = kept_cell_slots_.data();
    for (int t = 0; t < n; ++t) cells[t] = values[slots[t]];
    // The kept rows' reduced residual r, staged as the right-hand side r + S x0 of the reduced block S at the
    // terminals' present values x0: the circuit's system reads A x = b for every element, and its residual
    // b - A x0 takes S x0 away again (a small product: S holds the terminal conductances, not the
    // connectors').
    double* staged_rhs = stage_ + 1;
    for (int i = 0; i < kept; ++i) staged_rhs[i] = rhs[i];
    for (int t = 0; t < n; ++t) {
        const auto [i, j] = kept_cell_at_[t];
        staged_rhs[i] += cells[t] * local_[unknown_of_local_[j]];
    }
    instance_->unlock_results();
}

void PluginDevice::stamp_scales(LoadContext& c) const {
    if (c.a0 == 0.0) return;
    const int kept = elimination_.kept();
    double* scale = c.lte_scale;
    const int* columns = circuit_of_local_.data();
    for (int i = 0; i < kept; ++i) scale[columns[i]] = std::max(scale[columns[i]], stage_[1 + kept + i]);
}

void PluginDevice::stamp_condensed(LoadContext& c) {
    // Each position of the reduced block is a distinct matrix position, so only the order of the elements
    // matters for the sums, not the order within the block.
    const int kept = elimination_.kept();
    const int* rows = circuit_of_local_.data();
    const double* staged = stage_ + 1;
    double* b = c.b;
    for (int i = 0; i < kept; ++i) b[rows[i]] += staged[i];
    if (c.a0 != 0.0) {
        double* scale = c.lte_scale;
        for (int i = 0; i < kept; ++i) scale[rows[i]] = std::max(scale[rows[i]], staged[kept + i]);
    }
    double* a = c.a;
    const double* cells = staged + 2 * kept;
    const int n = static_cast<int>(kept_cells_.size());
    const int* positions = kept_cells_.data();
    for (int t = 0; t < n; ++t) a[positions[t]] += cells[t];
}

int PluginDevice::stage_size() const {
    const int kept = elimination_.kept();
    return 1 + 2 * kept + kept * kept;
}

void PluginDevice::expand(double* dx) {
    const int n = elimination_.size();
    if (bypassed_) {
        // Held: the kept linear model gives them at settle().
        for (int l = elimination_.kept(); l < n; ++l) dx[circuit_of_local_[l]] = 0.0;
        return;
    }
    // The terminals' step stands in the circuit's step; the internal unknowns' step is written there (the
    // elimination's right-hand side is the residual, see assemble()).
    elimination_.back_substitute(dx, circuit_of_local_.data());
    // A model whose own unknowns are still far from their solution is not kept: the next load evaluates at
    // the point they reach.
    if (model_kept_) model_kept_ = step_within_tolerance(dx);
}

void PluginDevice::set_bypass(Bypass bypass) {
    bypass_ = std::move(bypass);
    bypass_on_ = condensed() && elimination_.kept() <= kMaxKeptForBypass;
    kept_inputs_.assign(bypass_.inputs.size(), 0.0);
    kept_currents_.assign(elimination_.kept(), 0.0);
    settled_.assign(elimination_.size(), 0.0);
    model_kept_ = bypassed_ = held_ = false;
}

void PluginDevice::keep_model(const LoadContext& c) {
    model_kept_ = true;
    kept_time_ = c.time;
    kept_a0_ = c.a0;
    for (size_t i = 0; i < bypass_.inputs.size(); ++i) kept_inputs_[i] = at(c.x, bypass_.inputs[i]);
    // The terminal rows read S x = staged right-hand side: the currents into the instance are S x minus it.
    const int kept = elimination_.kept();
    const double* cells = stage_ + 1 + 2 * kept;
    for (int i = 0; i < kept; ++i) kept_currents_[i] = -stage_[1 + i];
    for (size_t t = 0; t < kept_cell_at_.size(); ++t) {
        const auto [i, j] = kept_cell_at_[t];
        kept_currents_[i] += cells[t] * local_[unknown_of_local_[j]];
    }
}

bool PluginDevice::keeps_model(const LoadContext& c) const {
    if (!model_kept_ || !c.may_bypass || !condensed() || c.time != kept_time_ || c.a0 != kept_a0_) return false;
    const double reltol = bypass_.reltol, vntol = bypass_.vntol;
    const auto within = [reltol, vntol](double now, double then) {
        return std::fabs(now - then) <= reltol * std::max(std::fabs(now), std::fabs(then)) + vntol;
    };
    const int kept = elimination_.kept();
    for (int l = 0; l < kept; ++l)
        if (!within(c.x[circuit_of_local_[l]], local_[unknown_of_local_[l]])) return false;
    for (size_t i = 0; i < bypass_.inputs.size(); ++i)
        if (!within(at(c.x, bypass_.inputs[i]), kept_inputs_[i])) return false;
    // The terminal currents' move that the kept model predicts (as a SPICE device checks its currents):
    // a junction's current moves by far more than reltol for a voltage move of reltol.
    double move[kMaxKeptForBypass] = {};
    const double* cells = stage_ + 1 + 2 * kept;
    for (size_t t = 0; t < kept_cell_at_.size(); ++t) {
        const auto [i, j] = kept_cell_at_[t];
        move[i] += cells[t] * (c.x[circuit_of_local_[j]] - local_[unknown_of_local_[j]]);
    }
    for (int i = 0; i < kept; ++i) {
        const double then = kept_currents_[i], now = then + move[i];
        if (!(std::fabs(move[i]) <= reltol * std::max(std::fabs(now), std::fabs(then)) + bypass_.abstol)) return false;
    }
    return true;
}

bool PluginDevice::step_within_tolerance(const double* dx) const {
    const int kept = elimination_.kept(), n = elimination_.size();
    const double* abstol = bypass_.internal_abstol.data();
    for (int l = kept; l < n; ++l) {
        const double then = local_[unknown_of_local_[l]], step = dx[circuit_of_local_[l]];
        if (!(std::fabs(step) <= bypass_.reltol * std::max(std::fabs(then), std::fabs(then + step)) + abstol[l - kept]))
            return false;
    }
    return true;
}

bool PluginDevice::settle(double* x) {
    if (!held_ || !condensed()) return false;
    held_ = model_kept_ = false;
    // The elimination still holds the last evaluation's factors and reduced residual: its back-substitution
    // turns the terminals' distance from that point into the own unknowns' distance.
    const int kept = elimination_.kept(), n = elimination_.size();
    double* d = settled_.data();
    for (int l = 0; l < kept; ++l) d[l] = x[circuit_of_local_[l]] - local_[unknown_of_local_[l]];
    elimination_.back_substitute(d);
    for (int l = kept; l < n; ++l) x[circuit_of_local_[l]] = local_[unknown_of_local_[l]] + d[l];
    return true;
}

void PluginDevice::load_ac(AcContext& c) {
    // The small-signal block is linear: rows read sum of value * x = rhs.
    std::fill(local_complex_.begin(), local_complex_.end(), 0.0);
    double out[2] = {0, 0};
    int32_t result = instance_->evaluate(local_complex_.data(), c.frequency, 0.0, 0.0, out);
    if (result != RESULT_OK)
        throw std::runtime_error(name + ": the plug-in's evaluation returned " + std::to_string(result));
    const double* v = instance_->values();
    const double* r = instance_->rhs();
    for (int k = 0; k < instance_->unknowns(); ++k) add(c.b, map_[k], std::complex<double>(r[2 * k], r[2 * k + 1]));
    for (int e = 0; e < instance_->entries(); ++e) addz(c.a, pos_[e], std::complex<double>(v[2 * e], v[2 * e + 1]));
}

}  // namespace korvel::sim
