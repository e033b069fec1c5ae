// The thermal network as unknowns of the host's system: rises over TEMPAMB at
// the junction (x15), chip (x16) and case (x17), the radiated heat (x14) and,
// in the transient kind, the heat stored at the three nodes (x22..x24).
//
// Row convention of the block: row k states 0 = sum of its entries without
// bit 0x80 times x[column] - r_k. The node rows 15..17 are heat balances (heat
// leaving the node equals r15, the loss power, at the junction); row 14 is a
// Newton step towards x14 = p_rad, its two 0x80 entries being the slopes of
// that part and r14 its negated value. The storage rows state stored heat =
// C (temperature - reference); the node's entry on its storage unknown carries
// the host's derivative coefficient in[3] and bit 0x01, so the host adds the
// history term and the node sees C dT/dt.
#include "thermal/thermal_network.h"

#include <bit>
#include <cstdint>

#include "model/steps.h"
#include "params/param_table.h"
#include "plugin/host_interface.h"
#include "thermal/heat_flow.h"

namespace korvel {

namespace {

struct Storage {
    Entry node;      // node row, storage column: in[3]
    Entry row_node;  // storage row, node column: C
    Entry row_own;   // storage row, own column: -1
    Unknown heat;
    double capacity;
    double reference;  // temperature at which the stored heat is 0
};

void stamp_storage(Evaluation& ev, const Storage& s, double ambient) {
    ev.v(s.node) = ev.in[3];
    ev.set_flag(s.node, FLAG_DERIVATIVE_COEFFICIENT);
    ev.v(s.row_node) = s.capacity;
    ev.r(s.heat) += (s.reference - ambient) * s.capacity;
    ev.v(s.row_own) = -1.0;
}

// The flows leave p_cond, p_conv and p_rad. An isothermal device's case sits
// at TEMPAMB, so its flows depend on parameter values only: the memo's
// isothermal part says that the three fields hold them for the values as they
// are, and nothing else writes those fields.
void heat_flows(Evaluation& ev) {
    auto& st = ev.st;
    auto& s = st.s;
    const bool isothermal = !st.flags.therm_on;
    if (isothermal && memo_holds(st.flags, kMemoIsothermalFlows)) return;
    const HeatFlows flows = heat_flows(s.temp_case, ev.param(TEMPAMB), ambient_path(ev));
    s.p_cond = flows.conduction;
    s.p_conv = flows.convection;
    s.p_rad = flows.radiation;
    if (isothermal) memo_keep(st.flags, kMemoIsothermalFlows);
}

}  // namespace

void heat_flows_and_source(Evaluation& ev) {
    auto& s = ev.st.s;
    const auto& f = ev.st.flags;
    heat_flows(ev);

    // A transistor shorted by its collector-emitter fault resistor no longer
    // heats; a negative loss never cools the junction.
    const bool shorted = f.fault_vce || f.fault_ic || f.fault_temp;
    const bool heating = f.therm_on && !shorted && s.p_el_prev > 0.0;
    ev.r(Unknown::RiseJunction) = heating ? s.p_el_prev : 0.0;
}

void stamp_thermal_network(Evaluation& ev) {
    ev.st.words.stamp_entries = kDcEntries;
    // An isothermal network's conductances pin its rises to zero.
    if (!ev.st.flags.therm_on) {
        stamp_network(ev, kIsothermalConductance, kIsothermalConductance, kIsothermalConductance, ambient_path(ev));
        return;
    }
    const AmbientPath path = ambient_path(ev);
    stamp_network(ev, bounded_conductance(ev.param(R_THERM_I), kParams[R_THERM_I].lower),
                  bounded_conductance(ev.param(R_THERM_C), kParams[R_THERM_C].lower), ambient_conductance(path), path);
}

void stamp_thermal_storage(Evaluation& ev) {
    if (ev.kind != ANALYSIS_TRANSIENT) return;  // the DC system has no storage unknowns
    if (ev.st.flags.therm_transient == 0) {
        stamp_storage_without_heat(ev);
        return;
    }
    const auto& s = ev.st.s;
    const double ambient = ev.param(TEMPAMB);
    stamp_storage(ev,
                  {Entry::StoreJunctionNode, Entry::StoreJunctionRowNode, Entry::StoreJunctionRowOwn,
                   Unknown::HeatJunction, ev.param(C_THERM_J), ev.param(TEMPJNCT0)},
                  ambient);
    stamp_storage(ev,
                  {Entry::StoreChipNode, Entry::StoreChipRowNode, Entry::StoreChipRowOwn, Unknown::HeatChip,
                   ev.param(C_THERM_I), s.temp_intr0},
                  ambient);
    stamp_storage(ev,
                  {Entry::StoreCaseNode, Entry::StoreCaseRowNode, Entry::StoreCaseRowOwn, Unknown::HeatCase,
                   ev.param(C_THERM_AMB), s.temp_case0},
                  ambient);
}

}  // namespace korvel
