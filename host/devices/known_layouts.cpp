// korvel's unknowns, one row each, in the plug-in's order.
#include "host/devices/known_layouts.h"

#include <iterator>

#include "plugin/host_interface.h"

namespace korvel::sim {

namespace {

using Q = Quantity;

// The large-signal kinds: the transient's unknowns; the DC kind has the leading ones, without the dynamic
// nodes, branches, heat contents and charges.
constexpr UnknownRole kLargeSignal[] = {
    {Q::Voltage, "base"},
    {Q::Voltage, "emitter"},
    {Q::Voltage, "collector"},
    {Q::Voltage, "inner base"},
    {Q::Voltage, "inner emitter"},
    {Q::Voltage, "inner collector"},
    {Q::Voltage, "inner end of the base connector"},
    {Q::Current, "emitter connector current"},
    {Q::Current, "base connector current"},
    {Q::Current, "collector connector current"},
    {Q::Current, "base-emitter junction current"},
    {Q::Current, "base-collector junction current"},
    {Q::Current, "free-wheeling diode current"},
    {Q::Voltage, "Ube probe"},
    {Q::Power, "radiated power"},
    {Q::Temperature, "junction temperature rise"},
    {Q::Temperature, "chip temperature rise"},
    {Q::Temperature, "case temperature rise"},
    {Q::Voltage, "base-collector capacitance node"},
    {Q::Voltage, "collector-emitter capacitance node"},
    {Q::Current, "base-collector capacitance branch current"},
    {Q::Current, "collector-emitter capacitance branch current"},
    {Q::Energy, "junction heat content"},
    {Q::Energy, "chip heat content"},
    {Q::Energy, "case heat content"},
    {Q::Charge, "base-emitter depletion charge"},
    {Q::Charge, "base-collector depletion charge"},
    {Q::Charge, "collector-emitter depletion charge"},
    {Q::Charge, "base-emitter diffusion charge"},
    {Q::Charge, "base-collector diffusion charge"},
};
// A count, not an index: for DC, rows 0 to 17 of the table above are in use, and the case
// temperature rise is row 17. A row inserted before that one has to raise this number as well.
constexpr int kDcUnknowns = 18;  // up to the case temperature rise

// A separate table because it is no prefix of the large-signal one: rows 0 to 5 agree, but row 7
// is a voltage here and a current there. Its length, 10, takes part in the layout test below.
constexpr UnknownRole kSmallSignal[] = {
    {Q::Voltage, "base"},
    {Q::Voltage, "emitter"},
    {Q::Voltage, "collector"},
    {Q::Voltage, "inner base"},
    {Q::Voltage, "inner emitter"},
    {Q::Voltage, "inner collector"},
    {Q::Voltage, "base connector"},
    {Q::Voltage, "collector connector"},
    {Q::Current, "base current meter"},
    {Q::Current, "collector current meter"},
};

constexpr int kTerminals = 3;

}  // namespace

// The layout is recognised by its counts alone: 3 terminals with 27 internal unknowns for a
// transient, 15 for DC and 7 for AC. The result points into a static table, so it stays valid and
// is not to be freed.
const UnknownRole* known_unknown_role(int kind, int terminals, int internal, int j) {
    const UnknownRole* rows = kind == ANALYSIS_AC ? kSmallSignal : kLargeSignal;
    const int count = kind == ANALYSIS_AC          ? static_cast<int>(std::size(kSmallSignal))
                      : kind == ANALYSIS_TRANSIENT ? static_cast<int>(std::size(kLargeSignal))
                                                   : kDcUnknowns;
    // Bounding j by count, not by the table's length, keeps DC off the dynamic rows: j = 18 gives
    // null there but row 18 in a transient.
    if (terminals != kTerminals || terminals + internal != count || j < 0 || j >= count) return nullptr;
    return &rows[j];
}

}  // namespace korvel::sim
