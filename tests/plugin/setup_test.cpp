// Set-up, name resolution, refresh and release of an instance, driven through
// UDMMain by the test host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "params/param_table.h"
#include "plugin/handlers.h"
#include "plugin/name_copies.h"
#include "tests/fixture/test_host.h"

extern "C" int UDMInit(MessageCallback message, HostServiceCallback service, ModelInitRecord* init);

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr uint8_t kFill = 0x5A;

std::string numbers(int count, const char* each = "1") {
    std::string list;
    for (int i = 0; i < count; ++i) {
        if (i) list += ',';
        list += each;
    }
    return list;
}

// The name pointers sit at 4-byte alignment in the packed block: read them by
// value, never through a reference.
char* name_copy(const InstanceState& st, int slot) {
    char* name;
    std::memcpy(&name, reinterpret_cast<const char*>(&st) + offsetof(InstanceState, param_names) + slot * sizeof(char*),
                sizeof name);
    return name;
}

bool all_bytes(const void* memory, size_t size, uint8_t byte) {
    const auto* p = static_cast<const uint8_t*>(memory);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != byte) return false;
    return true;
}

class Setup : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { EXPECT_EQ(total_locks(), 0); }
    HostServices& host = services();
};

// A block handed over full of a non-zero pattern keeps it in dd and in each
// slot's reserved bytes and host_ref; every other field is written.
TEST_F(Setup, PrefilledBlockKeepsOnlyDdReservedAndHostRef) {
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        TestHost t(kind, kFill);
        HostCallRecord& r = t.record();
        r.host_word = 0xBEEF;
        r.internal_count = r.entry_count = r.aux_count = 0xFFFF;
        std::memset(r.host_bytes_a, 0x11, sizeof r.host_bytes_a);
        std::memset(r.host_bytes_b, 0x22, sizeof r.host_bytes_b);
        const HostCallRecord before = r;

        ASSERT_EQ(t.setup(""), RESULT_OK);
        const InstanceState& st = t.state();

        EXPECT_TRUE(all_bytes(st.dd, sizeof st.dd, kFill));
        // Every integer word is cleared but set-up's mark and the handle it was written through.
        IntegerWords words = st.words;
        EXPECT_EQ(words.setup_mark, kSetUpMark);
        EXPECT_EQ(words.setup_instance, t.instance_handle());
        words.setup_mark = words.setup_instance = 0;
        EXPECT_TRUE(all_bytes(&words, sizeof words, 0));
        // Every flag word is cleared but the one that says the list named nothing.
        FlagWords flags = st.flags;
        EXPECT_EQ(flags.param_notes, kNothingNamed);
        flags.param_notes = 0;
        EXPECT_TRUE(all_bytes(&flags, sizeof flags, 0));
        const auto* doubles = reinterpret_cast<const double*>(&st.s);
        for (size_t i = 0; i < sizeof st.s / sizeof(double); ++i) {
            const double* field = doubles + i;
            const bool thermal_start = field == &st.s.temp_jnct || field == &st.s.temp_intr ||
                                       field == &st.s.temp_intr0 || field == &st.s.temp_case ||
                                       field == &st.s.temp_case0;
            double value;
            std::memcpy(&value, field, sizeof value);
            EXPECT_EQ(value, thermal_start ? 20.0 : 0.0) << "state double " << i + 1;
        }
        for (int slot = 0; slot < kParameterCount; ++slot) {
            const ParamSlot& p = st.params[slot];
            EXPECT_TRUE(all_bytes(p.reserved, sizeof p.reserved, kFill)) << slot;
            EXPECT_TRUE(all_bytes(p.host_ref, sizeof p.host_ref, kFill)) << slot;
            EXPECT_EQ(p.numeric, 1) << slot;
            EXPECT_EQ(+p.value, kParams[slot].initial) << slot;
            EXPECT_EQ(name_copy(st, slot), nullptr) << slot;
            EXPECT_EQ(st.range_reported[slot], 0) << slot;
        }

        EXPECT_EQ(r.internal_count, kKindCounts[kind].internal_count);
        EXPECT_EQ(r.entry_count, kKindCounts[kind].entry_count);
        EXPECT_EQ(r.aux_count, 0);
        HostCallRecord expected = before;
        expected.internal_count = r.internal_count;
        expected.entry_count = r.entry_count;
        expected.aux_count = 0;
        EXPECT_EQ(std::memcmp(&r, &expected, sizeof r), 0) << "host bytes of the call record changed";
        EXPECT_TRUE(host.messages.empty());
    }
}

TEST_F(Setup, EmptyListGivesTheInitialValues) {
    TestHost t(ANALYSIS_TRANSIENT);
    ASSERT_EQ(t.setup(""), RESULT_OK);
    const InstanceState& st = t.state();
    EXPECT_EQ(+st.params[BN0].value, 250.0);
    EXPECT_EQ(+st.params[BI0].value, 2.0);
    EXPECT_EQ(+st.params[VEARLY].value, 1e6);
    EXPECT_EQ(+st.params[TEMPAMB].value, 20.0);
    EXPECT_EQ(+st.params[TYPE_DYN].value, 0.0);
    EXPECT_TRUE(host.messages.empty());
}

TEST_F(Setup, NullTextReadsNothingButWritesTheCounts) {
    TestHost t(ANALYSIS_DC, kFill);
    ASSERT_EQ(t.setup_null_text(), RESULT_OK);
    EXPECT_EQ(t.record().internal_count, 15);
    EXPECT_EQ(t.record().entry_count, 63);
    EXPECT_EQ(+t.state().params[BN0].value, 250.0);
    EXPECT_TRUE(host.messages.empty());
}

struct ListCase {
    const char* label;
    std::string list;
    // Expected slot values (slot, value); every other slot keeps its initial value.
    std::vector<std::pair<int, double>> values;
    bool corrupt_message;
};

class SetupList : public Setup, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SetupList, SplitsFieldsIntoSlots) {
    const ListCase& c = GetParam();
    TestHost t(ANALYSIS_TRANSIENT);
    ASSERT_EQ(t.setup(c.list), RESULT_OK);
    const InstanceState& st = t.state();
    for (int slot = 0; slot < kParameterCount; ++slot) {
        double expected = kParams[slot].initial;
        for (const auto& [s, v] : c.values)
            if (s == slot) expected = v;
        EXPECT_EQ(+st.params[slot].value, expected) << "slot " << slot;
        EXPECT_EQ(+st.params[slot].numeric, 1) << "slot " << slot;
    }
    if (c.corrupt_message) {
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0].severity, 2);
        EXPECT_EQ(host.messages[0].text, "Q1:  Parameterliste des UDC corrupt!");
    } else {
        EXPECT_TRUE(host.messages.empty());
    }
    EXPECT_EQ(host.import_calls, 0);
}

std::vector<std::pair<int, double>> all_slots(double value) {
    std::vector<std::pair<int, double>> v;
    v.reserve(kParameterCount);
    for (int slot = 0; slot < kParameterCount; ++slot) v.emplace_back(slot, value);
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SetupList,
    ::testing::Values(ListCase{"empty", "", {}, false}, ListCase{"one comma", ",", {}, false},
                      ListCase{"empty fields between", "1,,,5", {{0, 1.0}, {3, 5.0}}, false},
                      ListCase{"suffixes and blanks",
                               " -1 ,,,,2k\t,1n",
                               {{0, -1.0}, {4, 2000.0}, {5, 1.0 / 1000 / 1000 / 1000}},
                               false},
                      ListCase{"seventy fields", numbers(70, "3"), all_slots(3.0), false},
                      ListCase{"seventy fields and a trailing comma", numbers(70, "3") + ",", all_slots(3.0), true},
                      ListCase{"seventy-one fields", numbers(71, "3"), all_slots(3.0), true},
                      ListCase{"a name beyond the last slot", numbers(70, "3") + ",TEMP", all_slots(3.0), true},
                      ListCase{"ten thousand fields", numbers(10000, "3"), all_slots(3.0), true},
                      ListCase{"only commas", std::string(200, ','), {}, true}),
    [](const ::testing::TestParamInfo<ListCase>& info) {
        std::string name = info.param.label;
        for (char& ch : name)
            if (ch == ' ' || ch == '-') ch = '_';
        return name;
    });

TEST_F(Setup, ListIsSplitInPlace) {
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("1,,TEMP,5");
    const std::vector<char>& text = t.last_list();
    const char expected[] =
        "1\0\0TEMP\0"
        "5";
    ASSERT_EQ(text.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(text.data(), expected, sizeof expected), 0);
    t.release();
}

// The thermal start values are the table's ambient temperature, whatever the
// list says about TEMPAMB.
TEST_F(Setup, ListTempambLeavesThermalStartValues) {
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup(std::string(TEMPAMB, ',') + "25");
    const InstanceState& st = t.state();
    EXPECT_EQ(+st.params[TEMPAMB].value, 25.0);
    for (double temperature : {st.s.temp_jnct, st.s.temp_intr, st.s.temp_intr0, st.s.temp_case, st.s.temp_case0})
        EXPECT_EQ(temperature, 20.0);
}

TEST_F(Setup, NameFieldsBecomeCopies) {
    TestHost t(ANALYSIS_TRANSIENT);
    const std::string long_name(100000, 'x');
    // A blank inside a field makes it a name; so does a field of blanks.
    t.setup("TEMP,,1 k,1meg,  ," + long_name);
    const InstanceState& st = t.state();
    const struct {
        int slot;
        const char* copy;
    } named[] = {{0, "TEMP"}, {2, "1 k"}, {3, "1meg"}, {4, "  "}, {5, long_name.c_str()}};
    for (const auto& n : named) {
        EXPECT_EQ(+st.params[n.slot].numeric, 0) << n.slot;
        ASSERT_NE(name_copy(st, n.slot), nullptr) << n.slot;
        EXPECT_STREQ(name_copy(st, n.slot), n.copy);
        // The copy is korvel's own, not a pointer into the host's text.
        EXPECT_FALSE(name_copy(st, n.slot) >= t.last_list().data() &&
                     name_copy(st, n.slot) < t.last_list().data() + t.last_list().size());
        EXPECT_EQ(+st.params[n.slot].value, kParams[n.slot].initial) << n.slot;
    }
    EXPECT_EQ(+st.params[1].numeric, 1);
    EXPECT_EQ(name_copy(st, 1), nullptr);
    EXPECT_TRUE(host.messages.empty());
    t.release();
}

TEST_F(Setup, NamedParameterIsImportedReadAndRefreshed) {
    host.define("TEMP", 27.5);
    TestHost t(ANALYSIS_TRANSIENT, kFill);
    t.setup(std::string(TEMPAMB, ',') + "TEMP,5");
    ASSERT_EQ(t.resolve(), RESULT_OK);
    const InstanceState& st = t.state();
    const auto reference = host.names.at("TEMP");
    EXPECT_EQ(host.imported, std::vector<std::string>{"TEMP"});
    EXPECT_EQ(+st.params[TEMPAMB].host_ref[0], reference.first);
    EXPECT_EQ(+st.params[TEMPAMB].host_ref[1], reference.second);
    EXPECT_EQ(+st.params[TEMPAMB].value, 27.5);
    EXPECT_EQ(+st.params[TEMP0].value, 5.0);
    ASSERT_EQ(host.read_references.size(), 1u);
    EXPECT_EQ(host.read_references[0],
              std::make_pair(static_cast<double>(reference.first), static_cast<double>(reference.second)));
    EXPECT_TRUE(host.messages.empty());

    // Every evaluation reads the host quantity again; numeric slots are left alone.
    host.set("TEMP", 31.0);
    refresh_parameters(t.state());
    EXPECT_EQ(+st.params[TEMPAMB].value, 31.0);
    EXPECT_EQ(+st.params[TEMP0].value, 5.0);
    EXPECT_EQ(host.read_calls, 2);
    EXPECT_EQ(host.import_calls, 1);

    // Resolution may run again; it imports again.
    ASSERT_EQ(t.resolve(), RESULT_OK);
    EXPECT_EQ(host.import_calls, 2);
    t.release();
}

TEST_F(Setup, RefreshRunsAtTheStartOfEveryEvaluation) {
    host.define("TEMP", 27.5);
    TestHost t(ANALYSIS_DC);
    t.setup(std::string(TEMPAMB, ',') + "TEMP");
    t.resolve();
    host.set("TEMP", 40.0);
    ASSERT_EQ(t.evaluate(), RESULT_OK);
    EXPECT_EQ(+t.state().params[TEMPAMB].value, 40.0);
    t.release();
}

// Whether the refresh has anything to read is decided by the latest set-up:
// a named slot anywhere in the list (or one whose copy failed) is read at
// every evaluation, a list of numbers reads nothing, and a block that was
// never set up is scanned slot by slot (zero-filled, it names all 70).
TEST_F(Setup, RefreshReadsWhatTheLatestSetupNamed) {
    host.define("TEMP", 27.5);
    TestHost t(ANALYSIS_DC);
    const struct {
        std::string list;
        int reads;
    } cases[] = {
        {"", 0},
        {"1,2,3", 0},
        {std::string(69, ',') + "TEMP", 1},
        {"TEMP," + std::string(TEMPAMB - 1, ',') + "TEMP", 2},
        {"TEMP" + std::string(69, ',') + "TEMP", 2},      // the first slot and the last
        {std::string(kParameterCount, ',') + "TEMP", 0},  // beyond the last slot
        {"5", 0},
    };
    for (const auto& c : cases) {
        t.setup(c.list);
        host.read_calls = 0;
        refresh_parameters(t.state());
        EXPECT_EQ(host.read_calls, c.reads) << c.list;
        t.release();
    }

    set_name_allocator_for_tests([](size_t) -> void* { return nullptr; });
    t.setup("A");
    set_name_allocator_for_tests(nullptr);
    host.read_calls = 0;
    refresh_parameters(t.state());
    EXPECT_EQ(host.read_calls, 1);

    TestHost fresh(ANALYSIS_DC);
    host.read_calls = 0;
    refresh_parameters(fresh.state());
    EXPECT_EQ(host.read_calls, kParameterCount);
}

TEST_F(Setup, NumericAndNamedSlotsAlternate) {
    host.define("A", 1.5);
    host.define("B", 2.5);
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("A,7,B,,A");
    t.resolve();
    const InstanceState& st = t.state();
    EXPECT_EQ(host.imported, (std::vector<std::string>{"A", "B", "A"}));
    EXPECT_EQ(+st.params[0].value, 1.5);
    EXPECT_EQ(+st.params[1].value, 7.0);
    EXPECT_EQ(+st.params[2].value, 2.5);
    EXPECT_EQ(+st.params[3].value, kParams[3].initial);
    EXPECT_EQ(+st.params[4].value, 1.5);
    t.release();
}

TEST_F(Setup, FailedImportIsReportedAndStillRead) {
    TestHost t(ANALYSIS_TRANSIENT, kFill);
    t.setup("1,NOSUCH");
    ASSERT_EQ(t.resolve(), RESULT_OK);
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].severity, 3);
    EXPECT_EQ(host.messages[0].text, "Cannot import value <NOSUCH> of model <Q1> !");
    // host_ref is not changed and the read goes through the pair the slot holds.
    const InstanceState& st = t.state();
    EXPECT_TRUE(all_bytes(st.params[1].host_ref, sizeof st.params[1].host_ref, kFill));
    const double held = static_cast<double>(st.params[1].host_ref[0]);
    ASSERT_EQ(host.read_references.size(), 1u);
    EXPECT_EQ(host.read_references[0], std::make_pair(held, held));
    EXPECT_EQ(+st.params[1].value, 0.0);  // what this host reads for an unknown reference
    t.release();
}

TEST_F(Setup, ImportMessageHasNoFixedLength) {
    const std::string long_name(5000, 'N');
    const std::string instance(300, 'I');
    TestHost t(ANALYSIS_TRANSIENT, 0, instance);
    t.setup(long_name);
    t.resolve();
    ASSERT_EQ(host.messages.size(), 1u);
    // The host cuts the instance name to the 259 characters its buffer holds.
    EXPECT_EQ(host.messages[0].text,
              "Cannot import value <" + long_name + "> of model <" + instance.substr(0, 259) + "> !");
    t.release();
}

TEST_F(Setup, ImportMessageWithoutInstanceName) {
    host.write_instance_name = false;
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("NOSUCH");
    t.resolve();
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, "Cannot import value <NOSUCH> of model <> !");
    t.release();
}

TEST_F(Setup, ListMessageWithoutInstanceName) {
    host.write_instance_name = false;
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup(numbers(71));
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, ":  Parameterliste des UDC corrupt!");
}

// The host's reference comes back as two doubles: truncated toward zero, and
// clamped where no 32-bit integer holds it.
TEST_F(Setup, ImportedReferenceIsTruncatedSafely) {
    static double reference[2];
    static double read_argument[2];
    const auto service = +[](int32_t code, char*, void* argument, void* extra) -> int32_t {
        if (code == SERVICE_IMPORT) {
            std::memcpy(extra, reference, sizeof reference);
            return 0;
        }
        if (code == SERVICE_READ) {
            std::memcpy(read_argument, argument, sizeof read_argument);
            *static_cast<double*>(extra) = 9.0;
        }
        return 0;
    };
    const struct {
        double in[2];
        int32_t out[2];
    } cases[] = {
        {{3.9, -2.7}, {3, -2}},
        {{-0.5, 2147483647.0}, {0, INT32_MAX}},
        {{1e12, -1e12}, {INT32_MAX, INT32_MIN}},
        {{NAN, INFINITY}, {0, INT32_MAX}},
    };
    for (const auto& c : cases) {
        ModelInitRecord init{};
        UDMInit(nullptr, service, &init);
        std::memcpy(reference, c.in, sizeof reference);
        TestHost t(ANALYSIS_TRANSIENT);
        t.setup("NAME");
        t.resolve();
        EXPECT_EQ(+t.state().params[0].host_ref[0], c.out[0]) << c.in[0];
        EXPECT_EQ(+t.state().params[0].host_ref[1], c.out[1]) << c.in[1];
        EXPECT_EQ(read_argument[0], static_cast<double>(c.out[0]));
        EXPECT_EQ(read_argument[1], static_cast<double>(c.out[1]));
        EXPECT_EQ(+t.state().params[0].value, 9.0);
        t.release();
    }
    install();
}

TEST_F(Setup, ReleaseFreesCopiesOnce) {
    host.define("TEMP", 21.0);
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("TEMP,2,X");
    t.resolve();
    const InstanceState before = t.state();
    ASSERT_EQ(t.release(), RESULT_OK);
    const InstanceState released = t.state();
    for (int slot = 0; slot < kParameterCount; ++slot) EXPECT_EQ(name_copy(released, slot), nullptr);
    // numeric, value and host_ref of every slot stay as they were.
    // Byte for byte, not member by member: nothing of the slots may change.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(released.params, before.params, sizeof before.params), 0);
    // A second release finds nothing to free (a double free would show under
    // the sanitizers) and changes nothing.
    ASSERT_EQ(t.release(), RESULT_OK);
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    EXPECT_EQ(std::memcmp(&t.state(), &released, sizeof released), 0);
}

TEST_F(Setup, ReleaseOfNumericInstanceChangesNothing) {
    TestHost t(ANALYSIS_AC, kFill);
    t.setup("1,2,3");
    std::vector<uint8_t> before(sizeof(InstanceState));
    std::memcpy(before.data(), &t.state(), before.size());
    ASSERT_EQ(t.release(), RESULT_OK);
    EXPECT_EQ(std::memcmp(before.data(), &t.state(), before.size()), 0);
}

// A set-up without a release in between starts with an empty name table; the
// earlier copies are left to whoever kept them.
TEST_F(Setup, RepeatedSetupStartsAnEmptyNameTable) {
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("OLD");
    char* earlier = name_copy(t.state(), 0);
    ASSERT_NE(earlier, nullptr);
    t.setup("5");
    EXPECT_EQ(name_copy(t.state(), 0), nullptr);
    EXPECT_EQ(+t.state().params[0].numeric, 1);
    EXPECT_STREQ(earlier, "OLD");  // still intact: not freed by the second set-up
    std::free(earlier);
}

int allocations = 0;
int fail_allocation = 0;
void* failing_allocator(size_t bytes) {
    return ++allocations == fail_allocation ? nullptr : std::malloc(bytes);
}

TEST_F(Setup, FailedNameCopyIsReportedAndTheListReadOn) {
    allocations = 0;
    fail_allocation = 2;
    set_name_allocator_for_tests(&failing_allocator);
    TestHost t(ANALYSIS_TRANSIENT);
    t.setup("A,B,C,7");
    set_name_allocator_for_tests(nullptr);

    const InstanceState& st = t.state();
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].severity, 3);
    EXPECT_EQ(host.messages[0].text, "Q1:  Cannot allocate memory !\n Please check the UDC !");
    EXPECT_STREQ(name_copy(st, 0), "A");
    EXPECT_EQ(+st.params[1].numeric, 0);
    EXPECT_EQ(name_copy(st, 1), nullptr);
    EXPECT_STREQ(name_copy(st, 2), "C");
    EXPECT_EQ(+st.params[3].value, 7.0);

    // The slot without a copy is passed to the host with a null name.
    host.messages.clear();
    t.resolve();
    EXPECT_EQ(host.imported, (std::vector<std::string>{"A", "<null>", "C"}));
    ASSERT_EQ(host.messages.size(), 3u);
    EXPECT_EQ(host.messages[1].text, "Cannot import value <> of model <Q1> !");
    t.release();
}

}  // namespace
