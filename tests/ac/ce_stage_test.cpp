// A common-emitter stage end to end: a large-signal DC solve biases the
// transistor, request 2056 writes its quiescent point, a small-signal
// instance reads it back in request 20, and the host's side of an AC
// analysis (a dense complex solve over the 38 entries and the circuit's own
// elements) gives the stage's voltage gain at each frequency.
//
// The small-signal instance's base resistance is its connector RB alone: the
// base bulk resistance is not part of the QP file, so every expectation
// below uses RB (and RE) of the AC instance, never the bulk resistance of
// the large-signal one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "model/small_signal.h"
#include "model/unknowns.h"
#include "params/param_table.h"
#include "tests/fixture/complex_solve.h"
#include "tests/fixture/newton.h"
#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;
namespace fs = std::filesystem;

namespace {

constexpr double kLoad = 1000.0;    // collector load, Ohm
constexpr double kSupply = 10.0;    // V
constexpr double kBaseBias = 2e-5;  // base bias current, A

// A parameter list with the named slots set and every other slot empty
// (initial value).
std::string parameter_list(const std::vector<std::pair<Param, std::string>>& fields) {
    std::vector<std::string> slots(kParameterCount);
    for (const auto& [slot, text] : fields) slots[slot] = text;
    std::string list;
    for (int i = 0; i < kParameterCount; ++i) list += (i ? "," : "") + slots[i];
    return list;
}

// The transistor of both runs: npn, isothermal, dynamic elements on, a small
// base-emitter capacitance so that the base-collector capacitance dominates
// the input through the Miller effect.
std::vector<std::pair<Param, std::string>> transistor(double rb, double re) {
    return {{TYPE_BJT, "1"},          {TYPE_FWD, "0"}, {TYPE_THERM, "0"}, {TYPE_DYN, "1"}, {RB, std::to_string(rb)},
            {RE, std::to_string(re)}, {RC, "0"},       {LB, "0"},         {LC, "0"},       {LE, "0"},
            {C0_BE, "1e-12"},         {C0_CE, "1e-12"}};
}

std::string temp_path(const std::string& name) {
    return (fs::temp_directory_path() / ("korvel-ce-" + std::to_string(::getpid()) + "-" + name)).string();
}

// Biases the stage by a DC solve and writes its QP file to `path`.
void write_quiescent_point(double rb, double re, const std::string& path) {
    TestHost dc(ANALYSIS_DC);
    ASSERT_EQ(dc.setup(parameter_list(transistor(rb, re))), RESULT_OK);
    ASSERT_EQ(dc.resolve(), RESULT_OK);
    Circuit circuit(dc);
    const int supply = circuit.add_node();
    circuit.add_voltage_source(supply, Circuit::kGround, kSupply);
    circuit.add_resistor(supply, circuit.terminal(2), kLoad);
    circuit.add_voltage_source(circuit.terminal(1), Circuit::kGround, 0.0);
    circuit.add_current_source(Circuit::kGround, circuit.terminal(0), kBaseBias);
    // The bias needs six digits, not the last bits: the blocking
    // base-collector row (1 GOhm) leaves corrections of a few 1e-8 V.
    SolveOptions options;
    options.abs_tol = 1e-9;
    options.rel_tol = 1e-7;
    const SolveReport report = circuit.solve(options);
    ASSERT_TRUE(report.converged) << report.failure;
    // The stage must sit in its active region for a linear gain.
    const double vce = circuit.voltage(2);
    ASSERT_GT(vce, 1.0);
    ASSERT_LT(vce, kSupply - 1.0);
    std::vector<char> text(path.begin(), path.end());
    text.push_back('\0');
    ASSERT_EQ(dc.request(REQUEST_WRITE_QP, text.data()), RESULT_OK);
}

// The host's side of the AC analysis: the device's ten unknowns first, then
// the circuit's nodes and voltage-source branch currents. Rows sum the
// currents leaving a node, as the device's node rows do.
class AcCircuit {
public:
    static constexpr int kGround = -1;

    explicit AcCircuit(TestHost& device) : device_(device), unknowns_(kAcUnknowns) {}

    int add_node() { return unknowns_++; }
    void add_resistor(int a, int b, double ohms) { elements_.push_back({false, a, b, 1.0 / ohms, -1}); }
    // x[plus] - x[minus] = volts; returns the branch unknown (current from
    // plus through the source to minus).
    int add_voltage_source(int plus, int minus, Complex volts) {
        elements_.push_back({true, plus, minus, 0.0, unknowns_, volts});
        return unknowns_++;
    }

    // Request 21 at `frequency`, then one complex solve; the solution is
    // handed back to the device, as a host does before its next evaluation.
    std::vector<Complex> solve(double frequency) {
        double in[8] = {};
        in[1] = frequency;
        EXPECT_EQ(device_.request(request_code(PHASE_EVALUATE, ANALYSIS_AC), nullptr, in), RESULT_OK);
        ComplexSystem system(unknowns_);
        const double* values = device_.values();
        for (int e = 0; e < kAcEntries; ++e)
            system.a(device_.rows()[e], device_.columns()[e]) += Complex(values[2 * e], values[2 * e + 1]);
        for (int k = 0; k < kAcUnknowns; ++k) system.b(k) += Complex(device_.rhs()[2 * k], device_.rhs()[2 * k + 1]);
        const auto add = [&system](int r, int c, Complex v) {
            if (r != kGround && c != kGround) system.a(r, c) += v;
        };
        for (const Element& el : elements_) {
            if (!el.source) {
                add(el.a, el.a, el.g);
                add(el.a, el.b, -el.g);
                add(el.b, el.a, -el.g);
                add(el.b, el.b, el.g);
            } else {
                add(el.a, el.branch, 1.0);
                add(el.b, el.branch, -1.0);
                add(el.branch, el.a, 1.0);
                add(el.branch, el.b, -1.0);
                system.b(el.branch) += el.volts;
            }
        }
        std::vector<Complex> x = system.solve();
        double* solution = device_.solution();
        for (int k = 0; k < kAcUnknowns; ++k) {
            solution[2 * k] = x[k].real();
            solution[2 * k + 1] = x[k].imag();
        }
        return x;
    }

private:
    struct Element {
        bool source;
        int a, b;
        double g;
        int branch;
        Complex volts = {};
    };
    TestHost& device_;
    int unknowns_;
    std::vector<Element> elements_;
};

struct AcStage {
    TestHost device{ANALYSIS_AC};
    AcCircuit circuit{device};
    int source_branch = -1;
    double rs = 0.0;  // source resistance in front of BASE
};

// The small-signal stage: a unit source (through `rs`, if any) at BASE,
// EMITTER grounded, the load from COLLECTOR to the supply (AC ground).
void build_ac_stage(AcStage& stage, double rb, double re, double rs, const std::string& qp_path) {
    ASSERT_EQ(stage.device.setup(parameter_list(transistor(rb, re))), RESULT_OK);
    ASSERT_EQ(stage.device.resolve(qp_path.c_str()), RESULT_OK);
    AcCircuit& c = stage.circuit;
    int drive = 0;  // BASE
    if (rs > 0.0) {
        drive = c.add_node();
        c.add_resistor(drive, 0, rs);
    }
    stage.source_branch = c.add_voltage_source(drive, AcCircuit::kGround, 1.0);
    stage.rs = rs;
    c.add_voltage_source(1, AcCircuit::kGround, 0.0);
    c.add_resistor(2, AcCircuit::kGround, kLoad);
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

// At low frequency the stage gains -S_bjt R_load, reduced by the base and
// emitter resistances: v_in = v_be (1 + g_be RB + (g_be + S_bjt) RE).
TEST(CommonEmitterStage, LowFrequencyGainFollowsTheTransconductance) {
    install();
    const double rb = 50.0, re = 2.0;
    const std::string path = temp_path("low.txt");
    ASSERT_NO_FATAL_FAILURE(write_quiescent_point(rb, re, path));
    AcStage stage;
    ASSERT_NO_FATAL_FAILURE(build_ac_stage(stage, rb, re, 0.0, path));
    fs::remove(path);

    const InstanceState& st = stage.device.state();
    const double s = st.s.S_bjt, g_be = st.s.g_be;
    ASSERT_GT(s, 0.0);
    // The load's share of the output must dominate the transistor's own
    // output conductances for the closed form to hold.
    ASSERT_LT((st.s.g_ce + st.s.g_bc) * kLoad, 1e-3);

    const std::vector<Complex> x = stage.circuit.solve(10.0);
    const Complex gain = x[2] / x[0];
    const double expected = -s * kLoad / (1.0 + g_be * rb + (g_be + s) * re);
    EXPECT_NEAR(gain.real() / expected, 1.0, 0.01) << "gain " << gain << ", expected " << expected;
    EXPECT_LT(std::abs(gain.imag()), 0.01 * std::abs(expected));

    // The meters carry the true terminal currents: x8 is the current the
    // source drives into BASE, x9 the current the load drives into COLLECTOR,
    // and the reported IB and IC are their magnitudes.
    const Complex source_current = -x[stage.source_branch];
    EXPECT_NEAR(std::abs(x[8] - source_current), 0.0, 1e-9 * std::abs(source_current));
    EXPECT_NEAR(std::abs(x[9] - (-x[2] / kLoad)), 0.0, 1e-9 * std::abs(x[9]));
    stage.circuit.solve(10.0);
    double ib = 0.0, ic = 0.0;
    EXPECT_EQ(stage.device.read_channel(5, ib), RESULT_OK);
    EXPECT_EQ(stage.device.read_channel(4, ic), RESULT_OK);
    EXPECT_NEAR(ib / std::abs(source_current), 1.0, 1e-9);
    EXPECT_NEAR(ic / (std::abs(x[2]) / kLoad), 1.0, 1e-9);
}

// With a source resistance in front of the base, the base-collector
// capacitance, multiplied by the stage gain (Miller), sets the upper corner
// frequency. The solve through the device's pattern must agree with the
// two-node hybrid-pi circuit at every frequency, the corner must lie where
// the Miller capacitance puts it, and without the base-collector capacitance
// (a hand-edited QP file) the gain must stay flat there.
TEST(CommonEmitterStage, GainFallsWithTheBaseCollectorCapacitance) {
    install();
    const double rb = 20.0, re = 0.0, rs = 1000.0;
    const std::string path = temp_path("corner.txt");
    ASSERT_NO_FATAL_FAILURE(write_quiescent_point(rb, re, path));
    AcStage stage;
    ASSERT_NO_FATAL_FAILURE(build_ac_stage(stage, rb, re, rs, path));

    const InstanceState& st = stage.device.state();
    const double s = st.s.S_bjt;
    const double c_bc = st.s.C_bc;
    ASSERT_GT(c_bc, 1e-13);
    ASSERT_EQ(double{st.s.Rs_bc}, 0.0);
    // Hybrid-pi with the emitter at ground (RE = 0 leaves the 1e-6 Ohm floor,
    // far below anything else): inner base b and collector c.
    const double g_s = 1.0 / (rs + rb);
    const auto hybrid_pi_gain = [&](double f) {
        const double w = kTwoPi * f;
        const Complex y_be(st.s.g_be + 1e-12, w * st.s.C_be);
        const Complex y_bc(st.s.g_bc, w * st.s.C_bc);
        const Complex y_ce(st.s.g_ce + st.s.g_fwd, w * st.s.C_ce);
        const Complex ratio = (y_bc - s) / (1.0 / kLoad + y_ce + y_bc);  // c / b
        const Complex b = g_s / (g_s + y_be + y_bc - y_bc * ratio);
        return b * ratio;
    };

    const double a0 = std::abs(stage.circuit.solve(1.0)[2]);
    for (double f : {1.0, 1e3, 1e4, 1e5, 3e5, 1e6, 3e6, 1e7}) {
        const Complex gain = stage.circuit.solve(f)[2];
        const Complex expected = hybrid_pi_gain(f);
        EXPECT_NEAR(std::abs(gain - expected) / std::abs(expected), 0.0, 0.01) << "f = " << f;
    }
    // Miller: the input sees C_be + C_bc (1 + |A_out|), with |A_out| = S R_load,
    // behind the source and base resistances in parallel with 1/g_be.
    const double r_in = 1.0 / (g_s + st.s.g_be);
    const double c_in = st.s.C_be + c_bc * (1.0 + s * kLoad);
    const double corner = 1.0 / (kTwoPi * r_in * c_in);
    EXPECT_NEAR(std::abs(stage.circuit.solve(corner)[2]) / a0, 1.0 / std::sqrt(2.0), 0.02);
    EXPECT_LT(std::abs(stage.circuit.solve(10.0 * corner)[2]) / a0, 0.15);

    // The same QP with C_bc removed by hand (line 20 of the file).
    std::string text = read_text(path);
    fs::remove(path);
    std::vector<std::string> lines;
    std::stringstream split(text);
    for (std::string line; std::getline(split, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 24u);
    lines[19] = "0";
    const std::string edited = temp_path("no-cbc.txt");
    {
        std::ofstream out(edited);
        for (const std::string& line : lines) out << line << "\n";
    }
    AcStage flat;
    ASSERT_NO_FATAL_FAILURE(build_ac_stage(flat, rb, re, rs, edited));
    fs::remove(edited);
    ASSERT_EQ(double{flat.device.state().s.C_bc}, 0.0);
    const double flat_a0 = std::abs(flat.circuit.solve(1.0)[2]);
    EXPECT_NEAR(flat_a0 / a0, 1.0, 1e-3);
    EXPECT_GT(std::abs(flat.circuit.solve(corner)[2]) / flat_a0, 0.97);
}
