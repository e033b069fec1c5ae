// Newton's convergence criterion. The quick check of an iteration (the
// finiteness of all unknowns, the unknown that failed last, the common part
// over the unknowns it decides, then the instances' branch currents and
// charges on their wider scale) must decide as the full,
// measured pass that judges every unknown with its whole tolerance: for every
// kind of unknown, in DC and in time steps, moves near their tolerance, and
// values that are not finite.
#include "host/analyses/convergence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/circuit/circuit.h"
#include "host/devices/plugin_loader.h"
#include "host/netlist/reader.h"

using namespace korvel::sim;

namespace {

// Three stages of a ring of korvel transistors with charges: nodes, branch currents, and the instances' own
// voltages, currents, temperatures, energies and charges.
std::string three_stages() {
    std::string t =
        "ring\n.model rtl korvel TYPE_BJT=1 TYPE_DYN=1 ISAT0=1e-16 BN0=100 BI0=1 VEARLY=50 M0=1 RB0=10"
        " C0_BE=1e-12 C0_BC=5e-13 TAU_BE=1e-10 TAU_BC=5e-9\nvcc vcc 0 dc 5\n";
    for (int k = 1; k <= 3; ++k) {
        const std::string s = std::to_string(k), prev = std::to_string(k == 1 ? 3 : k - 1);
        t += "rc" + s + " vcc c" + s + " 1000\nrb" + s + " c" + prev + " b" + s + " 10000\nnq" + s + " b" + s + " 0 c" +
             s + " rtl\n";
    }
    return t + ".tran 1n 10n\n";
}

struct Tally {
    int converged = 0, failed = 0, not_finite = 0;
};

// The quick and the full check on the same moves, which must agree.
void expect_same_verdict(ConvergenceTest& test, const std::vector<double>& x, const std::vector<double>& b,
                         const StepTerms& step, Tally& tally, const std::string& what) {
    // Twice: the quick check looks first where the one before it failed, which must not change its verdict.
    const MoveTest quick = test.check(x.data(), b.data(), step, true, false);
    const MoveTest again = test.check(x.data(), b.data(), step, true, false);
    const MoveTest full = test.check(x.data(), b.data(), step, true, true);
    ASSERT_EQ(quick.converged, again.converged) << what;
    ASSERT_EQ(quick.bad, again.bad) << what;
    ASSERT_EQ(quick.converged, full.converged) << what;
    ASSERT_EQ(quick.bad, full.bad) << what;
    if (full.bad >= 0)
        ++tally.not_finite;
    else if (full.converged)
        ++tally.converged;
    else
        ++tally.failed;
}

}  // namespace

TEST(Convergence, QuickCheckDecidesAsTheFullPassForEveryKindOfUnknown) {
    const Netlist n = parse_netlist(three_stages(), "ring.cir");
    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    HostContext host;
    set_host_context(&host);
    for (const int kind : {korvel::ANALYSIS_DC, korvel::ANALYSIS_TRANSIENT}) {
        Circuit ckt(n, kind, library, host);
        ConvergenceTest test(ckt, n.options);
        const size_t size = static_cast<size_t>(ckt.size());
        std::mt19937 rng(17 + kind);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        // Values across the ranges the unknowns take (femtocoulombs to volts), either sign.
        auto value = [&] { return (unit(rng) < 0.5 ? -1 : 1) * std::pow(10.0, -16 + 17 * unit(rng)); };
        std::vector<double> x(size), b(size), hist(size);
        Tally tally;
        for (int trial = 0; trial < 3000; ++trial) {
            for (size_t k = 0; k < size; ++k) x[k] = value(), hist[k] = value();
            // Most unknowns move well within any tolerance; a few by about their common tolerance, a size that
            // decides differently on the wider and the narrower scales.
            const double spread = std::pow(10.0, -3 * unit(rng));
            for (size_t k = 0; k < size; ++k) {
                const double common = n.options.reltol * std::fabs(x[k]) + 1e-12;
                const double factor = unit(rng) < 0.03 ? 3 * unit(rng) : 1e-3 * unit(rng);
                b[k] = x[k] + (unit(rng) < 0.5 ? -1 : 1) * factor * spread * common;
            }
            if (trial % 100 == 99) {
                // A value that is not finite, at a random unknown.
                const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                      -std::numeric_limits<double>::infinity()};
                b[rng() % size] = bad[trial / 100 % 3];
            }
            const std::string what = "kind " + std::to_string(kind) + ", trial " + std::to_string(trial);
            expect_same_verdict(test, x, b, StepTerms{}, tally, what + ", DC");
            if (kind == korvel::ANALYSIS_TRANSIENT)
                expect_same_verdict(test, x, b, StepTerms{1e9 * (1 + unit(rng)), hist.data()}, tally, what + ", step");
        }
        // The cases reach all three verdicts.
        EXPECT_GT(tally.converged, 100) << kind;
        EXPECT_GT(tally.failed, 100) << kind;
        EXPECT_GT(tally.not_finite, 20) << kind;
    }
    set_host_context(nullptr);
}
