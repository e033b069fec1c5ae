// Elements of korvel-sim and the assembly of the plug-in's block.
//
// The circuit's equations are rows of J x = b solved for the next Newton
// iterate x. A node row states that the currents leaving the node sum to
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
// right-hand side (the plug-in adds no history term). Rows 0 to 2 are the
// terminal nodes: their sums are currents leaving the node into the device and
// add into the circuit's rows of the mapped nodes (a grounded terminal's row
// and column drop out); rows from 3 on are the plug-in's own unknowns. The
// flags are re-read after every evaluation, since the plug-in sets 0x01 bits
// in the evaluations that first need them.
#include "host/circuit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace korvel::sim {

namespace {

// Builds a circuit from a netlist and fills its linear system for each Newton iterate, or for each
// frequency in small-signal analysis. The constructor numbers the unknowns, creates the elements
// and lets them reserve matrix cells; once the matrix is finalized they exchange the reservations
// for positions, through which later loads write directly. Plug-in instances load in two halves:
// an evaluation that keeps its results and errors to itself and can run in parallel, and a stamp
// that adds them to the shared system in element order. In the condensed form an instance
// eliminates its internal unknowns first and stamps just the block of its terminals, and expand()
// recovers the internals after the solve.
constexpr double kPi = 3.14159265358979323846;
// In volts per kelvin: times 300.15 K it gives the thermal voltage 0.025865 V.
constexpr double kBoltzmannOverCharge = 1.380649e-23 / 1.602176634e-19;

// Stamps a conductance between unknowns p and q through four reservations.
struct Conductance {
    // These hold reservation numbers after reserve() and matrix positions after bind(), so a
    // second bind() is valid only after a new reserve().
    int pp = 0, pq = 0, qp = 0, qq = 0;
    // A grounded terminal comes in as -1. The stamps write all four positions without a test, so
    // the matrix has to hand out a writable position for such a cell too.
    void reserve(SparseMatrix& m, int p, int q) {
        pp = m.reserve(p, p), pq = m.reserve(p, q), qp = m.reserve(q, p), qq = m.reserve(q, q);
    }
    void bind(const SparseMatrix& m) {
        pp = m.position(pp), pq = m.position(pq), qp = m.position(qp), qq = m.position(qq);
    }
    void stamp(double* a, double g) const { a[pp] += g, a[pq] -= g, a[qp] -= g, a[qq] += g; }
    // Complex values lie as pairs of doubles, the real part at 2 * p and the imaginary part right
    // after it.
    void stamp(double* az, std::complex<double> y) const {
        for (int p : {pp, qq}) az[2 * p] += y.real(), az[2 * p + 1] += y.imag();
        for (int p : {pq, qp}) az[2 * p] -= y.real(), az[2 * p + 1] -= y.imag();
    }
};

// Index -1 is ground, whose value is 0; callers need no case of their own for it.
inline double at(const double* x, int k) {
    return k >= 0 ? x[k] : 0.0;
}
// Ground has no row, so what flows into it is dropped here.
inline void add(double* b, int k, double v) {
    if (k >= 0) b[k] += v;
}
inline void add(double* bz, int k, std::complex<double> v) {
    if (k >= 0) bz[2 * k] += v.real(), bz[2 * k + 1] += v.imag();
}
inline void addz(double* az, int pos, std::complex<double> v) {
    az[2 * pos] += v.real(), az[2 * pos + 1] += v.imag();
}

// The stamp does not depend on the iterate: the conductance is formed once, and the right-hand
// side stays untouched.
class Resistor : public Element {
public:
    Resistor(int p, int q, double r) : p_(p), q_(q), g_(1.0 / r) {}
    void reserve(SparseMatrix& m) override { c_.reserve(m, p_, q_); }
    void bind(const SparseMatrix& m) override { c_.bind(m); }
    void load(LoadContext& c) override { c_.stamp(c.a, g_); }
    void load_ac(AcContext& c) override { c_.stamp(c.a, std::complex<double>(g_, 0)); }
    Conductance c_;
    int p_, q_;
    double g_;
};

// The current is C (a0 v + h), with h the history of the voltage across it. The first part is
// stamped as a conductance and the second moves to the right-hand side with its sign turned.
// Outside a transient the element is open, though its cells stay reserved.
class Capacitor : public Element {
public:
    Capacitor(int p, int q, double cap, bool has_ic, double ic) : p_(p), q_(q), c_(cap), has_ic_(has_ic), ic_(ic) {}
    void reserve(SparseMatrix& m) override { g_.reserve(m, p_, q_); }
    void bind(const SparseMatrix& m) override { g_.bind(m); }
    void load(LoadContext& c) override {
        if (c.uic_start && has_ic_) {
            // The initial voltage is imposed through a stiff Norton source.
            constexpr double kStiff = 1e4;
            // With ic = 5 the source drives 5e4 A through 1e4 S; a load of 1 ohm to ground on that
            // node pulls it only to about 4.9995 V.
            g_.stamp(c.a, kStiff);
            add(c.b, p_, kStiff * ic_);
            add(c.b, q_, -kStiff * ic_);
            return;
        }
        if (!c.transient) return;
        g_.stamp(c.a, c_ * c.a0);
        double h = c.hist ? at(c.hist, p_) - at(c.hist, q_) : 0.0;
        // Under backward Euler with a step of 1 us, a0 is 1e6; for 1 uF last at 2 V, h is -2e6, so
        // the conductance is 1 S and p receives 2 A.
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
    // k is the index of an unknown the caller has already added; it numbers both the current's
    // column and the branch equation's row.
    Branch(int p, int q, int k) : p_(p), q_(q), k_(k) {}
    void reserve(SparseMatrix& m) override {
        pk_ = m.reserve(p_, k_), qk_ = m.reserve(q_, k_), kp_ = m.reserve(k_, p_), kq_ = m.reserve(k_, q_);
        // The diagonal cell is reserved for each kind of branch, though of the classes derived
        // here the inductor alone writes to it.
        kk_ = m.reserve(k_, k_);
    }
    void bind(const SparseMatrix& m) override {
        pk_ = m.position(pk_), qk_ = m.position(qk_), kp_ = m.position(kp_), kq_ = m.position(kq_),
        kk_ = m.position(kk_);
    }
    // Column k puts the current into the node rows, +1 leaving p and -1 for q; row k starts the
    // branch equation with v(p) - v(q), which the derived classes complete.
    void stamp_incidence(double* a) const { a[pk_] += 1, a[qk_] -= 1, a[kp_] += 1, a[kq_] -= 1; }
    void stamp_incidence_z(double* az) const { az[2 * pk_] += 1, az[2 * qk_] -= 1, az[2 * kp_] += 1, az[2 * kq_] -= 1; }
    int p_, q_, k_;
    int pk_ = 0, qk_ = 0, kp_ = 0, kq_ = 0, kk_ = 0;
};

// The unknown is the current itself, so its derivative needs no extra state: the history is read
// at the branch's own index.
class Inductor : public Branch {
public:
    Inductor(int p, int q, int k, double l, bool has_ic, double ic)
        : Branch(p, q, k), l_(l), has_ic_(has_ic), ic_(ic) {}
    void load(LoadContext& c) override {
        if (c.uic_start && has_ic_) {
            // With an initial current the branch row reads i = ic. The voltage cells of that row
            // are left at zero on purpose, so that the voltage across the inductor is free to
            // follow the circuit.
            c.a[pk_] += 1, c.a[qk_] -= 1;
            c.a[kk_] += 1;
            add(c.b, k_, ic_);
            return;
        }
        stamp_incidence(c.a);
        if (!c.transient) return;  // a short at DC
        // v(p) - v(q) - L di/dt = 0
        c.a[kk_] -= l_ * c.a0;
        // From v - L (a0 i + hist) = 0 the known part L * hist moves to the right with a positive
        // sign.
        add(c.b, k_, c.hist ? l_ * c.hist[k_] : 0.0);
    }
    void load_ac(AcContext& c) override {
        stamp_incidence_z(c.a);
        // The same row in the frequency domain, v(p) - v(q) - j w L i = 0.
        addz(c.a, kk_, std::complex<double>(0, -c.omega * l_));
    }
    double l_;
    bool has_ic_;
    double ic_;
};

// The branch row reads v(p) - v(q) = value, which leaves the current to be found by the solve.
class VoltageSource : public Branch {
public:
    VoltageSource(int p, int q, int k, SourceCard s) : Branch(p, q, k), s_(std::move(s)) {}
    void load(LoadContext& c) override {
        stamp_incidence(c.a);
        // The value follows the waveform or stays at the dc value as the load asks. source_scale
        // multiplies either, so a solver can ramp the sources up from zero.
        double v = c.waveforms ? waveform_value(s_, c.time, *wave, true) : dc_value();
        add(c.b, k_, v * c.source_scale);
    }
    void load_ac(AcContext& c) override {
        stamp_incidence_z(c.a);
        add(c.b, k_, std::polar(s_.ac_magnitude, s_.ac_phase_deg * kPi / 180.0));
    }
    void breakpoints(const WaveContext& w, std::vector<double>& out) const override;
    double dc_value() const { return s_.dc; }
    SourceCard s_;
    // Set by the circuit after construction; load() dereferences it as soon as waveforms are asked
    // for.
    const WaveContext* wave = nullptr;
    bool use_waveform = false;
};

class CurrentSource : public Element {
public:
    CurrentSource(int p, int q, SourceCard s) : p_(p), q_(q), s_(std::move(s)) {}
    // A fixed current adds to the right-hand side alone, so there are no cells to reserve or bind.
    void reserve(SparseMatrix&) override {}
    void bind(const SparseMatrix&) override {}
    void load(LoadContext& c) override {
        double i = c.waveforms ? waveform_value(s_, c.time, *wave, true) : s_.dc;
        i *= c.source_scale;
        // The current flows from p through the source to q. It leaves node p as a known term, so
        // it appears there with a minus sign on the right-hand side.
        add(c.b, p_, -i);
        add(c.b, q_, i);
    }
    void load_ac(AcContext& c) override {
        auto i = std::polar(s_.ac_magnitude, s_.ac_phase_deg * kPi / 180.0);
        add(c.b, p_, -i);
        add(c.b, q_, i);
    }
    void breakpoints(const WaveContext& w, std::vector<double>& out) const override;
    int p_, q_;
    SourceCard s_;
    const WaveContext* wave = nullptr;
};

// Appends the times at which a waveform has a corner, unsorted and possibly past tstop. The
// fallbacks for missing arguments have to match those in waveform_value(), or the steps would land
// beside the real corners.
void source_breakpoints(const SourceCard& s, const WaveContext& w, std::vector<double>& out) {
    const auto& a = s.wave.args;
    auto arg = [&](size_t i, double d) { return i < a.size() ? a[i] : d; };
    switch (s.wave.shape) {
        case Waveform::Shape::Pulse: {
            double td = arg(2, 0), tr = arg(3, 0), tf = arg(4, 0), pw = arg(5, 0), per = arg(6, 0);
            if (tr <= 0) tr = w.tstep;
            if (tf <= 0) tf = w.tstep;
            if (pw <= 0) pw = w.tstop;
            if (per <= 0) per = w.tstop;
            for (double t0 = td; t0 <= w.tstop; t0 += per) {
                // With td = 1, tr = 1, pw = 3, tf = 1 and per = 10 the first period gives 1, 2, 5
                // and 6, the next 11, 12, 15 and 16.
                for (double t : {t0, t0 + tr, t0 + tr + pw, t0 + tr + pw + tf}) out.push_back(t);
                // Bounds the list for a very short period and also ends the loop when per is too
                // small to change t0 in floating point. The list is shared by the sources, so the
                // count is over all of them so far.
                if (out.size() > 2000000) break;
            }
            break;
        }
        case Waveform::Shape::Pwl:
            // Times sit at the even places, each followed by its value; an odd argument left at
            // the end is ignored.
            for (size_t i = 0; i + 1 < a.size(); i += 2) out.push_back(a[i]);
            break;
        case Waveform::Shape::Exp:
            out.push_back(arg(2, 0));
            out.push_back(arg(4, arg(2, 0) + w.tstep));
            break;
        case Waveform::Shape::Sin:
            // The one corner is the end of the delay, where the constant start value turns into
            // the sine.
            out.push_back(arg(3, 0));
            break;
        default:
            break;
    }
}

void VoltageSource::breakpoints(const WaveContext& w, std::vector<double>& out) const {
    source_breakpoints(s_, w, out);
}
void CurrentSource::breakpoints(const WaveContext& w, std::vector<double>& out) const {
    source_breakpoints(s_, w, out);
}

// The branch row reads v(p) - v(q) - gain (v(cp) - v(cq)) = 0. The controlling nodes carry no
// current for it, so nothing is stamped into their rows.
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
        // The gain is real, so just the real halves of the pairs change.
        c.a[2 * kc_] -= gain_, c.a[2 * kd_] += gain_;
    }
    int cp_, cq_;
    double gain_;
    int kc_ = 0, kd_ = 0;
};

// A current g (v(cp) - v(cq)) leaves p and enters q. It follows directly from node voltages, so no
// branch unknown is needed.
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
        c.a[2 * pc_] += g_, c.a[2 * pd_] -= g_, c.a[2 * qc_] -= g_, c.a[2 * qd_] += g_;
    }
    int p_, q_, cp_, cq_;
    double g_;
    int pc_ = 0, pd_ = 0, qc_ = 0, qd_ = 0;
};

struct DiodeModel {
    double is = 1e-14, n = 1.0, rs = 0.0, cjo = 0.0, vj = 1.0, m = 0.5, tt = 0.0, bv = 0.0, ibv = 1e-3;
    // Breakdown is switched by this flag and not by the value of bv, so a model without BV has
    // none at any reverse voltage.
    bool has_bv = false;
};

// The SPICE temperature laws of the diode from TNOM = 27 degC to the circuit temperature: the saturation
// current with EG = 1.11 eV and XTI = 3, the junction potential and the zero-bias capacitance with the
// silicon band gap's own temperature dependence.
DiodeModel diode_at_temperature(DiodeModel m, double celsius) {
    constexpr double kBoltzmann = 1.380649e-23, kCharge = 1.602176634e-19, kRefTemp = 300.15;
    constexpr double eg = 1.11, xti = 3.0;
    const double t = celsius + 273.15, tnom = kRefTemp;
    // At the reference temperature the card's values pass through unchanged, without the rounding
    // of the formulas below.
    if (std::fabs(t - tnom) < 1e-9) return m;
    const double vt = kBoltzmann * t / kCharge, vtnom = kBoltzmann * tnom / kCharge;
    auto gap = [](double temp) { return 1.16 - 7.02e-4 * temp * temp / (temp + 1108); };
    auto pb_factor = [&](double temp, double v) {
        // The gap is in eV, so kCharge turns the sum into a pure number. At 300.15 K gap() gives
        // 1.11509, the constant of the second term: the two cancel and the factor is practically
        // 0.
        double arg = -gap(temp) / (2 * kBoltzmann * temp) + 1.1150877 / (2 * kBoltzmann * kRefTemp);
        return -2 * v * (1.5 * std::log(temp / kRefTemp) + kCharge * arg);
    };
    // First the card's values are taken back to kRefTemp, then from there to t. With tnom equal to
    // kRefTemp this first half changes almost nothing, so pbo is practically VJ.
    const double pbo = (m.vj - pb_factor(tnom, vtnom)) / (tnom / kRefTemp);
    const double gma_old = (m.vj - pbo) / pbo;
    double cap = m.cjo / (1 + m.m * (4e-4 * (tnom - kRefTemp) - gma_old));
    const double vj = pb_factor(t, vt) + t / kRefTemp * pbo;
    const double gma_new = (vj - pbo) / pbo;
    cap *= 1 + m.m * (4e-4 * (t - kRefTemp) - gma_new);
    // For n = 1 at 127 degC the exponent is 10.72 from the gap plus 0.86 from the power law, so
    // the saturation current grows about 1.1e5 times.
    m.is *= std::exp((t / tnom - 1) * eg / (m.n * vt) + xti / m.n * std::log(t / tnom));
    m.vj = vj;
    m.cjo = cap;
    return m;
}

// A junction diode with the usual SPICE laws (depletion charge with the
// forward-bias linear extension at FC = 0.5, diffusion charge TT * Id,
// exponential breakdown below -BV), Newton-limited with pnjlim.
class Diode : public Element {
public:
    // m_ is a copy, so area scaling stays with this instance. vt_ already contains the emission
    // coefficient N, and charge_state counts from the first extra state until place_states()
    // shifts it.
    Diode(int anode, int inner, int cathode, DiodeModel m, double area, double vt, int charge_state)
        : a_(anode), i_(inner), k_(cathode), m_(m), vt_(vt * m.n), q_(charge_state) {
        m_.is *= area;
        m_.cjo *= area;
        if (m_.rs > 0) m_.rs /= area;
        // Above this voltage the exponential is steep enough for Newton steps to need limiting:
        // with IS = 1e-14 and vt_ = 0.025865 it lies at 0.730 V.
        vcrit_ = vt_ * std::log(vt_ / (std::sqrt(2.0) * m_.is));
    }
    void reserve(SparseMatrix& m) override {
        j_.reserve(m, i_, k_);
        // The series resistance has cells of its own only where RS > 0 gave the diode an inner
        // node; otherwise i_ equals a_ and the junction sits on the anode itself.
        if (i_ != a_) rs_.reserve(m, a_, i_);
    }
    void bind(const SparseMatrix& m) override {
        j_.bind(m);
        if (i_ != a_) rs_.bind(m);
    }
    // Shortens a Newton step that moves far up the exponential to one that grows with the
    // logarithm of the step. From 0.7 V to a proposed 5 V with vt = 0.025865, arg is 167.2 and the
    // result 0.832 V. The flag is only ever set here, so the caller clears it beforehand.
    static double pnjlim(double vnew, double vold, double vt, double vcrit, bool& limited) {
        if (vnew > vcrit && std::fabs(vnew - vold) > 2 * vt) {
            limited = true;
            if (vold > 0) {
                double arg = 1 + (vnew - vold) / vt;
                return arg > 0 ? vold + vt * std::log(arg) : vcrit;
            }
            // Coming from zero or reverse bias there is no forward point to start from; a proposed
            // 5 V becomes 0.136 V.
            return vt * std::log(vnew / vt);
        }
        return vnew;
    }
    void current(double vd, double& id, double& gd, double gmin) const {
        // The exponent is capped because exp() overflows a double a little above 709; at the cap
        // the current and the conductance stay finite.
        double e = std::exp(std::min(vd / vt_, 700.0));
        // gmin lies in parallel with the junction, so a reverse-biased diode keeps a conductance
        // that does not vanish.
        id = m_.is * (e - 1) + gmin * vd;
        gd = m_.is * e / vt_ + gmin;
        if (m_.has_bv && vd < -m_.bv) {
            // At the knee eb is 1, which makes the breakdown current IBV there; beyond it the
            // current grows e-fold for each further vt_.
            double eb = std::exp(std::min(-(m_.bv + vd) / vt_, 700.0));
            id -= m_.ibv * eb;
            gd += m_.ibv * eb / vt_;
        }
    }
    // cap is the derivative of q by vd in each branch. Newton relies on that: the transient load
    // multiplies both by a0 to get the current and its slope.
    void charge(double vd, double id, double gd, double& q, double& cap) const {
        q = m_.tt * id;
        cap = m_.tt * gd;
        if (m_.cjo <= 0) return;
        constexpr double fc = 0.5;
        double mm = m_.m, vj = m_.vj;
        if (vd < fc * vj) {
            // The charge is counted from vd = 0, where it is 0 and the capacitance is CJO. The
            // expression holds just below FC * VJ, since arg would reach 0 at VJ and the power
            // would diverge.
            double arg = 1 - vd / vj;
            q += m_.cjo * vj / (1 - mm) * (1 - std::pow(arg, 1 - mm));
            cap += m_.cjo * std::pow(arg, -mm);
        } else {
            double f1 = vj / (1 - mm) * (1 - std::pow(1 - fc, 1 - mm));
            // The factors make charge and capacitance continuous at v0: f3 + mm * fc equals 1 -
            // fc, and divided by f2 that is (1 - fc)^-mm, the value of the other branch. For mm =
            // 0.5 both give 1.414 CJO.
            double f2 = std::pow(1 - fc, 1 + mm);
            double f3 = 1 - fc * (1 + mm);
            double v0 = fc * vj;
            q += m_.cjo * (f1 + (f3 * (vd - v0) + mm / (2 * vj) * (vd * vd - v0 * v0)) / f2);
            cap += m_.cjo / f2 * (f3 + mm * vd / vj);
        }
    }
    void load(LoadContext& c) override {
        if (i_ != a_) rs_.stamp(c.a, 1.0 / m_.rs);
        double vd = at(c.x, i_) - at(c.x, k_);
        bool lim = false;
        if (m_.has_bv && vd < -m_.bv) {
            // Below the breakdown voltage the curve is a mirrored exponential, so the distance
            // beyond -BV is limited like a forward voltage and then mapped back.
            double v2 = -(vd + m_.bv), o2 = -(vold_ + m_.bv);
            vd = -(pnjlim(v2, o2, vt_, vcrit_, lim) + m_.bv);
        } else {
            vd = pnjlim(vd, vold_, vt_, vcrit_, lim);
        }
        if (lim) c.limited = true;
        // The linearisation is about the limited voltage and not the iterate's, and the next load
        // limits against this one. vold_ therefore carries over from load to load and makes the
        // result depend on their order.
        vold_ = vd;
        double id, gd;
        current(vd, id, gd, c.gmin);
        double q, cap;
        // The share of gmin is taken out again, so that TT acts on the junction's own current and
        // not on the helper conductance.
        charge(vd, id - c.gmin * vd, gd - c.gmin, q, cap);
        // The charge is stored outside a transient too, so that the operating point supplies the
        // first step with its starting value.
        if (c.state) c.state[q_] = q;
        if (c.transient) {
            id += c.a0 * q + (c.hist ? c.hist[q_] : 0.0);
            gd += c.a0 * cap;
        }
        j_.stamp(c.a, gd);
        // Newton's line through the operating point is gd * v + ieq; the constant part goes to the
        // right-hand side with its sign turned.
        double ieq = id - gd * vd;
        add(c.b, i_, -ieq);
        add(c.b, k_, ieq);
    }
    // Adds to the index and does not set it, so it may be called once only, after the number of
    // unknowns is final.
    void place_states(int first) override { q_ += first; }
    void load_ac(AcContext& c) override {
        if (i_ != a_) rs_.stamp(c.a, std::complex<double>(1.0 / m_.rs, 0));
        double vd = at(c.op, i_) - at(c.op, k_);
        double id, gd, q, cap;
        // The small-signal values are taken at the operating point as it stands, without limiting
        // and without touching vold_, and with a fixed gmin.
        current(vd, id, gd, 1e-12);
        charge(vd, id, gd, q, cap);
        j_.stamp(c.a, std::complex<double>(gd, c.omega * cap));
    }
    int a_, i_, k_;
    DiodeModel m_;
    double vt_, vcrit_;
    int q_;
    double vold_ = 0.0;
    Conductance j_, rs_;
};

// 17 significant digits are enough to read back the same double, so a parameter passed to the
// plug-in as text loses nothing.
std::string exact_text(double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// What korvel's internal unknowns stand for, so that a singular row or a
// stuck Newton iteration can be named in the model's terms.
const char* korvel_unknown_meaning(int kind, int j) {
    // The place in the table is the plug-in's own number of the unknown, terminals first, so the
    // order must agree with korvel_quantity() below.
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
    // The order of the tests matters: 13 here and 14 further down are picked out before the
    // broader ranges, which would otherwise take them for temperatures.
    if (j <= 6 || j == 13 || j == 18 || j == 19) return Quantity::Voltage;
    if (j <= 12 || j == 20 || j == 21) return Quantity::Current;
    if (j == 14) return Quantity::Power;
    if (j <= 17) return Quantity::Temperature;
    if (j <= 24) return Quantity::Energy;
    return Quantity::Charge;
}

}  // namespace

// Gives the source's value at time t; with transient false or a constant shape it is the dc value.
// Missing arguments take the SPICE fallbacks, which depend on tstep and tstop.
double waveform_value(const SourceCard& s, double t, const WaveContext& w, bool transient) {
    if (!transient || s.wave.shape == Waveform::Shape::Constant) return s.dc;
    const auto& a = s.wave.args;
    auto arg = [&](size_t i, double d) { return i < a.size() ? a[i] : d; };
    switch (s.wave.shape) {
        case Waveform::Shape::Pulse: {
            double v1 = arg(0, 0), v2 = arg(1, 0), td = arg(2, 0), tr = arg(3, 0), tf = arg(4, 0), pw = arg(5, 0),
                   per = arg(6, 0);
            if (tr <= 0) tr = w.tstep;
            if (tf <= 0) tf = w.tstep;
            if (pw <= 0) pw = w.tstop;
            if (per <= 0) per = w.tstop;
            if (t < td) return v1;
            double tt = std::fmod(t - td, per);
            // fmod can return per itself through rounding; a time just past a period start belongs to the new period.
            if (tt < 0 || tt >= per) tt = 0;
            // For a pulse from 0 to 5 with tr = 1 us, 0.5 us after the period's start gives 2.5.
            // The fallbacks above keep tr and tf positive as long as tstep is, so the ramps do not
            // divide by zero.
            if (tt < tr) return v1 + (v2 - v1) * tt / tr;
            if (tt <= tr + pw) return v2;
            if (tt < tr + pw + tf) return v2 + (v1 - v2) * (tt - tr - pw) / tf;
            return v1;
        }
        case Waveform::Shape::Sin: {
            double vo = arg(0, 0), va = arg(1, 0), f = arg(2, w.tstop > 0 ? 1 / w.tstop : 0), td = arg(3, 0),
                   theta = arg(4, 0), ph = arg(5, 0) * kPi / 180.0;
            // Until the delay ends the source holds the value of the sine at its start phase, so
            // the curve does not jump at td.
            if (t < td) return vo + va * std::sin(ph);
            return vo + va * std::exp(-(t - td) * theta) * std::sin(2 * kPi * f * (t - td) + ph);
        }
        case Waveform::Shape::Exp: {
            double v1 = arg(0, 0), v2 = arg(1, 0), td1 = arg(2, 0), tau1 = arg(3, w.tstep);
            double td2 = arg(4, td1 + w.tstep), tau2 = arg(5, w.tstep);
            double v = v1;
            if (t > td1) v += (v2 - v1) * (1 - std::exp(-(t - td1) / tau1));
            // The return is added to the first exponential, which goes on running; the fall
            // therefore starts from the level reached at td2, even if that is short of v2.
            if (t > td2) v += (v1 - v2) * (1 - std::exp(-(t - td2) / tau2));
            return v;
        }
        case Waveform::Shape::Pwl: {
            // Before the first point its value holds, as the last one's does after the end. At
            // least one pair of time and value has to be present.
            if (t <= a[0]) return a[1];
            for (size_t i = 2; i + 1 < a.size(); i += 2)
                if (t <= a[i]) {
                    // For the points (0,0), (1,0), (1,5), (2,5) time 1 matches the earlier segment
                    // and gives 0; just after it the result is 5. The test on t1 > t0 keeps a
                    // segment without width from dividing by zero.
                    double t0 = a[i - 2], v0 = a[i - 1], t1 = a[i], v1 = a[i + 1];
                    return t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
                }
            return a[a.size() - 1];
        }
        default:
            return s.dc;
    }
}

// Builds the comma-separated text the plug-in is set up with. A raw list on the element wins
// outright; otherwise the layers are the library's defaults or the model's raw list, then the
// model's named values, then the element's, each overriding the one before.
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
        // The piece after the last comma is pushed even when it is empty, so n commas give n + 1
        // fields and the positions stay right.
        fields.push_back(cur);
        // A shorter list is filled up with empty fields, not with the defaults, so that named
        // parameters beyond its end have a field to go into.
        if (fields.size() < params.size()) fields.resize(params.size());
    }
    auto apply = [&](const std::vector<std::pair<std::string, PluginValue>>& given, const SourceLocation& where) {
        for (const auto& [name, value] : given) {
            int index = library.parameter_index(name);
            if (index < 0) throw NetlistError(where, "the plug-in has no parameter " + name);
            fields[index] = value.is_number ? exact_text(value.number) : value.name;
        }
    };
    // The model comes first so that the element's values, applied afterwards, replace it where
    // both name the same parameter.
    apply(model.plugin_params, model.where);
    apply(element.params, element.where);
    std::string list;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Fields are told apart by position alone, so a comma inside one would shift those after
        // it.
        if (fields[i].find(',') != std::string::npos)
            throw NetlistError(element.where, element.name + ": a parameter value must not contain a comma");
        if (i) list += ',';
        list += fields[i];
    }
    return list;
}

// The order of the work is binding: nodes are numbered first, then branch currents and inner
// anodes, then the instances' internals, and the extra states follow the last unknown. Cells are
// reserved only when that numbering is final, and bound only after the matrix is finalized.
Circuit::Circuit(const Netlist& netlist, int analysis_kind, std::shared_ptr<PluginLibrary> library, HostContext& host,
                 const std::string& qp_folder)
    : kind(analysis_kind) {
    auto is_ground = [](const std::string& n) { return n == "0" || n == "gnd"; };
    for (const auto& e : netlist.elements)
        for (const auto& n : e.nodes)
            if (!is_ground(n) && !node_index_.count(n))
                node_index_[n] = add_unknown("v(" + n + ")", Quantity::Voltage, true);
    // Taken before branches and inner anodes are added, so an index below nodes_ is a node named
    // in the netlist.
    nodes_ = size();
    host.node_index = node_index_;
    // Ground has no unknown and becomes -1, which the stamping helpers skip.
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
                // A capacitor with both ends on one node, or of zero capacitance, holds no charge
                // that could limit the step.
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
                // Points at the circuit's own member, so a wave assigned after construction still
                // reaches the sources; the element must not outlive or be separated from this
                // circuit.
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
                // A parameter absent from the card leaves the slot at its default.
                auto get = [&](const char* k, double& slot) {
                    auto it = ms.numbers.find(k);
                    if (it != ms.numbers.end()) slot = it->second;
                };
                get("IS", dm.is), get("N", dm.n), get("RS", dm.rs), get("CJO", dm.cjo), get("VJ", dm.vj);
                get("M", dm.m), get("TT", dm.tt), get("IBV", dm.ibv);
                if (ms.numbers.count("BV")) dm.has_bv = true, dm.bv = ms.numbers.at("BV");
                // These values would otherwise reach a logarithm or a division: IS and area in the
                // critical voltage, N in the thermal voltage, VJ and 1 - M in the depletion
                // charge.
                if (dm.is <= 0 || dm.n <= 0 || dm.vj <= 0 || dm.m >= 1 || e.value <= 0)
                    throw NetlistError(e.where, e.name + ": diode needs IS > 0, N > 0, VJ > 0, M < 1 and area > 0");
                int inner = p;
                // The extra node exists only with a series resistance; at RS = 0 its conductance
                // would be infinite, so the junction connects straight to p.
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
                // The names and quantities of the internal unknowns are applied only when their
                // number matches the known layout; any other plug-in gets plain numbers and is
                // treated as holding currents.
                bool known =
                    library->nodes().size() == 3 && inst->unknowns() - 3 == kKindCounts[analysis_kind].internal_count;
                const int count = inst->unknowns();
                auto dev = std::make_unique<PluginDevice>(*this, std::move(inst), terminals);
                // The raw pointer stays valid when the owning pointer moves into elements below,
                // since the device itself does not move.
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
    // Fixed before the internals are added: in the condensed form just the unknowns up to here
    // have rows in the matrix.
    system_size_ = size();
    for (const Internals& in : internals) {
        const int first = size();
        // Unknowns 0 to 2 are the terminals and already exist as nodes, so the internals start at
        // 3.
        for (int j = 3; j < in.count; ++j)
            add_unknown(in.name + "#" + std::to_string(j),
                        in.known ? korvel_quantity(analysis_kind, j) : Quantity::Current, false,
                        in.known ? korvel_unknown_meaning(analysis_kind, j) : "");
        in.device->place_internals(first);
    }
    // The small-signal kind is linear and solved once per frequency: it keeps the full system.
    condensed_ = netlist.options.condense && analysis_kind != ANALYSIS_AC && !internals.empty();
    if (!condensed_) system_size_ = size();
    // The diodes' charges were numbered from 0 while the count of unknowns still grew; now they
    // move behind the last one.
    for (auto& el : elements) el->place_states(size());
    lte_quantity_.resize(state_count(), Quantity::Voltage);
    lte_enabled_.resize(state_count(), 0);
    lte_scale_.resize(state_count(), 0.0);
    for (const auto& [name, k] : branch_index_)
        if (auto* l = dynamic_cast<Inductor*>(by_name_[name])) enable_lte(k, Quantity::Current, std::fabs(l->l_));
    // These states are charges already, not voltages to be multiplied by a capacitance, hence the
    // scale of 1.
    for (int s = size(); s < state_count(); ++s) enable_lte(s, Quantity::Charge, 1.0);
    for (auto& el : elements) el->reserve(matrix);
    matrix.finalize(system_size_);
    for (auto& el : elements) el->bind(matrix);
    if (condensed_) {
        // One stretch of whole cache lines per instance, in the circuit's order, that its evaluation
        // writes and the stamping reads straight through.
        int largest = 0;
        // This has to follow reserve(), which settles how many terminals each instance keeps. With
        // three kept the size is 1 + 6 + 9 = 16 doubles.
        for (PluginDevice* p : plugins) largest = std::max(largest, p->stage_size());
        const size_t lines = (static_cast<size_t>(largest) + kStageLine - 1) / kStageLine;
        stage_.assign(lines * plugins.size(), StageLine{});
        // The instances keep raw pointers into stage_, so the vector must not be resized from here
        // on.
        for (size_t i = 0; i < plugins.size(); ++i) plugins[i]->set_stage(stage_[i * lines].values);
    }
    if (analysis_kind != ANALYSIS_AC && !plugins.empty())
        if (int count = worker_threads(netlist.options.threads, static_cast<int>(plugins.size())); count > 1)
            pool_ = std::make_unique<WorkerPool>(count);
}

Circuit::~Circuit() = default;

int Circuit::add_unknown(const std::string& name, Quantity q, bool is_node, const std::string& meaning) {
    unknowns.push_back({name, q, is_node, meaning});
    return size() - 1;
}

// Returns a number among the extra states alone; it becomes an index into the state vector when
// place_states() adds the count of unknowns.
int Circuit::new_state() {
    return extra_states_++;
}

// May be called repeatedly for one state: the quantity is replaced, while the scale only grows. An
// infinite or undefined scale is ignored, and an index outside the states, such as ground's -1,
// does nothing.
void Circuit::enable_lte(int s, Quantity q, double scale) {
    if (s < 0 || s >= static_cast<int>(lte_enabled_.size())) return;
    lte_enabled_[s] = 1;
    lte_quantity_[s] = q;
    if (std::isfinite(scale)) lte_scale_[s] = std::max(lte_scale_[s], scale);
}

// Ground gives -1 and an unknown name throws, so a misspelt node is not mistaken for ground.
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

// Changes the dc value alone, so a load that follows a waveform does not see it unless the shape
// is constant. An unknown name throws; an element that is not a source is left as it is.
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

// Rebuilds the real system about the iterate c.x. Elements only add, so the matrix and the
// right-hand side have to be cleared first.
void Circuit::load(LoadContext& c) {
    matrix.clear_real();
    c.a = matrix.real();
    // (Condensed, the instances' own unknowns have no rows here: their entries of b are written by the
    // back-substitution after the solve.)
    std::fill(c.b, c.b + system_size_, 0.0);
    if (pool_) {
        // The instances evaluate at once; then every element adds into the system in its order, as the
        // loop below would, so that the sums and the messages come out the same on any number of threads.
        auto evaluate = [&c, this](int first, int last) {
            for (int i = first; i < last; ++i) plugins[i]->evaluate(c);
        };
        // The parallel part writes to each instance's own storage and the scales of its own
        // internals; whatever instances share, terminals above all, waits for the stamps after it.
        pool_->run(static_cast<int>(plugins.size()), evaluate);
        for (auto& el : elements)
            if (PluginDevice* p = el->plugin())
                p->stamp(c);
            else
                el->load(c);
    } else {
        for (auto& el : elements) el->load(c);
    }
    // The shunt goes on node rows alone: it gives a floating node a path to ground, whereas on a
    // branch row it would alter the branch equation.
    if (c.gshunt > 0)
        for (int k = 0; k < system_size_; ++k)
            if (unknowns[k].is_node) c.a[matrix.diagonal(k)] += c.gshunt;
}

// Switches to the full system for good. The flag and the size change first because the elements'
// reserve() reads them. The numbering of the unknowns stays, so solution vectors remain valid,
// while each matrix position has to be reserved and bound anew.
void Circuit::uncondense() {
    condensed_ = false;
    system_size_ = size();
    matrix = SparseMatrix();
    for (auto& el : elements) el->reserve(matrix);
    matrix.finalize(system_size_);
    for (auto& el : elements) el->bind(matrix);
}

// Completes a condensed solution, whose solve gave only the first system_size_ values. In the full
// form x is already whole.
void Circuit::expand(double* x) {
    if (!condensed_) return;
    // Each instance writes its own unknowns from the terminals' values: the instances are independent.
    auto expand = [x, this](int first, int last) {
        for (int i = first; i < last; ++i) plugins[i]->expand(x);
    };
    if (pool_)
        pool_->run(static_cast<int>(plugins.size()), expand);
    else
        expand(0, static_cast<int>(plugins.size()));
}

void Circuit::load_ac(AcContext& c) {
    matrix.clear_complex();
    c.a = matrix.complex_pairs();
    // Sized by the full count of unknowns, since the small-signal system is not condensed; the
    // factor 2 is for the complex pairs.
    std::fill(c.b, c.b + 2 * size(), 0.0);
    for (auto& el : elements) el->load_ac(c);
}

std::vector<double> Circuit::breakpoints(const WaveContext& w) const {
    std::vector<double> out;
    for (const auto& el : elements) el->breakpoints(w, out);
    // Sorted for stepping through in time; corners shared by several sources remain in the list
    // more than once.
    std::sort(out.begin(), out.end());
    return out;
}

std::string Circuit::describe_unknown(int index) const {
    if (index < 0 || index >= size()) return "an unknown row";
    const auto& u = unknowns[index];
    // Cuts the wrapping off the name: v(out) has 6 characters, and 3 from place 2 are out.
    if (index < nodes_) return "node " + u.name.substr(2, u.name.size() - 3);
    if (u.name.rfind("i(", 0) == 0) return "the branch current of " + u.name.substr(2, u.name.size() - 3);
    size_t hash = u.name.find('#');
    // Two kinds of names contain a #; of these the diode's inner anode is marked as a node and a
    // plug-in's internal unknown is not.
    if (hash != std::string::npos && u.is_node) return "the inner anode of " + u.name.substr(0, hash);
    if (hash != std::string::npos)
        return "instance " + u.name.substr(0, hash) + " (its unknown " + u.name.substr(hash + 1) +
               (u.meaning.empty() ? "" : ", " + u.meaning) + ")";
    return u.name;
}

PluginDevice::PluginDevice(Circuit& circuit, std::unique_ptr<PluginInstance> instance, std::vector<int> terminals)
    : circuit_(circuit), instance_(std::move(instance)) {
    // Holds the terminals alone until place_internals() appends the rest, so nothing may be
    // gathered or reserved before that.
    map_ = terminals;
    local_.assign(instance_->unknowns(), 0.0);
    local_complex_.assign(2 * instance_->unknowns(), 0.0);
}

void PluginDevice::place_internals(int first) {
    map_.resize(3);
    // With first = 40, unknown 3 maps to 40 and unknown 5 to 42. The cut to three entries above
    // makes a repeated call start over.
    for (int j = 3; j < instance_->unknowns(); ++j) map_.push_back(first + j - 3);
}

// Numbers the instance's unknowns for its elimination: first the terminals that stay in the
// circuit's system, then the internals to be eliminated. With the second terminal grounded,
// terminals 0 and 2 become 0 and 1, the internals follow from 2, and the grounded one keeps -1.
void PluginDevice::reserve_condensed(SparseMatrix& m) {
    const int unknowns = instance_->unknowns();
    local_of_.assign(unknowns, -1);
    unknown_of_local_.clear();
    for (int k = 0; k < unknowns; ++k)
        if (map_[k] >= 0 && map_[k] < circuit_.system_size())
            local_of_[k] = static_cast<int>(unknown_of_local_.size()), unknown_of_local_.push_back(k);
    const int kept = static_cast<int>(unknown_of_local_.size());
    for (int k = 0; k < unknowns; ++k)
        if (map_[k] >= circuit_.system_size())
            local_of_[k] = static_cast<int>(unknown_of_local_.size()), unknown_of_local_.push_back(k);
    std::vector<std::pair<int, int>> cells;
    for (int e = 0; e < instance_->entries(); ++e) {
        const int i = local_of_[instance_->row(e)], j = local_of_[instance_->col(e)];
        // A cell in a grounded row or column has no place in the block, but it still gets an
        // entry, so that cells stay parallel to the plug-in's values.
        cells.push_back(i >= 0 && j >= 0 ? std::make_pair(i, j) : std::make_pair(-1, -1));
    }
    elimination_.configure(static_cast<int>(unknown_of_local_.size()), kept, cells, &circuit_.elimination_plans_);
    local_rows_.clear();
    for (int k = 0; k < unknowns; ++k)
        if (local_of_[k] >= 0) local_rows_.push_back({k, local_of_[k]});
    circuit_of_local_.clear();
    for (int k : unknown_of_local_) circuit_of_local_.push_back(map_[k]);
    // All kept * kept cells are reserved row by row, including those a plan may later leave empty,
    // because the matrix pattern is fixed before the first evaluation.
    kept_positions_.clear();
    for (int i = 0; i < kept; ++i)
        for (int j = 0; j < kept; ++j)
            kept_positions_.push_back(m.reserve(map_[unknown_of_local_[i]], map_[unknown_of_local_[j]]));
}

// Starts by clearing, since it runs a second time when the circuit gives up the condensed form;
// local_of_ left empty is what tells read_flags() that the full form is in use.
void PluginDevice::reserve(SparseMatrix& m) {
    pos_.clear();
    kept_positions_.clear();
    local_of_.clear();
    if (circuit_.condensed()) {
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
    // The lists derived from the flags depend on the form of the assembly, so the next evaluation
    // is made to read the flags afresh.
    flags_seen_.assign(instance_->entries(), 0);
    flags_read_ = false;
    rhs_entries_.clear();
    rhs_entries_.reserve(instance_->entries());
}

void PluginDevice::gather(const double* x, std::vector<double>& local) const {
    local.resize(map_.size());
    for (size_t j = 0; j < map_.size(); ++j) local[j] = at(x, map_[j]);
}

// Sorts the entries by what they add to the right-hand side and returns true when the lists were
// rebuilt. The flags rarely differ from those seen last, and then the comparison is all the work.
bool PluginDevice::read_flags(const uint8_t* f) {
    const int entries = instance_->entries();
    if (flags_read_ && std::equal(f, f + entries, flags_seen_.begin())) return false;
    flags_read_ = true;
    std::copy(f, f + entries, flags_seen_.begin());
    rhs_entries_.clear();
    for (int e = 0; e < entries; ++e) {
        int row = map_[instance_->row(e)], local_col = instance_->col(e), col = map_[local_col];
        bool linearised = (f[e] & FLAG_LINEARISED) != 0;
        // A grounded column's value is always 0, so it has neither a history nor a scale to keep.
        bool derivative = (f[e] & FLAG_DERIVATIVE_COEFFICIENT) != 0 && col >= 0;
        const int local_row = local_of_.empty() ? -1 : local_of_[instance_->row(e)];
        if (row >= 0 && (linearised || derivative))
            rhs_entries_.push_back({e, row, local_row, local_col, col, linearised, derivative});
        else if (derivative)
            rhs_entries_.push_back({e, -1, -1, local_col, col, false, true});  // its scale only
    }
    // The condensed assembly's lists of the same terms, one tight loop each.
    linearised_terms_.clear();
    history_terms_.clear();
    scale_terms_.clear();
    for (const RhsEntry& d : rhs_entries_) {
        if (d.derivative) {
            // With the local unknown of a terminal column (condensed), whose scale is staged; -1 otherwise.
            const int local = local_of_.empty() ? -1 : local_of_[d.local_col];
            // A terminal may belong to several elements, so its scale has to be staged and merged
            // later; -1 marks a column whose scale the instance can write at once.
            scale_terms_.push_back({d.entry, local >= 0 && local < elimination_.kept() ? local : -1, d.col});
        }
        if (d.local_row < 0) continue;
        if (d.linearised) linearised_terms_.push_back({d.entry, d.local_row, d.local_col});
        if (d.derivative) history_terms_.push_back({d.entry, d.local_row, d.col});
    }
    // Row by row, each row's terms in entry order (the order in which they add up).
    if (local_rows_.empty()) return true;
    std::vector<int> rank(elimination_.size(), 0);
    for (size_t i = 0; i < local_rows_.size(); ++i) rank[local_rows_[i].second] = static_cast<int>(i);
    const auto by_row = [&rank](const Term& p, const Term& q) { return rank[p.row] < rank[q.row]; };
    // The sort has to be stable: floating-point sums depend on their order, and within a row the
    // terms must keep that of the entries.
    std::stable_sort(linearised_terms_.begin(), linearised_terms_.end(), by_row);
    std::stable_sort(history_terms_.begin(), history_terms_.end(), by_row);
    row_ends_.assign(local_rows_.size(), {0, 0});
    size_t l = 0, h = 0;
    for (size_t i = 0; i < local_rows_.size(); ++i) {
        while (l < linearised_terms_.size() && rank[linearised_terms_[l].row] == static_cast<int>(i)) ++l;
        while (h < history_terms_.size() && rank[history_terms_[h].row] == static_cast<int>(i)) ++h;
        // Each pair holds where the row's terms end in the two lists. If row 0 has two linearised
        // terms and row 1 one of each kind, the ends are {2, 0} and {3, 1}.
        row_ends_[i] = {static_cast<int>(l), static_cast<int>(h)};
    }
    return true;
}

// The half of a load that may run on a worker thread. It reports nothing itself: messages, errors,
// step requests and a singular row are kept in evaluation_ for stamp(), which handles them in
// element order.
void PluginDevice::evaluate(const LoadContext& c) {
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
        // A failed evaluation leaves the stage's mark at 1, so stamp() takes the long way and
        // throws there.
        if (e.result != RESULT_OK) return;
        e.blocks = instance_->lock_results();
        e.flags_changed = read_flags(e.blocks.flags);
        if (circuit_.condensed()) {
            eliminate(c);
            // 0 promises that nothing needs reporting, which lets stamp() read the staged block
            // alone. A new flag counts as news because the circuit's error control must learn of
            // it.
            stage_[0] = e.singular >= 0 || e.flags_changed || e.out[0] == 1.0 || !e.messages.empty() ? 1.0 : 0.0;
        }
    } catch (...) {
        // An exception must not leave a worker thread; stamp() throws it again on the calling
        // thread.
        e.error = std::current_exception();
    }
}

void PluginDevice::stamp(LoadContext& c) {
    if (circuit_.condensed() && stage_[0] == 0.0) return stamp_condensed(c);
    Evaluation& e = evaluation_;
    deliver_messages(e.messages);
    // The stored error is cleared as it is thrown, so it cannot surface a second time.
    if (e.error) std::rethrow_exception(std::exchange(e.error, nullptr));
    if (e.result != RESULT_OK)
        throw std::runtime_error(name + ": the plug-in's evaluation returned " + std::to_string(e.result));
    if (e.out[0] == 1.0) {
        // Of several requests in one load the shortest proposal wins, together with the name of
        // the instance that made it; a first request is taken whatever its width.
        if (!c.step_request || e.out[1] < c.step_proposal) {
            c.step_proposal = e.out[1];
            c.step_from = name;
        }
        c.step_request = true;
    }
    if (e.flags_changed)
        for (const RhsEntry& d : rhs_entries_)
            if (d.derivative) circuit_.enable_lte(d.col, circuit_.unknowns[d.col].quantity);
    if (circuit_.condensed()) {
        if (e.singular >= 0) {
            // The scales were staged before the elimination failed and are still good, so they are
            // kept although the block is not stamped.
            stamp_scales(c);
            // The index is translated twice, from the elimination's numbering to the plug-in's and
            // from there to the circuit's, so that the message can name the unknown.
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
    double* scale = circuit_.lte_scale_.data();
    for (const RhsEntry& d : rhs_entries_) {
        const double value = v[d.entry];
        // A linearised entry adds value * x0, with x0 the same local values the evaluation was
        // given.
        if (d.linearised) b[d.row] += value * local_[d.local_col];
        if (d.derivative && a0 != 0.0) {
            // A value of 2e-3 at a0 = 1e6 means a coefficient of 2e-9; with a history of -3e6 the
            // row receives 6e-3. At a0 = 0 there is no derivative, and the division is skipped.
            const double coefficient = value / a0;
            const double size = std::fabs(coefficient);
            if (std::isfinite(size)) scale[d.col] = std::max(scale[d.col], size);
            if (c.hist && d.row >= 0) b[d.row] += -coefficient * c.hist[d.col];
        }
    }
    // Only now, since v and r point into the locked results up to the last use above.
    instance_->unlock_results();
}

void PluginDevice::load(LoadContext& c) {
    evaluate(c);
    stamp(c);
}

// Fills the elimination's block and right-hand side from the plug-in's results. It can be repeated
// at will because the right-hand side is set, not added to; eliminate() depends on that, as
// planning and eliminating use up the assembled numbers.
void PluginDevice::assemble(const double* __restrict v, const double* __restrict r, const double* hist, double a0) {
    elimination_.assemble(v);
    double* __restrict b = elimination_.rhs();
    const double* __restrict x = local_.data();
    const Term* linearised = linearised_terms_.data();
    const Term* history = history_terms_.data();
    const RowEnds* ends = row_ends_.data();
    // Every local row is one of the plug-in's: its own right-hand side, then its linearised terms, then its
    // history terms.
    int l = 0, h = 0;
    const int rows = static_cast<int>(local_rows_.size());
    for (int i = 0; i < rows; ++i) {
        double sum = r[local_rows_[i].first];
        // l and h run on through the rows without being reset, which works because the lists are
        // sorted in the order of local_rows_.
        for (; l < ends[i].linearised; ++l) sum += v[linearised[l].entry] * x[linearised[l].column];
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
        double* scale = circuit_.lte_scale_.data();
        for (const Term& t : scale_terms_) {
            const double size = std::fabs(v[t.entry] / a0);
            if (!std::isfinite(size)) continue;
            if (t.row >= 0)
                terminal_scale[t.row] = std::max(terminal_scale[t.row], size);
            else
                scale[t.column] = std::max(scale[t.column], size);
        }
    }
    // Without a derivative the history is dropped here, so assemble() does not divide by a0 = 0.
    const double* hist = a0 != 0.0 ? c.hist : nullptr;
    auto assemble_all = [&] { assemble(v, r, hist, a0); };
    int& singular = evaluation_.singular;
    assemble_all();
    // A plan is made at the first use and again when an entry it took for zero no longer is. A
    // result of 0 or more names the row that could not be solved.
    if (!elimination_.planned() || !elimination_.zeros_hold()) {
        if ((singular = elimination_.plan()) >= 0) return;
        assemble_all();
    }
    if (!elimination_.eliminate()) {
        // The old plan failed on the present numbers. The block is restored, planned anew from
        // these numbers, restored once more and tried a second time.
        assemble_all();
        if ((singular = elimination_.plan()) >= 0) return;
        assemble_all();
        if (!elimination_.eliminate()) {
            // After a second failure no row is known to blame, so the first eliminated unknown is
            // named in its place.
            singular = kept;
            return;
        }
    }
    // The reduced block, staged for stamp_condensed() in the order of its cells.
    if (elimination_.shared_plan() != staged_plan_) {
        staged_plan_ = elimination_.shared_plan();
        kept_cells_.clear();
        kept_cell_slots_.clear();
        for (int i = 0; i < kept; ++i)
            for (int j = 0; j < kept; ++j)
                if (int s = elimination_.kept_slot(i, j); s >= 0)
                    kept_cells_.push_back(kept_positions_[i * kept + j]), kept_cell_slots_.push_back(s);
    }
    const double* values = elimination_.values();
    const double* rhs = elimination_.rhs();
    for (int i = 0; i < kept; ++i) stage_[1 + i] = rhs[i];
    double* cells = stage_ + 1 + 2 * kept;
    const int n = static_cast<int>(kept_cell_slots_.size());
    const int* slots = kept_cell_slots_.data();
    for (int t = 0; t < n; ++t) cells[t] = values[slots[t]];
    // The results are released as soon as the block is staged; the fast path through stamp() does
    // not read them again.
    instance_->unlock_results();
}

// Used where the block itself cannot be stamped. Without a derivative, a0 = 0, nothing was
// gathered and the scales stay as they are.
void PluginDevice::stamp_scales(LoadContext& c) const {
    if (c.a0 == 0.0) return;
    const int kept = elimination_.kept();
    double* scale = circuit_.lte_scale_.data();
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
    // The internals' part is already folded in by the elimination, so just the terminals' rows
    // receive anything.
    for (int i = 0; i < kept; ++i) b[rows[i]] += staged[i];
    if (c.a0 != 0.0) {
        double* scale = circuit_.lte_scale_.data();
        // The largest coefficient is kept, not the sum, so neither the order of the elements nor
        // repeated loads change the result.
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
    // Room for a full block, though a plan may fill fewer cells: 16 for three terminals in the
    // system, 9 when one of them is grounded.
    return 1 + 2 * kept + kept * kept;
}

// Works with what the last elimination left behind, so it has to follow the solve of the same
// load, before the next evaluation overwrites it.
void PluginDevice::expand(double* x) {
    // The terminals' values stand in the circuit's solution; the internal unknowns are written there.
    elimination_.back_substitute(x, circuit_of_local_.data());
}

void PluginDevice::load_ac(AcContext& c) {
    // The small-signal block is linear: rows read sum of value * x = rhs.
    std::fill(local_complex_.begin(), local_complex_.end(), 0.0);
    double out[2] = {0, 0};
    // The frequency takes the place of the time argument, and the unknowns are passed as zeros.
    int32_t result = instance_->evaluate(local_complex_.data(), c.frequency, 0.0, 0.0, out);
    if (result != RESULT_OK)
        throw std::runtime_error(name + ": the plug-in's evaluation returned " + std::to_string(result));
    const double* v = instance_->values();
    const double* r = instance_->rhs();
    for (int k = 0; k < instance_->unknowns(); ++k) add(c.b, map_[k], std::complex<double>(r[2 * k], r[2 * k + 1]));
    // pos_ is filled in the full form alone, which small-signal circuits always have.
    for (int e = 0; e < instance_->entries(); ++e) addz(c.a, pos_[e], std::complex<double>(v[2 * e], v[2 * e + 1]));
}

}  // namespace korvel::sim
