// Newton on the plug-in's current-controlled junctions: operating points of
// bipolar circuits that plain Newton overshot into the blocking branch of
// their junctions (and that needed gmin stepping) converge without it, and
// time steps move rising junction currents along their law. (That the solution is the same is the condensed/full
// table's business: it holds both to 1e-9 of each other and to their transients.)
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/host/host_test_util.h"

namespace korvel::sim {
namespace {

using testing::run_text;

std::string operating_point_of(const std::string& file, const std::string& options = "") {
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/" + file);
    std::stringstream text;
    std::string line;
    while (std::getline(in, line)) {
        const std::string head = line.substr(0, 5);
        if (head == ".tran" || head == ".dc V" || head == ".save" || head == ".end" || head == ".op") continue;
        text << line << "\n";
    }
    text << options << ".op\n.end\n";
    return text.str();
}

TEST(JunctionLimiting, BipolarOperatingPointsConvergeWithoutGminStepping) {
    // (circuit, most iterations): the feedback amplifier took 190 iterations through gmin stepping; the 555's
    // latch made plain Newton, gmin and source stepping all fail.
    const struct {
        const char* file;
        int most;
    } cases[] = {{"tests/host/circuits/feedback_amplifier.cir", 40},
                 {"tests/host/circuits/relaxation_555.cir", 120},
                 {"tests/host/circuits/schmitt_trigger.cir", 60},
                 {"tests/host/circuits/diff_pair_mirror.cir", 60}};
    for (const auto& k : cases) {
        const RunResult r = run_text(operating_point_of(k.file));
        ASSERT_EQ(r.analyses.size(), 1u) << k.file;
        const AnalysisResult& op = r.analyses[0];
        ASSERT_TRUE(op.complete) << k.file << ": " << op.error;
        EXPECT_FALSE(op.gmin_stepping) << k.file;
        EXPECT_FALSE(op.source_stepping) << k.file;
        EXPECT_LE(op.iterations, k.most) << k.file;
    }
}

TEST(JunctionLimiting, TimeStepsMoveRisingJunctionCurrentsAlongTheirLaw) {
    // A ring oscillator's junctions turn on at every edge; taken as if the law were linear, a rising current
    // climbed a decade in several iterations (4.61 a point); along the law 4.18.
    std::ifstream in(std::string(KORVEL_SOURCE_DIR) + "/bench/circuits/ring11_tran.cir");
    std::stringstream text;
    text << in.rdbuf();
    const RunResult r = run_text(text.str());
    const AnalysisResult& tran = r.analyses.back();
    ASSERT_TRUE(tran.complete) << tran.error;
    EXPECT_LT(static_cast<double>(tran.iterations) / tran.points, 4.4) << tran.iterations << " / " << tran.points;
}

}  // namespace
}  // namespace korvel::sim
