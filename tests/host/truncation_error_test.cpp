// The truncation error over the states it controls. It keeps the list of those
// states between steps; a state switched on later (a plug-in's derivative entry
// flagged in a later evaluation) must count from the next estimate on, exactly
// as for an estimate that builds its list afresh.
#include "host/analyses/truncation_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/analyses/integration.h"
#include "host/circuit/circuit.h"
#include "host/devices/plugin_loader.h"
#include "host/netlist/reader.h"

using namespace korvel::sim;

namespace {

// Two stages of korvel transistors with charges, an inductor and a capacitor: plug-in states, a host branch
// current and a host capacitor's charge.
const char* kCircuit =
    "two stages\n.model rtl korvel TYPE_BJT=1 TYPE_DYN=1 ISAT0=1e-16 BN0=100 C0_BE=1e-12 C0_BC=5e-13"
    " TAU_BE=1e-10 TAU_BC=5e-9\nvcc vcc 0 dc 5\nrc1 vcc c1 1000\nrb1 c2 b1 10000\nnq1 b1 0 c1 rtl\n"
    "rc2 vcc c2 1000\nrb2 c1 b2 10000\nnq2 b2 0 c2 rtl\nl1 c2 m 1u\nr1 m 0 100\ncl c1 0 1p\n.tran 1n 10n\n";

// Accepted points of a smooth motion of every state, each state on its own time scale and size, and the new
// point at t = 4 ns.
struct Points {
    PointHistory history;
    std::vector<double> sn, hist;
    Integration k;
};

Points smooth_points(int states) {
    Points p;
    auto value = [](int s, double t) { return std::pow(10.0, -(s % 13)) * std::sin(1e8 * t * (1 + s % 7) + s); };
    std::vector<double> s(states);
    for (int i = 0; i < states; ++i) s[i] = value(i, 0.0);
    p.history.start(0.0, s);
    p.hist.assign(states, 0.0);
    for (const double t : {1e-9, 2e-9, 3e-9}) {
        for (int i = 0; i < states; ++i) s[i] = value(i, t);
        p.history.accept(t, s, 1e9, p.hist);
    }
    p.k = integration_coefficients(IntegrationMethod::Gear2, 2, 1e-9, p.history, p.hist);
    p.sn.resize(states);
    for (int i = 0; i < states; ++i) p.sn[i] = value(i, 4e-9);
    return p;
}

}  // namespace

TEST(TruncationError, StatesSwitchedOnLaterCountAsInAFreshEstimate) {
    const Netlist n = parse_netlist(kCircuit, "two.cir");
    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    HostContext host;
    set_host_context(&host);
    Circuit ckt(n, korvel::ANALYSIS_TRANSIENT, library, host);
    const int states = ckt.state_count();
    Points p = smooth_points(states);
    TruncationError kept(ckt, n.options);
    // The states switched on one by one, the switched-off ones last: after each, the kept estimate decides
    // as a fresh one, and every state that is switched on raises it or leaves it.
    std::vector<int> order;
    for (int s = 0; s < states; ++s)
        if (!ckt.lte_enabled()[s]) order.push_back(s);
    ASSERT_GT(order.size(), 10u) << "the plug-in's states start switched off";
    double last = kept.worst_ratio(4e-9, 1e-9, p.sn, p.k, p.hist, p.history);
    int raised = 0;
    for (const int s : order) {
        ckt.enable_lte(s, 1e-12);
        const double now = kept.worst_ratio(4e-9, 1e-9, p.sn, p.k, p.hist, p.history);
        TruncationError fresh(ckt, n.options);
        ASSERT_EQ(now, fresh.worst_ratio(4e-9, 1e-9, p.sn, p.k, p.hist, p.history)) << "state " << s;
        EXPECT_GE(now, last) << "state " << s;
        raised += now > last;
        last = now;
    }
    EXPECT_GT(raised, 0);
    set_host_context(nullptr);
}
