// The transient's step control: the smallest step's default follows the finest
// time scale of the netlist rather than the length of the run, a given hmin
// holds from the first step on, the largest step without tmax is SPICE's, and
// switching edges are stepped through without a rejection after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/host/host_test_util.h"

namespace korvel::sim {
namespace {

using testing::run_text;
using testing::vec;

// A half-bridge leg switching an inductive load through free-wheeling diodes with milliohm connectors, whose
// turn-off edges need steps of some 1e-12 s; two periods in a 10 ms run.
std::string half_bridge(const std::string& options) {
    return "half bridge\n"
           ".model sw korvel TYPE_BJT=1 TYPE_FWD=1 TYPE_THERM=2 TYPE_DYN=1 BN0=100 BI0=5 VEARLY=1000 M0=1.4 "
           "ISAT0=1e-9 RB0=10m M0_FWD=1.4 ISAT0_FWD=1e-9 RB0_FWD=10m RB=1m RC=1m RE=1m LC=0 LE=0 LB=0 "
           "C0_BE=1n C0_BC=50p C0_CE=200p TAU_BE=100n TAU_BC=100n C_THERM_J=2e-4 R_THERM_I=1 C_THERM_I=2e-3 "
           "R_THERM_C=1 C_THERM_AMB=0.5 G_COND_AMB=1 TEMPAMB=TEMP TEMP0=TEMP TEMPJNCT0=TEMP\n"
           ".temp 25\nVDC vbus 0 dc 100\nNHI bhi sw vbus sw\nRBHI bhi sw 10\nNLO blo 0 sw sw\n"
           "VG g 0 pulse(0 5 0 100n 100n 2.5m 5m)\nRG g blo 10\nL1 vbus ld 1m\nRL ld sw 5\n" +
           options + ".tran 50n 10m\n.save v(sw)\n";
}

TEST(SmallestStep, ALongRunOfShortEdgesRunsAtTheDefault) {
    // 1e-9 of the run would be 1e-11 s, and the first turn-off needs less (it stopped at 43 ns).
    const RunResult r = run_text(half_bridge(""));
    ASSERT_EQ(r.analyses.size(), 1u);
    EXPECT_TRUE(r.analyses[0].complete) << r.analyses[0].error;
    EXPECT_NEAR(vec(r.analyses[0].table, "time").back(), 10e-3, 1e-12);
    // The same run with hmin at 1e-9 of tstop stops where it did.
    const RunResult tight = run_text(half_bridge(".options hmin=1e-11\n"));
    EXPECT_FALSE(tight.analyses[0].complete);
    EXPECT_NE(tight.analyses[0].error.find("below hmin = 1e-11 s"), std::string::npos) << tight.analyses[0].error;
}

TEST(SmallestStep, AGivenHminHoldsFromTheFirstStep) {
    // hmin = 100 ns with tstep 1 ns: the first step is hmin, not tstep / 10 (which stopped the run at t = 0),
    // and the source's corner at 10 ns, closer to the start than ten hmin, is not a step of its own.
    const RunResult r = run_text(
        "rc\nV1 in 0 pulse(0 1 10n 1u 1u 20u 40u)\nR1 in out 1k\nC1 out 0 1n\n.options hmin=1e-7\n.tran 1n 100u\n");
    ASSERT_EQ(r.analyses.size(), 1u);
    ASSERT_TRUE(r.analyses[0].complete) << r.analyses[0].error;
    const auto& t = vec(r.analyses[0].table, "time");
    ASSERT_GE(t.size(), 3u);
    for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 1e-7 * (1 - 1e-9)) << "point " << i;
    EXPECT_NEAR(t.back(), 100e-6, 1e-15);
}

}  // namespace
}  // namespace korvel::sim

namespace korvel::sim {
namespace {

std::string file_text(const std::string& file) {
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/" + file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(StepControl, SwitchingEdgesAreForeseenNotRejected) {
    // The truncation error of an edge that speeds up grows from step to step; a step that follows only the
    // last error is rejected on the edge again and again (at tmax = tstop / 50 these rejected 0.23, 0.22 and
    // 0.18 of their points). The step foresees the growth (0.15, 0.16 and 0.11; at tmax = tstep 0.033, 0.021
    // and 0.012), and where the error has grown since the last step it keeps a margin below the step the
    // error allows: now 0.018, 0.012 and 0.007.
    struct Case {
        const char* file;
        double rejected_per_point;
    };
    for (const Case& c : {Case{"examples/half_bridge.cir", 0.025}, Case{"bench/circuits/astable.cir", 0.017},
                          Case{"tests/host/circuits/schmitt_trigger.cir", 0.01}}) {
        const RunResult r = run_text(file_text(c.file));
        const AnalysisResult& tran = r.analyses.back();
        ASSERT_TRUE(tran.complete) << c.file << ": " << tran.error;
        EXPECT_LE(tran.rejected, c.rejected_per_point * tran.points) << c.file << ": " << tran.points << " points";
    }
}

TEST(StepControl, WithoutTmaxTheStepIsBoundedAsInSpice) {
    // An RC at rest, whose truncation error lets every step double: the steps grow to the bound and stay
    // there. Without tmax the bound is tstep or (tstop - tstart) / 50, whichever is smaller, and at least ten
    // times a given hmin; a given tmax holds as given. (The last step, onto tstop, may be longer by less than
    // ten hmin rather than leave a sliver.)
    struct Case {
        const char* lines;
        double bound;
    };
    const Case cases[] = {
        {".tran 1u 1m\n", 1e-6},
        {".tran 100u 1m\n", 20e-6},
        {".tran 100u 1m 0.9m\n", 2e-6},
        {".tran 1u 1m 0 5u\n", 5e-6},
        {".options hmin=1u\n.tran 10n 1m\n", 10e-6},
    };
    for (const Case& c : cases) {
        const RunResult r = run_text(std::string("rc at rest\nV1 in 0 dc 1\nR1 in out 1k\nC1 out 0 1n\n") + c.lines);
        ASSERT_EQ(r.analyses.size(), 1u);
        ASSERT_TRUE(r.analyses[0].complete) << c.lines << r.analyses[0].error;
        const auto& t = vec(r.analyses[0].table, "time");
        ASSERT_GE(t.size(), 3u) << c.lines;
        double longest = 0.0;
        for (size_t i = 1; i + 1 < t.size(); ++i) longest = std::max(longest, t[i] - t[i - 1]);
        EXPECT_NEAR(longest, c.bound, 1e-9 * c.bound) << c.lines;
        EXPECT_NEAR(t.back(), 1e-3, 1e-15) << c.lines;
    }
}

}  // namespace
}  // namespace korvel::sim
