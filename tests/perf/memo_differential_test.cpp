// The memo against no memo: the same request sequences, once as a host runs
// them and once with everything the instance remembers to skip work forced
// off before every evaluation (forget_memos, and set-up's notes on its names
// cleared so the refresh scans every slot), must leave bit for bit the same
// results: result codes, out, every entry value and flag, every right-hand
// side, the output channels, the messages, the state groups and the QP file.
//
// The sequences are the identity test's (every kind, the regions, pnp, the
// diode, both thermal networks, faults with step requests, hostile and NaN
// solutions, two instances in turn, the small-signal kind) and, beside them,
// the cases each writer of a parameter value is there for: named values that
// the host changes at an unchanged temperature (the saturation current, the
// ideality factor, the bulk resistance, a gain that leaves its range and
// comes back), depletion-law parameters and a radiation area, a second
// resolution after the host changed a value, and named values read back
// unchanged.
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/perf/identity_scenarios.h"

namespace {

using namespace korvel;
using namespace korvel::perf;

// A set-up list of `values` whose `names` slots are given as host names.
std::string named_list(const std::vector<std::pair<Param, double>>& values, const std::map<Param, std::string>& names) {
    std::vector<std::string> fields;
    const std::string numbers = list_of(values);
    size_t from = 0;
    for (size_t comma; (comma = numbers.find(',', from)) != std::string::npos; from = comma + 1)
        fields.push_back(numbers.substr(from, comma - from));
    fields.push_back(numbers.substr(from));
    for (const auto& [slot, name] : names) {
        if (fields.size() <= static_cast<size_t>(slot)) fields.resize(slot + 1);
        fields[slot] = name;
    }
    std::string list;
    for (size_t i = 0; i < fields.size(); ++i) list += (i ? "," : "") + fields[i];
    return list;
}

// Named parameters the host changes while the junction temperature stays.
void changed_names(Recorder& rec, int kind) {
    auto& services = korvel::testing::services();
    const std::string k = kind == ANALYSIS_DC ? "dc " : "tran ";
    services.define("IS", 1e-14);
    services.define("M", 1.2);
    services.define("RBB", 2.0);
    services.define("GAIN", 120.0);
    TestHost host(kind);
    start(rec, host, k + "names", named_list(full_device(), {{ISAT0, "IS"}, {M0, "M"}, {RB0, "RBB"}, {BN0, "GAIN"}}));
    double t = 0.0;
    const auto step = [&](const std::string& label, const std::vector<double>& x) {
        t += 1e-9;
        evaluate(rec, host, k + label, x, t, 1e9, 1e-15);
    };
    step("names first", forward_active());
    step("names same", forward_active());
    services.set("IS", 3e-14);
    step("names saturation current", forward_active());
    step("names saturation current again", saturation());
    services.set("M", 1.5);
    step("names ideality", forward_active());
    step("names ideality settled", forward_active());
    services.set("RBB", 0.25);
    step("names bulk", saturation());
    services.set("GAIN", 20000.0);  // out of range: one message
    step("names gain out of range", forward_active());
    services.set("GAIN", 150.0);
    step("names gain back", forward_active());
    services.set("GAIN", 30000.0);  // reported already: no message
    step("names gain out again", forward_active());
    // Phase 2 once more after the host changed a value: the next refresh
    // reads what resolution read.
    services.set("IS", 5e-15);
    services.set("GAIN", 90.0);
    rec.capture(k + "names resolve again", host, host.resolve());
    step("names after resolve", forward_active());
    step("names after resolve again", cut_off());
    rec.capture(k + "names release", host, host.release());
    services.clear();
}

// Named depletion-law parameters (the charge rows' kept law constants) and a
// named radiation area of an isothermal device (its kept heat flows) that the
// host changes: to an exponent of 1, to a law whose lower limit is no zero
// (a diffusion potential of 0), and back.
void changed_laws(Recorder& rec) {
    auto& services = korvel::testing::services();
    services.define("UDBE", 0.7);
    services.define("ALBC", 0.4);
    services.define("ARAD", 50.0);
    TestHost host(ANALYSIS_TRANSIENT);
    start(rec, host, "laws", named_list(full_device(), {{VDIFF_BE, "UDBE"}, {ALPHA_BC, "ALBC"}, {A_RAD, "ARAD"}}));
    double t = 0.0;
    const auto step = [&](const std::string& label, const std::vector<double>& x) {
        t += 1e-9;
        evaluate(rec, host, "laws " + label, x, t, 1e9, 1e-15);
    };
    step("first", forward_active());
    step("same", saturation());
    services.set("ALBC", 1.0);
    step("exponent one", forward_active());
    step("exponent one again", cut_off());
    services.set("UDBE", 0.0);  // out of range: the lower limit is not a number
    step("no diffusion potential", forward_active());
    step("no diffusion potential again", saturation());
    services.set("UDBE", 0.8);
    step("diffusion potential back", forward_active());
    services.set("ARAD", 200.0);
    step("radiation area", forward_active());
    step("radiation area again", forward_active());
    rec.capture("laws release", host, host.release());
    services.clear();
}

// A named ambient that the host moves and moves back: the scaling follows the
// junction temperature both ways.
void moving_ambient(Recorder& rec) {
    auto& services = korvel::testing::services();
    services.define("AMB", 27.0);
    TestHost host(ANALYSIS_DC);
    start(rec, host, "ambient", named_list(full_device(), {{TEMPAMB, "AMB"}}));
    for (const double ambient : {27.0, 27.0, 80.0, 80.0, 27.0, 27.0, -40.0}) {
        services.set("AMB", ambient);
        evaluate(rec, host, "ambient " + std::to_string(ambient), forward_active());
    }
    host.release();
    services.clear();
}

// Every memo off: the memo forgotten, and set-up's notes on its names cleared
// (as in a block never set up), so that the refresh scans every slot.
void memos_off(TestHost& host) {
    InstanceState& st = host.state();
    forget_memos(st);
    st.flags.param_notes = 0;
    st.flags.named_span = 0;
}

std::vector<Frame> record(bool off) {
    before_evaluation = off ? &memos_off : nullptr;
    Recorder rec;
    run_scenarios(rec);
    for (const int kind : {ANALYSIS_DC, ANALYSIS_TRANSIENT}) changed_names(rec, kind);
    changed_laws(rec);
    moving_ambient(rec);
    before_evaluation = nullptr;
    return rec.frames;
}

std::string describe(uint64_t w) {
    char text[80];
    std::snprintf(text, sizeof text, "0x%016" PRIx64 " (%.17g)", w, std::bit_cast<double>(w));
    return text;
}

TEST(MemoDifferential, ResultsWithMemosEqualResultsWithEveryMemoForcedOff) {
    const std::vector<Frame> with_memos = record(false);
    const std::vector<Frame> without = record(true);
    ASSERT_EQ(with_memos.size(), without.size());
    int mismatched_frames = 0;
    for (size_t f = 0; f < with_memos.size(); ++f) {
        const Frame& a = with_memos[f];
        const Frame& b = without[f];
        ASSERT_EQ(a.label, b.label);
        if (a.words.size() != b.words.size()) {
            ++mismatched_frames;
            ADD_FAILURE() << a.label << ": " << a.words.size() << " words with memos, " << b.words.size()
                          << " without (a message more or less)";
            continue;
        }
        int shown = 0;
        for (size_t i = 0; i < a.words.size(); ++i) {
            if (a.words[i] == b.words[i]) continue;
            if (shown == 0) ++mismatched_frames;
            if (shown++ < 4)
                ADD_FAILURE() << a.label << ": " << a.fields[i] << " is " << describe(a.words[i]) << " with memos, "
                              << describe(b.words[i]) << " without";
        }
    }
    EXPECT_EQ(mismatched_frames, 0) << "of " << with_memos.size() << " frames";
}

// The memos do skip work in these sequences: an isothermal device scales and
// searches its knees once, and a second evaluation with nothing new finds
// every part of its memo holding.
TEST(MemoDifferential, MemosHoldAcrossEvaluationsWithNothingNew) {
    korvel::testing::install();
    TestHost host(ANALYSIS_TRANSIENT);
    ASSERT_EQ(host.setup(list_of(with(full_device(), {{TYPE_FWD, 1}}))), RESULT_OK);
    ASSERT_EQ(host.resolve(), RESULT_OK);
    std::vector<double> x = forward_active();
    x[12] = 1e-3;  // the diode conducts, so its knee is searched
    host.set_solution(x);
    ASSERT_EQ(host.evaluate(1e-9, 1e9), RESULT_OK);
    ASSERT_EQ(host.evaluate(1e-9, 1e9), RESULT_OK);
    const FlagWords& f = host.state().flags;
    for (const int16_t part : {kMemoRangeChecked, kMemoScaling, kMemoKneeBc, kMemoKneeBe, kMemoKneeFd, kMemoChargeLaws,
                               kMemoIsothermalFlows})
        EXPECT_TRUE(memo_holds(f, part)) << part;
    EXPECT_EQ(f.param_notes, kNothingNamed);
    host.release();
}

}  // namespace
