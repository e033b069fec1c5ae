// Operating points of korvel in ngspice (korvel.osdi) against korvel-sim on
// the same circuits: node voltages, source currents and the plug-in's output
// channels agree to 1e-9 relative with reltol = 1e-9 in both hosts (and vntol
// = 1e-12, abstol = 1e-15: with ngspice's vntol of 1 uV the collector node
// stops 8e-9 V from korvel-sim's, 1e-8 relative in VCE). At the
// default tolerances they agree to 2e-6: ngspice stops its Newton iteration
// when the node voltages move by less than reltol |v| + vntol (1 uV), which on
// the common-emitter bias leaves the base current 1.42e-6 relative from
// korvel-sim's (the other circuits agree to 1e-6). The stage whose instance
// line overrides BN0 is held to 3e-5: korvel-sim's default base current is
// 2.1e-5 from its own at reltol = 1e-12, ngspice's 3e-7.
//
// The self-heating circuit converges linearly (the heat source follows the
// previous iterate's losses; the junction rise's error shrinks by 0.13 to 0.23
// per iteration). korvel-sim stops when one iteration moves every unknown by
// less than reltol |x| plus its absolute tolerance, and it reports the
// plug-in's channels from the evaluation before its last solve, one iterate
// behind its node voltages: at the default tolerances its n1.ic is 0.3233594 A
// while its i(vcc) is -0.3233854 A, and its VBE stands 1.2e-4 from its own
// answer at reltol = 1e-12 (11 iterations; 2.8e-5 and 12 iterations before the
// radiation row's slope became the derivative of the radiated heat, a change
// of path, not of the answer). That is within its criterion (each channel
// within one accepted move, reltol, of the last iterate) but not the operating
// point to 1e-6. ngspice's device iterates the loop until the rises settle to
// 1e-9, so its default answer is the operating point: it is compared with
// korvel-sim's at reltol = 1e-9 to 1e-6 (measured 7.4e-10, in VBE), and
// korvel-sim's default answer with its own to reltol.
#include <gtest/gtest.h>

#include "tests/osdi/osdi_hosts.h"

namespace korvel::osdi::testing {
namespace {

struct OpCase {
    const char* name;
    const char* circuit;  // title, models and elements; no analysis
    const char* instance;
    double default_tolerance = 2e-6;  // at both hosts' default tolerances
    // korvel-sim's options for the comparison at ngspice's default tolerances,
    // where its own default answer stops short of the operating point.
    const char* reference_options = "";
};

const OpCase kCases[] = {
    {"ce_bias",
     "common-emitter bias\n"
     ".model small_npn korvel TYPE_BJT=1 BN0=200 BI0=5 VEARLY=100 M0=1 ISAT0=1e-16\n"
     "+ RB0=10 RB=50 RC=1 RE=0.5 LC=0 LB=0 LE=0 C0_BE=10p C0_BC=2p C0_CE=1p TAU_BE=0.5n TAU_BC=20n\n"
     "VCC vcc 0 dc 12\nR1 vcc b 47k\nR2 b 0 10k\nRCL vcc c 2.2k\nREM e 0 470\nN1 b e c small_npn\n",
     "n1"},
    {"pnp_stage",
     "pnp stage\n"
     ".model small_pnp korvel TYPE_BJT=-1 BN0=150 BI0=5 VEARLY=80 M0=1 ISAT0=1e-16\n"
     "+ RB0=10 RB=20 RC=1 RE=0.5 LC=0 LB=0 LE=0\n"
     "VCC vcc 0 dc 12\nVIN in 0 dc 11\nRB in b 100k\nN1 b vcc c small_pnp\nRC c 0 2.2k\n",
     "n1"},
    {"saturated",
     "saturated switch\n"
     ".model sw korvel TYPE_BJT=1 BN0=100 BI0=5 VEARLY=1000 M0=1.4 ISAT0=1e-9 RB0=10m RB=1m RC=1m RE=1m\n"
     "VCC vcc 0 dc 20\nVB g 0 dc 5\nRG g b 10\nRL vcc c 2\nN1 b 0 c sw\n",
     "n1"},
    {"fwd_conducting",
     "free-wheeling diode conducting\n"
     ".model fw korvel TYPE_BJT=1 TYPE_FWD=1 M0_FWD=1.4 ISAT0_FWD=1e-9 RB0_FWD=10m\n"
     "IL 0 c dc -5\nRB b 0 10\nN1 b 0 c fw\n",
     "n1"},
    {"self_heating",
     "static self-heating at 50 degrees\n"
     ".model hot korvel TYPE_BJT=1 TYPE_THERM=1 BN0=100 BI0=5 VEARLY=1000 M0=1.4 ISAT0=1e-9 RB0=10m\n"
     "+ R_THERM_I=1 R_THERM_C=2 G_COND_AMB=0.5\n"
     ".temp 50\nVCC vcc 0 dc 10\nVB g 0 dc 1.2\nRG g b 200\nRL vcc c 5\nN1 b 0 c hot\n",
     "n1", 1e-6, ".options reltol=1e-9\n"},
    {"instance_override",
     "an instance's own gain beside the model's\n"
     ".model small_npn korvel TYPE_BJT=1 BN0=200 BI0=5 VEARLY=100 M0=1 ISAT0=1e-16\n"
     "+ RB0=10 RB=50 RC=1 RE=0.5 LC=0 LB=0 LE=0\n"
     "VCC vcc 0 dc 12\nR1 vcc b 47k\nR2 b 0 10k\nRCL vcc c 2.2k\nREM e 0 470\nN1 b e c small_npn BN0=50\n"
     "R3 vcc b2 47k\nR4 b2 0 10k\nRCL2 vcc c2 2.2k\nREM2 e2 0 470\nN2 b2 e2 c2 small_npn\n",
     "n1", 3e-5},
    {"temperature_50",
     "bias at 50 degrees\n"
     ".model warm korvel TYPE_BJT=1 BN0=100 BI0=5 VEARLY=1000 M0=1.4 ISAT0=1e-9 RB0=10m\n"
     ".temp 50\nVCC vcc 0 dc 10\nVB g 0 dc 1.2\nRG g b 2k\nRL vcc c 50\nN1 b 0 c warm\n",
     "n1"},
};

const std::vector<std::string> kChannels = {"vbe",   "vbc",   "vce", "ic",  "ib",       "i_c",      "i_b",   "b_n",
                                            "s_bjt", "g_bjt", "cbe", "cbc", "tempjnct", "tempintr", "tempc", "pel"};

// korvel-sim's .op of the circuit with `options`.
ResultTable korvel_sim_op(const OpCase& c, const std::string& options) {
    sim::RunResult k = run_korvel_sim(std::string(c.circuit) + options + ".op\n.end\n");
    EXPECT_TRUE(k.ok && !k.analyses.empty() && k.analyses[0].complete) << c.name;
    return k.ok && !k.analyses.empty() ? k.analyses[0].table : ResultTable{};
}

// Every vector of table `ours` (korvel-sim's names) against `theirs`, with a
// floor for quantities at rest (a cut-off current, an unheated rise); how
// many were compared.
int compare_tables(const OpCase& c, const ResultTable& ours, const ResultTable& theirs, bool theirs_ngspice,
                   double tolerance, const char* what) {
    int compared = 0;
    for (size_t i = 0; i < ours.vectors.size(); ++i) {
        const std::string& name = ours.vectors[i].name;
        const auto* other = theirs_ngspice ? ngspice_vec(theirs, name) : find_vec(theirs, name);
        if (!other) continue;
        const double a = ours.real[i][0], b = (*other)[0];
        const bool channel = name.find('.') != std::string::npos;
        const double floor = channel && name.find("temp") != std::string::npos ? 1.0 : 1e-9;
        EXPECT_LE(relative_difference(a, b, floor), tolerance)
            << c.name << " " << name << ": korvel-sim " << a << ", " << what << " " << b;
        ++compared;
    }
    return compared;
}

void compare_op(const OpCase& c, const std::string& options, const std::string& reference_options, double tolerance) {
    const std::string folder = sim::testing::temp_folder(std::string("osdi_op_") + c.name);
    const ResultTable ks = korvel_sim_op(c, reference_options.empty() ? options : reference_options);
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(
        ngspice_table(std::string(c.circuit) + options,
                      "op\n" + save_channels(c.instance, kChannels) + "write " + folder + "/" + c.name + ".raw all",
                      folder, c.name, ng, error))
        << error;
    EXPECT_GE(compare_tables(c, ks, ng, true, tolerance, "ngspice"), static_cast<int>(kChannels.size()))
        << c.name << ": too few vectors in common";
}

class OsdiOp : public ::testing::TestWithParam<OpCase> {};

TEST_P(OsdiOp, MatchesKorvelSimAtDefaultTolerances) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    const OpCase& c = GetParam();
    compare_op(c, "", c.reference_options, c.default_tolerance);
    // Where korvel-sim's default answer is not the reference, it is within
    // what its criterion promises (one accepted move, reltol = 1e-3) of it.
    if (*c.reference_options)
        compare_tables(c, korvel_sim_op(c, ""), korvel_sim_op(c, c.reference_options), false, 1e-3,
                       "korvel-sim reference");
}

TEST_P(OsdiOp, MatchesKorvelSimAtReltol1e9) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    compare_op(GetParam(), ".options reltol=1e-9 vntol=1e-12 abstol=1e-15\n", "", 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Circuits, OsdiOp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::osdi::testing
