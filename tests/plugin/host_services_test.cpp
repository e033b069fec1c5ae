// Messages about an instance: how the name is asked for and how the text is
// composed in its fixed buffer, whatever the host writes into it.
#include <gtest/gtest.h>

#include <string>

#include "tests/fixture/test_host.h"

extern "C" int UDMInit(MessageCallback message, HostServiceCallback service, ModelInitRecord* init);

using namespace korvel;
using namespace korvel::testing;

namespace {

// Exactly 31 characters long; the name lengths in the truncation cases are worked out from that.
const std::string kCorrupt = "Parameterliste des UDC corrupt!";

// A list of n empty fields is n - 1 commas, so `fields` must be at least 1. Lists of 71 and 80
// fields overrun the 70 parameter slots, which draws the corrupt-list message without naming any
// parameter.
std::string list_of(int fields) {
    return std::string(fields - 1, ',');
}

class InstanceMessage : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { EXPECT_EQ(total_locks(), 0); }
    HostServices& host = services();
};

TEST_F(InstanceMessage, NameIsAskedForWithTheCurrentHandle) {
    TestHost a(ANALYSIS_TRANSIENT, 0, "QA");
    TestHost b(ANALYSIS_DC, 0, "QB");
    // Set up in the reverse order of construction, so a name tied to the first or latest host
    // built would fail the checks below.
    b.setup(list_of(71));
    a.setup(list_of(80));
    ASSERT_EQ(host.name_requests.size(), 2u);
    EXPECT_EQ(host.name_requests[0].tag, 4.0);
    EXPECT_EQ(host.name_requests[0].instance, b.instance_handle());
    // 260 bytes hold 259 characters and the terminator, the limit the cases below cut at.
    EXPECT_EQ(host.name_requests[0].capacity, 260u);
    EXPECT_EQ(host.name_requests[1].instance, a.instance_handle());
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0].text, "QB:  " + kCorrupt);
    EXPECT_EQ(host.messages[1].text, "QA:  " + kCorrupt);
}

// The composition is cut at 259 characters, wherever that falls.
TEST_F(InstanceMessage, LongCompositionIsCutAtTheBuffer) {
    const struct {
        size_t name_length;
        // What is left of separator and text after the name: 226 + 3 leaves 30 of the 31
        // characters, 250 + 3 leaves 6, and 257 leaves room for only two of the separator's three.
        std::string expected_tail;
    } cases[] = {
        {200, ":  " + kCorrupt},
        {225, ":  " + kCorrupt},  // 225 + 3 + 31 = 259: just fits
        {226, ":  " + kCorrupt.substr(0, 30)},
        {250, ":  " + kCorrupt.substr(0, 6)},
        {257, ": "},
        {259, ""},
        {1000, ""},
    };
    for (const auto& c : cases) {
        host.messages.clear();
        const std::string name(c.name_length, 'n');
        TestHost t(ANALYSIS_TRANSIENT, 0, name);
        t.setup(list_of(71));
        ASSERT_EQ(host.messages.size(), 1u);
        const std::string expected = name.substr(0, 259) + c.expected_tail;
        EXPECT_EQ(host.messages[0].text, expected.substr(0, 259)) << c.name_length;
    }
}

TEST_F(InstanceMessage, UnterminatedNameIsCutAtTheBuffer) {
    host.unterminated_instance_name = true;
    TestHost t(ANALYSIS_TRANSIENT, 0, "abc");
    t.setup(list_of(71));
    ASSERT_EQ(host.messages.size(), 1u);
    // The name repeated without a terminator fills the whole buffer, so neither separator nor
    // message text fits behind it.
    std::string expected;
    while (expected.size() < 259) expected += "abc";
    EXPECT_EQ(host.messages[0].text, expected.substr(0, 259));
}

TEST_F(InstanceMessage, HostWithoutNameGivesAnEmptyName) {
    host.write_instance_name = false;
    TestHost t(ANALYSIS_TRANSIENT, 0xEE);  // the block's bytes do not leak into the name
    t.setup(list_of(71));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, ":  " + kCorrupt);
}

// Before UDMInit (or with null callbacks) every request still runs: no
// messages, no services, no crash.
TEST_F(InstanceMessage, NoCallbacksStored) {
    ModelInitRecord init{};
    UDMInit(nullptr, nullptr, &init);
    for (int kind = 0; kind < 3; ++kind) {
        TestHost t(kind);
        // The X is field 101, past the last slot, so it leaves no name copy behind for the second
        // set-up to drop.
        EXPECT_EQ(t.setup(std::string(100, ',') + "X"), RESULT_OK);
        EXPECT_EQ(t.setup("TEMP,NAME" + list_of(80)), RESULT_OK);
        EXPECT_EQ(t.resolve("/nonexistent-korvel-dir/qp.txt"), RESULT_OK);
        // Slot 0 is named TEMP, and with no service to read it the value is 0.0. The unary plus
        // passes a copy, as a reference to a field of the packed block could be misaligned.
        EXPECT_EQ(+t.state().params[0].value, 0.0);
        EXPECT_EQ(t.evaluate(), RESULT_OK);
        EXPECT_EQ(t.release(), RESULT_OK);
    }
    EXPECT_TRUE(host.messages.empty());
    // Zero counts show that the null pair replaced the one SetUp had stored.
    EXPECT_EQ(host.import_calls + host.read_calls, 0);
    install();
}

}  // namespace
