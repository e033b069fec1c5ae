// The large-signal stamps read through the row convention: derivatives of
// every 0x80 entry against central differences of the right-hand side, the
// npn/pnp mirror, Kirchhoff and shift invariance, the switches' effect on
// entries and bits, and hostile solution vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "model/unknowns.h"
#include "tests/model/model_case.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Builds a device instance from a parameter list, feeds it hand-made solution vectors, and
// compares the entries, right-hand sides and flags that come back with closed-form values or with
// a second evaluation. Most tests share one path: knees_of runs an all-zero evaluation and reads
// the knee currents, bias_cases turns them into five vectors, and evaluate_at runs one vector and
// copies the results. The host's buffers and state always belong to its latest evaluation, so
// state checks must come before the next call. Vectors have 30 unknowns for the transient kind and
// are cut to 18 for DC. Entries are addressed by their position in the stamp pattern, 63 for DC
// and 105 for transient, so a change of pattern order invalidates the numbers used here.
constexpr double kCoefficient = 1e6;  // in[3] of the transient evaluations

// TYPE_BJT has to stay the first pair, because the leakage test switches polarity by assigning to
// values[0]. Some tests append a second pair for a parameter already listed, such as TYPE_DYN 0
// after TYPE_DYN 1, and expect the later one to count.
ParamValues device_params(double type_bjt) {
    return {{TYPE_BJT, type_bjt},
            {TYPE_FWD, 1},
            {TYPE_DYN, 1},
            {VEARLY, 50},
            {RB0, 1.0},
            {RB0_FWD, 0.5},
            {BI0, 2},
            {TAU_BE, 1e-9},
            {TAU_BC, 2e-9},
            {LC, 1e-9},
            {RC, 0.2},
            {LB, 2e-9},
            {RB, 0.5},
            {LE, 3e-9},
            {RE, 0.1}};
}

// Holds copies rather than pointers into the host, so that two evaluations of one host can be
// compared after the second has overwritten the buffers.
struct Snapshot {
    std::vector<double> values, rhs;
    std::vector<uint8_t> flags;
};

// The length of x must match the host's kind. A failed evaluation is recorded without stopping, so
// the copies are taken in that case too.
Snapshot evaluate_at(TestHost& host, const std::vector<double>& x, double coefficient = kCoefficient) {
    host.set_solution(x);
    EXPECT_EQ(host.evaluate(0.0, coefficient), RESULT_OK);
    return {std::vector<double>(host.values(), host.values() + host.entries()),
            std::vector<double>(host.rhs(), host.rhs() + host.unknowns()),
            std::vector<uint8_t>(host.flags(), host.flags() + host.entries())};
}

// Unknowns that carry a physical node voltage or branch current; a pnp
// mirror negates them and keeps the npn-oriented junction currents, charges
// and thermal unknowns.
bool is_physical(int u) {
    // Indices 0 to 6 are node voltages and 7 to 9 branch currents. 18 and 19 are the far nodes of
    // the base-collector and collector-emitter capacitors, which exist in the transient kind.
    return u <= 9 || u == 18 || u == 19;
}

// Takes its argument by value, so the caller's npn vector survives. The loop runs to the vector's
// own length, which lets the same rule serve 18 and 30 unknowns.
std::vector<double> mirrored(std::vector<double> x) {
    for (size_t u = 0; u < x.size(); ++u)
        if (is_physical(static_cast<int>(u))) x[u] = -x[u];
    return x;
}

struct Knees {
    double be, bc, fd;
};

// The evaluation comes first because the knee currents are read from the state it leaves behind.
// It also overwrites the host's values and right-hand side, so a test that prepares those buffers
// by hand must not call this afterwards.
Knees knees_of(TestHost& host) {
    evaluate_at(host, std::vector<double>(host.unknowns(), 0.0));
    const auto& s = host.state().s;
    return {s.I_knee_be, s.I_knee_bc, s.I_knee_fd};
}

// Solution vectors in each junction state (npn orientation of the nodes).
struct BiasCase {
    const char* name;
    std::vector<double> x;
};

// The order matters: tests pick case 0 as conducting, 1 as forward active and 2 as blocking by
// index. Only the last two cases use the knees. The vectors have the transient length, and a DC
// test has to resize them to 18 before use.
std::vector<BiasCase> bias_cases(const Knees& k) {
    auto vector = [](double x3, double x4, double x5, double x10, double x11, double x12, double x18, double x19) {
        std::vector<double> x(30, 0.0);
        // The outer nodes sit a few hundredths of a volt away from the inner ones, so that the
        // connector and bulk branches carry a voltage and do not drop out of the checks.
        x[0] = x3 + 0.02;
        x[1] = x4 - 0.01;
        x[2] = x5 + 0.05;
        x[3] = x3;
        x[4] = x4;
        x[5] = x5;
        x[6] = x3 + 0.01;
        x[7] = 2e-3;
        x[8] = 1e-5;
        x[9] = 1.9e-3;
        // Unknowns 10, 11 and 12 are the base-emitter, base-collector and diode currents. The knee
        // cases scale exactly these, for example 1.05 times the base-emitter knee to land just
        // above it.
        x[10] = x10;
        x[11] = x11;
        x[12] = x12;
        x[13] = 0.5;
        x[18] = x18;
        x[19] = x19;
        // Unknowns 25, 26 and 27 are the three depletion charges. Nonzero values make their rows
        // show both the stored charge and the charge computed from the voltage.
        x[25] = 1e-11;
        x[26] = -2e-12;
        x[27] = 3e-12;
        x[28] = 1e-12;
        x[29] = 2e-13;
        return x;
    };
    // The fourth case puts the base-emitter and diode currents above their knees and the
    // base-collector current below; the fifth puts all three below. Together they cover both sides
    // of the base-emitter and diode knees.
    return {
        {"all conducting", vector(0.72, 0.01, 0.3, 2e-3, 3e-4, 4e-3, 0.35, -0.2)},
        {"forward active", vector(0.7, 0.0, 5.0, 1e-3, -1e-9, -1e-3, 4.5, -1.0)},
        {"all blocking", vector(-0.4, 0.2, 4.0, -1e-3, -2e-5, -1e-4, 3.5, 0.6)},
        {"near the knees", vector(0.3, 0.0, 0.25, 1.05 * k.be, 0.95 * k.bc, 1.03 * k.fd, 0.1, 0.05)},
        {"just below the knees", vector(0.3, 0.0, 0.25, 0.97 * k.be, 0.9 * k.bc, 0.96 * k.fd, 0.1, 0.05)},
    };
}

// d(-r_row)/dx_col for the junction and depletion charge rows against the sum
// of the row's 0x80 entries at that column, for every unknown.
void check_row_derivatives(TestHost& host, const std::vector<double>& x) {
    const int rows_checked[] = {10, 11, 12, 25, 26, 27};
    // The result of this first evaluation is dropped. The base snapshot then comes from an
    // evaluation whose predecessor was at the same x, not at the last perturbed vector of an
    // earlier bias case.
    evaluate_at(host, x);
    const Snapshot base = evaluate_at(host, x);
    const int n = host.unknowns();
    // A dense table with row * n + column as its index. Entries are added up, since several may
    // share one position, and those without the 0x80 bit are left out because they are not
    // derivatives.
    std::vector<double> analytic(30 * n, 0.0);
    for (int e = 0; e < host.entries(); ++e)
        if (base.flags[e] & FLAG_LINEARISED) analytic[host.rows()[e] * n + host.columns()[e]] += base.values[e];

    for (int col = 0; col < n; ++col) {
        // The step is relative so that it suits volts, amperes and charges alike: 0.72 V moves by
        // 7.2e-7 V, and an unknown at 0 by 1e-9. The knee cases lie at least 3 % from their knees,
        // so a relative change of 1e-6 cannot carry a current across one.
        const double h = x[col] != 0.0 ? 1e-6 * std::fabs(x[col]) : 1e-9;
        std::vector<double> up = x, down = x;
        up[col] += h;
        down[col] -= h;
        const Snapshot plus = evaluate_at(host, up);
        const Snapshot minus = evaluate_at(host, down);
        for (int row : rows_checked) {
            const double fd = -(plus.rhs[row] - minus.rhs[row]) / (2 * h);
            const double expected = analytic[row * n + col];
            // The tolerance scales with the larger of the two numbers, so a dependence that has no
            // entry fails as well: expected is then 0 while fd is not. The 1e-30 lets a column
            // pass where both are 0.
            EXPECT_NEAR(fd, expected, 1e-6 * std::max(std::fabs(expected), std::fabs(fd)) + 1e-30)
                << "row " << row << " column " << col;
        }
    }
}

}  // namespace

TEST(Stamps, LinearisedEntriesAreTheDerivativesOfTheirRows) {
    for (double type : {1.0, -1.0}) {
        auto host = make_instance(ANALYSIS_TRANSIENT, device_params(type));
        const Knees knees = knees_of(*host);
        // With a knee at 0 the two knee cases would put a zero current into that junction and test
        // nothing near the bend, so the test stops here instead of passing emptily.
        ASSERT_GT(knees.be, 0.0);
        ASSERT_GT(knees.bc, 0.0);
        ASSERT_GT(knees.fd, 0.0);
        for (const BiasCase& c : bias_cases(knees)) {
            SCOPED_TRACE(std::string(c.name) + (type > 0 ? " npn" : " pnp"));
            check_row_derivatives(*host, type > 0 ? c.x : mirrored(c.x));
        }
    }
}

TEST(Stamps, JunctionStatesSelectTheirEntries) {
    auto host = make_instance(ANALYSIS_TRANSIENT, device_params(1.0));
    const Knees knees = knees_of(*host);
    const auto cases = bias_cases(knees);
    const Snapshot on = evaluate_at(*host, cases[0].x);
    // Conducting: transport entries with the gains, slope in the 0x80 entry.
    const auto& s = host->state().s;
    // The three factors of the base-emitter current add up to 0, as the current entering the base
    // and collector leaves through the emitter. With Bn = 251.45 they are 1, -252.45 and 251.45.
    EXPECT_EQ(on.values[7], 1.0);
    EXPECT_EQ(on.values[8], -(s.Bn + 1.0));
    // EXPECT_EQ takes its arguments by reference, which a state double on a 4-byte boundary does
    // not allow. The unary plus makes an aligned temporary; the same is done wherever a state
    // field is handed over directly.
    EXPECT_EQ(on.values[9], +s.Bn);
    EXPECT_EQ(on.values[0], 1.0);
    EXPECT_EQ(on.values[1], -(s.Bi + 1.0));
    EXPECT_EQ(on.values[2], +s.Bi);
    EXPECT_LT(on.values[12], 0.0);
    EXPECT_EQ(on.values[13], 0.0);
    // The Early factor uses the inner collector-emitter voltage: 0.3 - 0.01 = 0.29 V over VEARLY =
    // 50 V gives 1.0058, so Bn = 251.45.
    EXPECT_DOUBLE_EQ(s.Bn, 250.0 * (1.0 + (0.3 - 0.01) / 50.0));

    // This evaluation replaces the state that s refers to, so the gain checks above have to stay
    // in front of it.
    const Snapshot off = evaluate_at(*host, cases[2].x);
    for (int e : {0, 1, 2, 7, 8, 9, 5, 12, 18}) EXPECT_EQ(off.values[e], 0.0) << e;
    // A blocking junction swaps roles between two neighbouring entries: the slope entry goes to 0
    // and the next one, 0 while conducting, becomes -1e9. Its size is the inverse of the 1e-9
    // reported as g_be.
    for (int e : {6, 13, 19}) EXPECT_EQ(off.values[e], -1e9) << e;
    // Blocking rows hold minus the node voltage.
    EXPECT_DOUBLE_EQ(off.rhs[10], -(-0.4 - 0.2));
    // Row 11 uses the inner base minus the inner collector, so -4.4 V appears as 4.4. Row 12 uses
    // the inner emitter minus the inner collector, so -3.8 V appears as 3.8.
    EXPECT_DOUBLE_EQ(off.rhs[11], -(-0.4 - 4.0));
    EXPECT_DOUBLE_EQ(off.rhs[12], -(0.2 - 4.0));
    EXPECT_EQ(+host->state().s.I_be, 0.0);
    EXPECT_EQ(+host->state().s.g_be, 1e-9);
    // The diode keeps its node entries while blocking.
    EXPECT_EQ(off.values[14], 1.0);
    EXPECT_EQ(off.values[15], -1.0);
}

TEST(Stamps, PnpMirrorsNpn) {
    auto npn = make_instance(ANALYSIS_TRANSIENT, device_params(1.0));
    auto pnp = make_instance(ANALYSIS_TRANSIENT, device_params(-1.0));
    const Knees knees = knees_of(*npn);
    // The knees themselves are not needed here. The call gives the pnp host the same preceding
    // evaluation as the npn host, so both enter the comparison with the same history.
    knees_of(*pnp);
    // A term linking a mirrored unknown to an npn-oriented one picks up a single sign and belongs
    // in this list. A term within one group, such as the junction's own slope in entry 12, picks
    // up none or two and must stay equal.
    const std::vector<int> signed_entries = {0,  1,  2,  3,  4,  7,  8,  9,  10, 11, 14,  15, 16,
                                             17, 72, 73, 74, 75, 77, 78, 79, 80, 82, 83,  84, 85,
                                             87, 88, 89, 90, 92, 93, 94, 95, 97, 98, 101, 102};
    for (const BiasCase& c : bias_cases(knees)) {
        SCOPED_TRACE(c.name);
        const Snapshot a = evaluate_at(*npn, c.x);
        const Snapshot b = evaluate_at(*pnp, mirrored(c.x));
        for (int e = 0; e < 105; ++e) {
            const bool flips = std::find(signed_entries.begin(), signed_entries.end(), e) != signed_entries.end();
            // Equality is exact because changing a sign loses no bits, so the mirrored evaluation
            // has to go through the same arithmetic. Entries that are 0 pass either way, since 0.0
            // and -0.0 compare equal.
            EXPECT_EQ(b.values[e], flips ? -a.values[e] : a.values[e]) << "entry " << e;
            EXPECT_EQ(b.flags[e], a.flags[e]) << "entry " << e;
        }
        for (int r = 0; r < 30; ++r) {
            // The diode's leakage into the inner emitter and collector flows
            // the other way in a pnp.
            const bool flips = r == 4 || r == 5;
            EXPECT_EQ(b.rhs[r], flips ? -a.rhs[r] : a.rhs[r]) << "row " << r;
        }
        // By offset and copy: the state doubles lie on 4-byte boundaries.
        const auto double_at = [](const StateDoubles& s, size_t offset) {
            double value;
            std::memcpy(&value, reinterpret_cast<const char*>(&s) + offset, sizeof value);
            return value;
        };
        const StateDoubles& sa = npn->state().s;
        const StateDoubles& sb = pnp->state().s;
        // These fields must agree with their signs, not just in size: the state reports currents
        // and voltages in npn orientation for a pnp too.
        for (const size_t field :
             {offsetof(StateDoubles, I_be),  offsetof(StateDoubles, I_bc), offsetof(StateDoubles, I_fd),
              offsetof(StateDoubles, I_c),   offsetof(StateDoubles, I_b),  offsetof(StateDoubles, Bn),
              offsetof(StateDoubles, Bi),    offsetof(StateDoubles, g_be), offsetof(StateDoubles, g_bc),
              offsetof(StateDoubles, g_fwd), offsetof(StateDoubles, g_ce), offsetof(StateDoubles, S_bjt),
              offsetof(StateDoubles, C_be),  offsetof(StateDoubles, C_bc), offsetof(StateDoubles, C_ce),
              offsetof(StateDoubles, Ube),   offsetof(StateDoubles, Ubc),  offsetof(StateDoubles, Uce),
              offsetof(StateDoubles, U_fd),  offsetof(StateDoubles, I_cc), offsetof(StateDoubles, I_bb)})
            EXPECT_EQ(double_at(sb, field), double_at(sa, field)) << "state double at byte " << field;
    }
}

TEST(Stamps, LeakageOfTheDiodeFollowsThePolarity) {
    ParamValues values = device_params(1.0);
    values.push_back({ISAT0_FWD, 1e-6});
    auto npn = make_instance(ANALYSIS_DC, values);
    values[0] = {TYPE_BJT, -1.0};
    auto pnp = make_instance(ANALYSIS_DC, values);
    // Everything but the inner collector is at 0 V, so the diode sees 0 - (-0.5) = 0.5 V and the
    // leakage is 1e-6 * tanh(0.5), about 4.6e-7 A. It leaves node 4 and enters node 5 with equal
    // size.
    std::vector<double> x(18, 0.0);
    x[4] = 0.0;
    x[5] = -0.5;  // npn: inner emitter above inner collector, the diode's forward sense
    const Snapshot a = evaluate_at(*npn, x, 0.0);
    const Snapshot b = evaluate_at(*pnp, mirrored(x), 0.0);
    const double leakage = 1e-6 * std::tanh(0.5);
    EXPECT_DOUBLE_EQ(a.rhs[4], -leakage);
    EXPECT_DOUBLE_EQ(a.rhs[5], leakage);
    // The pnp's physical leakage runs from its inner collector to its inner emitter.
    EXPECT_DOUBLE_EQ(b.rhs[4], leakage);
    EXPECT_DOUBLE_EQ(b.rhs[5], -leakage);
}

TEST(Stamps, NodeRowsObeyKirchhoffAndACommonShiftChangesNothing) {
    // Unknowns 7, 8 and 9 are missing on purpose: they are branch currents, so their rows are not
    // current sums and a voltage shift does not apply to them.
    const int node_rows[] = {0, 1, 2, 3, 4, 5, 6, 18, 19};
    for (double type : {1.0, -1.0}) {
        auto host = make_instance(ANALYSIS_TRANSIENT, device_params(type));
        const Knees knees = knees_of(*host);
        for (const BiasCase& c : bias_cases(knees)) {
            SCOPED_TRACE(c.name);
            const std::vector<double> x = type > 0 ? c.x : mirrored(c.x);
            const Snapshot a = evaluate_at(*host, x);
            // What a column's unknown sends out of one node must arrive at another, so its entries
            // over all node rows cancel. The small tolerance is for rounding among entries as
            // large as 1e6.
            std::vector<double> column_sum(30, 0.0);
            for (int e = 0; e < 105; ++e)
                for (int r : node_rows)
                    if (host->rows()[e] == r) column_sum[host->columns()[e]] += a.values[e];
            for (int col = 0; col < 30; ++col) EXPECT_NEAR(column_sum[col], 0.0, 1e-9) << "column " << col;
            double rhs_sum = 0.0;
            for (int r : node_rows) rhs_sum += a.rhs[r];
            // Exactly 0 is required, with no tolerance: the leakage in rows 4 and 5 is one number
            // with opposite signs.
            EXPECT_EQ(rhs_sum, 0.0);

            std::vector<double> shifted = x;
            for (int u : node_rows) shifted[u] += 3.25;
            const Snapshot b = evaluate_at(*host, shifted);
            // The tolerance is relative to the entry, so an entry that is 0 must remain exactly 0
            // after the shift. The others may move by the rounding of voltage differences taken at
            // a higher level.
            for (int e = 0; e < 105; ++e) EXPECT_NEAR(b.values[e], a.values[e], 1e-9 * std::fabs(a.values[e])) << e;
            for (int r = 0; r < 30; ++r) EXPECT_NEAR(b.rhs[r], a.rhs[r], 1e-12) << "row " << r;
        }
    }
}

TEST(Stamps, DcKindHasNoTimeDerivatives) {
    auto host = make_instance(ANALYSIS_DC, device_params(1.0));
    std::vector<double> x = bias_cases(knees_of(*host))[0].x;
    x.resize(18);
    // A nonzero coefficient is passed although the kind is DC. If the inductance entries used it,
    // entry 25 would read -1e-9 * 1e6 = -1e-3 instead of 0.
    const Snapshot a = evaluate_at(*host, x, kCoefficient);
    for (int e = 0; e < 63; ++e) EXPECT_EQ(a.flags[e] & FLAG_DERIVATIVE_COEFFICIENT, 0) << e;
    EXPECT_EQ(a.values[25], 0.0);
    EXPECT_EQ(a.values[31], 0.0);
    EXPECT_EQ(a.values[37], 0.0);
    EXPECT_EQ(a.values[26], -0.2);
    EXPECT_EQ(a.values[32], -0.5);
    EXPECT_EQ(a.values[38], -0.1);
    EXPECT_EQ(host->state().words.stamp_entries, 63);
    EXPECT_EQ(host->state().words.trace[1], 63);
    EXPECT_EQ(host->state().words.trace[3], 0);
    EXPECT_TRUE(host->guards_intact());
}

TEST(Stamps, TransientKindCarriesTheDerivativeCoefficient) {
    auto host = make_instance(ANALYSIS_TRANSIENT, device_params(-1.0));
    const std::vector<double> x = mirrored(bias_cases(knees_of(*host))[0].x);
    const Snapshot a = evaluate_at(*host, x, kCoefficient);
    const auto& s = host->state().s;
    for (int e : {25, 31, 37, 72, 73, 77, 78, 87, 88, 97, 98, 101, 102})
        EXPECT_EQ(a.flags[e] & FLAG_DERIVATIVE_COEFFICIENT, FLAG_DERIVATIVE_COEFFICIENT) << e;
    // Inductance times coefficient with a minus sign: LC, LB and LE give -1e-3, -2e-3 and -3e-3.
    EXPECT_DOUBLE_EQ(a.values[25], -1e-9 * kCoefficient);
    EXPECT_DOUBLE_EQ(a.values[31], -2e-9 * kCoefficient);
    EXPECT_DOUBLE_EQ(a.values[37], -3e-9 * kCoefficient);
    for (int e : {72, 77, 87, 97, 101}) EXPECT_EQ(a.values[e], -kCoefficient) << e;
    for (int e : {73, 78, 88, 98, 102}) EXPECT_EQ(a.values[e], kCoefficient) << e;
    // Diffusion rows: tau times the junction current while the junction is forward biased.
    EXPECT_EQ(a.values[99], 1e-9);
    EXPECT_EQ(a.values[103], 2e-9);
    EXPECT_EQ(a.values[100], -1.0);
    EXPECT_EQ(a.values[104], -1.0);
    // Without series resistances the capacitor nodes are tied to the inner collector.
    EXPECT_EQ(a.values[86], 0.0);
    EXPECT_EQ(a.values[96], 0.0);
    for (int e : {82, 84, 92, 94}) EXPECT_EQ(a.values[e], -1.0) << e;
    for (int e : {83, 85, 93, 95}) EXPECT_EQ(a.values[e], 1.0) << e;
    EXPECT_EQ(host->state().words.trace[1], 63);
    // The first 63 entries are common to both kinds and the transient kind adds 42, which makes
    // 105. In the DC test the second count is 0.
    EXPECT_EQ(host->state().words.trace[3], 42);
    // The transient capacitances with their diffusion parts at the clamped currents.
    EXPECT_GT(+s.C_be, 1e-10);
    EXPECT_EQ(+host->state().dd[0], +s.g_be);
    EXPECT_EQ(+host->state().dd[1], +s.g_ce);
    EXPECT_EQ(+host->state().dd[2], +s.C_be);
    EXPECT_EQ(+host->state().dd[3], +s.C_bc);
    EXPECT_EQ(+host->state().dd[4], +s.C_ce);
    // Bits stay set when a later evaluation writes 0.
    const Snapshot b = evaluate_at(*host, x, 0.0);
    EXPECT_EQ(b.values[25], 0.0);
    EXPECT_EQ(b.flags[25] & FLAG_DERIVATIVE_COEFFICIENT, FLAG_DERIVATIVE_COEFFICIENT);
}

TEST(Stamps, WithoutDynamicsTheChargesAreHeldAndLeaveTheNodes) {
    ParamValues values = device_params(1.0);
    values.push_back({TYPE_DYN, 0});
    auto host = make_instance(ANALYSIS_TRANSIENT, values);
    const Snapshot a = evaluate_at(*host, bias_cases(knees_of(*host))[0].x, kCoefficient);
    for (int e = 0; e < 105; ++e) {
        // These six entries carry the 0x01 bit from the pattern itself. The others, such as the
        // inductance entries, receive it during evaluation and so must lack it with TYPE_DYN = 0.
        const bool from_pattern = e == 72 || e == 73 || e == 77 || e == 78 || e == 87 || e == 88;
        EXPECT_EQ(a.flags[e] & FLAG_DERIVATIVE_COEFFICIENT, from_pattern ? 1 : 0) << e;
    }
    for (int e : {25, 31, 37, 72, 73, 74, 75, 77, 78, 79, 80, 86, 87, 88, 89, 90, 96, 97, 98, 101, 102})
        EXPECT_EQ(a.values[e], 0.0) << e;
    // A diagonal of -1 together with a right-hand side of 0 gives a Newton change of 0, so each
    // charge keeps its value and the matrix stays solvable although the charge has left the nodes.
    for (int e : {76, 81, 91}) EXPECT_EQ(a.values[e], -1.0) << e;
    for (int r : {25, 26, 27}) EXPECT_EQ(a.rhs[r], 0.0) << r;
}

TEST(Stamps, NegligibleCapacitanceAndImpedanceThresholds) {
    struct Case {
        const char* name;
        ParamValues values;
        // Pairs of entry number and exact expected value.
        std::vector<std::pair<int, double>> entries;
    };
    // The connector limit is strict: 1e-12 itself counts as 0, while 1.5e-12 is stamped as it is.
    // For LC = 2e-12 the entry becomes -2e-12 * 1e6 = -2e-6. In the last case the charge still
    // reaches the node through entry 77, although the capacitance entries 79 and 80 are 0.
    const Case cases[] = {
        {"connectors at exactly 1e-12",
         {{RC, 1e-12}, {RB, 1e-12}, {RE, 1e-12}, {LC, 1e-12}, {LB, 1e-12}, {LE, 1e-12}},
         {{25, 0.0}, {26, 0.0}, {31, 0.0}, {32, 0.0}, {37, 0.0}, {38, 0.0}}},
        {"connectors just above 1e-12",
         {{RC, 1.5e-12}, {RB, 2e-12}, {RE, 3e-12}, {LC, 2e-12}},
         {{26, -1.5e-12}, {32, -2e-12}, {38, -3e-12}, {25, -2e-12 * kCoefficient}}},
        {"no base-emitter capacitance", {{C0_BE, 0.0}}, {{72, 0.0}, {73, 0.0}, {74, 0.0}, {75, 0.0}, {76, -1.0}}},
        {"base-collector reference at exactly 1e-15", {{C0_BC, 1e-15}}, {{77, 1e6}, {79, 0.0}, {80, -0.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = make_instance(ANALYSIS_TRANSIENT, with(device_params(1.0), c.values));
        const std::vector<double> x = bias_cases(knees_of(*host))[0].x;
        const Snapshot a = evaluate_at(*host, x);
        for (const auto& [e, v] : c.entries) EXPECT_EQ(a.values[e], v) << "entry " << e;
    }
}

TEST(Stamps, ChargeRowsAtNegligibleReferences) {
    // C0_BE = 0: the charge is held, the reported capacitance is the diffusion part only.
    auto host = make_instance(ANALYSIS_TRANSIENT, with(device_params(1.0), {{C0_BE, 0.0}}));
    const std::vector<double> x = bias_cases(knees_of(*host))[0].x;
    const Snapshot a = evaluate_at(*host, x);
    const auto& s = host->state().s;
    EXPECT_EQ(a.rhs[25], 0.0);
    EXPECT_DOUBLE_EQ(s.C_be, s.I_be * s.tau_be_T / ((20 + 273.15) * 8.616e-05) / s.m_bjt_T);

    // A reference of exactly 1e-15 is not negligible for the charge row: the
    // charge is computed, although the capacitance law reads 0 there.
    auto tiny = make_instance(ANALYSIS_TRANSIENT, with(device_params(1.0), {{C0_BC, 1e-15}}));
    knees_of(*tiny);
    const Snapshot b = evaluate_at(*tiny, x);
    EXPECT_EQ(tiny->state().flags.cap_off, 0);
    // If the computed charge were left out of the row, its right-hand side would be x[26] alone.
    EXPECT_NE(b.rhs[26], x[26]);
    EXPECT_TRUE(std::isfinite(b.rhs[26]));
}

TEST(Stamps, ConstantCapacitanceHasAFiniteForwardCharge) {
    // DELTA = 1 and ALPHA = 0 make the forward voltage constant infinite.
    auto host = make_instance(ANALYSIS_TRANSIENT,
                              with(device_params(1.0), {{DELTA_BE, 1.0}, {ALPHA_BC, 0.0}, {DELTA_CE, 1.0}}));
    const std::vector<double> x = bias_cases(knees_of(*host))[0].x;
    const Snapshot a = evaluate_at(*host, x);
    // In the transient kind the last two capacitors end at their own nodes 18 and 19, not at the
    // inner collector. The voltages are 0.71, 0.37 and 0.21 V, and the checks below make sure all
    // three lie on the forward side, where the infinite constant comes into play.
    const double u_be = x[3] - x[4], u_bc = x[3] - x[18], u_ce = x[4] - x[19];
    ASSERT_GT(u_be, 0.0);
    ASSERT_GT(u_bc, 0.0);
    ASSERT_GT(u_ce, 0.0);
    // The row holds stored charge minus capacitance times voltage: 1e-11 - 1e-10 * 0.71 =
    // -6.1e-11.
    EXPECT_DOUBLE_EQ(a.rhs[25], x[25] - 1e-10 * u_be);
    EXPECT_DOUBLE_EQ(a.rhs[26], x[26] - 1e-11 * u_bc);
    EXPECT_DOUBLE_EQ(a.rhs[27], x[27] - 1e-10 * u_ce);
    EXPECT_EQ(a.values[74], 1e-10);
}

TEST(Stamps, WithoutTheDiodeItsCurrentIsDrivenToZero) {
    // ISAT0_FWD is set although the diode is off, so the zeros expected in rows 4 and 5 show that
    // its leakage goes too and not just its main current.
    auto host = make_instance(ANALYSIS_DC, with(device_params(1.0), {{TYPE_FWD, 0}, {ISAT0_FWD, 1e-6}}));
    std::vector<double> x = bias_cases(knees_of(*host))[0].x;
    x.resize(18);
    const Snapshot a = evaluate_at(*host, x, 0.0);
    for (int e : {14, 15, 16, 17, 19}) EXPECT_EQ(a.values[e], 0.0) << e;
    EXPECT_EQ(a.values[18], -1.0);
    // With a diagonal of -1 the Newton change is -x[12], so a start at 4e-3 A lands on 0 in one
    // step.
    EXPECT_EQ(a.rhs[12], x[12]);
    EXPECT_EQ(a.rhs[4], 0.0);
    EXPECT_EQ(a.rhs[5], 0.0);
    EXPECT_EQ(+host->state().s.g_fwd, 1e-9);
    EXPECT_EQ(+host->state().s.I_fd, x[12]);
}

TEST(Stamps, ZeroBaseBulkResistanceGivesFiniteEntries) {
    auto host = make_instance(ANALYSIS_DC, with(device_params(1.0), {{RB0, 0.0}}));
    std::vector<double> x = bias_cases(knees_of(*host))[0].x;
    x.resize(18);
    const Snapshot a = evaluate_at(*host, x, 0.0);
    EXPECT_EQ(a.values[39], 1e6);
    EXPECT_EQ(a.values[40], -1e6);
    EXPECT_EQ(a.values[41], -1e6);
    EXPECT_EQ(a.values[42], 1e6);
    // A positive bulk resistance is taken as it is: 0.9 of it outside the junction laws.
    auto normal = make_instance(ANALYSIS_DC, with(device_params(1.0), {{RB0, 2.0}}));
    const Snapshot b = evaluate_at(*normal, x, 0.0);
    EXPECT_DOUBLE_EQ(b.values[39], 1.0 / 1.8);
}

// Entries 39 to 42 are 1/(0.9 Rbb_bjt_T) for every positive resistance, the
// smallest in range included, down to the smallest a parameter text can give
// (below 2^-1023 a text is no number); only a resistance that is not positive
// is taken at 1e-6 Ohm.
struct BulkCase {
    double rb0;
    bool floored;
};

TEST(Stamps, BaseBulkConductanceIsTheInverseOfItsShare) {
    // For 2.3e-308 the share of 0.9 is already subnormal, yet its inverse is about 4.8e307 and
    // still finite. The negative resistance checks that the floor covers values below 0 as well as
    // 0 itself.
    for (const BulkCase c :
         {BulkCase{2.0, false}, BulkCase{1000.0, false}, BulkCase{1e-3, false}, BulkCase{1e-6, false},
          BulkCase{1e-9, false}, BulkCase{2.3e-308, false}, BulkCase{0.0, true}, BulkCase{-1.0, true}}) {
        SCOPED_TRACE(c.rb0);
        auto host = make_instance(ANALYSIS_DC, with(device_params(1.0), {{RB0, c.rb0}}));
        std::vector<double> x = bias_cases(knees_of(*host))[0].x;
        x.resize(18);
        const Snapshot a = evaluate_at(*host, x, 0.0);
        // Read after the evaluation and from the state, so the expected conductance is built from
        // the resistance the device actually used and not from the RB0 passed in.
        const double rbb = host->state().s.Rbb_bjt_T;
        const double g = c.floored ? 1e6 : 1.0 / (0.9 * rbb);
        EXPECT_EQ(a.values[39], g);
        EXPECT_EQ(a.values[40], -g);
        EXPECT_EQ(a.values[41], -g);
        EXPECT_EQ(a.values[42], g);
        EXPECT_TRUE(std::isfinite(g));
    }
    // RB0 = 1e-6 Ohm (in range): 1.11e6 S, not the floor's 1e6 S.
    auto host = make_instance(ANALYSIS_DC, with(device_params(1.0), {{RB0, 1e-6}}));
    std::vector<double> x = bias_cases(knees_of(*host))[0].x;
    x.resize(18);
    EXPECT_NEAR(evaluate_at(*host, x, 0.0).values[39], 1.0 / 0.9e-6, 1e-3);
}

TEST(Stamps, ReportedCapacitancesAtTheSolution) {
    auto host = make_instance(ANALYSIS_DC, device_params(1.0));
    std::vector<double> x = bias_cases(knees_of(*host))[1].x;  // forward active, BC reverse
    x.resize(18);
    evaluate_at(*host, x, 0.0);
    const auto& s = host->state().s;
    const double vt = (20 + 273.15) * 8.616e-05;
    const double u_be = x[3] - x[4];
    // The constant comes to 0.03 V. At 0.7 V the exponential has practically died out, so the
    // depletion part is 1.01e-10 F; the diffusion part adds about 2.9e-11 F.
    const double tau_be = (1.01 - 1.0) * 0.6 / (1.0 - 0.6) / 0.5;  // initial DELTA_BE, VDIFF_BE, ALPHA_BE
    EXPECT_NEAR(s.C_be, 1e-10 * (1.0 + 0.01 * (1.0 - std::exp(-u_be / tau_be))) + x[10] * 1e-9 / vt / 1.35, 1e-22);
    // The DC kind has no separate capacitor node, so the inner collector x[5] is used. At -4.3 V
    // the law gives a factor of about 0.415, or 4.15e-12 F.
    const double u_bc = x[3] - x[5];
    EXPECT_NEAR(s.C_bc, 1e-11 * (0.1 + 0.9 / std::sqrt(1.0 - u_bc / 0.6)), 1e-24);
    EXPECT_EQ(+s.Uce, x[5] - x[4]);
    EXPECT_EQ(+s.Ube, u_be);
    EXPECT_EQ(+s.Ubc, u_bc);
    EXPECT_EQ(host->rhs()[13], u_be);
}

TEST(Stamps, HostileSolutionVectorsStayInsideTheBlocks) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double pool[] = {0.0, -0.0, 1e308, -1e308, inf, -inf, nan, 1e-310, -7.5, 0.7, 1e-12, -1e-3, 40.0, 1e20};
    // The fixed seed repeats the same vectors on each run, so a failing round can be reproduced
    // from its message.
    std::mt19937 random(20261222);
    std::uniform_int_distribution<size_t> pick(0, std::size(pool) - 1);
    for (int kind : {ANALYSIS_TRANSIENT, ANALYSIS_DC}) {
        for (double type : {1.0, -1.0}) {
            for (double therm : {0.0, 1.0, 2.0}) {
                for (double switches : {0.0, 1.0}) {
                    auto host = make_instance(
                        kind,
                        with(device_params(type), {{TYPE_THERM, therm}, {TYPE_FWD, switches}, {TYPE_DYN, switches}}));
                    for (int round = 0; round < 40; ++round) {
                        std::vector<double> x(host->unknowns());
                        for (double& v : x) v = pool[pick(random)];
                        host->set_solution(x);
                        // Every third round, starting with round 0, also passes an infinite
                        // coefficient. The results may be anything; what counts is that the call
                        // still succeeds and writes within its blocks.
                        EXPECT_EQ(host->evaluate(1e-9 * round, round % 3 ? kCoefficient : inf, 1e-15), RESULT_OK);
                        // Stops at the first damaged guard, because later rounds would run on
                        // memory that has already been overwritten.
                        ASSERT_TRUE(host->guards_intact()) << "kind " << kind << " round " << round;
                    }
                    EXPECT_EQ(total_locks(), 0);
                }
            }
        }
    }
}

TEST(Stamps, EveryEntryAndRightHandSideIsRewrittenAndConstantsStay) {
    for (int kind : {ANALYSIS_TRANSIENT, ANALYSIS_DC}) {
        for (double type : {1.0, -1.0}) {
            SCOPED_TRACE("kind " + std::to_string(kind) + (type > 0 ? " npn" : " pnp"));
            auto host = make_instance(kind, device_params(type));
            // Copied before any evaluation, so these are the values the pattern declared.
            const std::vector<double> declared(host->values(), host->values() + host->entries());
            const auto is_constant = [kind](int e) {
                return (e >= 20 && e <= 24) || (e >= 27 && e <= 30) || (e >= 33 && e <= 36) ||
                       (kind == ANALYSIS_TRANSIENT && ((e >= 82 && e <= 86) || (e >= 92 && e <= 96)));
            };
            // NaN marks the entries that the evaluation has to write: one that is skipped keeps
            // its NaN and fails the finite check below. The constants are spared because they need
            // not be written again.
            for (int e = 0; e < host->entries(); ++e)
                if (!is_constant(e)) host->values()[e] = std::numeric_limits<double>::quiet_NaN();
            std::fill(host->rhs(), host->rhs() + host->unknowns(), std::numeric_limits<double>::quiet_NaN());
            // Case 0 does not use the knees, so placeholder numbers will do. Calling knees_of here
            // would run an evaluation and wipe out the NaN marks before the one under test.
            std::vector<double> x = bias_cases({1e-10, 1e-10, 1e-10})[0].x;
            x.resize(host->unknowns());
            const Snapshot a = evaluate_at(*host, type > 0 ? x : mirrored(x));
            for (int e = 0; e < host->entries(); ++e) EXPECT_TRUE(std::isfinite(a.values[e])) << "entry " << e;
            for (int r = 0; r < host->unknowns(); ++r) EXPECT_TRUE(std::isfinite(a.rhs[r])) << "row " << r;
            // Constants of the pattern keep their values; the capacitor branches
            // of the transient kind are rewritten with the polarity.
            for (int e = 20; e <= 36; ++e) {
                if (is_constant(e)) {
                    EXPECT_EQ(a.values[e], declared[e]) << "entry " << e;
                }
            }
        }
    }
}
