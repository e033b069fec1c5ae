// Small-signal (AC) kind: the 38-entry complex pattern declared in phase 2 of
// request 20 and the admittances written at every frequency (request 21).
//
// Every value, solution and right-hand-side element is a complex number
// stored as two doubles, real part first. The rows follow the large-signal
// convention: row k states 0 = sum(value * x[column]) - r_k; the AC block is
// linear, so every r_k is 0 and each entry is a plain admittance. A node
// row sums the currents that leave the node into the transistor.
//
// Unknowns: the three terminals, the inner base, emitter and collector, the
// outer ends of the base and collector connectors, and the currents of two
// meters that join BASE and COLLECTOR to those outer ends. A meter row states
// that its two nodes are at the same voltage; its current leaves the terminal
// with +1 and arrives at the connector with -1, so x8 and x9 are the base and
// collector terminal currents themselves.
//
// Nothing here is scaled by temperature and no junction law runs: the
// conductances, the transconductance and the capacitances are those of the
// quiescent point (read from the QP file, or left by the last large-signal
// evaluation of the instance).
#include "model/small_signal.h"

#include <cmath>

#include "model/unknowns.h"
#include "params/param_table.h"
#include "plugin/handlers.h"

namespace korvel {

namespace {

struct AcSlot {
    AcUnknown row;
    AcUnknown column;
};

using U = AcUnknown;

// Row and column of every entry, in entry order. The admittance groups run
// diagonal, off-diagonal, off-diagonal, diagonal.
constexpr AcSlot kAcPattern[kAcEntries] = {
    {U::InnerEmitter, U::InnerBase},  // transconductance
    {U::InnerEmitter, U::InnerEmitter},
    {U::InnerCollector, U::InnerBase},
    {U::InnerCollector, U::InnerEmitter},
    {U::BaseOuter, U::BaseOuter},  // base connector with base bulk resistance
    {U::BaseOuter, U::InnerBase},
    {U::InnerBase, U::BaseOuter},
    {U::InnerBase, U::InnerBase},
    {U::CollectorOuter, U::CollectorOuter},  // collector connector
    {U::CollectorOuter, U::InnerCollector},
    {U::InnerCollector, U::CollectorOuter},
    {U::InnerCollector, U::InnerCollector},
    {U::InnerEmitter, U::InnerEmitter},  // emitter connector
    {U::InnerEmitter, U::Emitter},
    {U::Emitter, U::InnerEmitter},
    {U::Emitter, U::Emitter},
    {U::InnerBase, U::InnerBase},  // base-emitter admittance
    {U::InnerBase, U::InnerEmitter},
    {U::InnerEmitter, U::InnerBase},
    {U::InnerEmitter, U::InnerEmitter},
    {U::InnerCollector, U::InnerCollector},  // base-collector admittance
    {U::InnerCollector, U::InnerBase},
    {U::InnerBase, U::InnerCollector},
    {U::InnerBase, U::InnerBase},
    {U::InnerCollector, U::InnerCollector},  // collector-emitter admittance
    {U::InnerCollector, U::InnerEmitter},
    {U::InnerEmitter, U::InnerCollector},
    {U::InnerEmitter, U::InnerEmitter},
    {U::Collector, U::CollectorMeter},  // collector current meter
    {U::CollectorOuter, U::CollectorMeter},
    {U::CollectorMeter, U::Collector},
    {U::CollectorMeter, U::CollectorOuter},
    {U::CollectorMeter, U::CollectorMeter},
    {U::Base, U::BaseMeter},  // base current meter
    {U::BaseOuter, U::BaseMeter},
    {U::BaseMeter, U::Base},
    {U::BaseMeter, U::BaseOuter},
    {U::BaseMeter, U::BaseMeter},
};

struct AcConstant {
    AcEntry entry;
    double value;  // real part; the imaginary part is 0
};

constexpr AcConstant kMeterConstants[] = {
    {AcEntry::CollectorMeterAtTerminal, 1.0},  {AcEntry::CollectorMeterAtOuter, -1.0},
    {AcEntry::CollectorMeterRowTerminal, 1.0}, {AcEntry::CollectorMeterRowOuter, -1.0},
    {AcEntry::CollectorMeterRowOwn, 0.0},      {AcEntry::BaseMeterAtTerminal, 1.0},
    {AcEntry::BaseMeterAtOuter, -1.0},         {AcEntry::BaseMeterRowTerminal, 1.0},
    {AcEntry::BaseMeterRowOuter, -1.0},        {AcEntry::BaseMeterRowOwn, 0.0},
};

void put(double* values, int entry, Admittance y) {
    values[2 * entry] = y.re;
    values[2 * entry + 1] = y.im;
}

// A two-terminal admittance into its four entries: Y, -Y, -Y, Y.
void stamp_group(double* values, AcEntry first, Admittance y) {
    const int e = index_of(first);
    const Admittance minus{-y.re, -y.im};
    put(values, e, y);
    put(values, e + 1, minus);
    put(values, e + 2, minus);
    put(values, e + 3, y);
}

double magnitude(const double* x, AcUnknown u) {
    return std::hypot(x[2 * index_of(u)], x[2 * index_of(u) + 1]);
}

double magnitude_between(const double* x, AcUnknown a, AcUnknown b) {
    return std::hypot(x[2 * index_of(a)] - x[2 * index_of(b)], x[2 * index_of(a) + 1] - x[2 * index_of(b) + 1]);
}

}  // namespace

Admittance connector_admittance(double r, double l, double omega, bool dynamic) {
    if (r < kAcMinResistance) r = kAcMinResistance;
    if (!dynamic) return {1.0 / r, 0.0};
    const double wl = omega * l;
    const double denominator = r * r + wl * wl;
    return {r / denominator, -wl / denominator};
}

Admittance junction_admittance(double g, double c, double rs, double omega) {
    const double wrc = omega * rs * c;
    const double d = 1.0 + wrc * wrc;
    return {g + omega * omega * c * c * rs / d, omega * c / d};
}

void declare_small_signal_pattern(InstanceState& st, const MatrixView& matrix) {
    for (int e = 0; e < kAcEntries; ++e) {
        matrix.rows[e] = index_of(kAcPattern[e].row);
        matrix.columns[e] = index_of(kAcPattern[e].column);
    }
    for (const AcConstant& constant : kMeterConstants)
        put(matrix.values, index_of(constant.entry), {constant.value, 0.0});
    st.words.ac_pattern_entries = kAcEntries;
}

void evaluate_small_signal(InstanceState& st, const double* in, const VectorView& vectors, const MatrixView& matrix) {
    StateDoubles& s = st.s;
    st.dd[0] = s.g_be;
    st.dd[1] = s.g_ce;
    st.dd[2] = s.C_be;
    st.dd[3] = s.C_bc;
    st.dd[4] = s.C_ce;

    const double omega = kTwoPi * in[1];
    for (int k = 0; k < 2 * kAcUnknowns; ++k) vectors.rhs[k] = 0.0;

    double* values = matrix.values;
    // A current S_bjt (x3 - x4) flows from the inner collector to the inner emitter.
    put(values, index_of(AcEntry::GmInnerEmitterBase), {-s.S_bjt, 0.0});
    put(values, index_of(AcEntry::GmInnerEmitterEmitter), {s.S_bjt, 0.0});
    put(values, index_of(AcEntry::GmInnerCollectorBase), {s.S_bjt, 0.0});
    put(values, index_of(AcEntry::GmInnerCollectorEmitter), {-s.S_bjt, 0.0});

    const bool dynamic = st.flags.dyn_on != 0;
    const auto param = [&st](Param p) { return st.params[p].value; };
    stamp_group(values, AcEntry::BaseConnector,
                connector_admittance(param(RB) + s.Rbb_bjt_T, param(LB), omega, dynamic));
    stamp_group(values, AcEntry::CollectorConnector, connector_admittance(param(RC), param(LC), omega, dynamic));
    stamp_group(values, AcEntry::EmitterConnector, connector_admittance(param(RE), param(LE), omega, dynamic));

    // Without the dynamic elements the junctions leave the small-signal
    // circuit altogether, conductances included.
    const Admittance open{0.0, 0.0};
    stamp_group(values, AcEntry::BeAdmittance, dynamic ? Admittance{s.g_be + 1e-12, omega * s.C_be} : open);
    stamp_group(values, AcEntry::BcAdmittance, dynamic ? junction_admittance(s.g_bc, s.C_bc, s.Rs_bc, omega) : open);
    stamp_group(values, AcEntry::CeAdmittance,
                dynamic ? junction_admittance(s.g_fwd + s.g_ce, s.C_ce, s.Rs_ce, omega) : open);

    // The reported voltages and currents become small-signal magnitudes of
    // the solution handed in; the stored QP conductances stay as they are.
    const double* x = vectors.x;
    s.Ube = magnitude_between(x, U::Base, U::Emitter);
    s.Ubc = magnitude_between(x, U::Base, U::Collector);
    s.Uce = magnitude_between(x, U::Collector, U::Emitter);
    s.I_cc = s.I_c = magnitude(x, U::CollectorMeter);
    s.I_bb = s.I_b = magnitude(x, U::BaseMeter);

    st.words.ac_stamp_spare = kAcEntries - st.words.ac_pattern_entries;
}

}  // namespace korvel
