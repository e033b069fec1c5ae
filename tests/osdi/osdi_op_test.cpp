// Operating points of korvel in ngspice (korvel.osdi) against korvel-sim on
// the same circuits: node voltages, source currents and the plug-in's output
// channels agree to 1e-9 relative with reltol = 1e-9 in both hosts (and vntol
// = 1e-12, abstol = 1e-15: with ngspice's vntol of 1 uV the collector node
// stops 8e-9 V from korvel-sim's, 1e-8 relative in VCE). At the
// default tolerances they agree to 2e-6: ngspice stops its Newton iteration
// when the node voltages move by less than reltol |v| + vntol (1 uV), which on
// the common-emitter bias leaves the base current 1.42e-6 relative from
// korvel-sim's (the other circuits agree to 1e-6). The self-heating circuit
// converges linearly (the heat source follows the previous iterate's losses):
// there korvel-sim's default answer stops 2.8e-5 short in VBE of its own
// answer at reltol = 1e-12, while ngspice's, which iterates until the rises
// settle, is within 2e-12 of it; the default comparison is held to 3e-5.
// So it is for the stage whose instance line overrides BN0: korvel-sim's
// default base current is 2.1e-5 from its own at reltol = 1e-12, ngspice's
// 3e-7.
#include <gtest/gtest.h>

#include "tests/osdi/osdi_hosts.h"

namespace korvel::osdi::testing {
namespace {

struct OpCase {
    const char* name;
    const char* circuit;  // title, models and elements; no analysis
    const char* instance;
    double default_tolerance = 2e-6;  // at both hosts' default tolerances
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
     "n1", 3e-5},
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

// Every vector of korvel-sim's .op against ngspice's, with a floor for
// quantities at rest (a cut-off current, an unheated rise).
void compare_op(const OpCase& c, const std::string& options, double tolerance) {
    const std::string folder = sim::testing::temp_folder(std::string("osdi_op_") + c.name);
    const std::string circuit = std::string(c.circuit) + options;
    sim::RunResult k = sim::testing::run_text(circuit + ".op\n.end\n");
    ASSERT_TRUE(k.ok && !k.analyses.empty() && k.analyses[0].complete) << c.name;
    const ResultTable& ks = k.analyses[0].table;
    ResultTable ng;
    std::string error;
    ASSERT_TRUE(ngspice_table(
        circuit, "op\n" + save_channels(c.instance, kChannels) + "write " + folder + "/" + c.name + ".raw all", folder,
        c.name, ng, error))
        << error;
    int compared = 0;
    for (size_t i = 0; i < ks.vectors.size(); ++i) {
        const std::string& name = ks.vectors[i].name;
        const auto* theirs = ngspice_vec(ng, name);
        if (!theirs) continue;
        const double a = ks.real[i][0], b = (*theirs)[0];
        const bool channel = name.find('.') != std::string::npos;
        const double floor = channel && name.find("temp") != std::string::npos ? 1.0 : 1e-9;
        EXPECT_LE(relative_difference(a, b, floor), tolerance)
            << c.name << " " << name << ": korvel-sim " << a << ", ngspice " << b;
        ++compared;
    }
    EXPECT_GE(compared, static_cast<int>(kChannels.size())) << c.name << ": too few vectors in common";
}

class OsdiOp : public ::testing::TestWithParam<OpCase> {};

TEST_P(OsdiOp, MatchesKorvelSimAtDefaultTolerances) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    compare_op(GetParam(), "", GetParam().default_tolerance);
}

TEST_P(OsdiOp, MatchesKorvelSimAtReltol1e9) {
    SKIP_WITHOUT_OSDI_NGSPICE();
    compare_op(GetParam(), ".options reltol=1e-9 vntol=1e-12 abstol=1e-15\n", 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Circuits, OsdiOp, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OpCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::osdi::testing
