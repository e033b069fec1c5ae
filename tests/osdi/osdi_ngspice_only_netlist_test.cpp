// A netlist only ngspice runs: korvel inside a subcircuit, a .meas of the
// amplified swing and a .control loop over three temperatures. Each
// temperature's operating point agrees with korvel-sim's run of the same
// stage, written flat with .temp, and so does the measured swing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "tests/osdi/osdi_hosts.h"

namespace korvel::osdi::testing {
namespace {

const char* kModel =
    ".model small_npn korvel TYPE_BJT=1 BN0=200 BI0=5 VEARLY=100 M0=1 ISAT0=1e-16\n"
    "+ RB0=10 RB=50 RC=1 RE=0.5 LC=0 LB=0 LE=0 C0_BE=10p C0_BC=2p C0_CE=1p TAU_BE=0.5n TAU_BC=20n\n";
const char* kStage = "R1 vcc b 47k\nR2 b 0 10k\nRCL vcc out 2.2k\nREM e 0 470\nC1 in b 10u\nNQ b e out small_npn\n";
const char* kSources = "VCC vcc 0 dc 12\nVIN in 0 dc 0 sin(0 10m 1k)\n";
constexpr double kTemperatures[] = {-25, 25, 75};

// The number after "name = " in ngspice's printout, NaN when absent.
double printed(const std::string& log, const std::string& name, size_t from = 0) {
    const size_t at = log.find(name + " = ", from);
    if (at == std::string::npos) return std::nan("");
    return std::strtod(log.c_str() + at + name.size() + 3, nullptr);
}

TEST(OsdiNgspiceOnly, SubcircuitMeasureAndTemperatureLoop) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const std::string folder = sim::testing::temp_folder("osdi_ngspice_only");
    const std::string netlist = std::string("korvel in a subcircuit, measured, over temperatures\n") + kModel +
                                ".subckt stage in out vcc\n" + kStage + ".ends\n" + kSources +
                                "X1 in out vcc stage\n.tran 10u 3m\n.meas tran vpp PP v(out) from=1m to=3m\n"
                                ".control\nset numdgt=12\nforeach t -25 25 75\n  option temp = $t\n  op\n"
                                "  print v(x1.e) @n.x1.nq[ic]\nend\nrun\n.endc\n.end\n";
    const NgspiceRun r = run_ngspice_osdi(netlist, folder, "only");
    ASSERT_TRUE(r.exited) << r.log;
    size_t from = 0;
    for (double t : kTemperatures) {
        const std::string flat =
            std::string("flat stage\n") + kModel + kStage + kSources + ".temp " + std::to_string(t) + "\n";
        sim::RunResult k = run_korvel_sim(flat + ".op\n.end\n");
        ASSERT_TRUE(k.ok && k.analyses[0].complete);
        const double e = (*find_vec(k.analyses[0].table, "v(e)"))[0];
        const double ic = (*find_vec(k.analyses[0].table, "nq.ic"))[0];
        from = r.log.find("v(x1.e) = ", from);
        ASSERT_NE(from, std::string::npos) << r.log;
        EXPECT_NEAR(printed(r.log, "v(x1.e)", from), e, 2e-6 * e) << "at " << t << " degrees";
        EXPECT_NEAR(printed(r.log, "@n.x1.nq[ic]", from), ic, 2e-6 * ic) << "at " << t << " degrees";
        ++from;
    }
    // The swing at the last temperature of the loop, 75 degrees.
    const size_t at = r.log.find("vpp");
    ASSERT_NE(at, std::string::npos) << r.log;
    const double vpp = std::strtod(r.log.c_str() + r.log.find('=', at) + 1, nullptr);
    sim::RunResult k =
        run_korvel_sim(std::string("flat stage\n") + kModel + kStage + kSources + ".temp 75\n.tran 10u 3m\n.end\n");
    ASSERT_TRUE(k.ok && k.analyses[0].complete);
    const auto& time = *find_vec(k.analyses[0].table, "time");
    const auto& out = *find_vec(k.analyses[0].table, "v(out)");
    double lo = 1e300, hi = -1e300;
    for (size_t i = 0; i < time.size(); ++i)
        if (time[i] >= 1e-3) lo = std::min(lo, out[i]), hi = std::max(hi, out[i]);
    // Both hosts' own steps sample the sine's peaks: 1 % of the swing.
    EXPECT_NEAR(vpp, hi - lo, 0.01 * (hi - lo)) << "ngspice .meas " << vpp << ", korvel-sim " << hi - lo;
}

}  // namespace
}  // namespace korvel::osdi::testing
