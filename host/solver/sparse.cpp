// Pattern building, value storage and the KLU calls behind SparseMatrix and
// LinearSolver.
#include "host/solver/sparse.h"

#include <klu.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace korvel::sim {

int SparseMatrix::reserve(int row, int col) {
    requests_.push_back({row, col});
    positions_.push_back(-1);
    return static_cast<int>(requests_.size()) - 1;
}

void SparseMatrix::finalize(int size) {
    n_ = size;
    // Every diagonal is present so that gmin shunts and singular-row checks have a place.
    std::vector<std::pair<int, int>> cells;  // (col, row) for column-major order
    cells.reserve(requests_.size() + n_);
    for (auto [r, c] : requests_)
        if (r >= 0 && c >= 0) {
            if (r >= n_ || c >= n_) throw std::logic_error("matrix entry outside the system");
            cells.push_back({c, r});
        }
    for (int k = 0; k < n_; ++k) cells.push_back({k, k});
    std::sort(cells.begin(), cells.end());
    cells.erase(std::unique(cells.begin(), cells.end()), cells.end());
    ap_.assign(n_ + 1, 0);
    ai_.resize(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) {
        ap_[cells[i].first + 1]++;
        ai_[i] = cells[i].second;
    }
    for (int k = 0; k < n_; ++k) ap_[k + 1] += ap_[k];
    auto find = [&](int r, int c) {
        auto it = std::lower_bound(cells.begin(), cells.end(), std::make_pair(c, r));
        return static_cast<int>(it - cells.begin());
    };
    int spare = static_cast<int>(cells.size());
    for (size_t i = 0; i < requests_.size(); ++i) {
        auto [r, c] = requests_[i];
        positions_[i] = (r >= 0 && c >= 0) ? find(r, c) : spare;
    }
    diag_.resize(n_);
    for (int k = 0; k < n_; ++k) diag_[k] = find(k, k);
    rp_.assign(n_ + 1, 0);
    for (int r : ai_) rp_[r + 1]++;
    for (int k = 0; k < n_; ++k) rp_[k + 1] += rp_[k];
    rc_.resize(ai_.size());
    rpos_.resize(ai_.size());
    std::vector<int> next(rp_.begin(), rp_.end() - 1);
    for (int j = 0; j < n_; ++j)
        for (int p = ap_[j]; p < ap_[j + 1]; ++p) {
            int at = next[ai_[p]]++;
            rc_[at] = j;
            rpos_[at] = p;
        }
    ax_.assign(cells.size() + 1, 0.0);
    az_.assign(2 * (cells.size() + 1), 0.0);
}

void SparseMatrix::subtract_product(const double* x, double* b) const {
    const double* ax = ax_.data();
    for (int k = 0; k < n_; ++k) {
        double sum = b[k];
        for (int p = rp_[k]; p < rp_[k + 1]; ++p) sum -= ax[rpos_[p]] * x[rc_[p]];
        b[k] = sum;
    }
}

void SparseMatrix::clear_real() {
    std::fill(ax_.begin(), ax_.end(), 0.0);
}
void SparseMatrix::clear_complex() {
    std::fill(az_.begin(), az_.end(), 0.0);
}

LinearSolver::LinearSolver(bool complex) : complex_(complex) {
    auto* c = new klu_common;
    klu_defaults(c);
    // No row scaling: KLU would compute it afresh in every refactorisation (an eighth of a Newton iteration);
    // the refinement after a refactorisation and the pivot threshold keep the solution's accuracy.
    c->scale = -1;
    common_ = c;
}

LinearSolver::~LinearSolver() {
    auto* c = static_cast<klu_common*>(common_);
    if (numeric_) {
        auto* num = static_cast<klu_numeric*>(numeric_);
        if (complex_)
            klu_z_free_numeric(&num, c);
        else
            klu_free_numeric(&num, c);
    }
    if (symbolic_) {
        auto* sym = static_cast<klu_symbolic*>(symbolic_);
        klu_free_symbolic(&sym, c);
    }
    delete c;
}

void LinearSolver::reset() {
    free_numeric();
    if (symbolic_) {
        auto* sym = static_cast<klu_symbolic*>(symbolic_);
        klu_free_symbolic(&sym, static_cast<klu_common*>(common_));
        symbolic_ = nullptr;
    }
    matrix_ = nullptr;
    refactored_ = suspicious_ = pivots_checked_ = false;
}

bool LinearSolver::factor(SparseMatrix& m) {
    auto* c = static_cast<klu_common*>(common_);
    singular_column_ = -1;
    n_ = m.size();
    if (n_ == 0) return true;
    int* ap = const_cast<int*>(m.column_pointers().data());
    int* ai = const_cast<int*>(m.row_indices().data());
    if (!symbolic_) {
        symbolic_ = klu_analyze(n_, ap, ai, c);
        if (!symbolic_) return false;
    }
    auto* sym = static_cast<klu_symbolic*>(symbolic_);
    if (numeric_) {
        // Refactorise with the old pivots; a pivot that has become small makes the factors inaccurate, and
        // then a full factorisation chooses new ones. The condition estimate that tells is computed only
        // when a solve since the last check needed its refinement (or in that solve, see solve()).
        auto* num = static_cast<klu_numeric*>(numeric_);
        int ok = complex_ ? klu_z_refactor(ap, ai, m.complex_pairs(), sym, num, c)
                          : klu_refactor(ap, ai, m.real(), sym, num, c);
        if (ok && (complex_ || suspicious_ ? pivots_hold() : true)) {
            matrix_ = &m;
            refactored_ = true;
            pivots_checked_ = complex_ || suspicious_;
            suspicious_ = false;
            ++refactor_;
            return true;
        }
        free_numeric();
    }
    return factor_afresh(m);
}

bool LinearSolver::pivots_hold() {
    auto* c = static_cast<klu_common*>(common_);
    auto* sym = static_cast<klu_symbolic*>(symbolic_);
    auto* num = static_cast<klu_numeric*>(numeric_);
    int ok = complex_ ? klu_z_rcond(sym, num, c) : klu_rcond(sym, num, c);
    return ok && c->rcond > 1e-3 * rcond_full_ && c->rcond > 1e-14;
}

void LinearSolver::free_numeric() {
    auto* c = static_cast<klu_common*>(common_);
    auto* num = static_cast<klu_numeric*>(numeric_);
    if (!num) return;
    if (complex_)
        klu_z_free_numeric(&num, c);
    else
        klu_free_numeric(&num, c);
    numeric_ = nullptr;
}

bool LinearSolver::factor_afresh(const SparseMatrix& m) {
    auto* c = static_cast<klu_common*>(common_);
    auto* sym = static_cast<klu_symbolic*>(symbolic_);
    int* ap = const_cast<int*>(m.column_pointers().data());
    int* ai = const_cast<int*>(m.row_indices().data());
    // KLU reads the values only.
    auto* values = const_cast<double*>(complex_ ? m.complex_pairs() : m.real());
    klu_numeric* num = complex_ ? klu_z_factor(ap, ai, values, sym, c) : klu_factor(ap, ai, values, sym, c);
    ++full_;
    if (!num || c->status == KLU_SINGULAR) {
        singular_column_ = c->singular_col < n_ ? c->singular_col : -1;
        if (num) {
            if (complex_)
                klu_z_free_numeric(&num, c);
            else
                klu_free_numeric(&num, c);
        }
        return false;
    }
    numeric_ = num;
    if (complex_)
        klu_z_rcond(sym, num, c);
    else
        klu_rcond(sym, num, c);
    rcond_full_ = c->rcond;
    matrix_ = &m;
    refactored_ = false;
    suspicious_ = false;
    return true;
}

bool LinearSolver::solve(double* b) {
    if (n_ == 0) return true;
    auto* c = static_cast<klu_common*>(common_);
    auto* sym = static_cast<klu_symbolic*>(symbolic_);
    auto* num = static_cast<klu_numeric*>(numeric_);
    if (!sym || !num) return false;
    if (complex_) return klu_z_solve(sym, num, n_, 1, b, c);
    if (!refactored_ || !matrix_) return klu_solve(sym, num, n_, 1, b, c);
    // Factors kept from old pivots are less accurate than fresh ones (a pivot may have shrunk without the
    // condition estimate showing it), so one step of iterative refinement takes the solution back to
    // the accuracy of a fresh factorisation: r = b - A x, x += A \ r.
    // The correction is solved for only when some row's residual exceeds 1e-10 of the terms it sums (a bound
    // of rounding, 64 eps, asked for the second solve in nineteen of twenty iterations of the 201-stage ring
    // for corrections far below any tolerance).
    rhs_.assign(b, b + n_);
    residual_.resize(n_);
    if (!klu_solve(sym, num, n_, 1, b, c)) return false;
    // Row by row, so that each row's residual and size add up in registers.
    const int* rp = matrix_->row_pointers().data();
    const int* rc = matrix_->row_columns().data();
    const int* rpos = matrix_->row_positions().data();
    const double* ax = matrix_->real();
    constexpr double kResidual = 1e-10;
    bool refine = false;
    for (int k = 0; k < n_; ++k) {
        double residual = rhs_[k], size = std::fabs(residual);
        for (int p = rp[k]; p < rp[k + 1]; ++p) {
            double term = ax[rpos[p]] * b[rc[p]];
            residual -= term;
            size += std::fabs(term);
        }
        residual_[k] = residual;
        refine = refine || !(std::fabs(residual) <= kResidual * size);  // NaN too
    }
    if (!refine) return true;
    // A refactorisation that needs its refinement is suspicious: the next one checks its pivots, and this
    // one is checked now unless it was already.
    suspicious_ = true;
    if (!pivots_checked_) {
        pivots_checked_ = true;
        if (!pivots_hold()) {
            // Its pivots have shrunk: new ones, and the system solved again.
            free_numeric();
            if (!factor_afresh(*matrix_)) {
                std::fill(b, b + n_, std::numeric_limits<double>::quiet_NaN());
                return false;
            }
            std::copy(rhs_.begin(), rhs_.end(), b);
            return klu_solve(sym, static_cast<klu_numeric*>(numeric_), n_, 1, b, c);
        }
    }
    if (!klu_solve(sym, num, n_, 1, residual_.data(), c)) return false;
    for (int k = 0; k < n_; ++k) b[k] += residual_[k];
    return true;
}

}  // namespace korvel::sim
