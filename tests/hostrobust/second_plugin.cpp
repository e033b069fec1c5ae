// korvel-sim with a second plug-in of the same interface and another count of
// unknowns (star_plugin.cpp: three resistors to one inner node and a
// capacitance, one internal unknown instead of korvel's 27, 15 and 7). The
// host must size, number, condense and integrate it from the counts the
// plug-in reports; the circuits have closed-form answers.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/analyses/simulator.h"
#include "host/netlist/reader.h"
#include "host/output/results.h"

namespace {

namespace fs = std::filesystem;
using namespace korvel::sim;

constexpr double kRa = 1000, kRb = 2000, kRc = 4000, kCm = 1e-9;

const std::vector<double>& column(const ResultTable& t, const std::string& name, bool imaginary = false) {
    for (size_t i = 0; i < t.vectors.size(); ++i)
        if (t.vectors[i].name == name) return imaginary ? t.imag[i] : t.real[i];
    ADD_FAILURE() << "no vector " << name;
    static const std::vector<double> empty;
    return empty;
}

class SecondPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("korvel-second-plugin-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The netlist names the plug-in with .plugin, as a user would; nothing overrides it.
    fs::path write(const std::string& body) {
        const fs::path file = dir_ / "star.cir";
        std::ofstream(file) << "star network\n.plugin korvel " << KORVEL_STAR_PLUGIN << "\n"
                            << ".model sm korvel\n"
                            << body << ".end\n";
        return file;
    }
    RunResult run(const std::string& body) {
        RunOptions o;
        o.quiet = true;
        o.progress = false;
        return run_netlist(read_netlist(write(body).string()), o);
    }
    fs::path dir_;
};

TEST_F(SecondPlugin, OperatingPointOfTheStarMatchesItsClosedFormCondensedOrNot) {
    // Every terminal through a load to ground or the source: the inner node balances three branch currents.
    const double rlb = 1000, rlc = 3000;
    const double gb = 1 / (kRb + rlb), gc = 1 / (kRc + rlc);
    const double vm = (1 / kRa) / (1 / kRa + gb + gc);
    for (const char* condense : {"1", "0"}) {
        SCOPED_TRACE(std::string("condense=") + condense);
        RunResult r = run(std::string(".options condense=") + condense +
                          "\nV1 a 0 1\nN1 a b c sm\nRLB b 0 1k\nRLC c 0 3k\n.op\n");
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.analyses.size(), 1u);
        const ResultTable& t = r.analyses[0].table;
        EXPECT_NEAR(column(t, "n1.vm")[0], vm, 1e-12);
        EXPECT_NEAR(column(t, "v(b)")[0], vm * gb * rlb, 1e-12);
        EXPECT_NEAR(column(t, "v(c)")[0], vm * gc * rlc, 1e-12);
        EXPECT_NEAR(column(t, "n1.ia")[0], (1 - vm) / kRa, 1e-15);
        // The source delivers the current that enters A.
        EXPECT_NEAR(column(t, "i(v1)")[0], -(1 - vm) / kRa, 1e-15);
    }
}

TEST_F(SecondPlugin, InnerNodeChargesWithTheStarsTimeConstant) {
    // B and C grounded: the inner node charges through RA || RB || RC towards the divider's voltage.
    const double tau = kCm / (1 / kRa + 1 / kRb + 1 / kRc);
    const double rest = 1 / (1 / kRb + 1 / kRc), vf = rest / (kRa + rest);
    const double td = 100e-9, tr = 1e-12;
    RunResult r = run(".options reltol=1e-6\nV1 a 0 PULSE(0 1 100n 1p 1p 1 2)\nN1 a 0 0 sm\n.tran 10n 3u 0 5n\n");
    ASSERT_TRUE(r.ok) << (r.analyses.empty() ? "" : r.analyses[0].error);
    // The stress report reads korvel's channels, which this plug-in has not: no report, and no failure.
    EXPECT_TRUE(r.analyses[0].stress.devices.empty());
    const ResultTable& t = r.analyses[0].table;
    const auto& time = column(t, "time");
    const auto& vm = column(t, "n1.vm");
    ASSERT_GT(time.size(), 20u);
    double worst = 0.0;
    for (size_t i = 0; i < time.size(); ++i) {
        const double since = time[i] - td - tr;
        const double expected = since > 0 ? vf * (1 - std::exp(-since / tau)) : 0.0;
        if (time[i] < td || since > 0) worst = std::max(worst, std::fabs(vm[i] - expected));
    }
    // With reltol 1e-6 the truncation error control keeps the curve within about 1e-5 of vf.
    EXPECT_LT(worst, 1e-4 * vf) << "tau = " << tau << " s";
}

TEST_F(SecondPlugin, SmallSignalCurrentFollowsTheStarsImpedance) {
    // The small-signal kind of the plug-in has its own pattern; the current into A is 1 / (RA + RB || RC || CM).
    RunResult r = run("V1 a 0 DC 0 AC 1\nN1 a 0 0 sm\n.ac dec 5 1k 100meg\n");
    ASSERT_TRUE(r.ok) << (r.analyses.empty() ? "" : r.analyses[0].error);
    const ResultTable& t = r.analyses[0].table;
    const auto& f = column(t, "frequency");
    const auto& re = column(t, "i(v1)");
    const auto& im = column(t, "i(v1)", true);
    ASSERT_GT(f.size(), 20u);
    for (size_t i = 0; i < f.size(); ++i) {
        const std::complex<double> y_inner(1 / kRb + 1 / kRc, 2 * M_PI * f[i] * kCm);
        const std::complex<double> current = 1.0 / (kRa + 1.0 / y_inner);
        EXPECT_NEAR(std::abs(std::complex<double>(re[i], im[i]) + current), 0.0, 1e-9 * std::abs(current))
            << "f = " << f[i];
    }
}

TEST_F(SecondPlugin, KorvelSimRunsItFromTheCommandLine) {
    const fs::path netlist = write("V1 a 0 1\nN1 a 0 c sm\nRLC c 0 1k\n.op\n.tran 1u 10u\n");
    const fs::path out = dir_ / "out";
    const std::string command = std::string("'") + KORVEL_BUILD_DIR + "/korvel-sim' run '" + netlist.string() +
                                "' --out '" + out.string() + "' --quiet 2> '" + (dir_ / "err.txt").string() + "'";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ResultTable op;
    std::string error;
    ASSERT_TRUE(read_csv((out / "op.csv").string(), op, error)) << error;
    EXPECT_TRUE(fs::exists(out / "tran.csv"));
    // A to ground through RA and the branches RB and RC + 1k.
    const double g = 1 / kRb + 1 / (kRc + 1000), vm = (1 / kRa) / (1 / kRa + g);
    EXPECT_NEAR(column(op, "n1.vm")[0], vm, 1e-12);
}

}  // namespace
