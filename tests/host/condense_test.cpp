// The elimination of a plug-in instance's own unknowns: the reduced block and
// the back-substitution against a dense solve of the whole system, pivots
// off the diagonal, a pivot that vanishes between iterations, a singular
// internal block; and whole circuits solved condensed and in full.
#include "host/solver/condense.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host/circuit/circuit.h"
#include "host/devices/plugin_loader.h"
#include "host/netlist/reader.h"
#include "tests/host/host_test_util.h"

namespace korvel::sim {
namespace {

using Dense = std::vector<std::vector<double>>;

// Gaussian elimination with partial pivoting on the whole system.
std::vector<double> dense_solve(Dense a, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t k = 0; k < n; ++k) {
        size_t p = k;
        for (size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[p][k])) p = i;
        std::swap(a[k], a[p]);
        std::swap(b[k], b[p]);
        for (size_t i = k + 1; i < n; ++i) {
            const double m = a[i][k] / a[k][k];
            for (size_t j = k; j < n; ++j) a[i][j] -= m * a[k][j];
            b[i] -= m * b[k];
        }
    }
    std::vector<double> x(n);
    for (size_t k = n; k-- > 0;) {
        double s = b[k];
        for (size_t j = k + 1; j < n; ++j) s -= a[k][j] * x[j];
        x[k] = s / a[k][k];
    }
    return x;
}

// A device's system: cells with their values (repeated cells add), a right-hand side.
struct Block {
    int n, kept;
    std::vector<std::pair<int, int>> cells;
    std::vector<double> values;
    std::vector<double> rhs;

    Dense dense() const {
        Dense a(n, std::vector<double>(n, 0.0));
        for (size_t c = 0; c < cells.size(); ++c)
            if (cells[c].first >= 0) a[cells[c].first][cells[c].second] += values[c];
        return a;
    }
};

void assemble(DeviceElimination& e, const Block& b) {
    e.assemble(b.values.data());
    for (int i = 0; i < b.n; ++i) e.rhs()[i] = b.rhs[i];
}

// Eliminates, solves the kept block densely and back-substitutes: the whole solution.
std::vector<double> condensed_solve(DeviceElimination& e, const Block& b) {
    assemble(e, b);
    if (!e.planned() || !e.zeros_hold() || !e.eliminate()) {
        assemble(e, b);
        EXPECT_EQ(e.plan(), -1);
        assemble(e, b);
        EXPECT_TRUE(e.eliminate());
    }
    Dense s(b.kept, std::vector<double>(b.kept, 0.0));
    std::vector<double> r(b.kept);
    for (int i = 0; i < b.kept; ++i) {
        r[i] = e.rhs()[i];
        for (int j = 0; j < b.kept; ++j)
            if (e.kept_slot(i, j) >= 0) s[i][j] = e.values()[e.kept_slot(i, j)];
    }
    std::vector<double> x = dense_solve(s, r);
    x.resize(b.n);
    e.back_substitute(x.data());
    return x;
}

void expect_same_solution(const std::vector<double>& x, const std::vector<double>& ref, const char* what) {
    ASSERT_EQ(x.size(), ref.size());
    for (size_t k = 0; k < x.size(); ++k)
        EXPECT_NEAR(x[k], ref[k], 1e-11 * (1.0 + std::fabs(ref[k]))) << what << " x" << k;
}

// A connector and a junction, in the shape of the transistor's rows: terminal 0 and 1 kept; inner node 2
// joined to terminal 0 through a branch current 3 whose row has no resistance (a zero diagonal), junction
// current 4 from the inner node to terminal 1 with its conductance row, a probe 5 of the inner voltage, and
// a dropped cell (a grounded terminal's entry).
Block connector_block(double g_junction) {
    Block b{6, 2, {}, {}, {}};
    auto add = [&](int i, int j, double v) { b.cells.push_back({i, j}), b.values.push_back(v); };
    add(0, 3, 1.0), add(2, 3, -1.0);                                // branch current into terminal 0, out of node 2
    add(3, 0, 1.0), add(3, 2, -1.0), add(3, 3, 0.0);                // v0 - v2 - 0 * i = 0
    add(2, 4, 1.0), add(1, 4, -1.0);                                // junction current from node 2 into terminal 1
    add(4, 2, -g_junction), add(4, 1, g_junction), add(4, 4, 1.0);  // i4 - g (v2 - v1) = rhs
    add(5, 5, 1.0), add(5, 2, -1.0);                                // probe: x5 - v2 = 0
    add(0, 0, 1e-3), add(1, 1, 2e-3), add(1, 1, 5e-4);              // terminal loads, one position twice
    b.cells.push_back({-1, -1}), b.values.push_back(123.0);         // dropped
    b.rhs = {1e-3, -2e-3, 0.0, 0.0, 0.7 * g_junction, 0.0};
    return b;
}

// A random sparse block: a diagonal that is sometimes zero, off-diagonal couplings, a dense kept part.
Block random_block(unsigned seed, int n, int kept) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Block b{n, kept, {}, {}, {}};
    for (int i = 0; i < n; ++i) {
        b.cells.push_back({i, i});
        b.values.push_back(i >= kept && i % 3 == 0 ? 0.0 : 4.0 + u(rng));
        for (int c = 0; c < 3; ++c) {
            int j = static_cast<int>(rng() % n);
            b.cells.push_back({i, j}), b.values.push_back(u(rng));
            b.cells.push_back({j, i}), b.values.push_back(u(rng));
        }
        b.rhs.push_back(u(rng));
    }
    return b;
}

TEST(DeviceElimination, ReducedBlockAndBackSubstitutionSolveTheWholeSystem) {
    std::vector<std::pair<const char*, Block>> cases = {
        {"connector with a zero resistance", connector_block(0.04)},
        {"random 12 x 12, 3 kept", random_block(1, 12, 3)},
        {"random 30 x 30, 3 kept", random_block(7, 30, 3)},
        {"random 18 x 18, 2 kept", random_block(11, 18, 2)},
    };
    for (auto& [what, b] : cases) {
        DeviceElimination e;
        e.configure(b.n, b.kept, b.cells, nullptr);
        expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), what);
        // A second iteration with other values runs the same plan.
        for (double& v : b.values) v *= 1.25;
        expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), what);
    }
}

TEST(DeviceElimination, APivotThatVanishesMakesTheInstancePlanAgain) {
    // Internal unknowns 2 and 3 with the block [[p, 1], [1, 0.5]]: p's row and column are the shortest, so
    // the plan pivots on p; when p becomes 0 (the block stays regular) the elimination must refuse and plan
    // anew.
    Block b{4, 2, {}, {}, {1.0, -2.0, 0.5, 3.0}};
    auto add = [&](int i, int j, double v) { b.cells.push_back({i, j}), b.values.push_back(v); };
    add(2, 2, 0.8), add(2, 3, 1.0), add(3, 2, 1.0), add(3, 0, 1.0), add(3, 1, 1.0);
    add(0, 3, 1.0), add(1, 2, 1.0), add(0, 0, 2.0), add(1, 1, 3.0), add(1, 3, 1.0), add(3, 3, 0.5);
    DeviceElimination e;
    e.configure(b.n, b.kept, b.cells, nullptr);
    expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), "p = 0.8");
    b.values[0] = 0.0;
    assemble(e, b);
    EXPECT_FALSE(e.eliminate());
    expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), "p = 0");
}

TEST(DeviceElimination, ACellThatTurnsNonzeroJoinsTheStructure) {
    // Planned while the connector's resistance (3, 3) and a coupling (5, 4) are exactly 0, so the plan
    // leaves them out; when they become nonzero the guard check must send the instance to plan again.
    Block b = connector_block(0.04);
    b.cells.push_back({5, 4}), b.values.push_back(0.0);
    DeviceElimination e;
    e.configure(b.n, b.kept, b.cells, nullptr);
    expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), "zeros");
    for (size_t c = 0; c < b.cells.size(); ++c)
        if (b.cells[c] == std::make_pair(3, 3) || b.cells[c] == std::make_pair(5, 4)) b.values[c] = -0.5;
    assemble(e, b);
    EXPECT_FALSE(e.zeros_hold());
    expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), "nonzero");
    // Back to 0: the cells stay in the structure (no plan again), and the solution is still the whole one.
    for (size_t c = 0; c < b.cells.size(); ++c)
        if (b.cells[c] == std::make_pair(3, 3) || b.cells[c] == std::make_pair(5, 4)) b.values[c] = 0.0;
    assemble(e, b);
    EXPECT_TRUE(e.zeros_hold());
    expect_same_solution(condensed_solve(e, b), dense_solve(b.dense(), b.rhs), "zeros again");
}

TEST(DeviceElimination, InstancesWithTheSameStructureAndValuesShareOnePlan) {
    Block b = connector_block(0.04);
    EliminationPlans plans;
    DeviceElimination first, second;
    first.configure(b.n, b.kept, b.cells, &plans);
    second.configure(b.n, b.kept, b.cells, &plans);
    condensed_solve(first, b);
    condensed_solve(second, b);
    EXPECT_EQ(first.shared_plan(), second.shared_plan());
}

TEST(DeviceElimination, SingularInternalBlockNamesAnInternalUnknown) {
    // Node 2 and node 3 joined only to each other: their block has no pivot in the second column.
    Block b{4, 2, {{0, 0}, {1, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}}, {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, {0, 0, 0, 0}};
    DeviceElimination e;
    e.configure(b.n, b.kept, b.cells, nullptr);
    assemble(e, b);
    const int bad = e.plan();
    EXPECT_GE(bad, b.kept);
    EXPECT_FALSE(e.planned());
}

// Whole circuits: condensed and in full give the same results to rounding (operating points and sweeps)
// or, in a transient whose time steps follow the rounding too, to well within its truncation error (node
// voltages at the full run's time points).
void expect_same_runs(const std::string& text, double tolerance) {
    using testing::run_text;
    RunResult condensed = run_text(text);
    const size_t title = text.find('\n') + 1;
    RunResult full = run_text(text.substr(0, title) + ".options condense=0\n" + text.substr(title));
    ASSERT_EQ(condensed.analyses.size(), full.analyses.size());
    for (size_t a = 0; a < full.analyses.size(); ++a) {
        const ResultTable& tc = condensed.analyses[a].table;
        const ResultTable& tf = full.analyses[a].table;
        ASSERT_TRUE(condensed.analyses[a].complete) << condensed.analyses[a].error;
        ASSERT_TRUE(full.analyses[a].complete) << full.analyses[a].error;
        ASSERT_EQ(tc.vectors.size(), tf.vectors.size());
        const bool transient = tf.vectors[0].name == "time";
        for (size_t v = transient ? 1 : 0; v < tf.vectors.size(); ++v) {
            const auto& name = tf.vectors[v].name;
            if (transient && name.rfind("v(", 0) != 0) continue;
            for (size_t i = 0; i < tf.real[v].size(); ++i) {
                const double want = tf.real[v][i];
                const double got = transient ? testing::at_time(tc, name, tf.real[0][i]) : tc.real[v][i];
                EXPECT_NEAR(got, want, tolerance * (1.0 + std::fabs(want))) << name << " at point " << i;
            }
        }
    }
}

TEST(CondensedCircuit, AgreesWithTheFullSystem) {
    // An npn switch with connector resistances of 0 (zero diagonals in its branch rows), its static
    // thermal network and free-wheeling diode on; then a pnp stage in a transient with charges (chgtol
    // 1e-16 C: at the default 1e-14 C the truncation error of a picofarad's charge may reach millivolts a
    // step at any reltol, and the two runs' steps, which part by rounding, then part by as much).
    expect_same_runs(
        "switch\n.model sw korvel TYPE_BJT=1 TYPE_FWD=1 TYPE_THERM=1 TYPE_DYN=1 BN0=80 ISAT0=1e-12 RB=0 RC=0 "
        "RE=0 LB=0 LC=0 LE=0 TEMPAMB=25 TEMP0=25\n"
        "vcc vcc 0 dc 12\nvb in 0 dc 0.9\nrl vcc c 100\nrb in b 1k\nnq1 b 0 c sw\n.op\n.dc vb 0.5 1.2 0.05\n",
        1e-9);
    expect_same_runs(
        "pnp stage\n.model pp korvel TYPE_BJT=-1 TYPE_DYN=1 BN0=60 ISAT0=1e-14 RB=5 RC=0.5 RE=0.2 LB=1n LC=1n LE=1n "
        "C0_BE=1e-12 C0_BC=5e-13 TAU_BE=1e-9 TEMPAMB=27 TEMP0=27\n"
        "vee vee 0 dc -5\nvin in 0 dc 0 pulse(0 -2 10n 5n 5n 100n 200n)\nrl vee c 1k\nrb in b 10k\nnq1 b 0 c pp\n"
        ".options reltol=1e-6 chgtol=1e-16\n.tran 1n 400n\n",
        1e-4);
}

TEST(CondensedCircuit, GivingUpTheCondensationRebuildsTheFullSystem) {
    // The fall-back for an internal block without a pivot: after uncondense() the circuit loads exactly
    // what a circuit built without condensation loads.
    const std::string text =
        "ce\n.model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 RB=10 RC=1 RE=0 TEMPAMB=27 TEMP0=27\n"
        "vcc vcc 0 dc 5\nrc vcc c 1k\nrb vcc b 470k\nnq1 b 0 c qm\n.op\n";
    const size_t title = text.find('\n') + 1;
    Netlist condensed_list = parse_netlist(text, "test.cir");
    Netlist full_list = parse_netlist(text.substr(0, title) + ".options condense=0\n" + text.substr(title), "test.cir");
    auto library = PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libkorvel.so");
    HostContext host;
    set_host_context(&host);
    {
        Circuit fallen(condensed_list, ANALYSIS_DC, library, host);
        Circuit full(full_list, ANALYSIS_DC, library, host);
        ASSERT_TRUE(fallen.condensed());
        ASSERT_LT(fallen.system_size(), full.system_size());
        fallen.uncondense();
        EXPECT_FALSE(fallen.condensed());
        ASSERT_EQ(fallen.system_size(), full.system_size());
        ASSERT_EQ(fallen.matrix.nonzeros(), full.matrix.nonzeros());
        std::vector<double> x(full.size(), 0.3), b1(full.size()), b2(full.size());
        LoadContext c1, c2;
        c1.x = c2.x = x.data();
        c1.b = b1.data(), c2.b = b2.data();
        fallen.load(c1);
        full.load(c2);
        EXPECT_EQ(c1.singular, -1);
        for (int k = 0; k < full.matrix.nonzeros(); ++k) EXPECT_EQ(fallen.matrix.real()[k], full.matrix.real()[k]);
        EXPECT_EQ(b1, b2);
    }
    set_host_context(nullptr);
}

}  // namespace
}  // namespace korvel::sim
