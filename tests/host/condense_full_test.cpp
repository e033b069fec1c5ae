// Condensed and full solves of whole circuits: every plug-in instance
// eliminating its internal unknowns (the default) and `.options condense=0`
// must be the same Newton iteration in another order. A table of circuits
// that stress it (global feedback, a regenerative latch, a gate-level adder,
// a Schmitt trigger, a differential pair with its mirrors), every example and
// the small bench circuits, each run both ways: operating points and sweeps
// agree to 1e-9 relative, transients in their time points (within a few per
// cent) and their waveforms (within a small part of each node's swing,
// allowing an edge to move by a fraction of a per cent of the run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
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

struct Case {
    const char* name;
    const char* file;  // relative to the source tree
    // The .tran card that replaces the file's own (a shorter run), or "" to keep it.
    const char* tran;
    // How closely operating points and sweep points agree, relative (and relative to the largest of the
    // same kind): 1e-9 where Newton converges quadratically.
    double points = 1e-9;
};

const Case kCases[] = {
    {"feedback_amplifier", "tests/host/circuits/feedback_amplifier.cir", ""},
    {"relaxation_555", "tests/host/circuits/relaxation_555.cir", ""},
    {"adder4", "tests/host/circuits/adder4.cir", ""},
    {"schmitt_trigger", "tests/host/circuits/schmitt_trigger.cir", ""},
    // Its output node converges linearly (each Newton step leaves about half of the one before, at either
    // solve), so the difference that the first iteration's solve at x = 0 leaves (every junction below its
    // knee: a system singular in all but rounding) decays only as 0.5^k and ends near 1e-8.
    {"diff_pair_mirror", "tests/host/circuits/diff_pair_mirror.cir", "", 2e-8},
    {"ce_amplifier", "examples/ce_amplifier.cir", ""},
    {"half_bridge", "examples/half_bridge.cir", ".tran 50n 200u"},
    {"output_characteristics", "examples/output_characteristics.cir", ""},
    {"overcurrent_fault", "examples/overcurrent_fault.cir", ""},
    {"pnp_stage", "examples/pnp_stage.cir", ""},
    {"chain10_op", "bench/circuits/chain10_op.cir", ""},
    {"chain10_tran", "bench/circuits/chain10_tran.cir", ""},
    {"ring11_op", "bench/circuits/ring11_op.cir", ""},
    {"ring11_tran", "bench/circuits/ring11_tran.cir", ""},
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The netlist with its .tran card replaced and, for the full solve, the option after the title.
std::string variant(std::string text, const std::string& tran, bool full) {
    if (!tran.empty()) {
        std::istringstream in(text);
        std::string line, out;
        while (std::getline(in, line)) out += (line.rfind(".tran", 0) == 0 ? tran : line) + "\n";
        text = out;
    }
    if (full) text.insert(text.find('\n') + 1, ".options condense=0\n");
    return text;
}

// Operating points and sweeps: every vector at every point to 1e-9 of its value (unless the case says
// otherwise), with a floor of the same part of the largest magnitude of its kind over the whole table (voltages with
// voltages, currents with currents, each catalogue output of the instances with its own kind): a blocking junction's
// picoamperes beside the milliamperes of the circuit are rounding, not the operating point.
std::string kind_of(const std::string& name) {
    const std::string type = type_from_name(name);
    if (type != "notype") return type;
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(dot);
}

void expect_same_points(const ResultTable& c, const ResultTable& f, double relative, const std::string& what) {
    std::map<std::string, double> largest;
    for (size_t v = 0; v < f.vectors.size(); ++v)
        for (double y : f.real[v])
            largest[kind_of(f.vectors[v].name)] = std::max(largest[kind_of(f.vectors[v].name)], std::fabs(y));
    for (size_t v = 0; v < f.vectors.size(); ++v) {
        const double floor = relative * largest[kind_of(f.vectors[v].name)];
        for (size_t i = 0; i < f.real[v].size(); ++i) {
            const double a = c.real[v][i], b = f.real[v][i];
            EXPECT_NEAR(a, b, relative * std::max(std::fabs(a), std::fabs(b)) + floor)
                << what << ": " << f.vectors[v].name << " at point " << i;
        }
    }
}

// Transients: each node voltage of one run, at each of its points, within 1 % of the node's swing (plus
// 1 mV) of the other run's range over a window around that time as wide as the other run's step there (at
// least 0.1 % of the run): between two of its points a run knows its waveform only as the straight line,
// so an edge that one run resolves inside a long step of the other is not a different waveform.
struct Departure {
    int outside = 0;
    double worst = 0.0, when = 0.0;
};

Departure departure(const ResultTable& one, const ResultTable& other, size_t v, double tol) {
    const std::vector<double>& t1 = one.real[0];
    const std::vector<double>& t2 = other.real[0];
    const std::vector<double>& y1 = one.real[v];
    const std::vector<double>& y2 = other.real[v];
    const std::string& name = other.vectors[v].name;
    const double least = 1e-3 * (t2.back() - t2.front());
    Departure d;
    size_t j = 0;
    for (size_t i = 0; i < t1.size(); ++i) {
        while (j + 2 < t2.size() && t2[j + 1] <= t1[i]) ++j;
        const double window = std::max(least, t2[j + 1] - t2[j]);
        const double from = std::max(t1[i] - window, t2.front()), to = std::min(t1[i] + window, t2.back());
        double lo = testing::at_time(other, name, from), hi = lo;
        const double end = testing::at_time(other, name, to);
        lo = std::min(lo, end), hi = std::max(hi, end);
        for (size_t k = 0; k < t2.size(); ++k)
            if (t2[k] >= from && t2[k] <= to) lo = std::min(lo, y2[k]), hi = std::max(hi, y2[k]);
        const double off = std::max(lo - y1[i], y1[i] - hi);
        if (off > tol) ++d.outside;
        if (off > d.worst) d.worst = off, d.when = t1[i];
    }
    return d;
}

void expect_same_waveforms(const ResultTable& c, const ResultTable& f, const std::string& what) {
    for (size_t v = 1; v < f.vectors.size(); ++v) {
        const std::string& name = f.vectors[v].name;
        if (name.rfind("v(", 0) != 0) continue;
        const auto [low, high] = std::minmax_element(f.real[v].begin(), f.real[v].end());
        const double tol = 1e-2 * (*high - *low) + 1e-3;
        for (const bool condensed_first : {true, false}) {
            const Departure d = condensed_first ? departure(c, f, v, tol) : departure(f, c, v, tol);
            EXPECT_EQ(d.outside, 0) << what << ": " << name << (condensed_first ? " condensed" : " full")
                                    << " leaves the other run's waveform by up to " << d.worst << " V (tolerance "
                                    << tol << " V) at t = " << d.when << " s";
        }
    }
}

void PrintTo(const Case& k, std::ostream* os) {
    *os << k.name;
}

class CondensedAndFull : public ::testing::TestWithParam<Case> {};

TEST_P(CondensedAndFull, GiveTheSameResults) {
    const Case& k = GetParam();
    const std::string path = std::string(KORVEL_SOURCE_DIR) + "/" + k.file;
    const std::string text = read_file(path);
    ASSERT_FALSE(text.empty()) << path;
    const RunResult c = testing::run_silently(variant(text, k.tran, false), path);
    const RunResult f = testing::run_silently(variant(text, k.tran, true), path);
    ASSERT_EQ(c.analyses.size(), f.analyses.size());
    for (size_t a = 0; a < f.analyses.size(); ++a) {
        const AnalysisResult& ac = c.analyses[a];
        const AnalysisResult& af = f.analyses[a];
        const std::string what = std::string(k.name) + " " + af.name;
        // The figures both ways, for the record.
        std::printf("%-24s %-5s condensed %6d points %7ld iterations, full %6d points %7ld iterations\n", k.name,
                    af.name.c_str(), ac.points, ac.iterations, af.points, af.iterations);
        EXPECT_EQ(ac.complete, af.complete) << what << ": " << ac.error << " / " << af.error;
        ASSERT_TRUE(af.complete) << what << ": " << af.error;
        ASSERT_TRUE(ac.complete) << what << ": " << ac.error;
        ASSERT_EQ(ac.table.vectors.size(), af.table.vectors.size()) << what;
        if (af.name != "tran") {
            ASSERT_EQ(ac.points, af.points) << what;
            EXPECT_NEAR(static_cast<double>(ac.iterations), static_cast<double>(af.iterations),
                        0.02 * static_cast<double>(af.iterations) + 1)
                << what << ": Newton iterations";
            expect_same_points(ac.table, af.table, k.points, what);
            continue;
        }
        EXPECT_NEAR(ac.points, af.points, 0.03 * af.points + 2) << what << ": time points";
        EXPECT_NEAR(static_cast<double>(ac.iterations), static_cast<double>(af.iterations),
                    0.03 * static_cast<double>(af.iterations) + 5)
            << what << ": Newton iterations";
        expect_same_waveforms(ac.table, af.table, what);
    }
}

INSTANTIATE_TEST_SUITE_P(Circuits, CondensedAndFull, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Newton's step as the simulator takes it, on the circuit's own rows: the residual of the stamped system at
// x, its solve (condensed: the terminals'), the eliminated unknowns' step, x + dx. Returns the largest move
// against the Newton tolerance (reltol 1e-3 of the value plus 1 uV, 1 pA or 1e-14 C by quantity).
double newton_step(Circuit& ckt, LinearSolver& solver, std::vector<double>& x, bool first) {
    std::vector<double> dx(x.size(), 0.0);
    LoadContext c;
    c.x = x.data();
    c.b = dx.data();
    c.first_iteration = first;
    ckt.load(c);
    EXPECT_EQ(c.singular, -1);
    EXPECT_TRUE(solver.factor(ckt.matrix));
    ckt.matrix.subtract_product(x.data(), dx.data());
    solver.solve(dx.data());
    ckt.expand(dx.data());
    double largest = 0.0;
    for (size_t k = 0; k < x.size(); ++k) {
        const Quantity q = ckt.unknowns[k].quantity;
        const double absolute = q == Quantity::Voltage ? 1e-6 : q == Quantity::Charge ? 1e-14 : 1e-12;
        largest = std::max(largest, std::fabs(dx[k]) / (1e-3 * std::fabs(x[k] + dx[k]) + absolute));
        x[k] += dx[k];
    }
    return largest;
}

TEST(CondensedAndFullStep, AtTheSolutionMovesNoUnknownEitherWay) {
    // A switch conducting 5 A into an inductive load beside the free-wheeling transistor that blocks 50 V,
    // both with milliohm connectors: at the solution a Newton step must move no unknown by more than a small
    // part of its tolerance. (Solved for the iterate instead of the step, the blocking transistor's connector
    // currents came out of the difference of two voltages near 50 V over a milliohm: they moved by a tenth
    // of their tolerance and more from one step to the next, the full and the condensed solve each by their
    // own rounding.)
    const std::string text =
        "free-wheeling\n"
        ".model sw korvel TYPE_BJT=1 TYPE_DYN=1 BN0=100 BI0=5 VEARLY=1000 M0=1.4 ISAT0=1e-9 RB0=10m RB=1m RC=1m "
        "RE=1m\n"
        ".model fw korvel TYPE_BJT=1 TYPE_FWD=1 TYPE_DYN=1 M0_FWD=1.4 ISAT0_FWD=1e-9 RB0_FWD=10m\n"
        "VCC vcc 0 dc 50\nL1 vcc ld 200u\nRL ld c 1\nNFW bfw c vcc fw\nRBFW bfw c 10\n"
        "VG g 0 dc 5\nRG g b 10\nNQ b 0 c sw\n.op\n";
    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    HostContext host;
    set_host_context(&host);
    for (const bool condensed : {true, false}) {
        std::string netlist = text;
        if (!condensed) netlist.insert(netlist.find('\n') + 1, ".options condense=0\n");
        Netlist n = parse_netlist(netlist, "step.cir");
        Circuit ckt(n, ANALYSIS_DC, library, host);
        ASSERT_EQ(ckt.condensed(), condensed);
        LinearSolver solver(false);
        std::vector<double> x(static_cast<size_t>(ckt.size()), 0.0);
        host.solution = x.data();
        int it = 1;
        while (it <= 100 && newton_step(ckt, solver, x, it == 1) > 1.0) ++it;
        ASSERT_LE(it, 100) << (condensed ? "condensed" : "full");
        newton_step(ckt, solver, x, false);  // the last of the quadratic convergence
        for (int more = 0; more < 3; ++more)
            EXPECT_LT(newton_step(ckt, solver, x, false), 1e-3)
                << (condensed ? "condensed" : "full") << ", step " << more + 2 << " after convergence";
    }
    set_host_context(nullptr);
}

}  // namespace
}  // namespace korvel::sim
