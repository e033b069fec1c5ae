// .ic and .nodeset with SPICE's meaning: an initial condition holds its node
// for the transient's initial operating point only, a nodeset chooses where
// the operating point's Newton starts and is released (checked on a latch
// whose two states ngspice finds from the same nodesets).
#include <gtest/gtest.h>

#include <cmath>

#include "tests/host/host_test_util.h"
#include "tests/host/ngspice_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

// The capacitor starts at the .ic voltage and discharges through R: 2 V exp(-t / 1 ms).
const char* kDischarge = "rc discharge\nV1 in 0 0\nR1 in out 1k\nC1 out 0 1u\n.ic v(out)=2\n.options reltol=1e-6\n";

// Two cross-coupled inverters: either transistor may be the one that conducts.
std::string latch(const std::string& nodesets) {
    return "latch\n.model qn npn(IS=1e-15 BF=100)\nVCC vcc 0 5\nR1 vcc c1 1k\nR2 vcc c2 1k\nRB1 c2 b1 10k\n"
           "RB2 c1 b2 10k\nQ1 c1 b1 0 qn\nQ2 c2 b2 0 qn\n" +
           nodesets + ".op\n";
}

}  // namespace

TEST(InitialConditions, IcHoldsTheTransientStartOnly) {
    for (const char* tran : {".tran 10u 3m\n", ".tran 10u 3m uic\n"}) {
        auto r = run_text(std::string(kDischarge) + tran + ".op\n");
        ASSERT_TRUE(r.ok) << r.analyses[0].error;
        const ResultTable& t = r.analyses[0].table;
        EXPECT_NEAR(vec(t, "v(out)")[0], 2.0, 1e-8) << tran;
        for (double time : {0.5e-3, 1e-3, 2e-3})
            EXPECT_NEAR(at_time(t, "v(out)", time), 2.0 * std::exp(-time / 1e-3), 2e-3 * std::exp(-time / 1e-3))
                << tran << " t = " << time;
        // The operating point of its own knows nothing of the .ic.
        EXPECT_NEAR(vec(r.analyses[1].table, "v(out)")[0], 0.0, 1e-12) << tran;
    }
}

TEST(InitialConditions, NodesetIsReleased) {
    // A divider has one solution: a nodeset far from it must not shift it.
    auto r = run_text("divider\nV1 a 0 10\nR1 a m 1k\nR2 m 0 3k\n.nodeset v(m)=1\n.op\n");
    ASSERT_TRUE(r.ok);
    EXPECT_NEAR(vec(r.analyses[0].table, "v(m)")[0], 7.5, 1e-9);
}

TEST(InitialConditions, NodesetChoosesTheLatchStateAsNgspice) {
    std::string exe;
    const bool have_ngspice = find_ngspice(exe);
    std::string dir = temp_folder("nodeset_latch");
    struct Case {
        const char* nodesets;
        bool c1_low;
    } cases[] = {{".nodeset v(c1)=0 v(c2)=5\n", true}, {".nodeset v(c1)=5 v(c2)=0\n", false}};
    for (const auto& c : cases) {
        auto r = run_text(latch(c.nodesets));
        ASSERT_TRUE(r.ok) << r.analyses[0].error;
        const ResultTable& t = r.analyses[0].table;
        double c1 = vec(t, "v(c1)")[0], c2 = vec(t, "v(c2)")[0];
        EXPECT_EQ(c1 < 1.0, c.c1_low) << c.nodesets << " v(c1) = " << c1;
        EXPECT_EQ(c2 < 1.0, !c.c1_low) << c.nodesets << " v(c2) = " << c2;
        if (!have_ngspice) continue;
        ResultTable ng;
        std::string err;
        ASSERT_TRUE(run_ngspice(latch(c.nodesets) + ".end\n", dir, "latch", ng, err)) << err;
        // The same state; the levels differ by ngspice's gmin and the Early-free gains only.
        EXPECT_NEAR(c1, vec(ng, "v(c1)")[0], 5e-3) << c.nodesets;
        EXPECT_NEAR(c2, vec(ng, "v(c2)")[0], 5e-3) << c.nodesets;
    }
    std::filesystem::remove_all(dir);
}

// A .dc sweep starts from the state the nodesets choose and follows it.
TEST(InitialConditions, NodesetChoosesTheStateADcSweepStartsFrom) {
    for (bool c1_low : {true, false}) {
        std::string text = latch(c1_low ? ".nodeset v(c1)=0 v(c2)=5\n" : ".nodeset v(c1)=5 v(c2)=0\n");
        text.replace(text.find(".op"), 3, ".dc VCC 5 4 -0.5");
        auto r = run_text(text);
        ASSERT_TRUE(r.ok) << r.analyses[0].error;
        for (double v : vec(r.analyses[0].table, "v(c1)")) EXPECT_EQ(v < 1.0, c1_low) << v;
    }
}

TEST(InitialConditions, BadLines) {
    struct Case {
        const char* line;
        const char* message;
    } cases[] = {
        {".ic v(a)", "t.cir:3: .ic: expected v(node)=value, got 'v(a)'"},
        {".ic a=1", "expected v(node)=value"},
        {".nodeset v(0)=1", "ground cannot be set"},
        {".ic v(a)=1 v(a)=2", "v(a) is given twice"},
        {".ic v(nowhere)=1", "t.cir:3: v(nowhere): no such node in the circuit"},
    };
    for (const auto& c : cases) {
        try {
            run_text(std::string("t\nR1 a 0 1k\n") + c.line + "\n.tran 1u 10u\n");
            ADD_FAILURE() << "accepted: " << c.line;
        } catch (const NetlistError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.line << " -> " << e.what();
        }
    }
}
