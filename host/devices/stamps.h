// Small stamping helpers of the elements: a conductance through four
// reserved positions, and reads and adds that skip ground (unknown -1).
#pragma once

#include <complex>

#include "host/solver/sparse.h"

namespace korvel::sim {

// Stamps a conductance between unknowns p and q through four reservations.
struct Conductance {
    int pp = 0, pq = 0, qp = 0, qq = 0;
    void reserve(SparseMatrix& m, int p, int q) {
        pp = m.reserve(p, p), pq = m.reserve(p, q), qp = m.reserve(q, p), qq = m.reserve(q, q);
    }
    void bind(const SparseMatrix& m) {
        pp = m.position(pp), pq = m.position(pq), qp = m.position(qp), qq = m.position(qq);
    }
    void stamp(double* a, double g) const { a[pp] += g, a[pq] -= g, a[qp] -= g, a[qq] += g; }
    void stamp(double* az, std::complex<double> y) const {
        for (int p : {pp, qq}) az[2 * p] += y.real(), az[2 * p + 1] += y.imag();
        for (int p : {pq, qp}) az[2 * p] -= y.real(), az[2 * p + 1] -= y.imag();
    }
};

inline double at(const double* x, int k) {
    return k >= 0 ? x[k] : 0.0;
}
inline void add(double* b, int k, double v) {
    if (k >= 0) b[k] += v;
}
inline void add(double* bz, int k, std::complex<double> v) {
    if (k >= 0) bz[2 * k] += v.real(), bz[2 * k + 1] += v.imag();
}
inline void addz(double* az, int pos, std::complex<double> v) {
    az[2 * pos] += v.real(), az[2 * pos + 1] += v.imag();
}

}  // namespace korvel::sim
