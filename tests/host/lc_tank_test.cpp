// A high-Q LC tank against its closed form: started with `uic` from a
// charged capacitor (an inductor without ic= starts at no current), and its
// amplitude over a hundred cycles with every integration method (Gear-2
// damps an oscillation at too few points per period).
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tests/host/host_test_util.h"

namespace korvel::sim {
namespace {

using testing::run_text;
using testing::vec;

// L = 1 uH, C = 1 nF (5.03 MHz), R = 1 MOhm across them (Q = R sqrt(C/L) = 31 623): the amplitude decays as
// exp(-t / (2 R C)) = exp(-t / 2 ms).
constexpr double kL = 1e-6, kC = 1e-9, kR = 1e6;

std::string tank(const std::string& method, const std::string& tstop) {
    return "lc tank\n.options method=" + method + "\nC1 a 0 1n ic=1\nL1 a 0 1u\nR1 a 0 1meg\n.tran 1n " + tstop +
           " uic\n";
}

// The amplitude at each point from the tank's energy, v^2 + (L / C) i^2, against the closed form.
double worst_amplitude_error(const ResultTable& t) {
    const auto& ts = vec(t, "time");
    const auto& v = vec(t, "v(a)");
    const auto& i = vec(t, "i(l1)");
    double worst = 0;
    for (size_t k = 0; k < ts.size(); ++k) {
        const double amplitude = std::sqrt(v[k] * v[k] + kL / kC * i[k] * i[k]);
        worst = std::max(worst, std::fabs(amplitude - std::exp(-ts[k] / (2 * kR * kC))));
    }
    return worst;
}

TEST(LcTank, UicStartsFromTheChargedCapacitorWithNoInductorCurrent) {
    // The inductor has no ic=: it starts at 0 A (a short would take the capacitor's stiff start source, 1e4 A).
    const RunResult r = run_text(tank("trap", "1u"));
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const ResultTable& t = r.analyses[0].table;
    EXPECT_NEAR(vec(t, "v(a)")[0], 1.0, 1e-6);
    EXPECT_NEAR(vec(t, "i(l1)")[0], 0.0, 1e-9);
    // From there the energy swings between the two: v^2 + (L / C) i^2 stays 1 (less the slow decay).
    EXPECT_LT(worst_amplitude_error(t), 2e-3);
}

TEST(LcTank, KeepsItsAmplitudeOverAHundredCyclesWithEveryMethod) {
    for (const char* method : {"auto", "gear", "trap"}) {
        const RunResult r = run_text(tank(method, "20u"));
        ASSERT_TRUE(r.ok) << method << ": " << r.analyses[0].error;
        EXPECT_LT(worst_amplitude_error(r.analyses[0].table), 0.015) << method;
    }
}

}  // namespace
}  // namespace korvel::sim
