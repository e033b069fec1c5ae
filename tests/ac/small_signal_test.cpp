// The small-signal kind: the 38-entry pattern, the admittances at a known
// quiescent point against hand-computed values, the static case, and what
// one evaluation reports besides its entries.
#include "model/small_signal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "model/unknowns.h"
#include "params/param_table.h"
#include "plugin/handlers.h"
#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

using Complex = std::complex<double>;

Complex entry(TestHost& host, int e) {
    return {host.values()[2 * e], host.values()[2 * e + 1]};
}

MatrixView matrix_of(TestHost& host) {
    return {host.rows(), host.columns(), host.values(), host.flags()};
}

VectorView vectors_of(TestHost& host) {
    return {host.solution(), host.rhs()};
}

// A quiescent point with every quantity distinct and non-zero, and
// connectors with resistance and inductance (the emitter's resistance 0,
// so that the 1e-6 Ohm floor shows).
void known_qp(InstanceState& st, bool dynamic) {
    st.s.S_bjt = 0.04;
    st.s.g_be = 2e-4;
    st.s.g_bc = 1e-9;
    st.s.g_ce = 1e-6;
    st.s.g_fwd = 1e-9;
    st.s.C_be = 1e-9;
    st.s.C_bc = 2e-11;
    st.s.C_ce = 5e-11;
    st.s.Rs_bc = 100.0;
    st.s.Rs_ce = 0.0;
    st.s.Rbb_bjt_T = 0.0;
    st.params[RB].value = 10.0;
    st.params[LB].value = 1e-8;
    st.params[RC].value = 0.5;
    st.params[LC].value = 2e-9;
    st.params[RE].value = 0.0;
    st.params[LE].value = 1e-9;
    st.flags.dyn_on = dynamic ? 1 : 0;
}

// Runs declare and one evaluation at `frequency` directly on a test host's blocks.
void evaluate_at(TestHost& host, double frequency) {
    double in[8] = {};
    in[1] = frequency;
    evaluate_small_signal(host.state(), in, vectors_of(host), matrix_of(host));
}

struct Group {
    int first;
    Complex y;
};

// Checks the four entries of a two-terminal admittance: Y, -Y, -Y, Y.
void expect_group(TestHost& host, const Group& g, const char* what) {
    const double tolerance = 1e-9 * std::abs(g.y);
    const Complex expected[4] = {g.y, -g.y, -g.y, g.y};
    for (int k = 0; k < 4; ++k) {
        const Complex got = entry(host, g.first + k);
        EXPECT_NEAR(got.real(), expected[k].real(), tolerance) << what << ", entry " << g.first + k;
        EXPECT_NEAR(got.imag(), expected[k].imag(), tolerance) << what << ", entry " << g.first + k;
    }
}

void expect_transconductance(TestHost& host, double s) {
    const double expected[4] = {-s, s, s, -s};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(entry(host, k), Complex(expected[k], 0.0)) << "entry " << k;
}

// The constant meter entries: real +-1 (0 on the meters' own diagonal).
void expect_meters(TestHost& host) {
    const double expected[10] = {1, -1, 1, -1, 0, 1, -1, 1, -1, 0};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(entry(host, 28 + k), Complex(expected[k], 0.0)) << "entry " << 28 + k;
}

}  // namespace

// Hand-computed admittances at the known QP. At 0 Hz the connectors are 1/R,
// the junctions their conductances. At 100 MHz (omega = 6.283185308e8):
// base 1/(10 + j6.283185308), collector 1/(0.5 + j1.2566370616), emitter
// 1/(1e-6 + j0.6283185308); base-collector g_bc + jwC/(1 + jw Rs C) with
// w Rs C = 1.2566370616; collector-emitter g_fwd + g_ce + jwC.
TEST(SmallSignalValues, HandComputedAtZeroAndHighFrequency) {
    install();
    TestHost host(ANALYSIS_AC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    ASSERT_EQ(host.resolve(), RESULT_OK);
    known_qp(host.state(), true);

    evaluate_at(host, 0.0);
    expect_transconductance(host, 0.04);
    expect_group(host, {4, {0.1, 0.0}}, "base connector");
    expect_group(host, {8, {2.0, 0.0}}, "collector connector");
    expect_group(host, {12, {1e6, 0.0}}, "emitter connector");
    expect_group(host, {16, {2.00000001e-4, 0.0}}, "base-emitter");
    expect_group(host, {20, {1e-9, 0.0}}, "base-collector");
    expect_group(host, {24, {1.001e-6, 0.0}}, "collector-emitter");
    expect_meters(host);

    evaluate_at(host, 1e8);
    expect_transconductance(host, 0.04);
    expect_group(host, {4, {0.07169568002719036, -0.045047724339391144}}, "base connector");
    expect_group(host, {8, {0.27335299693358983, -0.6870110136923603}}, "collector connector");
    expect_group(host, {12, {2.533029590390538e-06, -1.5915494307071087}}, "emitter connector");
    expect_group(host, {16, {2.00000001e-4, 0.6283185308}}, "base-emitter");
    expect_group(host, {20, {0.006122734633228433, 0.004872316614180331}}, "base-collector");
    expect_group(host, {24, {1.001e-06, 0.03141592654}}, "collector-emitter");
    expect_meters(host);
    EXPECT_TRUE(host.guards_intact());
}

// Without the dynamic elements only the transconductance and the connector
// conductances remain, at any frequency.
TEST(SmallSignalValues, StaticInstanceKeepsTransconductanceAndConnectorConductances) {
    install();
    TestHost host(ANALYSIS_AC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    ASSERT_EQ(host.resolve(), RESULT_OK);
    known_qp(host.state(), false);
    evaluate_at(host, 1e8);
    expect_transconductance(host, 0.04);
    expect_group(host, {4, {0.1, 0.0}}, "base connector");
    expect_group(host, {8, {2.0, 0.0}}, "collector connector");
    expect_group(host, {12, {1e6, 0.0}}, "emitter connector");
    for (int e = 16; e < 28; ++e) EXPECT_EQ(entry(host, e), Complex(0.0, 0.0)) << "entry " << e;
    expect_meters(host);
}

// Node rows and columns of the assembled block: a common shift of the eight
// node voltages drives no current (row sums), and the currents the block
// draws from its nodes add up to zero (column sums). The meter rows state
// BASE = unknown 6 and COLLECTOR = unknown 7.
TEST(SmallSignalPattern, NodeRowsAndColumnsBalance) {
    install();
    TestHost host(ANALYSIS_AC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    ASSERT_EQ(host.resolve(), RESULT_OK);
    known_qp(host.state(), true);
    host.state().s.Rs_ce = 7.0;
    evaluate_at(host, 3.3e7);

    Complex a[kAcUnknowns][kAcUnknowns] = {};
    for (int e = 0; e < kAcEntries; ++e) {
        const int r = host.rows()[e];
        const int c = host.columns()[e];
        ASSERT_TRUE(r >= 0 && r < kAcUnknowns && c >= 0 && c < kAcUnknowns) << "entry " << e;
        a[r][c] += entry(host, e);
    }
    constexpr int kNodes = 8;
    for (int r = 0; r < kNodes; ++r) {
        Complex sum;
        double scale = 0.0;
        for (int c = 0; c < kNodes; ++c) {
            sum += a[r][c];
            scale += std::abs(a[r][c]);
        }
        EXPECT_LE(std::abs(sum), 1e-12 * scale) << "row " << r;
    }
    for (int c = 0; c < kAcUnknowns; ++c) {
        Complex sum;
        double scale = 0.0;
        for (int r = 0; r < kNodes; ++r) {
            sum += a[r][c];
            scale += std::abs(a[r][c]);
        }
        EXPECT_LE(std::abs(sum), 1e-12 * scale) << "column " << c;
    }
    const int base_meter = index_of(AcUnknown::BaseMeter);
    const int collector_meter = index_of(AcUnknown::CollectorMeter);
    for (int c = 0; c < kAcUnknowns; ++c) {
        const double base_row = c == 0 ? 1.0 : c == index_of(AcUnknown::BaseOuter) ? -1.0 : 0.0;
        const double collector_row = c == 2 ? 1.0 : c == index_of(AcUnknown::CollectorOuter) ? -1.0 : 0.0;
        EXPECT_EQ(a[base_meter][c], Complex(base_row, 0.0)) << "column " << c;
        EXPECT_EQ(a[collector_meter][c], Complex(collector_row, 0.0)) << "column " << c;
    }
    // The meter currents enter only at their terminal and connector end.
    EXPECT_EQ(a[0][base_meter], Complex(1.0, 0.0));
    EXPECT_EQ(a[index_of(AcUnknown::BaseOuter)][base_meter], Complex(-1.0, 0.0));
    EXPECT_EQ(a[2][collector_meter], Complex(1.0, 0.0));
    EXPECT_EQ(a[index_of(AcUnknown::CollectorOuter)][collector_meter], Complex(-1.0, 0.0));
}

// Phase 2 declares the pattern with its constants and sets no flag bit; the
// varying entries are left to the evaluation.
TEST(SmallSignalPattern, DeclarationWritesConstantsAndNoFlags) {
    install();
    TestHost host(ANALYSIS_AC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    for (int e = 0; e < kAcEntries; ++e) host.flags()[e] = 0;
    ASSERT_EQ(host.resolve(), RESULT_OK);
    expect_meters(host);
    for (int e = 0; e < kAcEntries; ++e) EXPECT_EQ(host.flags()[e], 0) << "entry " << e;
    EXPECT_EQ(host.state().words.ac_pattern_entries, 38);
    EXPECT_TRUE(host.guards_intact());
    EXPECT_EQ(total_locks(), 0);
}

// One evaluation clears all ten right-hand-side pairs, copies the QP into
// dd before anything else, reports small-signal magnitudes of the solution
// handed in, and leaves the QP itself alone.
TEST(SmallSignalValues, EvaluationReportsMagnitudesAndKeepsTheQp) {
    install();
    TestHost host(ANALYSIS_AC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    ASSERT_EQ(host.resolve(), RESULT_OK);
    InstanceState& st = host.state();
    known_qp(st, true);
    for (int k = 0; k < 2 * kAcUnknowns; ++k) host.rhs()[k] = 99.0;
    double* x = host.solution();
    const Complex node[kAcUnknowns] = {{1.0, 2.0}, {0.5, -1.0}, {-3.0, 0.0},   {},         {}, {},
                                       {},         {},          {3e-3, -4e-3}, {0.0, 0.06}};
    for (int k = 0; k < kAcUnknowns; ++k) {
        x[2 * k] = node[k].real();
        x[2 * k + 1] = node[k].imag();
    }
    evaluate_at(host, 1e6);

    for (int k = 0; k < 2 * kAcUnknowns; ++k) EXPECT_EQ(host.rhs()[k], 0.0) << k;
    EXPECT_EQ(double{st.dd[0]}, 2e-4);
    EXPECT_EQ(double{st.dd[1]}, 1e-6);
    EXPECT_EQ(double{st.dd[2]}, 1e-9);
    EXPECT_EQ(double{st.dd[3]}, 2e-11);
    EXPECT_EQ(double{st.dd[4]}, 5e-11);
    EXPECT_DOUBLE_EQ(double{st.s.Ube}, std::sqrt(0.25 + 9.0));   // |(0.5 + 3j)|
    EXPECT_DOUBLE_EQ(double{st.s.Ubc}, std::sqrt(16.0 + 4.0));   // |(4 + 2j)|
    EXPECT_DOUBLE_EQ(double{st.s.Uce}, std::sqrt(12.25 + 1.0));  // |(-3.5 + 1j)|
    EXPECT_DOUBLE_EQ(double{st.s.I_cc}, 0.06);
    EXPECT_DOUBLE_EQ(double{st.s.I_c}, 0.06);
    EXPECT_DOUBLE_EQ(double{st.s.I_bb}, 5e-3);
    EXPECT_DOUBLE_EQ(double{st.s.I_b}, 5e-3);
    EXPECT_EQ(double{st.s.g_be}, 2e-4);
    EXPECT_EQ(double{st.s.S_bjt}, 0.04);
    EXPECT_EQ(double{st.s.Rs_bc}, 100.0);
    EXPECT_EQ(st.words.ac_stamp_spare, 0);
    EXPECT_TRUE(host.guards_intact());
}

// Through UDMMain: a freshly set-up AC instance has RB = 0 and no base bulk
// resistance (that is not part of the QP), so its base connector is the
// 1e-6 Ohm floor; TYPE_DYN = 0 removes the junction admittances. Phase 2
// and the evaluation leave their counters in TRACE4 and TRACE5.
TEST(SmallSignalRequests, FreshInstanceThroughTheFrame) {
    install();
    struct Case {
        const char* list;
        bool dynamic;
    } cases[] = {{"1,0,0,1", true}, {"1,0,0,0", false}};
    for (const Case& c : cases) {
        TestHost host(ANALYSIS_AC);
        ASSERT_EQ(host.setup(c.list), RESULT_OK);
        ASSERT_EQ(host.resolve(), RESULT_OK);
        InstanceState& st = host.state();
        st.s.S_bjt = 0.04;
        st.s.g_be = 2e-4;
        st.s.C_be = 1e-9;
        double in[8] = {};
        in[1] = 1e3;
        ASSERT_EQ(host.request(request_code(PHASE_EVALUATE, ANALYSIS_AC), nullptr, in), RESULT_OK);
        expect_group(host, {4, {1e6, 0.0}}, "base connector");
        expect_transconductance(host, 0.04);
        const Complex be = c.dynamic ? Complex(2.00000001e-4, kTwoPi * 1e3 * 1e-9) : Complex();
        expect_group(host, {16, be}, "base-emitter");
        double trace4 = -1.0, trace5 = -1.0;
        EXPECT_EQ(host.read_channel(38, trace4), RESULT_OK);
        EXPECT_EQ(host.read_channel(39, trace5), RESULT_OK);
        EXPECT_EQ(trace4, 38.0);
        EXPECT_EQ(trace5, 0.0);
        EXPECT_TRUE(host.guards_intact());
        EXPECT_EQ(total_locks(), 0);
    }
}

// An evaluation before any request 20 has declared the pattern reports all
// 38 entries as spare.
TEST(SmallSignalRequests, EvaluationWithoutResolutionCountsEveryEntrySpare) {
    install();
    TestHost host(ANALYSIS_AC);
    ASSERT_EQ(host.setup(""), RESULT_OK);
    double in[8] = {};
    in[1] = 50.0;
    ASSERT_EQ(host.request(request_code(PHASE_EVALUATE, ANALYSIS_AC), nullptr, in), RESULT_OK);
    double trace5 = -1.0;
    EXPECT_EQ(host.read_channel(39, trace5), RESULT_OK);
    EXPECT_EQ(trace5, 38.0);
    for (int e = 0; e < kAcEntries; ++e) EXPECT_EQ(host.flags()[e], 0) << "entry " << e;
    EXPECT_TRUE(host.guards_intact());
    EXPECT_EQ(total_locks(), 0);
}
