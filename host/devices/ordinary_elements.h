// The ordinary linear elements: resistor, capacitor, inductor and the two
// controlled sources. A branch element (L, V, E) owns the current unknown of
// its branch, which leaves n+ and enters n-.
#pragma once

#include <complex>

#include "host/devices/element.h"
#include "host/devices/stamps.h"

namespace korvel::sim {

class Resistor : public Element {
public:
    // Only the conductance is used by the stamps, so r must not be zero; 1000 ohms become 1e-3 S.
    Resistor(int p, int q, double r) : p_(p), q_(q), g_(1.0 / r) {}
    void reserve(SparseMatrix& m) override { c_.reserve(m, p_, q_); }
    void bind(const SparseMatrix& m) override { c_.bind(m); }
    void load(LoadContext& c) override { c_.stamp(c.a, g_); }
    void load_ac(AcContext& c) override { c_.stamp(c.a, std::complex<double>(g_, 0)); }
    Conductance c_;
    int p_, q_;
    double g_;
};

// Stamps a stiff source at a uic start, nothing at DC (an open circuit), and in a transient a
// conductance with a history current.
class Capacitor : public Element {
public:
    Capacitor(int p, int q, double cap, bool has_ic, double ic) : p_(p), q_(q), c_(cap), has_ic_(has_ic), ic_(ic) {}
    void reserve(SparseMatrix& m) override { g_.reserve(m, p_, q_); }
    void bind(const SparseMatrix& m) override { g_.bind(m); }
    void load(LoadContext& c) override {
        // Tested before the transient flag, so an imposed voltage replaces the dynamic stamp.
        // Without ic= the capacitor falls through to the ordinary path.
        if (c.uic_start && has_ic_) {
            // The initial voltage is imposed through a stiff Norton source.
            constexpr double kStiff = 1e4;
            g_.stamp(c.a, kStiff);
            add(c.b, p_, kStiff * ic_);
            add(c.b, q_, -kStiff * ic_);
            return;
        }
        if (!c.transient) return;
        // The current leaving p is C (a0 v + h); C a0 goes into the matrix and C h changes sign on
        // its way to the right-hand side. With C = 1e-6, a0 = 1e6 and h = -5e6 this stamps 1 S and
        // adds 5 A to row p, which alone would hold v at 5 V.
        g_.stamp(c.a, c_ * c.a0);
        double h = c.hist ? at(c.hist, p_) - at(c.hist, q_) : 0.0;
        add(c.b, p_, -c_ * h);
        add(c.b, q_, c_ * h);
    }
    void load_ac(AcContext& c) override { g_.stamp(c.a, std::complex<double>(0, c.omega * c_)); }
    Conductance g_;
    int p_, q_;
    double c_;
    bool has_ic_;
    double ic_;
};

// Branch elements: a current unknown k that leaves p and enters q.
class Branch : public Element {
public:
    Branch(int p, int q, int k) : p_(p), q_(q), k_(k) {}
    void reserve(SparseMatrix& m) override {
        // These fields hold reservations until bind() overwrites them with positions, so bind()
        // must run once after each reserve(). kk_ is reserved here for the inductor; Vcvs leaves
        // it unstamped.
        pk_ = m.reserve(p_, k_), qk_ = m.reserve(q_, k_), kp_ = m.reserve(k_, p_), kq_ = m.reserve(k_, q_);
        kk_ = m.reserve(k_, k_);
    }
    void bind(const SparseMatrix& m) override {
        pk_ = m.position(pk_), qk_ = m.position(qk_), kp_ = m.position(kp_), kq_ = m.position(kq_),
        kk_ = m.position(kk_);
    }
    // Column k puts the branch current into the node rows, +1 at p and -1 at q; row k begins the
    // branch equation with v(p) - v(q), which the derived class completes.
    void stamp_incidence(double* a) const { a[pk_] += 1, a[qk_] -= 1, a[kp_] += 1, a[kq_] -= 1; }
    // Position s of a complex matrix has its real part at 2s and its imaginary part at 2s + 1; the
    // incidence is real, so only even slots change.
    void stamp_incidence_z(double* az) const { az[2 * pk_] += 1, az[2 * qk_] -= 1, az[2 * kp_] += 1, az[2 * kq_] -= 1; }
    int p_, q_, k_;
    int pk_ = 0, qk_ = 0, kp_ = 0, kq_ = 0, kk_ = 0;
};

// Its state is the branch current, an unknown already, so hist is read at k_ and no extra state is
// needed.
class Inductor : public Branch {
public:
    Inductor(int p, int q, int k, double l, bool has_ic, double ic)
        : Branch(p, q, k), l_(l), has_ic_(has_ic), ic_(ic) {}
    void load(LoadContext& c) override {
        if (c.uic_start) {
            // Held at its initial current, 0 without ic= as in SPICE: a short here would carry the whole
            // stiff source of a capacitor's initial voltage across it.
            c.a[pk_] += 1, c.a[qk_] -= 1;
            // Row k now reads i = ic: the voltage entries of that row are left out, while column k
            // still carries the current into both nodes.
            c.a[kk_] += 1;
            add(c.b, k_, has_ic_ ? ic_ : 0.0);
            return;
        }
        stamp_incidence(c.a);
        if (!c.transient) return;  // a short at DC
        // v(p) - v(q) - L di/dt = 0
        c.a[kk_] -= l_ * c.a0;
        // With L = 1e-3, a0 = 1e6 and hist = -2e6, row k reads v - 1000 i = -2000, so v = 0 gives
        // i = 2 A.
        add(c.b, k_, c.hist ? l_ * c.hist[k_] : 0.0);
    }
    void load_ac(AcContext& c) override {
        stamp_incidence_z(c.a);
        addz(c.a, kk_, std::complex<double>(0, -c.omega * l_));
    }
    double l_;
    bool has_ic_;
    double ic_;
};

// Row k reads v(p) - v(q) - gain (v(cp) - v(cq)) = 0, with no right-hand side. The controlling
// nodes' rows get no entry, so they supply no current.
class Vcvs : public Branch {
public:
    Vcvs(int p, int q, int k, int cp, int cq, double gain) : Branch(p, q, k), cp_(cp), cq_(cq), gain_(gain) {}
    void reserve(SparseMatrix& m) override {
        Branch::reserve(m);
        kc_ = m.reserve(k_, cp_), kd_ = m.reserve(k_, cq_);
    }
    void bind(const SparseMatrix& m) override {
        Branch::bind(m);
        kc_ = m.position(kc_), kd_ = m.position(kd_);
    }
    void load(LoadContext& c) override {
        stamp_incidence(c.a);
        c.a[kc_] -= gain_, c.a[kd_] += gain_;
    }
    void load_ac(AcContext& c) override {
        stamp_incidence_z(c.a);
        c.a[2 * kc_] -= gain_, c.a[2 * kd_] += gain_;
    }
    int cp_, cq_;
    double gain_;
    int kc_ = 0, kd_ = 0;
};

// Needs no branch unknown: the current g (v(cp) - v(cq)) leaves p and enters q directly in their
// node rows. With g = 0.01 and 2 V of control, 20 mA flow.
class Vccs : public Element {
public:
    Vccs(int p, int q, int cp, int cq, double g) : p_(p), q_(q), cp_(cp), cq_(cq), g_(g) {}
    void reserve(SparseMatrix& m) override {
        pc_ = m.reserve(p_, cp_), pd_ = m.reserve(p_, cq_), qc_ = m.reserve(q_, cp_), qd_ = m.reserve(q_, cq_);
    }
    void bind(const SparseMatrix& m) override {
        pc_ = m.position(pc_), pd_ = m.position(pd_), qc_ = m.position(qc_), qd_ = m.position(qd_);
    }
    void load(LoadContext& c) override { c.a[pc_] += g_, c.a[pd_] -= g_, c.a[qc_] -= g_, c.a[qd_] += g_; }
    void load_ac(AcContext& c) override {
        // The same four real entries as in load(), at doubled positions for the complex pairs.
        c.a[2 * pc_] += g_, c.a[2 * pd_] -= g_, c.a[2 * qc_] -= g_, c.a[2 * qd_] += g_;
    }
    int p_, q_, cp_, cq_;
    double g_;
    int pc_ = 0, pd_ = 0, qc_ = 0, qd_ = 0;
};

}  // namespace korvel::sim
