// Capacitances and charges of the large-signal kinds: the reported
// capacitances at the node voltages of the solution, and the transient charge
// rows. A depletion charge row states x_q = Q(U) at the capacitor voltage
// (0x80 entries C s, -C s on the nodes and -1 on the charge, r = x_q - Q(U));
// the capacitor current, s times the host's time derivative of the charge,
// enters the node rows through the 0x01 entries s in[3], -s in[3]. A diffusion
// charge row states x_q = tau I while the junction voltage is positive.
// Row convention: model/stamps.cpp.
#include <cmath>
#include <cstdint>

#include "model/capacitance.h"
#include "model/steps.h"
#include "params/param_table.h"

namespace korvel {

namespace {

using U = Unknown;
using E = Entry;

constexpr double kNegligibleTau = 1e-12;         // s
constexpr double kNegligibleResistance = 1e-12;  // Ohm

struct DepletionLaw {
    Param delta, vdiff, alpha;
};
constexpr DepletionLaw kBeLaw{DELTA_BE, VDIFF_BE, ALPHA_BE};
constexpr DepletionLaw kBcLaw{DELTA_BC, VDIFF_BC, ALPHA_BC};
constexpr DepletionLaw kCeLaw{DELTA_CE, VDIFF_CE, ALPHA_CE};

// What a depletion law contributes besides its reference value and voltage:
// its forward voltage constant and its lower limit per unit capacitance, both
// of the parameter values alone.
struct LawConstants {
    double tau;
    double lower_shape;
};

LawConstants law_constants(const Evaluation& ev, const DepletionLaw& law) {
    const double delta = ev.param(law.delta), vdiff = ev.param(law.vdiff), alpha = ev.param(law.alpha);
    return {depletion_forward_tau(delta, vdiff, kCapSaturation, alpha),
            depletion_lower_shape(delta, kCapKneeOffset, vdiff, kCapSaturation, alpha)};
}

struct ChargeLaws {
    LawConstants be, bc, ce;
};

// The three laws' constants, from the memo's charge-law part while it holds:
// they depend on parameter values only, which the memo holds with. The lower
// limits per unit capacitance are kept as their signs, and only when all
// three are zeros (as they are for every law with finite parameters);
// otherwise the part is not kept and the constants are formed at every
// evaluation.
ChargeLaws charge_laws(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    if (memo_holds(st.flags, kMemoChargeLaws)) {
        const int16_t signs = st.flags.memo_charge_signs;
        const auto zero = [signs](int16_t negative) { return (signs & negative) != 0 ? -0.0 : 0.0; };
        return {{s.memo_charge_tau_be, zero(kChargeShapeBeNegative)},
                {s.memo_charge_tau_bc, zero(kChargeShapeBcNegative)},
                {s.memo_charge_tau_ce, zero(kChargeShapeCeNegative)}};
    }
    const ChargeLaws laws{law_constants(ev, kBeLaw), law_constants(ev, kBcLaw), law_constants(ev, kCeLaw)};
    if (laws.be.lower_shape == 0.0 && laws.bc.lower_shape == 0.0 && laws.ce.lower_shape == 0.0) {
        s.memo_charge_tau_be = laws.be.tau;
        s.memo_charge_tau_bc = laws.bc.tau;
        s.memo_charge_tau_ce = laws.ce.tau;
        const auto sign = [](double zero, int16_t negative) { return std::signbit(zero) ? negative : int16_t{0}; };
        st.flags.memo_charge_signs = static_cast<int16_t>(sign(laws.be.lower_shape, kChargeShapeBeNegative) |
                                                          sign(laws.bc.lower_shape, kChargeShapeBcNegative) |
                                                          sign(laws.ce.lower_shape, kChargeShapeCeNegative));
        memo_keep(st.flags, kMemoChargeLaws);
    }
    return laws;
}

inline double capacitance(const Evaluation& ev, const DepletionLaw& law, const LawConstants& constants, double c0,
                          double u) {
    return depletion_capacitance_from(u, c0, ev.param(law.delta), kCapKneeOffset, ev.param(law.vdiff), kCapSaturation,
                                      ev.param(law.alpha), constants.tau);
}

inline DepletionPoint capacitance_and_charge(const Evaluation& ev, const DepletionLaw& law,
                                             const LawConstants& constants, double c0, double u) {
    return depletion_point_from(u, c0, ev.param(law.delta), kCapKneeOffset, ev.param(law.vdiff), kCapSaturation,
                                ev.param(law.alpha), c0 * constants.lower_shape, constants.tau);
}

// Diffusion capacitance of a junction at current i.
double diffusion_capacitance(const Evaluation& ev, double i, double tau) {
    return i * tau / ev.Vt / ev.st.s.m_bjt_T;
}

struct ChargeEntries {
    U charge;
    E into_a, into_b;  // capacitor current at the first and second node
    E row_a, row_b, row_own;
};
constexpr ChargeEntries kBeCharge{.charge = U::QBe,
                                  .into_a = E::QBeIntoInnerBase,
                                  .into_b = E::QBeIntoInnerEmitter,
                                  .row_a = E::QBeRowInnerBase,
                                  .row_b = E::QBeRowInnerEmitter,
                                  .row_own = E::QBeRowOwn};
constexpr ChargeEntries kBcCharge{.charge = U::QBc,
                                  .into_a = E::QBcIntoInnerBase,
                                  .into_b = E::QBcIntoCapNode,
                                  .row_a = E::QBcRowInnerBase,
                                  .row_b = E::QBcRowCapNode,
                                  .row_own = E::QBcRowOwn};
constexpr ChargeEntries kCeCharge{.charge = U::QCe,
                                  .into_a = E::QCeIntoInnerEmitter,
                                  .into_b = E::QCeIntoCapNode,
                                  .row_a = E::QCeRowInnerEmitter,
                                  .row_b = E::QCeRowCapNode,
                                  .row_own = E::QCeRowOwn};

// The entries through which a capacitor current enters its two nodes: s in[3]
// and -s in[3], the same in every row.
struct CurrentEntries {
    double positive, negative;
};

// One depletion charge row at capacitor voltage u; returns C(u), or 0 for a
// negligible reference value. Without dyn_on, or negligible, the row holds the
// charge at its start value and the capacitor leaves the node rows.
inline double stamp_depletion_charge(Evaluation& ev, const DepletionLaw& law, const LawConstants& constants, double c0,
                                     double u, const ChargeEntries& e, const CurrentEntries& coefficient) {
    auto& st = ev.st;
    const double s = st.s.bjt_sign;
    st.flags.cap_off = c0 < kNegligibleCapacitance ? 1 : 0;
    if (st.flags.dyn_on && !st.flags.cap_off) {
        const DepletionPoint point = capacitance_and_charge(ev, law, constants, c0, u);
        ev.v(e.into_a) = coefficient.positive;
        ev.v(e.into_b) = coefficient.negative;
        ev.v(e.row_a) = point.capacitance * s;
        ev.v(e.row_b) = -point.capacitance * s;
        ev.r(e.charge) = ev.xv(e.charge) - point.charge;
        return point.capacitance;
    }
    ev.v(e.into_a) = 0.0;
    ev.v(e.into_b) = 0.0;
    ev.v(e.row_a) = 0.0;
    ev.v(e.row_b) = 0.0;
    ev.r(e.charge) = 0.0;
    return st.flags.cap_off ? 0.0 : capacitance(ev, law, constants, c0, u);
}

// The series branch that ties a capacitor's far node to the inner collector.
inline void stamp_series_branch(Evaluation& ev, double resistance, E at_node, E at_collector, E row_node,
                                E row_collector, E row_resistance) {
    const auto& st = ev.st;
    const double s = st.s.bjt_sign;
    ev.v(at_node) = s;
    ev.v(at_collector) = -s;
    ev.v(row_node) = s;
    ev.v(row_collector) = -s;
    const bool active = st.flags.dyn_on && !st.flags.cap_off && resistance > kNegligibleResistance;
    ev.v(row_resistance) = active ? -resistance : 0.0;
}

inline void stamp_diffusion_charge(Evaluation& ev, double tau, double u, E into_base, E into_other, E row_current,
                                   const CurrentEntries& coefficient) {
    const auto& st = ev.st;
    ev.v(row_current) = u > 0.0 ? tau : 0.0;
    if (st.flags.dyn_on && tau > kNegligibleTau) {
        ev.v(into_base) = coefficient.positive;
        ev.v(into_other) = coefficient.negative;
        ev.set_flag(into_base, FLAG_DERIVATIVE_COEFFICIENT);
        ev.set_flag(into_other, FLAG_DERIVATIVE_COEFFICIENT);
    } else {
        ev.v(into_base) = 0.0;
        ev.v(into_other) = 0.0;
    }
}

}  // namespace

void node_voltages(Evaluation& ev) {
    auto& s = ev.st.s;
    const double x3 = ev.xv(U::InnerBase);
    const double x4 = ev.xv(U::InnerEmitter);
    const double x5 = ev.xv(U::InnerCollector);
    s.Ube = s.bjt_sign * (x3 - x4);
    s.Ubc = s.bjt_sign * (x3 - x5);
    s.Uce = s.bjt_sign * (x5 - x4);
}

void reported_capacitances(Evaluation& ev) {
    auto& s = ev.st.s;
    const ChargeLaws laws = charge_laws(ev);
    s.C_be = capacitance(ev, kBeLaw, laws.be, s.C0_be_T, s.Ube);
    if (s.Ube > 0.0) {
        s.C_be += diffusion_capacitance(ev, ev.xv(U::BeCurrent), s.tau_be_T);
        s.I_be = ev.xv(U::BeCurrent);
    }
    s.C_bc = capacitance(ev, kBcLaw, laws.bc, s.C0_bc_T, s.Ubc);
    if (s.Ubc > 0.0) {
        s.C_bc += diffusion_capacitance(ev, ev.xv(U::BcCurrent), s.tau_bc_T);
        s.I_bc = ev.xv(U::BcCurrent);
    }
    // The collector-emitter law's forward direction runs from the inner
    // emitter to the inner collector.
    s.C_ce = capacitance(ev, kCeLaw, laws.ce, s.C0_ce_T, -s.Uce);
}

void stamp_charges(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    // Each capacitor's voltage across its own two nodes, from the solution.
    const auto voltage = [&ev](U a, U b) { return ev.st.s.bjt_sign * (ev.xv(a) - ev.xv(b)); };
    const double u_be = voltage(U::InnerBase, U::InnerEmitter);
    const double u_bc = voltage(U::InnerBase, U::InnerCollector);
    const CurrentEntries coefficient{s.bjt_sign * ev.in[3], -s.bjt_sign * ev.in[3]};
    for (const E own : {kBeCharge.row_own, kBcCharge.row_own, kCeCharge.row_own, E::QDiffBeRowOwn, E::QDiffBcRowOwn})
        ev.v(own) = -1.0;

    const ChargeLaws laws = charge_laws(ev);
    const double depletion_be = stamp_depletion_charge(ev, kBeLaw, laws.be, s.C0_be_T, u_be, kBeCharge, coefficient);
    const double depletion_bc = stamp_depletion_charge(ev, kBcLaw, laws.bc, s.C0_bc_T,
                                                       voltage(U::InnerBase, U::BcCapNode), kBcCharge, coefficient);
    stamp_series_branch(ev, s.Rs_bc, E::RsBcAtCapNode, E::RsBcAtInnerCollector, E::RsBcRowCapNode,
                        E::RsBcRowInnerCollector, E::RsBcRowResistance);
    s.C_ce = stamp_depletion_charge(ev, kCeLaw, laws.ce, s.C0_ce_T, voltage(U::InnerEmitter, U::CeCapNode), kCeCharge,
                                    coefficient);
    stamp_series_branch(ev, s.Rs_ce, E::RsCeAtCapNode, E::RsCeAtInnerCollector, E::RsCeRowCapNode,
                        E::RsCeRowInnerCollector, E::RsCeRowResistance);

    stamp_diffusion_charge(ev, s.tau_be_T, u_be, E::QDiffBeIntoInnerBase, E::QDiffBeIntoInnerEmitter,
                           E::QDiffBeRowCurrent, coefficient);
    stamp_diffusion_charge(ev, s.tau_bc_T, u_bc, E::QDiffBcIntoInnerBase, E::QDiffBcIntoInnerCollector,
                           E::QDiffBcRowCurrent, coefficient);

    // Diffusion parts at the clamped junction currents, whatever dyn_on says.
    s.C_be = depletion_be + diffusion_capacitance(ev, s.I_be, s.tau_be_T);
    s.C_bc = depletion_bc + diffusion_capacitance(ev, s.I_bc, s.tau_bc_T);
    st.words.stamp_spare = kTransientEntries - kDcEntries;
}

}  // namespace korvel
