// Latent-instance bypass (`.options bypass=1`): a plug-in instance whose
// inputs barely moved since its last evaluation in the same time point
// re-stamps that evaluation's linear model instead of evaluating.
// - The rules, on one instance loaded by hand: what lets a load keep the
//   model and what makes it evaluate (no permission, a new time point, a
//   terminal or an imported node voltage beyond the tolerance).
// - The kept model against no memo: the Newton step of a bypassed load
//   against that of a fresh evaluation at the same point, and the settled own
//   unknowns against the instance's own linearised rows of the full system.
// - Whole circuits (examples, bench and test circuits) with and without
//   bypass: operating points and sweeps the same bit for bit (only time
//   points bypass), transients' edges within a small part of the run, fault
//   latches at about the same time, and every time point's first load
//   evaluating every instance.
// - Threads: the same results, bit for bit, on one thread and on four.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/analyses/simulator.h"
#include "host/circuit/circuit.h"
#include "host/devices/plugin_loader.h"
#include "host/netlist/reader.h"
#include "host/output/results.h"
#include "host/solver/sparse.h"
#include "tests/host/host_test_util.h"

namespace korvel::sim {
namespace {

// ---- the rules, on one instance ----

// A common-emitter stage whose transistor imports a node voltage (its junction temperature's start, which
// an isothermal device reads at every evaluation all the same).
const char* kStage =
    "stage\n"
    ".options bypass=1\n"
    ".model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2 RB=10 RC=1 RE=1\n"
    "VCC vcc 0 5\nRB vcc b 200k\nRC vcc c 2k\nVT t 0 27\nNQ b 0 c qm TEMPJNCT0=v(t)\n.op\n";

class Stage {
public:
    Stage() : library_(PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so")) {
        set_host_context(&host_);
        netlist_ = parse_netlist(kStage, "stage.cir");
        ckt_ = std::make_unique<Circuit>(netlist_, ANALYSIS_DC, library_, host_);
        x_.assign(static_cast<size_t>(ckt_->size()), 0.0);
        host_.solution = x_.data();
        // To the operating point, evaluating at every load.
        for (int it = 0; it < 100 && step(x_, false) > 1e-3; ++it) {
        }
    }
    ~Stage() { set_host_context(nullptr); }
    Circuit& circuit() { return *ckt_; }
    PluginDevice& device() { return *ckt_->plugins[0]; }
    std::vector<double>& x() { return x_; }

    // One load at x (kept in A and rhs), with or without permission to bypass, at time t.
    void load(const std::vector<double>& x, bool may_bypass, double time = 0.0) {
        rhs.assign(x.size(), 0.0);
        LoadContext c;
        c.x = x.data();
        c.b = rhs.data();
        c.time = time;
        c.may_bypass = may_bypass;
        host_.solution = x.data();
        ckt_->load(c);
        ASSERT_EQ(c.singular, -1);
        a.assign(ckt_->matrix.real(), ckt_->matrix.real() + ckt_->matrix.nonzeros());
    }
    // Newton's step from the last load: dx, the eliminated unknowns' step included.
    std::vector<double> solve(const std::vector<double>& x) {
        std::vector<double> dx = rhs;
        EXPECT_TRUE(solver_.factor(ckt_->matrix));
        ckt_->matrix.subtract_product(x.data(), dx.data());
        solver_.solve(dx.data());
        ckt_->expand(dx.data());
        return dx;
    }
    // One Newton step at x; returns the largest move against Newton's tolerance.
    double step(std::vector<double>& x, bool may_bypass) {
        load(x, may_bypass);
        const std::vector<double> dx = solve(x);
        double largest = 0.0;
        for (size_t k = 0; k < x.size(); ++k) {
            largest = std::max(largest, std::fabs(dx[k]) / (1e-3 * std::fabs(x[k] + dx[k]) + tolerance(k)));
            x[k] += dx[k];
        }
        return largest;
    }
    double tolerance(size_t k) const {
        const Quantity q = ckt_->unknowns[k].quantity;
        return q == Quantity::Voltage ? 1e-6 : q == Quantity::Charge ? 1e-14 : 1e-12;
    }
    int node(const std::string& name) const { return ckt_->node(name); }

    std::vector<double> a, rhs;

private:
    std::shared_ptr<PluginLibrary> library_;
    HostContext host_;
    Netlist netlist_;
    std::unique_ptr<Circuit> ckt_;
    LinearSolver solver_{false};
    std::vector<double> x_;
};

TEST(BypassRules, WhatKeepsTheModelAndWhatEvaluates) {
    // From an evaluation at the operating point x, a second load at x moved as the case says. The
    // tolerance is Newton's: 1e-3 |v| + 1 uV for a voltage, 1e-3 |i| + 1 pA for the terminal currents the
    // kept model predicts (the base current's moves by 1e-3 for a base move of about 1e-3 mVt, 0.04 of
    // the base voltage's tolerance).
    struct Case {
        const char* name;
        const char* node;  // moved, or "" for none
        double by;         // in tolerances of that node
        bool may_bypass;
        double time;
        bool bypassed;
    };
    const Case cases[] = {
        {"same point", "", 0, true, 0.0, true},
        {"no permission (a time point's first load)", "", 0, false, 0.0, false},
        {"a new time point", "", 0, true, 1e-9, false},
        {"base within its tolerance", "b", 0.01, true, 0.0, true},
        {"base within its tolerance, its current beyond", "b", 0.9, true, 0.0, false},
        {"base beyond its tolerance", "b", 1.1, true, 0.0, false},
        {"collector within its tolerance", "c", 0.01, true, 0.0, true},
        {"collector beyond its tolerance", "c", 1.1, true, 0.0, false},
        {"imported node within its tolerance", "t", 0.9, true, 0.0, true},
        {"imported node beyond its tolerance", "t", 1.1, true, 0.0, false},
        {"a node it does not read", "vcc", 100, true, 0.0, true},
    };
    Stage s;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        s.load(s.x(), false);
        ASSERT_FALSE(s.device().bypassed());
        const std::vector<double> a = s.a, rhs = s.rhs;
        std::vector<double> x = s.x();
        if (*k.node) {
            double& v = x[static_cast<size_t>(s.node(k.node))];
            v += k.by * (1e-3 * std::fabs(v) + 1e-6);
        }
        const long evaluations = s.device().evaluations();
        s.load(x, k.may_bypass, k.time);
        EXPECT_EQ(s.device().bypassed(), k.bypassed);
        EXPECT_EQ(s.device().evaluations(), evaluations + (k.bypassed ? 0 : 1));
        if (k.bypassed) {
            // The kept model is the evaluation's stamp, bit for bit.
            EXPECT_EQ(s.a, a);
            EXPECT_EQ(s.rhs, rhs);
        }
    }
}

TEST(BypassRules, AKeptModelStepsAsAFreshEvaluationDoes) {
    // Within the tolerance of the evaluation's point (the terminal currents' too) the kept linear model and a fresh
    // evaluation differ by the model's second-order error: their Newton steps agree to a small part of Newton's
    // tolerance, and the bypassed step leaves the own unknowns where they are.
    Stage s;
    s.load(s.x(), false);
    std::vector<double> x = s.x();
    for (const char* n : {"b", "c"}) {
        double& v = x[static_cast<size_t>(s.node(n))];
        v += 0.01 * (1e-3 * std::fabs(v) + 1e-6);
    }
    s.load(x, true);
    ASSERT_TRUE(s.device().bypassed());
    const std::vector<double> kept = s.solve(x);
    s.load(x, false);
    ASSERT_FALSE(s.device().bypassed());
    const std::vector<double> fresh = s.solve(x);
    const int terminals_end = s.circuit().system_size();
    for (size_t k = 0; k < x.size(); ++k) {
        if (static_cast<int>(k) >= terminals_end) {
            EXPECT_EQ(kept[k], 0.0) << s.circuit().unknowns[k].name << ": held";
            continue;
        }
        EXPECT_NEAR(kept[k], fresh[k], 0.05 * (1e-3 * std::fabs(x[k]) + s.tolerance(k)))
            << s.circuit().unknowns[k].name;
    }
}

TEST(BypassRules, SettledUnknownsSolveTheInstancesOwnRowsOfTheKeptModel) {
    // After bypassed steps, settle() gives the own unknowns from the terminals. No memo: the full system
    // (condense=0) loaded at the kept evaluation's point, whose rows of the instance's own unknowns, at the
    // settled solution, must have no residual beyond rounding.
    Stage s;
    const std::vector<double> point = s.x();
    s.load(point, false);
    std::vector<double> x = point;
    for (const char* n : {"b", "c"}) {
        double& v = x[static_cast<size_t>(s.node(n))];
        v += 0.01 * (1e-3 * std::fabs(v) + 1e-6);
    }
    // Two steps the model is kept through: the terminals move, the own unknowns are held.
    for (int it = 0; it < 2; ++it) {
        s.load(x, true);
        ASSERT_TRUE(s.device().bypassed());
        const std::vector<double> dx = s.solve(x);
        for (size_t k = 0; k < x.size(); ++k) x[k] += dx[k];
    }
    std::vector<double> settled = x;
    ASSERT_TRUE(s.circuit().settle_bypassed(settled.data()));
    EXPECT_FALSE(s.circuit().settle_bypassed(settled.data())) << "settled twice";

    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    HostContext host;
    set_host_context(&host);
    std::string text = kStage;
    text.insert(text.find('\n') + 1, ".options condense=0\n");
    Netlist n = parse_netlist(text, "stage.cir");
    Circuit full(n, ANALYSIS_DC, library, host);
    ASSERT_FALSE(full.condensed());
    ASSERT_EQ(full.size(), s.circuit().size());
    std::vector<double> rhs(point.size(), 0.0);
    LoadContext c;
    c.x = point.data();
    c.b = rhs.data();
    host.solution = point.data();
    full.load(c);
    full.matrix.subtract_product(settled.data(), rhs.data());
    // Each own row against the size of its terms at the settled point.
    const std::vector<int>& rp = full.matrix.row_pointers();
    const std::vector<int>& rc = full.matrix.row_columns();
    const std::vector<int>& pos = full.matrix.row_positions();
    for (int k = s.circuit().system_size(); k < full.size(); ++k) {
        double size = 0.0;
        for (int i = rp[k]; i < rp[k + 1]; ++i)
            size = std::max(size, std::fabs(full.matrix.real()[pos[i]] * settled[rc[i]]));
        EXPECT_LE(std::fabs(rhs[k]), 1e-9 * size + 1e-18)
            << full.unknowns[k].name << " (" << full.unknowns[k].meaning << ")";
    }
    // And the settled own unknowns moved from where they were held.
    bool moved = false;
    for (size_t k = static_cast<size_t>(s.circuit().system_size()); k < x.size(); ++k)
        moved = moved || settled[k] != x[k];
    EXPECT_TRUE(moved);
    set_host_context(nullptr);
}

// ---- whole circuits ----

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The netlist with its .tran card replaced (unless tran is empty), `options` after the title and `saves`
// before the end.
std::string variant(std::string text, const std::string& tran, const std::string& options, const std::string& saves) {
    std::istringstream in(text);
    std::string line, out;
    bool first = true;
    while (std::getline(in, line)) {
        if (!tran.empty() && line.rfind(".tran", 0) == 0) line = tran;
        if (!saves.empty() && (line == ".end" || line == ".END")) out += saves + "\n";
        out += line + "\n";
        if (first) out += ".options " + options + "\n", first = false;
    }
    return out;
}

// Times at which a vector crosses the middle of its swing.
std::vector<double> crossings(const ResultTable& t, size_t v, double level) {
    const std::vector<double>& time = t.real[0];
    const std::vector<double>& y = t.real[v];
    std::vector<double> out;
    for (size_t i = 1; i < y.size(); ++i)
        if ((y[i - 1] - level) * (y[i] - level) < 0)
            out.push_back(time[i - 1] + (level - y[i - 1]) * (time[i] - time[i - 1]) / (y[i] - y[i - 1]));
    return out;
}

struct Circuits {
    const char* name;
    const char* file;  // relative to the source tree
    const char* tran;  // the .tran card that replaces the file's own, or ""
    // How far the transients' edges may move, as a part of the run.
    double edges = 2e-3;
    const char* saves = "";
};

const Circuits kCircuits[] = {
    {"feedback_amplifier", "tests/host/circuits/feedback_amplifier.cir", ""},
    {"relaxation_555", "tests/host/circuits/relaxation_555.cir", ""},
    {"adder4", "tests/host/circuits/adder4.cir", ""},
    {"schmitt_trigger", "tests/host/circuits/schmitt_trigger.cir", ""},
    {"diff_pair_mirror", "tests/host/circuits/diff_pair_mirror.cir", ""},
    {"ce_amplifier", "examples/ce_amplifier.cir", ""},
    {"half_bridge", "examples/half_bridge.cir", ".tran 50n 200u"},
    {"output_characteristics", "examples/output_characteristics.cir", ""},
    {"overcurrent_fault", "examples/overcurrent_fault.cir", "", 2e-3, ".save v(c) nq.ic nq.fault_ic"},
    {"pnp_stage", "examples/pnp_stage.cir", ""},
    {"spice_inverter_chain", "examples/spice_inverter_chain.cir", ""},
    {"chain10_op", "bench/circuits/chain10_op.cir", ""},
    {"chain10_tran", "bench/circuits/chain10_tran.cir", ""},
    {"ring11_tran", "bench/circuits/ring11_tran.cir", ""},
    // Self-heating at fixed terminal voltages: after the base step only the instance's own unknowns move,
    // from step to step (a model kept across a step would hold its temperature).
    {"self_heating", "", "", 2e-3, ".save nq.tempjnct nq.ic"},
};

const char* kSelfHeating =
    "self-heating\n"
    ".model hot korvel TYPE_DYN=1 TYPE_THERM=2 BN0=100 ISAT0=1e-14 M0=1.2 RB=1 R_THERM_I=1000 R_THERM_C=1000\n"
    "+ C_THERM_J=1e-8 C_THERM_I=1e-8 C_THERM_AMB=1e-8 TEMPAMB=27 TEMP0=27\n"
    "VB b 0 pulse(0.5 0.6 1u 10n 10n 1 2)\nVC c 0 10\nNQ b 0 c hot\n.tran 0.1u 100u\n.end\n";

void PrintTo(const Circuits& k, std::ostream* os) {
    *os << k.name;
}

bool is_latch(const std::string& vector) {
    return vector.find(".fault_") != std::string::npos;
}

void expect_same_edges(const ResultTable& b, const ResultTable& e, double part, const std::string& what) {
    const std::vector<double>& time = e.real[0];
    const double tol = part * (time.back() - time.front());
    for (size_t v = 1; v < e.vectors.size(); ++v) {
        if (is_latch(e.vectors[v].name)) continue;
        const auto [low, high] = std::minmax_element(e.real[v].begin(), e.real[v].end());
        if (*high - *low < 1e-3 * std::max(std::fabs(*high), std::fabs(*low)) + 1e-3) continue;
        const double level = 0.5 * (*low + *high);
        const std::vector<double> x = crossings(b, v, level), y = crossings(e, v, level);
        ASSERT_EQ(x.size(), y.size()) << what << ": " << e.vectors[v].name << " crosses " << level;
        double worst = 0.0;
        for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(x[i] - y[i]));
        EXPECT_LE(worst, tol) << what << ": " << e.vectors[v].name << "'s edges";
    }
}

// A fault latch: both runs latch or neither, at about the same time. (The latch comes at the first new
// step after the threshold whose half is no longer than hmin, so its time follows the step sequence: without
// bypass, reltol 0.999e-3 and 1.001e-3 latch the over-current example 2.8 us apart in its 200 us. A latch
// that a bypassed load missed would come much later or never.)
void expect_same_latches(const ResultTable& b, const ResultTable& e, const std::string& what) {
    const auto first = [](const ResultTable& t, size_t v) {
        for (size_t i = 0; i < t.real[v].size(); ++i)
            if (t.real[v][i] >= 0.5) return t.real[0][i];
        return -1.0;
    };
    const std::vector<double>& time = e.real[0];
    for (size_t v = 1; v < e.vectors.size(); ++v) {
        if (!is_latch(e.vectors[v].name)) continue;
        const double tb = first(b, v), te = first(e, v);
        EXPECT_EQ(tb < 0, te < 0) << what << ": " << e.vectors[v].name << " latches in one run only";
        EXPECT_NEAR(tb, te, 0.03 * (time.back() - time.front())) << what << ": " << e.vectors[v].name << " latches";
    }
}

class BypassAndEvaluation : public ::testing::TestWithParam<Circuits> {};

TEST_P(BypassAndEvaluation, GiveTheSameResults) {
    const Circuits& k = GetParam();
    const std::string path = *k.file ? std::string(KORVEL_SOURCE_DIR) + "/" + k.file : "self_heating.cir";
    const std::string text = *k.file ? read_file(path) : kSelfHeating;
    ASSERT_FALSE(text.empty()) << path;
    const RunResult b = testing::run_silently(variant(text, k.tran, "bypass=1", k.saves), path);
    const RunResult e = testing::run_silently(variant(text, k.tran, "bypass=0", k.saves), path);
    ASSERT_EQ(b.analyses.size(), e.analyses.size());
    for (size_t a = 0; a < e.analyses.size(); ++a) {
        const AnalysisResult& ab = b.analyses[a];
        const AnalysisResult& ae = e.analyses[a];
        const std::string what = std::string(k.name) + " " + ae.name;
        ASSERT_TRUE(ae.complete) << what << ": " << ae.error;
        ASSERT_TRUE(ab.complete) << what << ": " << ab.error;
        ASSERT_EQ(ab.table.vectors.size(), ae.table.vectors.size()) << what;
        EXPECT_EQ(ae.instance_bypasses, 0) << what;
        if (ae.name != "tran") {
            // Time points only: operating points and sweeps are the same, bit for bit.
            EXPECT_EQ(ab.instance_bypasses, 0) << what;
            EXPECT_EQ(ab.iterations, ae.iterations) << what;
            EXPECT_EQ(ab.table.real, ae.table.real) << what;
            continue;
        }
        const long loads = ab.instance_evaluations + ab.instance_bypasses;
        std::printf(
            "%-24s bypass: %6d points %7ld iterations, %5.1f %% of %ld loads bypassed; evaluating: %6d "
            "points %7ld iterations\n",
            k.name, ab.points, ab.iterations, loads ? 100.0 * ab.instance_bypasses / loads : 0.0, loads, ae.points,
            ae.iterations);
        EXPECT_GT(ab.instance_bypasses, 0) << what << ": nothing bypassed";
        // Every time point's first load evaluates every instance: at least one evaluation per instance and
        // accepted point (without bypass, every load evaluates them all).
        const long instances = ae.instance_evaluations / ae.iterations;
        EXPECT_GE(ab.instance_evaluations, instances * ab.points) << what;
        expect_same_latches(ab.table, ae.table, what);
        EXPECT_NEAR(ab.points, ae.points, 0.05 * ae.points + 3) << what << ": time points";
        expect_same_edges(ab.table, ae.table, k.edges, what);
    }
}

INSTANTIATE_TEST_SUITE_P(Circuits, BypassAndEvaluation, ::testing::ValuesIn(kCircuits),
                         [](const ::testing::TestParamInfo<Circuits>& info) { return std::string(info.param.name); });

TEST(BypassThreads, GiveTheSameResultsBitForBit) {
    // The 4-bit adder (216 instances): the bypass decisions, the kept stamps and the settled unknowns are
    // each instance's own, so one thread and four give the same table, bit for bit.
    const std::string path = std::string(KORVEL_SOURCE_DIR) + "/tests/host/circuits/adder4.cir";
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    const RunResult one = testing::run_silently(variant(text, "", "bypass=1 threads=1", ""), path);
    const RunResult four = testing::run_silently(variant(text, "", "bypass=1 threads=4", ""), path);
    ASSERT_EQ(one.analyses.size(), four.analyses.size());
    for (size_t a = 0; a < one.analyses.size(); ++a) {
        ASSERT_TRUE(one.analyses[a].complete) << one.analyses[a].error;
        EXPECT_EQ(one.analyses[a].iterations, four.analyses[a].iterations);
        EXPECT_EQ(one.analyses[a].instance_bypasses, four.analyses[a].instance_bypasses);
        EXPECT_EQ(one.analyses[a].table.real, four.analyses[a].table.real) << one.analyses[a].name;
    }
    EXPECT_GT(one.analyses.back().instance_bypasses, 0);
}

}  // namespace
}  // namespace korvel::sim
