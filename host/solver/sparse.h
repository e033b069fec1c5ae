// Sparse matrix of the circuit equations and its KLU factorisation, real or
// complex. Elements reserve (row, column) positions once; after finalize()
// every reservation has a fixed index into the value array, so stamping is an
// indexed add with no search and no allocation. Positions in the ground row or
// column go to a spare slot behind the last value, which KLU never reads.
#pragma once

#include <complex>
#include <string>
#include <utility>
#include <vector>

namespace korvel::sim {

class SparseMatrix {
public:
    // Reserves an entry; row or column -1 (ground) gives the spare slot.
    // Returns a reservation number, valid before and after finalize().
    int reserve(int row, int col);
    void finalize(int size);
    int size() const { return n_; }
    int position(int reservation) const { return positions_[reservation]; }

    void clear_real();
    void clear_complex();
    double* real() { return ax_.data(); }
    const double* real() const { return ax_.data(); }
    double* complex_pairs() { return az_.data(); }  // real and imaginary interleaved
    const double* complex_pairs() const { return az_.data(); }

    const std::vector<int>& column_pointers() const { return ap_; }
    const std::vector<int>& row_indices() const { return ai_; }
    int nonzeros() const { return static_cast<int>(ai_.size()); }
    // Diagonal position of row/column k (always reserved by finalize()).
    int diagonal(int k) const { return diag_[k]; }
    // The same entries row by row: row k's are row_columns()[i] at value position row_positions()[i] for i
    // from row_pointers()[k] to row_pointers()[k + 1].
    const std::vector<int>& row_pointers() const { return rp_; }
    const std::vector<int>& row_columns() const { return rc_; }
    const std::vector<int>& row_positions() const { return rpos_; }
    // b -= A x over the rows (the real values): the residual of A x = b at x.
    void subtract_product(const double* x, double* b) const;

private:
    int n_ = 0;
    std::vector<std::pair<int, int>> requests_;
    std::vector<int> positions_;
    std::vector<int> ap_, ai_, diag_;
    std::vector<int> rp_, rc_, rpos_;
    std::vector<double> ax_, az_;
};

// KLU with one symbolic analysis per matrix and refactorisation when the
// pivot sequence still holds.
class LinearSolver {
public:
    explicit LinearSolver(bool complex);
    ~LinearSolver();
    LinearSolver(const LinearSolver&) = delete;
    LinearSolver& operator=(const LinearSolver&) = delete;

    // Factorises the matrix's present values; false for a singular matrix,
    // with singular_column() naming the offending column when KLU knows it.
    bool factor(SparseMatrix& m);
    // Solves in place: b (real, or interleaved complex pairs).
    bool solve(double* b);
    int singular_column() const { return singular_column_; }
    // Forgets the symbolic analysis and the factors: the next factor() analyses its matrix afresh.
    void reset();
    int full_factorisations() const { return full_; }
    int refactorisations() const { return refactor_; }

private:
    bool pivots_hold();  // condition estimate of the present factors against the last full factorisation's
    void free_numeric();
    bool factor_afresh(const SparseMatrix& m);

    bool complex_;
    // KLU's objects, kept opaque so that klu.h stays out of this header.
    void* common_ = nullptr;
    void* symbolic_ = nullptr;
    void* numeric_ = nullptr;
    int n_ = 0;
    int singular_column_ = -1;
    int full_ = 0, refactor_ = 0;
    double rcond_full_ = 0.0;
    const SparseMatrix* matrix_ = nullptr;  // the matrix last factorised, for the refinement
    bool refactored_ = false;               // its factors kept the pivots of an earlier factorisation
    bool suspicious_ = false;               // a refinement was needed since the pivots were last checked
    bool pivots_checked_ = false;           // the present refactorisation's condition estimate was checked
    std::vector<double> rhs_, residual_;    // refinement: the right-hand side and the residual
};

}  // namespace korvel::sim
