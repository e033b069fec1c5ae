// .ic and .nodeset: a node held at a voltage through a stiff Norton source
// (1e10 S to ground, as SPICE holds them) while the phase it belongs to
// runs. An initial condition holds its node during the initial operating
// point of a transient (and its uic start): the one load with `waveforms`
// set and `transient` clear (TimeSteps::start_settings); the transient then
// runs from that point with the node free. A nodeset holds its node during
// the first solution of an operating point, which then is solved again from
// there with the node free, so that it only chooses where Newton starts.
#pragma once

#include "host/devices/element.h"
#include "host/devices/stamps.h"

namespace korvel::sim {

class NodeHold : public Element {
public:
    enum class Phase { InitialCondition, Nodeset };
    NodeHold(int node, double volts, Phase phase) : node_(node), volts_(volts), phase_(phase) {}
    void reserve(SparseMatrix& m) override { d_ = m.reserve(node_, node_); }
    void bind(const SparseMatrix& m) override { d_ = m.position(d_); }
    void load(LoadContext& c) override {
        const bool held = phase_ == Phase::Nodeset ? c.nodeset : c.uic_start || (c.waveforms && !c.transient);
        if (!held) return;
        constexpr double kStiff = 1e10;
        c.a[d_] += kStiff;
        add(c.b, node_, kStiff * volts_);
    }
    void load_ac(AcContext&) override {}

private:
    int node_;
    double volts_;
    Phase phase_;
    int d_ = 0;
};

}  // namespace korvel::sim
