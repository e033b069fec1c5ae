// The junction diode of korvel-sim with SPICE's laws and temperature
// dependence.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>

#include "host/devices/element.h"
#include "host/devices/stamps.h"

namespace korvel::sim {

// Holds the diode's parameters and evaluates its junction for Newton's method. Diode scales the
// model by area once, then each load limits the junction voltage, computes current and charge at
// the limited value and stamps the linearised result. load_ac skips the limiting and uses the
// operating point in c.op. The limited voltage is kept in vold_ for the next load, so the order of
// loads matters.
struct DiodeModel {
    double is = 1e-14, n = 1.0, rs = 0.0, cjo = 0.0, vj = 1.0, m = 0.5, tt = 0.0, bv = 0.0, ibv = 1e-3;
    bool has_bv = false;
};

// The SPICE temperature laws of the diode from TNOM = 27 degC to the circuit temperature: the saturation
// current with EG = 1.11 eV and XTI = 3, the junction potential and the zero-bias capacitance with the
// silicon band gap's own temperature dependence.
DiodeModel diode_at_temperature(DiodeModel m, double celsius);

// A junction diode with the usual SPICE laws (depletion charge with the
// forward-bias linear extension at FC = 0.5, diffusion charge TT * Id,
// exponential breakdown below -BV), Newton-limited with pnjlim.
class Diode : public Element {
public:
    Diode(int anode, int inner, int cathode, DiodeModel m, double area, double vt, int charge_state)
        : a_(anode), i_(inner), k_(cathode), m_(m), vt_(vt * m.n), q_(charge_state) {
        m_.is *= area;
        m_.cjo *= area;
        if (m_.rs > 0) m_.rs /= area;
        // Uses IS after the area scaling. With IS = 1e-14 and vt_ = 0.02586 V the result is about
        // 0.73 V.
        vcrit_ = vt_ * std::log(vt_ / (std::sqrt(2.0) * m_.is));
    }
    void reserve(SparseMatrix& m) override {
        j_.reserve(m, i_, k_);
        // Equal indices mean no series resistor. load and load_ac make the same test before
        // dividing by RS, which may be zero.
        if (i_ != a_) rs_.reserve(m, a_, i_);
    }
    void bind(const SparseMatrix& m) override {
        j_.bind(m);
        if (i_ != a_) rs_.bind(m);
    }
    static double pnjlim(double vnew, double vold, double vt, double vcrit, bool& limited) {
        // A large step above vcrit is cut to a logarithmic one: from 0.7 V to 5 V with vt = 0.0259
        // V, arg is about 167 and the result about 0.83 V.
        if (vnew > vcrit && std::fabs(vnew - vold) > 2 * vt) {
            limited = true;
            if (vold > 0) {
                double arg = 1 + (vnew - vold) / vt;
                return arg > 0 ? vold + vt * std::log(arg) : vcrit;
            }
            return vt * std::log(vnew / vt);
        }
        return vnew;
    }
    void current(double vd, double& id, double& gd, double gmin) const {
        double e = std::exp(std::min(vd / vt_, 700.0));
        id = m_.is * (e - 1) + gmin * vd;
        gd = m_.is * e / vt_ + gmin;
        if (m_.has_bv && vd < -m_.bv) {
            double eb = std::exp(std::min(-(m_.bv + vd) / vt_, 700.0));
            id -= m_.ibv * eb;
            gd += m_.ibv * eb / vt_;
        }
    }
    void charge(double vd, double id, double gd, double& q, double& cap) const {
        q = m_.tt * id;
        cap = m_.tt * gd;
        if (m_.cjo <= 0) return;
        constexpr double fc = 0.5;
        double mm = m_.m, vj = m_.vj;
        // The power law breaks down as vd reaches VJ, so from half of VJ upward a straight-line
        // capacitance takes over, matching charge and capacitance at the joint.
        if (vd < fc * vj) {
            double arg = 1 - vd / vj;
            q += m_.cjo * vj / (1 - mm) * (1 - std::pow(arg, 1 - mm));
            cap += m_.cjo * std::pow(arg, -mm);
        } else {
            double f1 = vj / (1 - mm) * (1 - std::pow(1 - fc, 1 - mm));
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
        // Breakdown is limited as a mirrored forward junction: with BV = 10, vd = -12 is passed as
        // 2 V and mapped back afterwards.
        if (m_.has_bv && vd < -m_.bv) {
            double v2 = -(vd + m_.bv), o2 = -(vold_ + m_.bv);
            vd = -(pnjlim(v2, o2, vt_, vcrit_, lim) + m_.bv);
        } else {
            vd = pnjlim(vd, vold_, vt_, vcrit_, lim);
        }
        if (lim) c.limited = true;
        vold_ = vd;
        double id, gd;
        current(vd, id, gd, c.gmin);
        double q, cap;
        // The gmin share is taken out, so TT acts on the junction current alone.
        charge(vd, id - c.gmin * vd, gd - c.gmin, q, cap);
        if (c.state) c.state[q_] = q;
        if (c.transient) {
            id += c.a0 * q + (c.hist ? c.hist[q_] : 0.0);
            gd += c.a0 * cap;
        }
        j_.stamp(c.a, gd);
        // The tangent's intercept: the stamped source and gd together give back id at vd.
        double ieq = id - gd * vd;
        add(c.b, i_, -ieq);
        add(c.b, k_, ieq);
    }
    // Adds to q_ in place, so a second call would shift the index again.
    void place_states(int first) override { q_ += first; }
    void load_ac(AcContext& c) override {
        if (i_ != a_) rs_.stamp(c.a, std::complex<double>(1.0 / m_.rs, 0));
        double vd = at(c.op, i_) - at(c.op, k_);
        double id, gd, q, cap;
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

}  // namespace korvel::sim
