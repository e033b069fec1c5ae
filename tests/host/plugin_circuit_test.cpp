// The plug-in in circuits: loading and the catalogue, a diode-connected
// transistor, a .dc family of output characteristics and a Gummel plot that
// converge at every point, host quantities imported by name, and the
// plug-in's own messages with the instance name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "host/circuit/circuit.h"
#include "host/cli.h"
#include "host/devices/plugin_loader.h"
#include "platform/globalmem.h"
#include "tests/host/host_test_util.h"

using namespace korvel::sim;
using namespace korvel::sim::testing;

namespace {

// KORVEL_BUILD_DIR has to be defined as a string when this file is compiled, because it is joined
// to the library name here.
std::string plugin_path() {
    return std::string(KORVEL_BUILD_DIR) + "/libkorvel.so";
}

// BN0=100 and VEARLY=50 are the numbers behind the expected gain 100 * (1 + Vce / 50) in the tests
// below, so they change together. The closing line break lets element lines follow directly.
const char* kModel = ".model qm korvel TYPE_DYN=0 BN0=100 BI0=5 ISAT0=1e-14 M0=1.2 VEARLY=50\n";

}  // namespace

TEST(PluginLoading, CatalogueAndMissingLibrary) {
    auto lib = PluginLibrary::load(plugin_path());
    // The catalogue sizes are pinned on purpose: the positions checked here and in the parameter
    // list test hold only while the order stays the same.
    EXPECT_EQ(lib->outputs().size(), 33u);
    EXPECT_EQ(lib->parameters().size(), 70u);
    ASSERT_EQ(lib->nodes().size(), 3u);
    EXPECT_EQ(lib->nodes()[0].name, "BASE");
    EXPECT_EQ(lib->nodes()[2].name, "COLLECTOR");
    // The name is asked for in lower case; 6 is also the position at which the next test reads
    // VEARLY.
    EXPECT_EQ(lib->parameter_index("vearly"), 6);
    EXPECT_EQ(lib->parameters()[19].default_text, "TEMP");
    EXPECT_THROW(PluginLibrary::load("/nonexistent/libkorvel.so"), std::runtime_error);
    // A library without the exports is refused by name of the missing export.
    try {
        PluginLibrary::load(std::string(KORVEL_BUILD_DIR) + "/libglobalmem.so");
        // Reached only if load returns without throwing. EXPECT_THROW would not do here, since the
        // message is checked as well.
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("does not export"), std::string::npos) << e.what();
    }
}

TEST(PluginLoading, ParameterListTakesDefaultsModelAndInstanceValues) {
    auto lib = PluginLibrary::load(plugin_path());
    // VEARLY stands on both the model and the instance, BN0 only on the model, and TEMP0 refers to
    // a .param, so each source of a value is covered once.
    Netlist n = parse_netlist("t\n.param vb=3\n.model qm korvel BN0=100 VEARLY=40\nNQ1 b e c qm VEARLY=1e3 TEMP0=vb\n",
                              "t.cir");
    // The list holds bare values separated by commas, so a value is known only by its catalogue
    // position.
    std::string list = plugin_parameter_list(n.elements[0], n.models.at("qm"), *lib);
    std::vector<std::string> fields;
    size_t start = 0;
    // The loop runs one step past the end so that the last value, which no comma follows, is
    // stored too. For "a,b" it stores "a" at i = 1 and "b" at i = 3.
    for (size_t i = 0; i <= list.size(); ++i)
        if (i == list.size() || list[i] == ',') fields.push_back(list.substr(start, i - start)), start = i + 1;
    ASSERT_EQ(fields.size(), 70u);
    EXPECT_EQ(fields[4], "100");
    EXPECT_EQ(fields[6], "1000");   // the instance over the model
    EXPECT_EQ(fields[19], "TEMP");  // the catalogue's default text
    EXPECT_EQ(fields[20], "vb");    // a .param name, imported by the plug-in
    EXPECT_EQ(fields[8], lib->parameters()[8].default_text);
    // The unknown parameter passes the parser; it is refused only when the list is built against
    // the catalogue.
    Netlist bad = parse_netlist("t\n.model qm korvel NOSUCH=1\nNQ1 b e c qm\n", "t.cir");
    EXPECT_THROW(plugin_parameter_list(bad.elements[0], bad.models.at("qm"), *lib), NetlistError);
}

TEST(PluginCircuit, DiodeConnectedTransistor) {
    // Base tied to collector, fed with 1 mA: the transistor drops one junction voltage and the emitter
    // carries the whole current.
    auto r = run_text(std::string("dct\n") + kModel + "I1 0 c 1m\nNQ1 c 0 c qm\n.op\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& t = r.analyses[0].table;
    double v = vec(t, "v(c)")[0];
    EXPECT_GT(v, 0.5);
    EXPECT_LT(v, 0.9);
    double ic = vec(t, "nq1.ic")[0], ib = vec(t, "nq1.ib")[0];
    // The 1 mA into node c splits between base and collector, so the two currents must add up to
    // it.
    EXPECT_NEAR(ic + ib, 1e-3, 1e-9);
    // Collector and base currents split by the gain with its Early factor at Vce = Vbe.
    EXPECT_NEAR(ic / ib, 100 * (1 + vec(t, "nq1.vce")[0] / 50), 0.1);
}

TEST(PluginCircuit, OutputCharacteristicsFamilyConvergesEverywhere) {
    // The first .dc source is the inner loop: VC takes 101 values from 0 to 10 V for each of the
    // six IB values 0, 20u, ... 100u.
    auto r = run_text(std::string("family\n") + kModel +
                      "IB 0 b 10u\nVC c 0 5\nNQ1 b 0 c qm\n.dc VC 0 10 0.1 IB 0 100u 20u\n.save all\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& t = r.analyses[0].table;
    EXPECT_EQ(t.points(), 101u * 6u);
    const auto& ic = vec(t, "nq1.ic");
    const auto& vc = vec(t, "vc");
    const auto& ib = vec(t, "ib");
    for (size_t i = 0; i < t.points(); ++i) {
        ASSERT_TRUE(std::isfinite(ic[i]));
        // In the active region the collector current rises with Vce (Early effect) and scales with Ib.
        if (vc[i] > 1 && i > 0 && vc[i - 1] > 1 && ib[i] > 0) {
            // Both rows belong to one curve, because each new IB step restarts VC at 0, which
            // fails the condition above.
            EXPECT_GT(ic[i], ic[i - 1]);
        }
        // IB = 0 is left out because the ratio would divide by zero. At Vce = 5 V the expected
        // ratio is 100 * (1 + 5 / 50) = 110.
        if (vc[i] > 2 && ib[i] > 0) {
            EXPECT_NEAR(ic[i] / ib[i], 100 * (1 + vec(t, "nq1.vce")[i] / 50), 1.0);
        }
    }
}

TEST(PluginCircuit, GummelPlotConvergesEverywhere) {
    auto r = run_text(std::string("gummel\n") + kModel + "VB b 0 0\nVC c 0 2\nNQ1 b 0 c qm\n.dc VB 0 1.0 0.005\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    const auto& t = r.analyses[0].table;
    // 1.0 / 0.005 = 200 steps, and both ends count.
    EXPECT_EQ(t.points(), 201u);
    const auto& ic = vec(t, "nq1.ic");
    for (size_t i = 1; i < ic.size(); ++i) EXPECT_GE(ic[i], ic[i - 1]) << i;
}

TEST(PluginCircuit, PnpMirrorsNpn) {
    auto npn = run_text(std::string("n\n") + kModel + "IB 0 b 10u\nVC c 0 5\nNQ1 b 0 c qm\n.op\n");
    // Both sources are reversed and the type is set on the instance, so the two runs share one
    // model card.
    auto pnp = run_text(std::string("p\n") + kModel + "IB b 0 10u\nVC c 0 -5\nNQ1 b 0 c qm TYPE_BJT=-1\n.op\n");
    ASSERT_TRUE(npn.ok && pnp.ok);
    EXPECT_NEAR(vec(npn.analyses[0].table, "v(b)")[0], -vec(pnp.analyses[0].table, "v(b)")[0], 1e-6);
    EXPECT_NEAR(vec(npn.analyses[0].table, "i(vc)")[0], -vec(pnp.analyses[0].table, "i(vc)")[0], 1e-9);
}

TEST(PluginCircuit, HostQuantitiesByName) {
    // TEMPAMB follows .temp through TEMP; a .param and a node voltage are imported by name.
    auto r = run_text(std::string("names\n.temp 60\n.param tref=60\n") + kModel +
                      "IB 0 b 10u\nVC c 0 5\nVT t 0 60\nNQ1 b 0 c qm TEMP0=tref TEMPJNCT0=v(t)\n.op\n");
    ASSERT_TRUE(r.ok) << r.analyses[0].error;
    // The three sources are all set to 60, so the junction has one expected temperature.
    EXPECT_NEAR(vec(r.analyses[0].table, "nq1.tempjnct")[0], 60.0, 1e-9);
}

TEST(PluginCircuit, PluginMessagesCarryTheInstanceName) {
    std::vector<std::string> messages;
    Netlist n = parse_netlist(
        std::string("msg\n") + kModel + "IB 0 b 10u\nVC c 0 5\nNQ7 b 0 c qm BN0=0.5 TEMP0=v(nowhere)\n.op\n",
        "msg.cir");
    RunOptions o;
    o.quiet = true;
    o.plugin_path = plugin_path();
    o.plugin_message = [&](int severity, const std::string& text) {
        messages.push_back(std::to_string(severity) + ":" + text);
    };
    // The result is ignored, since only the messages matter here, whether or not the run succeeds.
    run_netlist(n, o);
    bool import = false, range = false;
    for (const auto& m : messages) {
        if (m.find("Cannot import value <v(nowhere)> of model <nq7>") != std::string::npos) import = true;
        if (m.find("nq7") != std::string::npos && m.find("BN0") != std::string::npos) range = true;
    }
    EXPECT_TRUE(import) << ::testing::PrintToString(messages);
    EXPECT_TRUE(range) << ::testing::PrintToString(messages);
}

TEST(PluginCircuit, EveryBlockIsFreedAndUnlockedAfterARun) {
    // Handles are compared with a starting count, since other tests in the same process may have
    // left some alive.
    int64_t live = GlobalLiveHandles();
    auto r = run_text(std::string("blocks\n.model qm korvel TYPE_DYN=1 BN0=100 ISAT0=1e-14 M0=1.2\n") +
                      "IB 0 b 10u\nVC c 0 5\nNQ1 b 0 c qm\nNQ2 b 0 c qm\n.op\n.dc VC 0 5 1\n.tran 1u 10u\n"
                      ".ac dec 2 1k 10k\n");
    ASSERT_TRUE(r.ok);
    // r is still in scope here, so the results must not hold on to blocks either.
    EXPECT_EQ(GlobalLiveHandles(), live);
    EXPECT_EQ(GlobalTotalLocks(), 0);
}

TEST(Cli, NetlistErrorWritesNothing) {
    std::string dir = temp_folder("cli");
    std::ofstream(dir + "/bad.cir") << "bad\nR1 a 0 1k\nR2 a\n.op\n";
    std::string out = dir + "/out";
    std::vector<std::string> args = {dir + "/bad.cir", "--out", out, "--quiet"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so argv has to be rebuilt after args[0] is
    // replaced further down.
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(run_command(static_cast<int>(argv.size()), argv.data()), 1);
    EXPECT_FALSE(std::filesystem::exists(out + "/op.csv"));
    std::ofstream(dir + "/good.cir") << "good\nV1 a 0 2\nR1 a b 1k\nR2 b 0 1k\n.op\n.dc V1 0 1 0.5\n";
    args[0] = dir + "/good.cir";
    argv.clear();
    for (auto& a : args) argv.push_back(a.data());
    EXPECT_EQ(run_command(static_cast<int>(argv.size()), argv.data()), 0);
    EXPECT_TRUE(std::filesystem::exists(out + "/op.csv"));
    EXPECT_TRUE(std::filesystem::exists(out + "/dc.raw"));
    ResultTable t;
    std::string err;
    ASSERT_TRUE(read_raw(out + "/dc.raw", t, err)) << err;
    // Index 2 is the third sweep point, V1 = 1 V, which the two equal resistors halve.
    EXPECT_NEAR(vec(t, "v(b)")[2], 0.5, 1e-12);
    std::filesystem::remove_all(dir);
}
