// Planning and running the elimination of a plug-in instance's internal
// unknowns (see condense.h).
#include "host/solver/condense.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvel::sim {

namespace {

// A planned pivot is at least this fraction of the largest internal entry of
// its column (threshold partial pivoting, as a sparse LU's default).
constexpr double kPlanThreshold = 0.1;
// In later iterations a pivot may shrink to this fraction of an internal
// entry below it before the instance plans again.
constexpr double kLargestMultiplier = 1e3;

}  // namespace

bool EliminationPlan::operator==(const EliminationPlan& o) const {
    auto same_steps = [](const Step& x, const Step& y) {
        return x.pivot == y.pivot && x.row == y.row && x.column == y.column && x.first_below == y.first_below &&
               x.last_below == y.last_below && x.first_right == y.first_right && x.last_right == y.last_right &&
               x.first_update == y.first_update;
    };
    return entries == o.entries && slots == o.slots && slot_position == o.slot_position && merge == o.merge &&
           guard == o.guard && below_slot == o.below_slot && below_row == o.below_row &&
           below_internal == o.below_internal && right_slot == o.right_slot && right_column == o.right_column &&
           updates == o.updates && kept_slot == o.kept_slot && active == o.active && lone == o.lone &&
           std::equal(steps.begin(), steps.end(), o.steps.begin(), o.steps.end(), same_steps);
}

namespace {

// FNV-1a over the lists that tell plans apart.
uint64_t digest(const EliminationPlan& plan) {
    uint64_t h = 14695981039346656037ull;
    const auto mix = [&h](const std::vector<int>& list) {
        for (const int k : list) h = (h ^ static_cast<uint32_t>(k)) * 1099511628211ull;
        h = (h ^ list.size()) * 1099511628211ull;
    };
    mix(plan.slot_position);
    mix(plan.guard);
    mix(plan.below_slot);
    mix(plan.right_slot);
    mix(plan.updates);
    for (const EliminationPlan::Step& st : plan.steps) h = (h ^ static_cast<uint32_t>(st.pivot)) * 1099511628211ull;
    return h;
}

}  // namespace

std::shared_ptr<const EliminationPlan> EliminationPlans::share(EliminationPlan&& plan) {
    const uint64_t h = digest(plan);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [seen, p] : plans_)
        if (seen == h && *p == plan) return p;
    auto p = std::make_shared<const EliminationPlan>(std::move(plan));
    // A circuit's instances settle on a handful of orders; past that, plans are kept but not looked up.
    if (plans_.size() < 64) plans_.emplace_back(h, p);
    return p;
}

void DeviceElimination::configure(int n, int kept, const std::vector<std::pair<int, int>>& cells,
                                  EliminationPlans* plans) {
    n_ = n;
    kept_ = kept;
    cells_ = cells;
    plans_ = plans;
    planned_ = false;
    // Until the first plan every cell is outside the structure (nothing is known to be nonzero), so that
    // the first plan sees each cell's value.
    seen_.assign(cells_.size(), 0);
    EliminationPlan provisional;
    provisional.entries = provisional.slots = static_cast<int>(cells_.size());
    provisional.slot_position.assign(cells_.size(), -1);
    for (size_t c = 0; c < cells_.size(); ++c)
        if (cells_[c].first >= 0 && cells_[c].second >= 0) provisional.guard.push_back(static_cast<int>(c));
    provisional.kept_slot.assign(kept_ * kept_, -1);
    plan_ = std::make_shared<const EliminationPlan>(std::move(provisional));
    values_.assign(plan_->slots, 0.0);
    rhs_.assign(n_, 0.0);
    inverse_.assign(n_ - kept_, 0.0);
}

void DeviceElimination::assemble(const double* cell_values) {
    const EliminationPlan& plan = *plan_;
    double* v = values_.data();
    std::copy(cell_values, cell_values + plan.entries, v);
    std::fill(v + plan.entries, v + plan.slots, 0.0);
    for (auto [slot, cell] : plan.merge) v[slot] += v[cell];
}

// The planned elimination of one internal unknown: its pivot, and the rows below and columns right of it
// that are not yet eliminated.
struct PlannedPivot {
    int row, column;
    std::vector<int> rows, columns;
};

// The block as the plan sees it: values and structure, dense, row by row.
struct EliminationPicture {
    int n;
    std::vector<double> a;
    std::vector<uint8_t> s;
    bool finite = true;
    // With a value that is not finite the iterate is lost anyway: pivots are chosen by the structure alone
    // and the elimination carries the value on, so that Newton reports where it ran away.
    double size_of(int p) const { return finite ? std::fabs(a[p]) : (s[p] ? 1.0 : 0.0); }
};

namespace {

using DensePicture = EliminationPicture;

// The block's structure as the ordering goes: which rows and columns are eliminated, how many entries each
// has among the rest, and the structure by columns and by rows, each list ascending (the order in which the
// search and the compiled steps visit them), fill included as it appears.
struct Ordering {
    explicit Ordering(const DensePicture& picture);
    // The Markowitz choice among the columns from `first` on: the lowest fill cost among the entries at
    // least kPlanThreshold of their column's largest, the larger of those on a tie; row -1 when none.
    PlannedPivot choose(const DensePicture& picture, int first) const;
    // Eliminates the chosen pivot from the picture: its fill joins the structure.
    void eliminate(DensePicture& picture, PlannedPivot& p);

    int n;
    std::vector<uint8_t> row_done, column_done;
    std::vector<long> row_count, column_count;
    std::vector<std::vector<int>> rows_of, columns_of;
};

Ordering::Ordering(const DensePicture& picture)
    : n(picture.n), row_done(n, 0), column_done(n, 0), row_count(n, 0), column_count(n, 0), rows_of(n), columns_of(n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (picture.s[i * n + j])
                ++row_count[i], ++column_count[j], rows_of[j].push_back(i), columns_of[i].push_back(j);
}

PlannedPivot Ordering::choose(const DensePicture& picture, int first) const {
    int best_row = -1, best_column = -1;
    long best_cost = std::numeric_limits<long>::max();
    double best_ratio = 0.0;
    for (int c = first; c < n; ++c) {
        if (column_done[c]) continue;
        double largest = 0.0;
        for (const int i : rows_of[c])
            if (i >= first && !row_done[i]) largest = std::max(largest, picture.size_of(i * n + c));
        if (!(largest > 0.0)) continue;
        for (const int i : rows_of[c]) {
            if (i < first || row_done[i]) continue;
            const double size = picture.size_of(i * n + c);
            if (size < kPlanThreshold * largest) continue;
            const long cost = (row_count[i] - 1) * (column_count[c] - 1);
            const double ratio = size / largest;
            if (cost < best_cost || (cost == best_cost && ratio > best_ratio)) {
                best_cost = cost, best_ratio = ratio;
                best_row = i, best_column = c;
            }
        }
    }
    PlannedPivot p{best_row, best_column, {}, {}};
    if (best_row < 0) return p;
    for (const int i : rows_of[best_column])
        if (!row_done[i] && i != best_row) p.rows.push_back(i);
    for (const int j : columns_of[best_row])
        if (!column_done[j] && j != best_column) p.columns.push_back(j);
    return p;
}

void Ordering::eliminate(DensePicture& picture, PlannedPivot& p) {
    const auto insert_sorted = [](std::vector<int>& list, int k) {
        list.insert(std::lower_bound(list.begin(), list.end(), k), k);
    };
    auto& a = picture.a;
    auto& s = picture.s;
    const double pivot = a[p.row * n + p.column];
    for (int i : p.rows) {
        const double m = a[i * n + p.column] / pivot;
        for (int j : p.columns) {
            if (!s[i * n + j]) {
                s[i * n + j] = 1, ++row_count[i], ++column_count[j];
                insert_sorted(rows_of[j], i);
                insert_sorted(columns_of[i], j);
            }
            a[i * n + j] -= m * a[p.row * n + j];
        }
    }
    for (int i : p.rows) --row_count[i];
    for (int j : p.columns) --column_count[j];
    row_done[p.row] = column_done[p.column] = 1;
}

}  // namespace

EliminationPicture DeviceElimination::picture() {
    const int n = n_;
    EliminationPicture d{n, std::vector<double>(static_cast<size_t>(n) * n, 0.0),
                         std::vector<uint8_t>(static_cast<size_t>(n) * n, 0), true};
    // The structure is that of the cells seen nonzero so far: a cell that has only ever been exactly 0
    // (a resistance of 0, an isothermal network's entries, a diode that is not there) costs nothing, and
    // one that turns nonzero later joins the structure for good when it does (zeros_hold() tells).
    for (size_t k = 0; k < plan_->slot_position.size(); ++k) {
        const int p = plan_->slot_position[k];
        if (p < 0) continue;
        d.a[p] += values_[k];
        d.s[p] = 1;
        if (!std::isfinite(values_[k])) d.finite = false;
    }
    for (const int c : plan_->guard) {
        const double value = values_[c];
        d.a[cells_[c].first * n + cells_[c].second] += value;
        if (value != 0.0) seen_[c] = 1;  // (NaN too)
        if (!std::isfinite(value)) d.finite = false;
    }
    for (size_t c = 0; c < cells_.size(); ++c)
        if (seen_[c]) d.s[cells_[c].first * n + cells_[c].second] = 1;
    return d;
}

int DeviceElimination::plan() {
    EliminationPicture d = picture();
    Ordering ordering(d);
    std::vector<PlannedPivot> order;
    for (int step = kept_; step < n_; ++step) {
        PlannedPivot p = ordering.choose(d, kept_);
        if (p.row < 0) {
            planned_ = false;
            for (int c = kept_; c < n_; ++c)
                if (!ordering.column_done[c]) return c;
            return kept_;
        }
        ordering.eliminate(d, p);
        order.push_back(std::move(p));
    }
    plan_ = plans_ ? plans_->share(compile(d.s, order)) : std::make_shared<const EliminationPlan>(compile(d.s, order));
    values_.assign(plan_->slots, 0.0);
    planned_ = true;
    return -1;
}

EliminationPlan DeviceElimination::compile(const std::vector<uint8_t>& s,
                                           const std::vector<PlannedPivot>& order) const {
    // A slot per cell, in the device's order, the first cell of each structural position holding it; then a
    // slot per position of the fill.
    const int n = n_;
    EliminationPlan compiled;
    const int entries = static_cast<int>(cells_.size());
    compiled.entries = entries;
    std::vector<int> slot_of(static_cast<size_t>(n) * n, -1);
    compiled.slot_position.assign(entries, -1);
    for (int c = 0; c < entries; ++c) {
        auto [i, j] = cells_[c];
        if (i < 0 || j < 0) continue;
        const int p = i * n + j;
        if (!s[p]) {
            compiled.guard.push_back(c);
        } else if (slot_of[p] < 0) {
            slot_of[p] = c;
            compiled.slot_position[c] = p;
        } else {
            compiled.merge.push_back({slot_of[p], c});
        }
    }
    for (int p = 0; p < n * n; ++p)
        if (s[p] && slot_of[p] < 0) {
            slot_of[p] = static_cast<int>(compiled.slot_position.size());
            compiled.slot_position.push_back(p);
        }
    compiled.slots = static_cast<int>(compiled.slot_position.size());
    for (const PlannedPivot& p : order) compile_step(compiled, slot_of, p);
    compiled.kept_slot.assign(kept_ * kept_, -1);
    for (int i = 0; i < kept_; ++i)
        for (int j = 0; j < kept_; ++j) compiled.kept_slot[i * kept_ + j] = slot_of[i * n + j];
    return compiled;
}

void DeviceElimination::compile_step(EliminationPlan& compiled, const std::vector<int>& slot_of,
                                     const PlannedPivot& p) const {
    const int n = n_;
    EliminationPlan::Step st{};
    st.pivot = slot_of[p.row * n + p.column];
    st.row = p.row;
    st.column = p.column;
    st.first_below = static_cast<int>(compiled.below_slot.size());
    for (int i : p.rows) {
        compiled.below_slot.push_back(slot_of[i * n + p.column]);
        compiled.below_row.push_back(i);
        compiled.below_internal.push_back(i >= kept_ ? 1.0 : 0.0);
    }
    st.last_below = static_cast<int>(compiled.below_slot.size());
    st.first_right = static_cast<int>(compiled.right_slot.size());
    for (int j : p.columns) {
        compiled.right_slot.push_back(slot_of[p.row * n + j]);
        compiled.right_column.push_back(j);
    }
    st.last_right = static_cast<int>(compiled.right_slot.size());
    st.first_update = static_cast<int>(compiled.updates.size());
    for (int i : p.rows)
        for (int j : p.columns) compiled.updates.push_back(slot_of[i * n + j]);
    (st.last_below > st.first_below ? compiled.active : compiled.lone)
        .push_back(static_cast<int>(compiled.steps.size()));
    compiled.steps.push_back(st);
}

bool DeviceElimination::zeros_hold() const {
    const double* v = values_.data();
    bool zero = true;
    for (const int c : plan_->guard) zero &= v[c] == 0.0;
    return zero;
}

bool DeviceElimination::eliminate() {
    const EliminationPlan& plan = *plan_;
    double* __restrict v = values_.data();
    double* __restrict b = rhs_.data();
    double* __restrict inverse = inverse_.data();
    const int* below_slot = plan.below_slot.data();
    const int* below_row = plan.below_row.data();
    const double* below_internal = plan.below_internal.data();
    const int* right_slot = plan.right_slot.data();
    const int* updates = plan.updates.data();
    // The pivot check bounds the multipliers of the internal rows (|m| <= kLargestMultiplier, as threshold
    // pivoting does), judged after the whole elimination so that it stays off the chain of dependent steps.
    double largest = 0.0;
    for (const int k : plan.active) {
        const EliminationPlan::Step& st = plan.steps[k];
        const double pivot = v[st.pivot];
        // (A pivot that is not a number passes: the iterate is lost and Newton says so.)
        if (pivot == 0.0) return false;
        const double r = 1.0 / pivot;
        inverse[k] = r;
        const double pivot_rhs = b[st.row];
        const int width = st.last_right - st.first_right;
        const int* row = right_slot + st.first_right;
        const int* update = updates + st.first_update;
        // (No test for m = 0: the branch would follow the values and stall the pipeline.)
        switch (width) {
            case 0:
                for (int l = st.first_below; l < st.last_below; ++l) {
                    const double m = v[below_slot[l]] * r;
                    largest = std::max(largest, below_internal[l] * std::fabs(m));
                    b[below_row[l]] -= m * pivot_rhs;
                }
                break;
            case 1: {
                const double u0 = v[row[0]];
                for (int l = st.first_below; l < st.last_below; ++l, update += 1) {
                    const double m = v[below_slot[l]] * r;
                    largest = std::max(largest, below_internal[l] * std::fabs(m));
                    b[below_row[l]] -= m * pivot_rhs;
                    v[update[0]] -= m * u0;
                }
                break;
            }
            case 2: {
                const double u0 = v[row[0]], u1 = v[row[1]];
                for (int l = st.first_below; l < st.last_below; ++l, update += 2) {
                    const double m = v[below_slot[l]] * r;
                    largest = std::max(largest, below_internal[l] * std::fabs(m));
                    b[below_row[l]] -= m * pivot_rhs;
                    v[update[0]] -= m * u0;
                    v[update[1]] -= m * u1;
                }
                break;
            }
            default:
                for (int l = st.first_below; l < st.last_below; ++l, update += width) {
                    const double m = v[below_slot[l]] * r;
                    largest = std::max(largest, below_internal[l] * std::fabs(m));
                    b[below_row[l]] -= m * pivot_rhs;
                    for (int u = 0; u < width; ++u) v[update[u]] -= m * v[row[u]];
                }
        }
    }
    // A pivot with nothing below it changes no other entry: only its reciprocal is needed, from its value
    // after the steps before it (and no step after it touches it).
    bool zero = false;
    for (const int k : plan.lone) {
        const double pivot = v[plan.steps[k].pivot];
        zero |= pivot == 0.0;
        inverse[k] = 1.0 / pivot;
    }
    return !zero && !(largest > kLargestMultiplier);
}

namespace {

// Local unknown l at x[l], or at x[index[l]].
struct Direct {
    double* x;
    double& operator()(int l) const { return x[l]; }
};
struct Indexed {
    double* x;
    const int* index;
    double& operator()(int l) const { return x[index[l]]; }
};

template <class At>
void substitute(const EliminationPlan& plan, const double* v, const double* rhs, const double* inverse, At at) {
    const int* right_slot = plan.right_slot.data();
    const int* right_column = plan.right_column.data();
    for (int k = static_cast<int>(plan.steps.size()) - 1; k >= 0; --k) {
        const EliminationPlan::Step& st = plan.steps[k];
        double sum = rhs[st.row];
        for (int u = st.first_right; u < st.last_right; ++u) sum -= v[right_slot[u]] * at(right_column[u]);
        at(st.column) = sum * inverse[k];
    }
}

}  // namespace

void DeviceElimination::back_substitute(double* x) const {
    substitute(*plan_, values_.data(), rhs_.data(), inverse_.data(), Direct{x});
}

void DeviceElimination::back_substitute(double* x, const int* index) const {
    substitute(*plan_, values_.data(), rhs_.data(), inverse_.data(), Indexed{x, index});
}

}  // namespace korvel::sim
