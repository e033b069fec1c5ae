// The matrix pattern of the large-signal kinds, declared once per name
// resolution: row, column, constant value and flag bits of every entry, in
// one table. The DC kind declares the first 63 entries, the transient kind
// all 105. Bit 0x80 marks a derivative of a row part that the evaluation puts
// into the row's right-hand side; bit 0x01 an entry carrying the host's
// derivative coefficient. Bits are only ever set here, never cleared.
#include <array>

#include "plugin/handlers.h"

namespace korvel {

namespace {

// One row of the table. The entry number itself is not handed to the host: it is there so that the
// order of the table can be checked, while row and column become the host's indices through
// index_of.
struct PatternEntry {
    Entry entry;
    Unknown row;
    Unknown column;
    // ORed into the entry's flag byte, so 0 leaves that byte as it was found.
    uint8_t flags;
    // Kept apart from the value because 0.0 is a valid constant: RsBcRowResistance and
    // RsCeRowResistance are fixed at 0.0 and must be written, while the 0.0 of a var entry is a
    // placeholder that is never copied.
    bool constant;  // false: the evaluation writes the value
    double value;
};

using U = Unknown;
using E = Entry;
// In the junction rows D sits on the node voltage terms and on the conducting own term, but not on
// the blocking one.
constexpr uint8_t D = FLAG_LINEARISED;
// Carried by six entries, those that bring QBe, QBc and QCe into the node rows. The inductances,
// the heat stores, QDiffBe and QDiffBc are declared without it.
constexpr uint8_t T = FLAG_DERIVATIVE_COEFFICIENT;

// Declares position and bits only. The value element keeps whatever it held until an evaluation
// stamps it.
constexpr PatternEntry var(E e, U row, U column, uint8_t flags = 0) {
    return {e, row, column, flags, false, 0.0};
}
// Takes no flags, so a constant entry adds no bit. Such pairs of +1 and -1 join a branch to the
// circuit: BaseCurrent leaves Base with +1 and reaches BaseConnectorInner with -1, and its own row
// takes the difference of the same two voltages.
constexpr PatternEntry fixed(E e, U row, U column, double value) {
    return {e, row, column, 0, true, value};
}

// The position in this list is the entry number, and the DC kind takes a prefix of it:
// RadiationRowOwn at 62 is its last entry, StoreJunctionNode at 63 the first that only the
// transient kind has. An entry needed in DC must therefore stand before that boundary. Several
// entries may share a row and column, as the two ThermChipChip entries do, each with its own
// value. The conducting and blocking own terms of a junction row share a position too, but differ
// in their bits, which cannot be cleared when the junction changes state.
constexpr std::array<PatternEntry, kTransientEntries> kPattern = {{
    var(E::BcIntoInnerBase, U::InnerBase, U::BcCurrent),
    var(E::BcIntoInnerCollector, U::InnerCollector, U::BcCurrent),
    var(E::BcIntoInnerEmitter, U::InnerEmitter, U::BcCurrent),
    var(E::BcRowInnerBase, U::BcCurrent, U::InnerBase, D),
    var(E::BcRowInnerCollector, U::BcCurrent, U::InnerCollector, D),
    var(E::BcRowOwnConducting, U::BcCurrent, U::BcCurrent, D),
    var(E::BcRowOwnBlocking, U::BcCurrent, U::BcCurrent),
    var(E::BeIntoInnerBase, U::InnerBase, U::BeCurrent),
    var(E::BeIntoInnerEmitter, U::InnerEmitter, U::BeCurrent),
    var(E::BeIntoInnerCollector, U::InnerCollector, U::BeCurrent),
    var(E::BeRowInnerBase, U::BeCurrent, U::InnerBase, D),
    var(E::BeRowInnerEmitter, U::BeCurrent, U::InnerEmitter, D),
    var(E::BeRowOwnConducting, U::BeCurrent, U::BeCurrent, D),
    var(E::BeRowOwnBlocking, U::BeCurrent, U::BeCurrent),
    var(E::FwdIntoInnerEmitter, U::InnerEmitter, U::FwdCurrent),
    var(E::FwdIntoInnerCollector, U::InnerCollector, U::FwdCurrent),
    var(E::FwdRowInnerEmitter, U::FwdCurrent, U::InnerEmitter, D),
    var(E::FwdRowInnerCollector, U::FwdCurrent, U::InnerCollector, D),
    var(E::FwdRowOwnConducting, U::FwdCurrent, U::FwdCurrent, D),
    var(E::FwdRowOwnBlocking, U::FwdCurrent, U::FwdCurrent),
    fixed(E::UbeProbe, U::UbeProbe, U::UbeProbe, 1.0),
    fixed(E::CollectorAtTerminal, U::Collector, U::CollectorCurrent, 1.0),
    fixed(E::CollectorAtInner, U::InnerCollector, U::CollectorCurrent, -1.0),
    fixed(E::CollectorRowTerminal, U::CollectorCurrent, U::Collector, 1.0),
    fixed(E::CollectorRowInner, U::CollectorCurrent, U::InnerCollector, -1.0),
    var(E::CollectorInductance, U::CollectorCurrent, U::CollectorCurrent),
    var(E::CollectorResistance, U::CollectorCurrent, U::CollectorCurrent),
    fixed(E::BaseAtTerminal, U::Base, U::BaseCurrent, 1.0),
    fixed(E::BaseAtInnerEnd, U::BaseConnectorInner, U::BaseCurrent, -1.0),
    fixed(E::BaseRowTerminal, U::BaseCurrent, U::Base, 1.0),
    fixed(E::BaseRowInnerEnd, U::BaseCurrent, U::BaseConnectorInner, -1.0),
    var(E::BaseInductance, U::BaseCurrent, U::BaseCurrent),
    var(E::BaseResistance, U::BaseCurrent, U::BaseCurrent),
    fixed(E::EmitterAtInner, U::InnerEmitter, U::EmitterCurrent, 1.0),
    fixed(E::EmitterAtTerminal, U::Emitter, U::EmitterCurrent, -1.0),
    fixed(E::EmitterRowInner, U::EmitterCurrent, U::InnerEmitter, 1.0),
    fixed(E::EmitterRowTerminal, U::EmitterCurrent, U::Emitter, -1.0),
    var(E::EmitterInductance, U::EmitterCurrent, U::EmitterCurrent),
    var(E::EmitterResistance, U::EmitterCurrent, U::EmitterCurrent),
    var(E::BulkInnerEndInnerEnd, U::BaseConnectorInner, U::BaseConnectorInner),
    var(E::BulkInnerEndInnerBase, U::BaseConnectorInner, U::InnerBase),
    var(E::BulkInnerBaseInnerEnd, U::InnerBase, U::BaseConnectorInner),
    var(E::BulkInnerBaseInnerBase, U::InnerBase, U::InnerBase),
    var(E::FaultBeInnerEndInnerEnd, U::BaseConnectorInner, U::BaseConnectorInner),
    var(E::FaultBeInnerEndEmitter, U::BaseConnectorInner, U::InnerEmitter),
    var(E::FaultBeEmitterInnerEnd, U::InnerEmitter, U::BaseConnectorInner),
    var(E::FaultBeEmitterEmitter, U::InnerEmitter, U::InnerEmitter),
    var(E::FaultCeCollectorCollector, U::InnerCollector, U::InnerCollector),
    var(E::FaultCeCollectorEmitter, U::InnerCollector, U::InnerEmitter),
    var(E::FaultCeEmitterCollector, U::InnerEmitter, U::InnerCollector),
    var(E::FaultCeEmitterEmitter, U::InnerEmitter, U::InnerEmitter),
    var(E::ThermJunctionJunction, U::RiseJunction, U::RiseJunction),
    var(E::ThermJunctionChip, U::RiseJunction, U::RiseChip),
    var(E::ThermChipJunction, U::RiseChip, U::RiseJunction),
    var(E::ThermChipChipInner, U::RiseChip, U::RiseChip),
    var(E::ThermChipChipCase, U::RiseChip, U::RiseChip),
    var(E::ThermChipCase, U::RiseChip, U::RiseCase),
    var(E::ThermCaseChip, U::RiseCase, U::RiseChip),
    var(E::ThermCaseCaseChip, U::RiseCase, U::RiseCase),
    var(E::ThermCaseAmbient, U::RiseCase, U::RiseCase),
    var(E::ThermCaseRadiated, U::RiseCase, U::RadiatedPower),
    var(E::RadiationRowCase, U::RadiatedPower, U::RiseCase, D),
    var(E::RadiationRowOwn, U::RadiatedPower, U::RadiatedPower, D),
    var(E::StoreJunctionNode, U::RiseJunction, U::HeatJunction),
    var(E::StoreJunctionRowNode, U::HeatJunction, U::RiseJunction),
    var(E::StoreJunctionRowOwn, U::HeatJunction, U::HeatJunction),
    var(E::StoreChipNode, U::RiseChip, U::HeatChip),
    var(E::StoreChipRowNode, U::HeatChip, U::RiseChip),
    var(E::StoreChipRowOwn, U::HeatChip, U::HeatChip),
    var(E::StoreCaseNode, U::RiseCase, U::HeatCase),
    var(E::StoreCaseRowNode, U::HeatCase, U::RiseCase),
    var(E::StoreCaseRowOwn, U::HeatCase, U::HeatCase),
    var(E::QBeIntoInnerBase, U::InnerBase, U::QBe, T),
    var(E::QBeIntoInnerEmitter, U::InnerEmitter, U::QBe, T),
    var(E::QBeRowInnerBase, U::QBe, U::InnerBase, D),
    var(E::QBeRowInnerEmitter, U::QBe, U::InnerEmitter, D),
    var(E::QBeRowOwn, U::QBe, U::QBe, D),
    var(E::QBcIntoInnerBase, U::InnerBase, U::QBc, T),
    var(E::QBcIntoCapNode, U::BcCapNode, U::QBc, T),
    var(E::QBcRowInnerBase, U::QBc, U::InnerBase, D),
    var(E::QBcRowCapNode, U::QBc, U::BcCapNode, D),
    var(E::QBcRowOwn, U::QBc, U::QBc, D),
    fixed(E::RsBcAtCapNode, U::BcCapNode, U::RsBcCurrent, 1.0),
    fixed(E::RsBcAtInnerCollector, U::InnerCollector, U::RsBcCurrent, -1.0),
    fixed(E::RsBcRowCapNode, U::RsBcCurrent, U::BcCapNode, 1.0),
    fixed(E::RsBcRowInnerCollector, U::RsBcCurrent, U::InnerCollector, -1.0),
    fixed(E::RsBcRowResistance, U::RsBcCurrent, U::RsBcCurrent, 0.0),
    var(E::QCeIntoInnerEmitter, U::InnerEmitter, U::QCe, T),
    var(E::QCeIntoCapNode, U::CeCapNode, U::QCe, T),
    var(E::QCeRowInnerEmitter, U::QCe, U::InnerEmitter, D),
    var(E::QCeRowCapNode, U::QCe, U::CeCapNode, D),
    var(E::QCeRowOwn, U::QCe, U::QCe, D),
    fixed(E::RsCeAtCapNode, U::CeCapNode, U::RsCeCurrent, 1.0),
    fixed(E::RsCeAtInnerCollector, U::InnerCollector, U::RsCeCurrent, -1.0),
    fixed(E::RsCeRowCapNode, U::RsCeCurrent, U::CeCapNode, 1.0),
    fixed(E::RsCeRowInnerCollector, U::RsCeCurrent, U::InnerCollector, -1.0),
    fixed(E::RsCeRowResistance, U::RsCeCurrent, U::RsCeCurrent, 0.0),
    var(E::QDiffBeIntoInnerBase, U::InnerBase, U::QDiffBe),
    var(E::QDiffBeIntoInnerEmitter, U::InnerEmitter, U::QDiffBe),
    var(E::QDiffBeRowCurrent, U::QDiffBe, U::BeCurrent),
    var(E::QDiffBeRowOwn, U::QDiffBe, U::QDiffBe),
    var(E::QDiffBcIntoInnerBase, U::InnerBase, U::QDiffBc),
    var(E::QDiffBcIntoInnerCollector, U::InnerCollector, U::QDiffBc),
    var(E::QDiffBcRowCurrent, U::QDiffBc, U::BcCurrent),
    var(E::QDiffBcRowOwn, U::QDiffBc, U::QDiffBc),
}};

// Every row of the table sits at its own entry number.
constexpr bool table_in_order() {
    // Compares entry numbers only; a wrong row, column or flag passes unnoticed.
    for (int i = 0; i < kTransientEntries; ++i)
        if (index_of(kPattern[i].entry) != i) return false;
    return true;
}
// The declaration fills slot i from table row i, while an evaluation finds its slot by
// index_of(entry). If the two orders differed, values would land in another entry's row and
// column, so a misplaced line stops the build.
static_assert(table_in_order());

void declare_large_signal_pattern(InstanceState& st, int kind, const MatrixView& matrix) {
    // Any kind but the transient one gets the DC prefix; AC has already been branched off by
    // declare_pattern. The host's arrays must hold at least this many elements.
    const int count = kind == ANALYSIS_TRANSIENT ? kTransientEntries : kDcEntries;
    for (int i = 0; i < count; ++i) {
        const PatternEntry& e = kPattern[i];
        matrix.rows[i] = index_of(e.row);
        matrix.columns[i] = index_of(e.column);
        // OR rather than assignment keeps bits already present in the byte, and makes a repeated
        // declaration harmless to them.
        matrix.flags[i] |= e.flags;
        if (e.constant) matrix.values[i] = e.value;
    }
    // This is 63 for the transient kind as well; its further entries are counted separately as 105
    // - 63 = 42. A DC declaration does not touch pattern_spare, which keeps its earlier value.
    st.words.pattern_entries = kDcEntries;
    if (kind == ANALYSIS_TRANSIENT) st.words.pattern_spare = kTransientEntries - st.words.pattern_entries;
}

}  // namespace

// Has to run before the first evaluation of the kind, since the constant entries get their values
// here.
void declare_pattern(InstanceState& st, int kind, const MatrixView& matrix) {
    if (kind == ANALYSIS_AC) {
        // Sets only ac_pattern_entries among the counters and adds no flag bits.
        declare_small_signal_pattern(st, matrix);
    } else {
        declare_large_signal_pattern(st, kind, matrix);
    }
    // The even trace slots are filled here, the odd ones by copy_stamp_traces. All three counters
    // are copied whatever the kind, so some may date from an earlier declaration: DC after
    // transient gives 63 in slot 0 and still 42 in slot 2.
    st.words.trace[0] = st.words.pattern_entries;
    st.words.trace[2] = st.words.pattern_spare;
    st.words.trace[4] = st.words.ac_pattern_entries;
}

}  // namespace korvel
