// The range check of every evaluation: which values are reported, with which
// text, in which order, and only once per set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "params/param_table.h"
#include "plugin/handlers.h"
#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

class RangeCheck : public ::testing::Test {
protected:
    void SetUp() override {
        install();
        t.setup("");
    }
    void TearDown() override { EXPECT_EQ(total_locks(), 0); }

    void set(int slot, double value) { t.state().params[slot].value = value; }
    std::vector<std::string> check() {
        host.messages.clear();
        validate_parameters(t.state());
        std::vector<std::string> texts;
        for (const Message& m : host.messages) {
            EXPECT_EQ(m.severity, 3);
            texts.push_back(m.text);
        }
        return texts;
    }

    HostServices& host = services();
    TestHost t{ANALYSIS_TRANSIENT};
};

using Texts = std::vector<std::string>;

TEST_F(RangeCheck, InitialValuesAreInRange) {
    EXPECT_EQ(check(), Texts{});
    // And so through a whole evaluation of a fresh instance of every kind.
    for (int kind = 0; kind < 3; ++kind) {
        TestHost fresh(kind);
        fresh.setup_null_text();
        host.messages.clear();
        fresh.evaluate();
        for (const Message& m : host.messages) EXPECT_EQ(m.text.find("out of range"), std::string::npos) << m.text;
    }
}

// Bounds are inclusive; a value that compares with neither bound is let pass.
TEST_F(RangeCheck, BoundsAndTheirNeighbours) {
    const struct {
        int slot;
        double value;
        const char* message;  // null: in range
    } cases[] = {
        {BN0, 10000.0, nullptr},
        {BN0, 10000.5, "BN0 is 10000.5 and therefor out of range 1 .. 10000"},
        {BN0, 20000.0, "BN0 is 20000 and therefor out of range 1 .. 10000"},
        {BN0, 1.0, nullptr},
        {BN0, 0.0, "BN0 is 0 and therefor out of range 1 .. 10000"},
        {TEMPAMB, -273.15, nullptr},
        {TEMPAMB, -273.16, "TEMPAMB is -273.16 and therefor out of range -273.15 .. 200"},
        {SIGMA_RAD, 5.7e-12, nullptr},
        {SIGMA_RAD, std::nextafter(5.7e-12, 1.0), "SIGMA_RAD is 5.7e-12 and therefor out of range 0 .. 5.7e-12"},
        {TYPE_THERM, 3.0, "TYPE_THERM is 3 and therefor out of range 0 .. 2"},
        {TYPE_BJT, -1.0, nullptr},
        {BI0, 1e-10, "BI0 is 1e-10 and therefor out of range 1e-09 .. 1000"},
        {VEARLY, 1.234567891e20, "VEARLY is 1.234568e+20 and therefor out of range 1 .. 1e+18"},
        {VEARLY, INFINITY, "VEARLY is inf and therefor out of range 1 .. 1e+18"},
        {BN0, 12345.678, "BN0 is 12345.68 and therefor out of range 1 .. 10000"},
        {ISAT0, 1e-19, "ISAT0 is 1e-19 and therefor out of range 1e-18 .. 1e-06"},
        {ALPHA_ISAT_FWD, -1.7976931348623157e308,
         "ALPHA_ISAT_FWD is -1.797693e+308 and therefor out of range -100 .. 100"},
        {BN0, NAN, nullptr},
        {IBREAK_B, -5.0, nullptr},
        {IBREAK_B, 1e300, nullptr},
    };
    for (const auto& c : cases) {
        t.setup("");
        set(c.slot, c.value);
        EXPECT_EQ(check(), c.message ? Texts{c.message} : Texts{}) << kParams[c.slot].name << " = " << c.value;
        // The value is reported, never changed.
        const double now = t.state().params[c.slot].value;
        EXPECT_TRUE(now == c.value || (std::isnan(now) && std::isnan(c.value)));
    }
}

// Both bounds of every checked slot, and their outward neighbours, alone.
TEST_F(RangeCheck, EveryBoundOfEverySlotIsExact) {
    for (int slot = 0; slot < kParameterCount; ++slot) {
        if (!kParams[slot].checked) continue;
        const ParamDef& p = kParams[slot];
        for (const auto& [value, reported] :
             {std::pair{p.lower, false}, std::pair{p.upper, false}, std::pair{std::nextafter(p.lower, -INFINITY), true},
              std::pair{std::nextafter(p.upper, INFINITY), true}, std::pair{-0.0, p.lower > 0.0}}) {
            t.setup("");
            set(slot, value);
            const Texts texts = check();
            ASSERT_EQ(texts.size(), reported ? 1u : 0u) << p.name << " = " << value;
            if (reported) {
                EXPECT_EQ(texts[0].substr(0, texts[0].find(' ')), p.name);
            }
        }
    }
}

// A value that compares with neither bound, in any slot, hides no other
// slot's value out of range, whichever bound it crosses.
TEST_F(RangeCheck, NaNInOneSlotHidesNothingElse) {
    for (int quiet = 0; quiet < kParameterCount; ++quiet) {
        if (!kParams[quiet].checked) continue;
        for (int slot = 0; slot < kParameterCount; ++slot) {
            if (slot == quiet || !kParams[slot].checked) continue;
            const ParamDef& p = kParams[slot];
            for (const double value : {std::nextafter(p.lower, -INFINITY), std::nextafter(p.upper, INFINITY)}) {
                t.setup("");
                set(quiet, (quiet % 2 == 0 ? -1.0 : 1.0) * NAN);
                set(slot, value);
                const Texts texts = check();
                ASSERT_EQ(texts.size(), 1u) << kParams[quiet].name << " NaN, " << p.name << " = " << value;
                EXPECT_EQ(texts[0].substr(0, texts[0].find(' ')), p.name);
            }
        }
    }
}

TEST_F(RangeCheck, EachParameterIsReportedOncePerSetup) {
    set(BN0, 10000.5);
    EXPECT_EQ(check(), Texts{"BN0 is 10000.5 and therefor out of range 1 .. 10000"});
    EXPECT_EQ(t.state().range_reported[BN0], 1);
    EXPECT_EQ(check(), Texts{});
    set(BN0, 0.5);  // another value out of range: still nothing
    EXPECT_EQ(check(), Texts{});
    set(BN0, 250.0);
    EXPECT_EQ(check(), Texts{});
    set(BN0, 0.5);
    EXPECT_EQ(check(), Texts{});

    // A new set-up clears the flags.
    t.setup("");
    EXPECT_EQ(t.state().range_reported[BN0], 0);
    set(BN0, 0.5);
    EXPECT_EQ(check(), Texts{"BN0 is 0.5 and therefor out of range 1 .. 10000"});
}

// All out-of-range parameters of one evaluation are reported together, in the
// checking order: slots 0..27, 29..53, then DAMPING before TAU_BE and TAU_BC.
TEST_F(RangeCheck, EveryParameterOutOfRangeInCheckingOrder) {
    for (int slot = 0; slot < kParameterCount; ++slot) set(slot, kParams[slot].upper + 1e6);
    Texts names;
    for (const std::string& text : check()) names.push_back(text.substr(0, text.find(' ')));
    Texts expected;
    for (int slot = 0; slot <= 27; ++slot) expected.push_back(kParams[slot].name);
    for (int slot = 29; slot <= 53; ++slot) expected.push_back(kParams[slot].name);
    for (const char* name : {"DAMPING", "TAU_BE", "TAU_BC"}) expected.push_back(name);
    for (int slot = 57; slot <= 69; ++slot) expected.push_back(kParams[slot].name);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(t.state().range_reported[IBREAK_B], 0);
    EXPECT_EQ(check(), Texts{});
}

TEST_F(RangeCheck, DampingComesBeforeTauBe) {
    set(TAU_BE, 2.0);
    set(DAMPING, -1.0);
    EXPECT_EQ(check(), (Texts{"DAMPING is -1 and therefor out of range 0 .. 1e+09",
                              "TAU_BE is 2 and therefor out of range 0 .. 1"}));
}

// End to end: a named parameter whose host value is out of range is reported
// at the first evaluation after resolution, once.
TEST_F(RangeCheck, NamedParameterFromTheHost) {
    host.define("GAIN", 20000.0);
    TestHost named(ANALYSIS_DC);
    named.setup(",,,,GAIN");
    named.resolve();
    host.messages.clear();
    ASSERT_EQ(named.evaluate(), RESULT_OK);
    Texts reports;
    for (const Message& m : host.messages)
        if (m.text.find("out of range") != std::string::npos) reports.push_back(m.text);
    EXPECT_EQ(reports, Texts{"BN0 is 20000 and therefor out of range 1 .. 10000"});
    host.set("GAIN", 30000.0);
    host.messages.clear();
    named.evaluate();
    for (const Message& m : host.messages) EXPECT_EQ(m.text.find("out of range"), std::string::npos) << m.text;
    named.release();
}

// Values that change after set-up are checked at the next evaluation: a named
// value the host moves out of range, and the junction start temperature that
// an isothermal device takes from an ambient out of range.
TEST_F(RangeCheck, ValuesChangedAfterSetupAreCheckedAgain) {
    const auto reports_of = [this](TestHost& instance) {
        host.messages.clear();
        EXPECT_EQ(instance.evaluate(), RESULT_OK);
        Texts reports;
        for (const Message& m : host.messages)
            if (m.text.find("out of range") != std::string::npos) reports.push_back(m.text);
        return reports;
    };
    host.define("GAIN", 100.0);
    TestHost named(ANALYSIS_DC);
    named.setup(",,,,GAIN");
    named.resolve();
    EXPECT_EQ(reports_of(named), Texts{});
    EXPECT_EQ(reports_of(named), Texts{});
    host.set("GAIN", 20000.0);
    EXPECT_EQ(reports_of(named), Texts{"BN0 is 20000 and therefor out of range 1 .. 10000"});
    EXPECT_EQ(reports_of(named), Texts{});
    named.release();

    TestHost hot(ANALYSIS_DC);
    hot.setup(std::string(TEMPAMB, ',') + "250");
    hot.resolve();
    EXPECT_EQ(reports_of(hot), Texts{"TEMPAMB is 250 and therefor out of range -273.15 .. 200"});
    EXPECT_EQ(reports_of(hot), Texts{"TEMPJNCT0 is 250 and therefor out of range -273.15 .. 200"});
    EXPECT_EQ(reports_of(hot), Texts{});
    hot.release();
}

}  // namespace
