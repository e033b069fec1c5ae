// Output channels through the request frame: name look-up over the 51 names
// and value read-out by channel number, each channel from its own field.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "params/catalogue.h"
#include "plugin/handlers.h"
#include "tests/fixture/param_names.h"
#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// Checks how output channels are found by name and read by number. One route turns a name into a
// channel number, with 0 for no match; the other takes a number and copies that channel's field
// out of the instance state. For the read tests, mark_fields plants a distinct value in each
// channel's field and marked_value computes the same value from the channel number, so a crossed
// or narrowed read shows up as a mismatch. The order of this table is the numbering itself: entry
// i is channel i + 1, so TEMPJNCT at index 14 is channel 15.
constexpr const char* kChannelNames[51] = {
    "VBE",       "VBC",       "VCE",      "IC",       "IB",         "I_C",      "I_B",      "B_N",     "B_I",
    "S_BJT",     "G_BJT",     "CBE",      "CBC",      "CCE",        "TEMPJNCT", "TEMPINTR", "TEMPC",   "PEL",
    "PCOND",     "PCONV",     "PRAD",     "E_SWITCH", "P_SWITCH",   "E_TOT",    "P_TOT",    "DELTA_T", "STEP_CLOCK",
    "FAULT_VCE", "FAULT_VBE", "FAULT_IC", "FAULT_IB", "FAULT_TEMP", "CHARGE",   "TRACE0",   "TRACE1",  "TRACE2",
    "TRACE3",    "TRACE4",    "TRACE5",   "TRACE6",   "TRACE7",     "DD0",      "DD1",      "DD2",     "DD3",
    "DD4",       "DD5",       "DD6",      "DD7",      "DD8",        "DD9"};

// A fresh host is set up for each test, so values planted in its state by one test can't reach the
// next. The fatal assertion in SetUp keeps a test body from running on an instance that was not
// set up.
class OutputChannels : public ::testing::Test {
protected:
    void SetUp() override {
        install();
        ASSERT_EQ(host.setup(""), RESULT_OK);
    }
    TestHost host{ANALYSIS_TRANSIENT};
};

TEST_F(OutputChannels, EveryNameFindsItsChannel) {
    for (int i = 0; i < 51; ++i) EXPECT_EQ(host.channel(kChannelNames[i]), i + 1.0) << kChannelNames[i];
    // Channels 1..33 are the catalogue's outputs in catalogue order.
    for (int i = 0; i < 33; ++i) EXPECT_STREQ(kOutputs[i].name, kChannelNames[i]);
    EXPECT_EQ(total_locks(), 0);
}

// One look-up: the text passed in and the channel number expected back, 0 when the text names no
// channel.
struct NameCase {
    const char* name;
    double channel;
};

class NameLookup : public OutputChannels, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameLookup, WholeTextCaseSensitive) {
    EXPECT_EQ(host.channel(GetParam().name), GetParam().channel);
}

// Near misses pin the match to the whole text: wrong case, a leading or trailing blank, one
// character short and one too many all give 0. TRACE8 and DD10 guard the ends of the numbered
// groups; simply adding the digit to the group's first channel would give 34 + 8 = 42, which is
// DD0, and 42 + 10 = 52, past the last channel.
INSTANTIATE_TEST_SUITE_P(Names, NameLookup,
                         ::testing::Values(NameCase{"TEMPJNCT", 15.0}, NameCase{"tempjnct", 0.0},
                                           NameCase{"TEMPJNCT ", 0.0}, NameCase{" TEMPJNCT", 0.0},
                                           NameCase{"TEMPJNC", 0.0}, NameCase{"TEMPJNCT0", 0.0}, NameCase{"VBE", 1.0},
                                           NameCase{"CHARGE", 33.0}, NameCase{"TRACE0", 34.0}, NameCase{"TRACE7", 41.0},
                                           NameCase{"TRACE8", 0.0}, NameCase{"trace0", 0.0}, NameCase{"DD0", 42.0},
                                           NameCase{"DD9", 51.0}, NameCase{"DD10", 0.0}, NameCase{"", 0.0},
                                           NameCase{"BASE", 0.0}, NameCase{"TYPE_BJT", 0.0}),
                         [](const auto& info) { return korvel::testing::name_of_text(info.param.name); });

TEST_F(OutputChannels, NullNameGivesChannelZero) {
    EXPECT_EQ(output_index(nullptr), 0.0);
    // Starting at -1 proves that the 0 checked below was written by the request and not left over.
    double out[2] = {-1.0, 0.0};
    EXPECT_EQ(host.request(request_code(PHASE_OUTPUT_INDEX, ANALYSIS_DC), nullptr, nullptr, out), RESULT_OK);
    EXPECT_EQ(out[0], 0.0);
}

// Every field set to a value of its own; each channel must read its field.
void mark_fields(InstanceState& st) {
    // The doubles lie on 4-byte boundaries: written by copy, not through a double*.
    void* f64[] = {&st.s.Ube,    &st.s.Ubc,    &st.s.Uce,       &st.s.I_cc,      &st.s.I_bb,      &st.s.I_c,
                   &st.s.I_b,    &st.s.Bn,     &st.s.Bi,        &st.s.S_bjt,     &st.s.g_ce,      &st.s.C_be,
                   &st.s.C_bc,   &st.s.C_ce,   &st.s.temp_jnct, &st.s.temp_intr, &st.s.temp_case, &st.s.p_el,
                   &st.s.p_cond, &st.s.p_conv, &st.s.p_rad,     &st.s.e_switch,  &st.s.p_switch,  &st.s.e_tot,
                   &st.s.p_tot,  &st.s.delta_t};
    for (int i = 0; i < 26; ++i) {  // channels 1..26
        const double value = 0.25 + i;
        std::memcpy(f64[i], &value, sizeof value);
    }
    int16_t* i16[] = {&st.flags.step_clock, &st.flags.fault_vce,  &st.flags.fault_vbe, &st.flags.fault_ic,
                      &st.flags.fault_ib,   &st.flags.fault_temp, &st.flags.charge};
    for (int i = 0; i < 7; ++i) *i16[i] = static_cast<int16_t>(-100 - i);  // channels 27..33
    // Close to the lower end of int32_t, so passing through a 16-bit integer or a float on the way
    // out would change the value.
    for (int i = 0; i < 8; ++i) st.words.trace[i] = -2000000000 + i;       // channels 34..41
    for (int i = 0; i < 10; ++i) st.dd[i] = 1e300 / (i + 1);               // channels 42..51
    // Neighbouring fields that no channel reads.
    st.s.g_be = st.s.g_bc = st.s.Ube_prev = st.s.temp_intr0 = -999.0;
    // Neither -999 nor 77 is a value that marked_value returns, so a channel reading one of these
    // neighbours by mistake fails the comparison.
    st.flags.charge_prev = st.flags.init_done = 77;
}

// Must stay in step with mark_fields: same group limits, same formulas. Channel 15 gives 14.25,
// channel 33 gives -106, channel 41 gives -1999999993 and channel 51 gives 1e300 / 10. Equal
// expressions on both sides allow exact comparison.
double marked_value(int channel) {
    if (channel <= 26) return 0.25 + (channel - 1);
    if (channel <= 33) return -100.0 - (channel - 27);
    if (channel <= 41) return -2000000000.0 + (channel - 34);
    return 1e300 / (channel - 42 + 1);
}

TEST_F(OutputChannels, EachChannelReadsItsFieldExactly) {
    mark_fields(host.state());
    for (int channel = 1; channel <= 51; ++channel) {
        double value = 0.0;
        EXPECT_EQ(host.read_channel(channel, value), RESULT_OK) << channel;
        EXPECT_EQ(value, marked_value(channel)) << channel;
    }
    EXPECT_EQ(total_locks(), 0);
}

struct NumberCase {
    const char* name;
    double number;
    int channel;  // 0: none
};

class ChannelNumbers : public OutputChannels, public ::testing::WithParamInterface<NumberCase> {};

// The number is cut towards zero and only its low 16 bits select the channel: 3.9 reads channel 3,
// and 65551 = 65536 + 15 reads channel 15. With no channel selected the call reports
// RESULT_BAD_CHANNEL and value changes from -1 to 0, unlike the missing vector block below, which
// leaves it alone.
TEST_P(ChannelNumbers, TruncatedLowSixteenBits) {
    mark_fields(host.state());
    double value = -1.0;
    const int32_t result = host.read_channel(GetParam().number, value);
    if (GetParam().channel == 0) {
        EXPECT_EQ(result, RESULT_BAD_CHANNEL);
        EXPECT_EQ(value, 0.0);
    } else {
        EXPECT_EQ(result, RESULT_OK);
        EXPECT_EQ(value, marked_value(GetParam().channel));
    }
    EXPECT_EQ(total_locks(), 0);
}

// -0.9 and 0.5 both truncate to 0, which is no channel. NaN, infinity and 1e300 have no integer
// value to take bits from and must also end at no channel.
INSTANTIATE_TEST_SUITE_P(Numbers, ChannelNumbers,
                         ::testing::Values(NumberCase{"ThreePointNine", 3.9, 3}, NumberCase{"Half", 0.5, 0},
                                           NumberCase{"Zero", 0.0, 0}, NumberCase{"FiftyOne", 51.0, 51},
                                           NumberCase{"FiftyTwo", 52.0, 0}, NumberCase{"LowBitsOf65537", 65537.0, 1},
                                           NumberCase{"MinusOne", -1.0, 0}, NumberCase{"MinusPointNine", -0.9, 0},
                                           NumberCase{"LowBitsOf65536Plus15", 65551.0, 15},
                                           NumberCase{"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
                                           NumberCase{"Infinity", std::numeric_limits<double>::infinity(), 0},
                                           NumberCase{"Huge", 1e300, 0},
                                           NumberCase{"TopOfInt32", 2147418113.0, 1}),  // 0x7FFF0001
                         [](const ::testing::TestParamInfo<NumberCase>& info) { return std::string(info.param.name); });

TEST_F(OutputChannels, MissingVectorBlockLeavesOutputUntouched) {
    const uint32_t vector = host.record().vector_block;
    // A zero handle stands for the absent block. The saved one is put back before the test ends,
    // so the record is whole again for whatever uses the host afterwards.
    host.record().vector_block = 0;
    double value = -1.0;
    EXPECT_EQ(host.read_channel(15.0, value), RESULT_NO_HANDLE);
    EXPECT_EQ(value, -1.0);
    host.record().vector_block = vector;
    // The early return must also leave no lock held.
    EXPECT_EQ(total_locks(), 0);
}

TEST_F(OutputChannels, SetUpValuesOfTheThermalAndLossChannels) {
    double value = -1.0;
    for (const char* name : {"TEMPJNCT", "TEMPINTR", "TEMPC"}) {
        // Goes from name to number to value, so an unknown name would arrive here as channel 0 and
        // stop the test. No evaluation has run, so the values are those set-up left.
        ASSERT_EQ(host.read_channel(host.channel(name), value), RESULT_OK);
        EXPECT_EQ(value, 20.0) << name;
    }
    for (const char* name : {"PEL", "E_TOT", "STEP_CLOCK", "FAULT_TEMP", "CHARGE", "TRACE6", "TRACE7"}) {
        ASSERT_EQ(host.read_channel(host.channel(name), value), RESULT_OK);
        EXPECT_EQ(value, 0.0) << name;
    }
}

}  // namespace
