// Names of korvel's unknowns and matrix entries. The numbers are the host's:
// unknowns index the solution and right-hand-side vectors, entries index the
// row, column, value and flag arrays of the pattern. Stamps write through these
// names, never through bare numbers.
#pragma once

namespace korvel {

// Unknowns of the large-signal kinds (transient: 0..29, DC: 0..17).
enum class Unknown : int {
    Base = 0,       // BASE terminal voltage
    Emitter = 1,    // EMITTER terminal voltage
    Collector = 2,  // COLLECTOR terminal voltage
    InnerBase = 3,
    InnerEmitter = 4,
    InnerCollector = 5,
    BaseConnectorInner = 6,  // between base connector and base bulk resistance
    EmitterCurrent = 7,      // inner emitter -> EMITTER
    BaseCurrent = 8,         // BASE -> unknown 6
    CollectorCurrent = 9,    // COLLECTOR -> inner collector
    BeCurrent = 10,          // base-emitter junction current (npn orientation)
    BcCurrent = 11,          // base-collector junction current
    FwdCurrent = 12,         // free-wheeling diode current, inner emitter -> inner collector
    UbeProbe = 13,
    RadiatedPower = 14,
    RiseJunction = 15,  // temperature rises over TEMPAMB
    RiseChip = 16,
    RiseCase = 17,
    BcCapNode = 18,  // transient only from here on
    CeCapNode = 19,
    RsBcCurrent = 20,
    RsCeCurrent = 21,
    HeatJunction = 22,
    HeatChip = 23,
    HeatCase = 24,
    QBe = 25,  // depletion charges
    QBc = 26,
    QCe = 27,
    QDiffBe = 28,  // diffusion charges
    QDiffBc = 29,
};

inline constexpr int kTransientUnknowns = 30;
inline constexpr int kDcUnknowns = 18;
inline constexpr int kTransientEntries = 105;
inline constexpr int kDcEntries = 63;

// Entries of the large-signal pattern (DC uses 0..62).
enum class Entry : int {
    BcIntoInnerBase = 0,
    BcIntoInnerCollector = 1,
    BcIntoInnerEmitter = 2,
    BcRowInnerBase = 3,
    BcRowInnerCollector = 4,
    BcRowOwnConducting = 5,
    BcRowOwnBlocking = 6,
    BeIntoInnerBase = 7,
    BeIntoInnerEmitter = 8,
    BeIntoInnerCollector = 9,
    BeRowInnerBase = 10,
    BeRowInnerEmitter = 11,
    BeRowOwnConducting = 12,
    BeRowOwnBlocking = 13,
    FwdIntoInnerEmitter = 14,
    FwdIntoInnerCollector = 15,
    FwdRowInnerEmitter = 16,
    FwdRowInnerCollector = 17,
    FwdRowOwnConducting = 18,
    FwdRowOwnBlocking = 19,
    UbeProbe = 20,
    CollectorAtTerminal = 21,
    CollectorAtInner = 22,
    CollectorRowTerminal = 23,
    CollectorRowInner = 24,
    CollectorInductance = 25,
    CollectorResistance = 26,
    BaseAtTerminal = 27,
    BaseAtInnerEnd = 28,
    BaseRowTerminal = 29,
    BaseRowInnerEnd = 30,
    BaseInductance = 31,
    BaseResistance = 32,
    EmitterAtInner = 33,
    EmitterAtTerminal = 34,
    EmitterRowInner = 35,
    EmitterRowTerminal = 36,
    EmitterInductance = 37,
    EmitterResistance = 38,
    BulkInnerEndInnerEnd = 39,
    BulkInnerEndInnerBase = 40,
    BulkInnerBaseInnerEnd = 41,
    BulkInnerBaseInnerBase = 42,
    FaultBeInnerEndInnerEnd = 43,
    FaultBeInnerEndEmitter = 44,
    FaultBeEmitterInnerEnd = 45,
    FaultBeEmitterEmitter = 46,
    FaultCeCollectorCollector = 47,
    FaultCeCollectorEmitter = 48,
    FaultCeEmitterCollector = 49,
    FaultCeEmitterEmitter = 50,
    ThermJunctionJunction = 51,
    ThermJunctionChip = 52,
    ThermChipJunction = 53,
    ThermChipChipInner = 54,
    ThermChipChipCase = 55,
    ThermChipCase = 56,
    ThermCaseChip = 57,
    ThermCaseCaseChip = 58,
    ThermCaseAmbient = 59,
    ThermCaseRadiated = 60,
    RadiationRowCase = 61,
    RadiationRowOwn = 62,
    StoreJunctionNode = 63,
    StoreJunctionRowNode = 64,
    StoreJunctionRowOwn = 65,
    StoreChipNode = 66,
    StoreChipRowNode = 67,
    StoreChipRowOwn = 68,
    StoreCaseNode = 69,
    StoreCaseRowNode = 70,
    StoreCaseRowOwn = 71,
    QBeIntoInnerBase = 72,
    QBeIntoInnerEmitter = 73,
    QBeRowInnerBase = 74,
    QBeRowInnerEmitter = 75,
    QBeRowOwn = 76,
    QBcIntoInnerBase = 77,
    QBcIntoCapNode = 78,
    QBcRowInnerBase = 79,
    QBcRowCapNode = 80,
    QBcRowOwn = 81,
    RsBcAtCapNode = 82,
    RsBcAtInnerCollector = 83,
    RsBcRowCapNode = 84,
    RsBcRowInnerCollector = 85,
    RsBcRowResistance = 86,
    QCeIntoInnerEmitter = 87,
    QCeIntoCapNode = 88,
    QCeRowInnerEmitter = 89,
    QCeRowCapNode = 90,
    QCeRowOwn = 91,
    RsCeAtCapNode = 92,
    RsCeAtInnerCollector = 93,
    RsCeRowCapNode = 94,
    RsCeRowInnerCollector = 95,
    RsCeRowResistance = 96,
    QDiffBeIntoInnerBase = 97,
    QDiffBeIntoInnerEmitter = 98,
    QDiffBeRowCurrent = 99,
    QDiffBeRowOwn = 100,
    QDiffBcIntoInnerBase = 101,
    QDiffBcIntoInnerCollector = 102,
    QDiffBcRowCurrent = 103,
    QDiffBcRowOwn = 104,
};

// Unknowns of the small-signal kind (complex, 0..9).
enum class AcUnknown : int {
    Base = 0,
    Emitter = 1,
    Collector = 2,
    InnerBase = 3,
    InnerEmitter = 4,
    InnerCollector = 5,
    BaseOuter = 6,       // between base current meter and base connector
    CollectorOuter = 7,  // between collector current meter and collector connector
    BaseMeter = 8,       // BASE -> unknown 6
    CollectorMeter = 9,  // COLLECTOR -> unknown 7
};

inline constexpr int kAcUnknowns = 10;
inline constexpr int kAcEntries = 38;

// Entries of the small-signal pattern.
enum class AcEntry : int {
    GmInnerEmitterBase = 0,
    GmInnerEmitterEmitter = 1,
    GmInnerCollectorBase = 2,
    GmInnerCollectorEmitter = 3,
    BaseConnector = 4,       // 4..7: diagonal, off, off, diagonal
    CollectorConnector = 8,  // 8..11
    EmitterConnector = 12,   // 12..15
    BeAdmittance = 16,       // 16..19
    BcAdmittance = 20,       // 20..23
    CeAdmittance = 24,       // 24..27
    CollectorMeterAtTerminal = 28,
    CollectorMeterAtOuter = 29,
    CollectorMeterRowTerminal = 30,
    CollectorMeterRowOuter = 31,
    CollectorMeterRowOwn = 32,
    BaseMeterAtTerminal = 33,
    BaseMeterAtOuter = 34,
    BaseMeterRowTerminal = 35,
    BaseMeterRowOuter = 36,
    BaseMeterRowOwn = 37,
};

inline constexpr int index_of(Unknown u) {
    return static_cast<int>(u);
}
inline constexpr int index_of(Entry e) {
    return static_cast<int>(e);
}
inline constexpr int index_of(AcUnknown u) {
    return static_cast<int>(u);
}
inline constexpr int index_of(AcEntry e) {
    return static_cast<int>(e);
}

}  // namespace korvel
