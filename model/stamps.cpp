// Junction, connector and base bulk stamps of the large-signal kinds.
//
// Row convention: row k of korvel's block states
//     0 = sum over the row's entries without bit 0x80 of value * x[column] - r_k.
// A row without 0x80 entries is linear and r_k is its constant term. In a row
// with 0x80 entries, r_k is the negated value, at the present solution, of the
// part of the row that those entries describe, and the entries are that
// part's derivatives. For a junction row the described part is the node
// voltage minus the law voltage, so r_k = U(I) - U_nodes.
// Node rows sum the currents that leave the node into korvel's elements.
// Everything is computed in npn orientation: s = bjt_sign multiplies node
// voltages into junction voltages and junction currents into node currents.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "model/junction.h"
#include "model/steps.h"
#include "params/param_table.h"

namespace korvel {

namespace {

using U = Unknown;
using E = Entry;

// Below this a connector resistance or inductance counts as absent.
constexpr double kNegligibleImpedance = 1e-12;
// Share of the base bulk resistance inside the junction laws; the rest is a
// linear resistor between the base connector's inner end and the inner base.
constexpr double kBulkInLaw = 0.1;
constexpr double kBulkLinear = 0.9;
// A linear bulk resistor that is not positive (RB0 = 0 is in range), or too
// small for its conductance to be finite, is taken at this value, so that it
// ties the two nodes through a large but finite conductance. 1e6 S keeps the
// host's node residuals, sums of conductance times node voltage, precise to
// about 1e-10 A.
constexpr double kMinBulkResistance = 1e-6;

// The junction row: 0x80 entries on the two nodes and on the own current
// while conducting, the 1 GOhm entry while blocking.
void stamp_junction_row(Evaluation& ev, const JunctionState& j, double u_nodes, U row, E own_conducting,
                        E own_blocking) {
    ev.v(own_conducting) = -j.slope;
    ev.v(own_blocking) = j.conducting ? 0.0 : -kKneeResistance;
    ev.r(row) += j.voltage - u_nodes;
}

// The junction current's transport into the three inner nodes; a blocking
// junction leaves the node equations.
void stamp_transport(Evaluation& ev, bool conducting, E base, E own_side, E far_side, double gain) {
    const double s = ev.st.s.bjt_sign;
    ev.v(base) = conducting ? s : 0.0;
    ev.v(own_side) = conducting ? -(gain + 1.0) * s : 0.0;
    ev.v(far_side) = conducting ? gain * s : 0.0;
}

void stamp_connector(Evaluation& ev, double inductance, double resistance, E l_entry, E r_entry) {
    if (ev.kind == ANALYSIS_TRANSIENT && ev.st.flags.dyn_on && inductance > kNegligibleImpedance) {
        ev.v(l_entry) = -inductance * ev.in[3];
        ev.set_flag(l_entry, FLAG_DERIVATIVE_COEFFICIENT);
    } else {
        ev.v(l_entry) = 0.0;
    }
    ev.v(r_entry) = resistance > kNegligibleImpedance ? -resistance : 0.0;
}

// The knee depends only on (Is, mVt, R). The memo keeps the inputs of the
// searches that gave the stored knees I_knee_*; when they are bitwise the same
// the stored knee is exactly what a new search would return, so it is reused
// (an isothermal device searches only in its first evaluation). The two
// transistor junctions share one key, the transistor's Is_bjt_T, mVt and bulk
// share: the base-emitter law searches at Is_bjt_T itself, the base-collector
// law at Is_bjt_T BN0 / BI0, which the parameter values the memo holds with
// fix for a given Is_bjt_T. Each junction's bit says that its knee belongs to
// the stored key; a new key drops the bits of every junction that shares it.
// The fields sit in the packed instance record, so they are reached by offset
// and copied, never through a pointer that would claim 8-byte alignment.
struct KneeSlots {
    size_t knee, is, mvt, r;  // offsets in StateDoubles
    int16_t part;             // in the memo's validity
    int16_t sharing_key;      // the parts whose knees the key stands for
};
constexpr int16_t kTransistorKnees = kMemoKneeBc | kMemoKneeBe;
constexpr KneeSlots kBcKnee{offsetof(StateDoubles, I_knee_bc),
                            offsetof(StateDoubles, memo_knee_is),
                            offsetof(StateDoubles, memo_knee_mvt),
                            offsetof(StateDoubles, memo_knee_r),
                            kMemoKneeBc,
                            kTransistorKnees};
constexpr KneeSlots kBeKnee{offsetof(StateDoubles, I_knee_be),
                            offsetof(StateDoubles, memo_knee_is),
                            offsetof(StateDoubles, memo_knee_mvt),
                            offsetof(StateDoubles, memo_knee_r),
                            kMemoKneeBe,
                            kTransistorKnees};
constexpr KneeSlots kFdKnee{offsetof(StateDoubles, I_knee_fd),
                            offsetof(StateDoubles, memo_knee_fd_is),
                            offsetof(StateDoubles, memo_knee_fd_mvt),
                            offsetof(StateDoubles, memo_knee_fd_r),
                            kMemoKneeFd,
                            kMemoKneeFd};

uint64_t bits_at(const StateDoubles& s, size_t offset) {
    uint64_t bits;
    std::memcpy(&bits, reinterpret_cast<const char*>(&s) + offset, sizeof bits);
    return bits;
}

void store_at(StateDoubles& s, size_t offset, double value) {
    std::memcpy(reinterpret_cast<char*>(&s) + offset, &value, sizeof value);
}

// The knee of the junction `k` for its search inputs (is, mvt, r), left in its
// I_knee_* field; `key_is` is the saturation current of its key.
void junction_knee(InstanceState& st, const KneeSlots& k, double key_is, double is, double mvt, double r) {
    StateDoubles& s = st.s;
    const bool same_key = bits_at(s, k.is) == std::bit_cast<uint64_t>(key_is) &&
                          bits_at(s, k.mvt) == std::bit_cast<uint64_t>(mvt) &&
                          bits_at(s, k.r) == std::bit_cast<uint64_t>(r);
    if (same_key && memo_holds(st.flags, k.part)) return;
    store_at(s, k.knee, knee_search(is, mvt, r));
    if (!same_key) {
        memo_drop(st.flags, k.sharing_key);
        store_at(s, k.is, key_is);
        store_at(s, k.mvt, mvt);
        store_at(s, k.r, r);
    }
    memo_keep(st.flags, k.part);
}

}  // namespace

void base_collector_junction(Evaluation& ev) {
    auto& s = ev.st.s;
    const double sign = s.bjt_sign;
    s.U_nodes = sign * (ev.xv(U::InnerBase) - ev.xv(U::InnerCollector));
    s.U_early = sign * (ev.xv(U::InnerEmitter) - ev.xv(U::InnerCollector));
    s.Uce = s.U_early;
    const double bi0 = ev.param(BI0);
    s.Bi = early_gain(bi0, s.U_early, s.Uea_T);

    const double r = kBulkInLaw * s.Rbb_bjt_T;
    const double is = bi0 > 0.0 ? ev.Is_bjt_T * ev.param(BN0) / bi0 : ev.Is_bjt_T;
    junction_knee(ev.st, kBcKnee, ev.Is_bjt_T, is, ev.mVt_bjt, r);
    const JunctionState j = junction_law(ev.xv(U::BcCurrent), is, ev.mVt_bjt, r, s.I_knee_bc);
    s.I_bc = j.current;
    s.g_bc = j.conductance;
    s.Ube = j.voltage;

    stamp_transport(ev, j.conducting, E::BcIntoInnerBase, E::BcIntoInnerCollector, E::BcIntoInnerEmitter, s.Bi);
    ev.v(E::BcRowInnerBase) = sign;
    ev.v(E::BcRowInnerCollector) = -sign;
    stamp_junction_row(ev, j, s.U_nodes, U::BcCurrent, E::BcRowOwnConducting, E::BcRowOwnBlocking);
}

void base_emitter_junction(Evaluation& ev) {
    auto& s = ev.st.s;
    const double sign = s.bjt_sign;
    s.U_nodes = sign * (ev.xv(U::InnerBase) - ev.xv(U::InnerEmitter));
    s.U_early = sign * (ev.xv(U::InnerCollector) - ev.xv(U::InnerEmitter));
    s.Uce = s.U_early;
    s.Bn = early_gain(ev.param(BN0), s.U_early, s.Uea_T);

    const double r = kBulkInLaw * s.Rbb_bjt_T;
    junction_knee(ev.st, kBeKnee, ev.Is_bjt_T, ev.Is_bjt_T, ev.mVt_bjt, r);
    const JunctionState j = junction_law(ev.xv(U::BeCurrent), ev.Is_bjt_T, ev.mVt_bjt, r, s.I_knee_be);
    s.I_be = j.current;
    s.g_be = j.conductance;
    s.Ube = j.voltage;

    stamp_transport(ev, j.conducting, E::BeIntoInnerBase, E::BeIntoInnerEmitter, E::BeIntoInnerCollector, s.Bn);
    ev.v(E::BeRowInnerBase) = sign;
    ev.v(E::BeRowInnerEmitter) = -sign;
    stamp_junction_row(ev, j, s.U_nodes, U::BeCurrent, E::BeRowOwnConducting, E::BeRowOwnBlocking);
}

void transistor_currents(Evaluation& ev) {
    auto& s = ev.st.s;
    s.I_c = s.Bn * s.I_be - (s.Bi + 1.0) * s.I_bc;
    s.I_b = s.I_bc + s.I_be;
    s.S_bjt = std::fabs(s.I_c) / s.m_bjt_T / ev.Vt;
    s.g_ce = (ev.param(BN0) * s.I_be + ev.param(BI0) * s.I_bc) / s.Uea_T;
}

namespace {

void conducting_diode(Evaluation& ev) {
    auto& s = ev.st.s;
    const double sign = s.bjt_sign;
    junction_knee(ev.st, kFdKnee, s.Is_fd_T, s.Is_fd_T, ev.mVt_fd, s.Rbb_fd_T);
    const JunctionState j = junction_law(ev.xv(U::FwdCurrent), s.Is_fd_T, ev.mVt_fd, s.Rbb_fd_T, s.I_knee_fd);
    s.I_fd = j.current;
    s.g_fwd = j.conductance;

    // The diode current keeps its node entries in both states.
    ev.v(E::FwdIntoInnerEmitter) = sign;
    ev.v(E::FwdIntoInnerCollector) = -sign;
    ev.v(E::FwdRowInnerEmitter) = sign;
    ev.v(E::FwdRowInnerCollector) = -sign;
    stamp_junction_row(ev, j, s.U_fd, U::FwdCurrent, E::FwdRowOwnConducting, E::FwdRowOwnBlocking);

    // Leakage from the inner emitter to the inner collector, right-hand side
    // only; like every device current it flows in npn orientation times s.
    const double leakage = sign * s.Is_fd_T * std::tanh(s.U_fd);
    ev.r(U::InnerEmitter) -= leakage;
    ev.r(U::InnerCollector) += leakage;
}

// Without the diode its row drives the diode current to 0.
void switched_off_diode(Evaluation& ev) {
    auto& s = ev.st.s;
    s.I_fd = ev.xv(U::FwdCurrent);
    s.g_fwd = kKneeConductance;
    ev.v(E::FwdIntoInnerEmitter) = 0.0;
    ev.v(E::FwdIntoInnerCollector) = 0.0;
    ev.v(E::FwdRowInnerEmitter) = 0.0;
    ev.v(E::FwdRowInnerCollector) = 0.0;
    ev.v(E::FwdRowOwnConducting) = -1.0;
    ev.v(E::FwdRowOwnBlocking) = 0.0;
    ev.r(U::FwdCurrent) += s.I_fd;
}

}  // namespace

void freewheeling_diode(Evaluation& ev) {
    auto& s = ev.st.s;
    s.U_fd = s.bjt_sign * (ev.xv(U::InnerEmitter) - ev.xv(U::InnerCollector));
    if (ev.st.flags.fwd_on) {
        conducting_diode(ev);
    } else {
        switched_off_diode(ev);
    }
}

void probe_node_voltages(Evaluation& ev) {
    auto& s = ev.st.s;
    s.Ube = s.bjt_sign * (ev.xv(U::InnerBase) - ev.xv(U::InnerEmitter));
    s.Ubc = s.bjt_sign * (ev.xv(U::InnerBase) - ev.xv(U::InnerCollector));
    ev.r(U::UbeProbe) = s.Ube;
}

void stamp_connectors(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    s.I_cc = s.bjt_sign * ev.xv(U::CollectorCurrent);
    s.I_bb = s.bjt_sign * ev.xv(U::BaseCurrent);
    stamp_connector(ev, ev.param(LC), ev.param(RC), E::CollectorInductance, E::CollectorResistance);
    stamp_connector(ev, ev.param(LB), ev.param(RB), E::BaseInductance, E::BaseResistance);
    stamp_connector(ev, ev.param(LE), ev.param(RE), E::EmitterInductance, E::EmitterResistance);
}

void stamp_base_bulk(Evaluation& ev) {
    const double resistance = kBulkLinear * ev.st.s.Rbb_bjt_T;
    double g = 1.0 / resistance;
    if (!(resistance > 0.0) || !std::isfinite(g)) g = 1.0 / kMinBulkResistance;
    ev.v(E::BulkInnerEndInnerEnd) = g;
    ev.v(E::BulkInnerEndInnerBase) = -g;
    ev.v(E::BulkInnerBaseInnerEnd) = -g;
    ev.v(E::BulkInnerBaseInnerBase) = g;
}

}  // namespace korvel
