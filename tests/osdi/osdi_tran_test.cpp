// Transients of korvel in ngspice against korvel-sim on
// examples/overcurrent_fault.cir: the collector current before the trip
// follows the same waveform, and the over-current fault latches at the same
// time, the plug-in's step requests bounding ngspice's steps. A fault trips
// in the step after the current crossed IBREAK_C, so the trip time is the
// crossing plus about two of the host's own steps: with the largest step of
// both held to 100 ns the latches come 20 ns apart (81.626 us in korvel-sim,
// 81.646 us in ngspice, measured). Left to their own steps they do not:
// korvel-sim's Gear-2 takes 2 us steps on the smooth current ramp and trips
// at 88.14 us, ngspice's at 81.62 us.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/osdi/osdi_hosts.h"

namespace korvel::osdi::testing {
namespace {

// The example's circuit without its analysis cards.
std::string example_circuit(const std::string& name) {
    std::istringstream in(read_text(std::string(KORVEL_SOURCE_DIR) + "/examples/" + name));
    std::string line, body;
    while (std::getline(in, line))
        if (line.rfind(".tran", 0) != 0 && line.rfind(".save", 0) != 0 && line.rfind(".end", 0) != 0)
            body += line + "\n";
    return body;
}

double first_time_at_one(const std::vector<double>& time, const std::vector<double>& flag) {
    for (size_t i = 0; i < time.size(); ++i)
        if (flag[i] > 0.5) return time[i];
    return -1.0;
}

// Whether a transient's time axis reaches its stop time.
bool ran_to(const std::vector<double>& time, double stop) {
    return !time.empty() && time.back() >= stop * (1 - 1e-9);
}

double value_at(const std::vector<double>& time, const std::vector<double>& v, double t) {
    for (size_t i = 1; i < time.size(); ++i)
        if (time[i] >= t) return v[i - 1] + (t - time[i - 1]) / (time[i] - time[i - 1]) * (v[i] - v[i - 1]);
    return v.back();
}

TEST(OsdiTran, OvercurrentFaultTripsAtTheSameTimeInBothHosts) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const std::string folder = sim::testing::temp_folder("osdi_tran_fault");
    const std::string circuit = example_circuit("overcurrent_fault.cir");
    sim::RunResult k = run_korvel_sim(circuit + ".tran 100n 200u 0 100n\n.end\n");
    ASSERT_TRUE(k.ok && k.analyses[0].complete);
    const ResultTable& ks = k.analyses[0].table;
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(ngspice_table(circuit,
                              "save v(c) @nq[fault_ic] @nq[ic]\ntran 100n 200u 0 100n\nwrite " + folder +
                                  "/fault.raw v(c) @nq[fault_ic] @nq[ic]",
                              folder, "fault", ng, error))
        << error;
    const auto* ng_time = find_vec(ng, "time");
    const auto* ng_flag = find_vec(ng, "v(@nq[fault_ic])");
    const auto* ng_ic = find_vec(ng, "i(@nq[ic])");
    ASSERT_TRUE(ng_time && ng_flag && ng_ic);
    ASSERT_TRUE(ran_to(*ng_time, 200e-6)) << "ngspice stopped at " << ng_time->back() << " s";
    const auto* ks_time = find_vec(ks, "time");
    const auto* ks_flag = find_vec(ks, "nq.fault_ic");
    const auto* ks_ic = find_vec(ks, "nq.ic");
    ASSERT_TRUE(ks_time && ks_flag && ks_ic);
    const double t_ks = first_time_at_one(*ks_time, *ks_flag), t_ng = first_time_at_one(*ng_time, *ng_flag);
    ASSERT_GT(t_ks, 0.0);
    ASSERT_GT(t_ng, 0.0);
    EXPECT_NEAR(t_ng, t_ks, 100e-9) << "korvel-sim " << t_ks << " s, ngspice " << t_ng << " s";
    // Before the trip the collector current ramps through the inductive load;
    // the two integrators (Gear-2, trapezoidal) agree to 0.5 % of IBREAK_C.
    for (double t = 15e-6; t < std::min(t_ks, t_ng) * 0.98; t += 5e-6)
        EXPECT_NEAR(value_at(*ng_time, *ng_ic, t), value_at(*ks_time, *ks_ic, t), 0.075) << "t = " << t;
}

// The half-bridge example's first four switching periods with the transient
// thermal network: away from the edges (2 us either side of each) the switch
// node, both collector currents and both junction temperatures follow
// korvel-sim's (measured: 0.11 mV, 3.9 mA, 0.12 K). ngspice integrates with
// Gear-2 here, as korvel-sim does on the edges: with its default trapezoidal rule the
// capacitor branch currents of the switched-off transistor keep the error of
// the turn-off edge from step to step (0.4 A through its collector-emitter
// capacitance while the switch node stands still), which its truncation
// error test on the charges does not see, and that device heats by 7 K in
// 200 us instead of 0.3 K. (ngspice runs the example's 1 ms too, but there
// the lower junction drifts to 0.34 K from korvel-sim's; the test stops at
// 200 us.)
TEST(OsdiTran, HalfBridgeWaveformsFollowKorvelSim) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const std::string folder = sim::testing::temp_folder("osdi_tran_half_bridge");
    std::string circuit = example_circuit("half_bridge.cir");
    sim::RunResult k = run_korvel_sim(circuit + ".tran 50n 200u\n.end\n");
    ASSERT_TRUE(k.ok && k.analyses[0].complete);
    const ResultTable& ks = k.analyses[0].table;
    // ngspice takes no parameter given as the name TEMP: the three fields
    // that restate the default are left out.
    const std::string restated = " TEMPAMB=TEMP TEMP0=TEMP TEMPJNCT0=TEMP";
    const size_t at = circuit.find(restated);
    ASSERT_NE(at, std::string::npos);
    circuit.erase(at, restated.size());
    const std::string vectors = "v(sw) @nlo[ic] @nhi[ic] @nlo[tempjnct] @nhi[tempjnct]";
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(ngspice_table(circuit + ".options method=gear\n",
                              "save " + vectors + "\ntran 50n 200u\nwrite " + folder + "/hb.raw " + vectors, folder,
                              "hb", ng, error))
        << error;
    struct Pair {
        const char *ours, *theirs;
        double tolerance;
    };
    const Pair pairs[] = {{"v(sw)", "v(sw)", 1e-3},
                          {"nlo.ic", "i(@nlo[ic])", 0.01},
                          {"nhi.ic", "i(@nhi[ic])", 0.01},
                          {"nlo.tempjnct", "v(@nlo[tempjnct])", 0.2},
                          {"nhi.tempjnct", "v(@nhi[tempjnct])", 0.2}};
    const auto& ks_t = *find_vec(ks, "time");
    const auto* ng_t = find_vec(ng, "time");
    ASSERT_TRUE(ng_t);
    // A run that gave up ("timestep too small") still writes its raw file.
    ASSERT_TRUE(ran_to(*ng_t, 200e-6)) << "ngspice stopped at " << ng_t->back() << " s";
    for (const Pair& p : pairs) {
        const auto* a = find_vec(ks, p.ours);
        const auto* b = find_vec(ng, p.theirs);
        ASSERT_TRUE(a && b) << p.ours;
        double worst = 0.0, when = 0.0;
        for (double t = 2e-6; t < 200e-6; t += 0.5e-6) {
            const double phase = std::fmod(t, 25e-6);
            if (phase < 2e-6 || phase > 23e-6) continue;
            const double d = std::fabs(value_at(ks_t, *a, t) - value_at(*ng_t, *b, t));
            if (d > worst) worst = d, when = t;
        }
        EXPECT_LE(worst, p.tolerance) << p.ours << " at " << when << " s";
    }
}

}  // namespace
}  // namespace korvel::osdi::testing
