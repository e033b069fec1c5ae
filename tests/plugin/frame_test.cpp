// UDMMain's frame: every result code, on every path, with every lock given
// back. A block is made unlockable with GlobalDiscard, the way a host's
// failing lock looks to the plug-in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/globalmem.h"
#include "plugin/host_interface.h"
#include "tests/fixture/test_host.h"

// Drives UDMMain directly with raw handles, or through a TestHost that owns an instance block, a
// record, a vector and a matrix. The tests put one handle into a bad state, send a request and
// check three things: the result code, that blocks and output values kept their bytes where no
// handler may run, and that lock counts are back at 0. Snapshots have to be taken before a block
// is discarded, as its bytes are gone afterwards. The later tests send requests that succeed and
// look at channel numbers and null arguments.
extern "C" int32_t UDMMain(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                           uint32_t call_record);

using namespace korvel;
using namespace korvel::testing;

namespace {

// The copy is taken under a lock that is given back before returning, so a snapshot does not
// disturb the lock counts being tested. A discarded block yields a null pointer and size 0, hence
// an empty vector.
std::vector<uint8_t> snapshot(uint32_t handle) {
    const auto* memory = static_cast<const uint8_t*>(GlobalLock(handle));
    std::vector<uint8_t> bytes(memory, memory + GlobalSize(handle));
    GlobalUnlock(handle);
    return bytes;
}

// TearDown repeats the check on the total lock count after each test, including tests that do not
// check it themselves. A TestHost is local to the test body, so it is already destroyed by then.
class Frame : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { EXPECT_EQ(total_locks(), 0); }

    // Every handle of the host is unlocked again.
    static void expect_unlocked(const TestHost& t) {
        // GlobalLockCount gives -1 for a handle that names no block, so 0 also shows that the
        // block still exists. A discarded block counts as 0 too.
        for (uint32_t h : {t.instance_handle(), t.record_handle(), t.vector_handle(), t.matrix_handle()})
            EXPECT_EQ(GlobalLockCount(h), 0) << "handle " << h;
    }
};

// Covers 1 to 27 without a gap, the neighbours of the QP request 2056, and both ends of the 32-bit
// range. The smallest value is written as a subtraction because 2147483648 does not fit an int
// literal.
const int32_t kEveryCode[] = {-2147483647 - 1,
                              -9,
                              -1,
                              0,
                              1,
                              2,
                              3,
                              4,
                              5,
                              6,
                              7,
                              8,
                              9,
                              10,
                              11,
                              12,
                              13,
                              14,
                              15,
                              16,
                              17,
                              18,
                              19,
                              20,
                              21,
                              22,
                              23,
                              24,
                              25,
                              26,
                              27,
                              2055,
                              2056,
                              2057,
                              2147483647};

// Codes that select no handler are included, so the null check has to come before the code is
// looked at: code 0 with a null handle gives RESULT_NO_HANDLE, not RESULT_OK.
TEST_F(Frame, NullTopLevelHandleIsNoHandleForEveryCode) {
    TestHost t(ANALYSIS_TRANSIENT);
    const auto before = snapshot(t.instance_handle());
    for (int32_t code : kEveryCode) {
        // The value -1.0 marks an output slot as untouched; a write of 0.0 would show.
        double out[2] = {-1.0, -1.0};
        double in[8] = {1.0};
        EXPECT_EQ(UDMMain(code, nullptr, in, out, 0, t.record_handle()), RESULT_NO_HANDLE) << code;
        EXPECT_EQ(UDMMain(code, nullptr, in, out, t.instance_handle(), 0), RESULT_NO_HANDLE) << code;
        EXPECT_EQ(UDMMain(code, nullptr, in, out, 0, 0), RESULT_NO_HANDLE) << code;
        EXPECT_EQ(out[0], -1.0);
        EXPECT_EQ(out[1], -1.0);
    }
    EXPECT_EQ(snapshot(t.instance_handle()), before);
    EXPECT_EQ(total_locks(), 0);
}

TEST_F(Frame, UnlockableTopLevelHandleIsLockFailed) {
    // Code 0 selects no handler but still fails here, because both top-level blocks are locked
    // whatever the code is.
    for (int32_t code : {0, 1, 3, 6, 2056}) {
        {
            TestHost t(ANALYSIS_TRANSIENT);
            GlobalDiscard(t.instance_handle());
            EXPECT_EQ(t.request(code), RESULT_LOCK_FAILED) << code;
            expect_unlocked(t);
        }
        {
            // A fresh host is needed, since a discarded block cannot be made lockable again.
            TestHost t(ANALYSIS_TRANSIENT);
            t.setup("");
            const auto before = snapshot(t.instance_handle());
            GlobalDiscard(t.record_handle());
            EXPECT_EQ(t.request(code), RESULT_LOCK_FAILED) << code;
            expect_unlocked(t);  // the instance block locked first is given back
            EXPECT_EQ(snapshot(t.instance_handle()), before);
        }
    }
    {
        // A handle that was never allocated, and one that was freed.
        TestHost t(ANALYSIS_TRANSIENT);
        // After the free, the handle is not zero but names no block. That counts as a failed lock,
        // not as a missing handle.
        const uint32_t freed = GlobalAlloc(GHND, 16);
        GlobalFree(freed);
        EXPECT_EQ(UDMMain(1, nullptr, nullptr, nullptr, freed, t.record_handle()), RESULT_LOCK_FAILED);
        EXPECT_EQ(UDMMain(1, nullptr, nullptr, nullptr, t.instance_handle(), 0x7FFFFFFFu), RESULT_LOCK_FAILED);
        expect_unlocked(t);
    }
}

// A null handle is reported as such even when another handle of the request
// cannot be locked, whichever of the two comes first; nothing stays locked.
TEST_F(Frame, NullHandleOutranksAFailedLock) {
    const int32_t evaluation = 3;
    {
        TestHost t(ANALYSIS_TRANSIENT);
        GlobalDiscard(t.instance_handle());
        EXPECT_EQ(UDMMain(evaluation, nullptr, nullptr, nullptr, t.instance_handle(), 0), RESULT_NO_HANDLE);
        expect_unlocked(t);
    }
    // Both arrangements are tried because code that locked one block before testing the other for
    // null would pass one of them and return RESULT_LOCK_FAILED in the other.
    for (bool discard_vector : {true, false}) {
        SCOPED_TRACE(discard_vector ? "vector discarded, matrix null" : "vector null, matrix discarded");
        TestHost t(ANALYSIS_TRANSIENT);
        t.setup("");
        const auto instance = snapshot(t.instance_handle());
        // Both handles are saved before a record field is zeroed, so that they can be put back at
        // the end of the round.
        const uint32_t vector = t.vector_handle();
        const uint32_t matrix = t.matrix_handle();
        if (discard_vector) {
            GlobalDiscard(vector);
            t.record().matrix_block = 0;
        } else {
            GlobalDiscard(matrix);
            t.record().vector_block = 0;
        }
        EXPECT_EQ(t.request(evaluation), RESULT_NO_HANDLE);
        EXPECT_EQ(snapshot(t.instance_handle()), instance) << "the handler ran";
        expect_unlocked(t);
        t.record().vector_block = vector;
        t.record().matrix_block = matrix;
    }
}

// Codes that select nothing still need both handles, and change nothing.
TEST_F(Frame, CodesWithoutHandlerChangeNothing) {
    TestHost t(ANALYSIS_TRANSIENT, 0x3C);
    const auto instance = snapshot(t.instance_handle());
    const auto record = snapshot(t.record_handle());
    const auto vector = snapshot(t.vector_handle());
    const auto matrix = snapshot(t.matrix_handle());
    // The small codes repeat with a step of 9: 4, 8 and 9 return as 13, 17 and 18, then as 22, 26
    // and 27. These are the gaps between the handled phases of the three analyses.
    for (int32_t code : {-2147483647 - 1, -9, -1, 0, 4, 8, 9, 13, 17, 18, 22, 26, 27, 28, 2055, 2057, 2147483647}) {
        // Input, output and text are all supplied, so a handler that ran by mistake would have
        // something to read and somewhere to write.
        double in[8] = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
        double out[2] = {-1.0, -1.0};
        char text[] = "1,2,3";
        EXPECT_EQ(t.request(code, text, in, out), RESULT_OK) << code;
        EXPECT_EQ(out[0], -1.0) << code;
        EXPECT_EQ(out[1], -1.0) << code;
        EXPECT_STREQ(text, "1,2,3");
    }
    EXPECT_EQ(snapshot(t.instance_handle()), instance);
    EXPECT_EQ(snapshot(t.record_handle()), record);
    EXPECT_EQ(snapshot(t.vector_handle()), vector);
    EXPECT_EQ(snapshot(t.matrix_handle()), matrix);
    expect_unlocked(t);
}

// Which sub-block each phase needs, and what a missing or unlockable one
// does: the handler does not run and every lock taken is given back.
struct SubBlockCase {
    int phase;  // 0: the QP request 2056
    bool needs_vector;
    bool needs_matrix;
};

// WithParamInterface is used instead of TestWithParam because Frame already derives from
// testing::Test, and a second Test base would make the class ambiguous.
class FrameSubBlocks : public Frame, public ::testing::WithParamInterface<std::tuple<SubBlockCase, int>> {};

TEST_P(FrameSubBlocks, MissingOrUnlockableBlockEndsTheRequest) {
    const auto [c, kind] = GetParam();
    // The QP request has one code for all analyses, so its three instances send the same code and
    // differ only in the kind of host.
    const int32_t code = c.phase == 0 ? REQUEST_WRITE_QP : request_code(c.phase, kind);
    for (bool drop_vector : {false, true}) {
        for (bool discard : {false, true}) {
            SCOPED_TRACE(std::to_string(code) + (drop_vector ? " vector" : " matrix") +
                         (discard ? " discarded" : " null"));
            const bool needed = drop_vector ? c.needs_vector : c.needs_matrix;
            // TEMP has to be defined before the set-up that names it.
            services().define("TEMP", 25.0);
            TestHost t(kind);
            // A set-up request would drop the copy of an earlier set-up.
            t.setup(c.phase == PHASE_SETUP ? "" : "TEMP");
            // Set-up may have left entries in these lists. Clearing them means that whatever is
            // found later comes from the request under test.
            services().imported.clear();
            services().read_references.clear();
            const auto instance = snapshot(t.instance_handle());
            const uint32_t dropped = drop_vector ? t.vector_handle() : t.matrix_handle();
            if (discard) {
                GlobalDiscard(dropped);
            } else if (drop_vector) {
                t.record().vector_block = 0;
            } else {
                t.record().matrix_block = 0;
            }
            double in[8] = {1.0};
            double out[2] = {-1.0, -1.0};
            // The directory does not exist, so a phase that opens this path finds no file and
            // leaves none behind. It is an array because the text parameter is not const.
            char path[] = "/nonexistent-korvel-dir/qp.txt";
            const int32_t result = t.request(code, path, in, out);
            // Only the two handle errors are ruled out here, as the request may still fail for a
            // reason of its own, such as a path that is no channel name.
            if (!needed) {
                EXPECT_NE(result, RESULT_NO_HANDLE);
                EXPECT_NE(result, RESULT_LOCK_FAILED);
            } else {
                EXPECT_EQ(result, discard ? RESULT_LOCK_FAILED : RESULT_NO_HANDLE);
                EXPECT_EQ(snapshot(t.instance_handle()), instance) << "the handler ran";
                EXPECT_TRUE(services().imported.empty());
                EXPECT_TRUE(services().read_references.empty());
                EXPECT_EQ(out[0], -1.0);
                EXPECT_EQ(out[1], -1.0);
            }
            expect_unlocked(t);
            if (!discard) {
                // Nulling a field left the block itself intact, so the record can be made whole
                // again before the release. When the phase under test is the release, this is a
                // second one.
                t.record().vector_block = t.vector_handle();
                t.record().matrix_block = t.matrix_handle();
                t.release();
            } else {
                // The name copy is freed by a release on an intact record.
                t.record().vector_block = 0;
                // A discard cannot be undone, so both fields are nulled instead. Release needs
                // neither sub-block and therefore still runs.
                t.record().matrix_block = 0;
                t.release();
            }
        }
    }
}

// Instance names such as "Evaluate_Dc"; phase 0 stands for the QP request.
std::string sub_block_case_name(const ::testing::TestParamInfo<std::tuple<SubBlockCase, int>>& info) {
    const auto [c, kind] = info.param;
    // gtest needs unique names made of letters, digits and underscores; 7 phases times 3 analyses
    // give 21 of them. A phase value not listed here falls through to WriteQp.
    const char* phase = c.phase == PHASE_SETUP          ? "Setup"
                        : c.phase == PHASE_RESOLVE      ? "Resolve"
                        : c.phase == PHASE_EVALUATE     ? "Evaluate"
                        : c.phase == PHASE_OUTPUT_INDEX ? "OutputIndex"
                        : c.phase == PHASE_OUTPUT_VALUE ? "OutputValue"
                        : c.phase == PHASE_RELEASE      ? "Release"
                                                        : "WriteQp";
    const char* analysis = kind == ANALYSIS_TRANSIENT ? "Transient" : kind == ANALYSIS_DC ? "Dc" : "Ac";
    return std::string(phase) + "_" + analysis;
}

// A false entry is tested as strictly as a true one: a phase that locked a block it does not need
// would return a handle error and fail. Each of the 21 instances runs four times, with the vector
// or the matrix either nulled or discarded.
INSTANTIATE_TEST_SUITE_P(Phases, FrameSubBlocks,
                         ::testing::Combine(::testing::Values(SubBlockCase{PHASE_SETUP, false, false},
                                                              SubBlockCase{PHASE_RESOLVE, false, true},
                                                              SubBlockCase{PHASE_EVALUATE, true, true},
                                                              SubBlockCase{PHASE_OUTPUT_INDEX, false, false},
                                                              SubBlockCase{PHASE_OUTPUT_VALUE, true, false},
                                                              SubBlockCase{PHASE_RELEASE, false, false},
                                                              SubBlockCase{0, true, true}),
                                            ::testing::Values(ANALYSIS_TRANSIENT, ANALYSIS_DC, ANALYSIS_AC)),
                         sub_block_case_name);

// The number is cut toward zero to a 32-bit integer, then its low 16 bits must lie in 1 to 51. For
// example, 65587.5 becomes 65587, and 65587 - 65536 = 51 is accepted, while -1.0 becomes 65535 and
// is refused. Values outside the 32-bit range are refused before the cut: 2147483649 would
// otherwise pass as channel 1.
TEST_F(Frame, ChannelNumberIsTruncatedThenCutTo16Bits) {
    const struct {
        double requested;
        int32_t result;
        uint16_t channel;  // 0: no channel
    } cases[] = {
        {0.0, RESULT_BAD_CHANNEL, 0},
        {52.0, RESULT_BAD_CHANNEL, 0},
        {-1.0, RESULT_BAD_CHANNEL, 0},
        {0.99, RESULT_BAD_CHANNEL, 0},
        {-0.5, RESULT_BAD_CHANNEL, 0},
        {1.9, RESULT_OK, 1},
        {51.0, RESULT_OK, 51},
        {51.999, RESULT_OK, 51},
        {65537.0, RESULT_OK, 1},
        {65536.0 + 51.5, RESULT_OK, 51},
        {NAN, RESULT_BAD_CHANNEL, 0},
        {INFINITY, RESULT_BAD_CHANNEL, 0},
        {-INFINITY, RESULT_BAD_CHANNEL, 0},
        {1e300, RESULT_BAD_CHANNEL, 0},
        {2147483647.0, RESULT_BAD_CHANNEL, 0},  // low 16 bits 65535
        {2147483649.0, RESULT_BAD_CHANNEL, 0},  // outside the 32-bit range
        {4294967297.0, RESULT_BAD_CHANNEL, 0},
        {-2147483647.0, RESULT_OK, 1},  // two's complement 0x80000001
        {-65535.0, RESULT_OK, 1},
        {-65536.0, RESULT_BAD_CHANNEL, 0},
    };
    for (int kind : {ANALYSIS_TRANSIENT, ANALYSIS_AC}) {
        TestHost t(kind);
        t.setup("");
        // Different values on the lowest and highest valid channels show which one was really
        // read.
        t.state().s.Ube = 0.625;  // channel 1
        t.state().dd[9] = -3.25;  // channel 51
        for (const auto& c : cases) {
            // A refused channel has to come back as 0.0, so the -7.0 set here must not survive.
            double value = -7.0;
            EXPECT_EQ(t.read_channel(c.requested, value), c.result) << c.requested;
            const double expected = c.channel == 1 ? 0.625 : c.channel == 51 ? -3.25 : 0.0;
            EXPECT_EQ(value, expected) << c.requested;
        }
        expect_unlocked(t);
    }
}

TEST_F(Frame, PhasesWithoutSubBlocksRunWithoutThem) {
    TestHost t(ANALYSIS_TRANSIENT);
    t.record().vector_block = 0;
    t.record().matrix_block = 0;
    EXPECT_EQ(t.setup("1,2"), RESULT_OK);
    // The count is written even though both sub-block handles are null, which shows that set-up
    // went through and did not merely return RESULT_OK.
    EXPECT_EQ(t.record().entry_count, 105);
    double out[2] = {-1.0, -1.0};
    char name[] = "VBE";
    EXPECT_EQ(t.request(PHASE_OUTPUT_INDEX, name, nullptr, out), RESULT_OK);
    // VBE gives number 1, the channel that the truncation test feeds through Ube.
    EXPECT_EQ(out[0], 1.0);
    EXPECT_EQ(t.release(), RESULT_OK);
}

// A host that passes no vectors or no text does not bring the plug-in down.
TEST_F(Frame, NullVectorsAndTextAreSurvived) {
    for (int kind = 0; kind < 3; ++kind) {
        TestHost t(kind);
        const uint32_t i = t.instance_handle();
        const uint32_t r = t.record_handle();
        // Runs through all nine phases, including those without a handler. Only RESULT_NO_HANDLE
        // is ruled out, because a phase may rightly refuse a null argument with another code.
        for (int phase = 1; phase <= 9; ++phase)
            EXPECT_NE(UDMMain(request_code(phase, kind), nullptr, nullptr, nullptr, i, r), RESULT_NO_HANDLE);
        EXPECT_EQ(UDMMain(REQUEST_WRITE_QP, nullptr, nullptr, nullptr, i, r), RESULT_OK);
        expect_unlocked(t);
    }
}

// Sends the requests in the order of a normal run: set-up, resolve, evaluate, read, QP output,
// release. The lock counts are checked once at the end, so a lock kept by any of these steps shows
// up there.
TEST_F(Frame, SuccessfulRequestsGiveBackEveryLock) {
    services().define("TEMP", 22.0);
    for (int kind = 0; kind < 3; ++kind) {
        TestHost t(kind);
        EXPECT_EQ(t.setup("TEMP"), RESULT_OK);
        // A QP file that cannot be opened does not fail the resolve request.
        EXPECT_EQ(t.resolve("/nonexistent-korvel-dir/qp.txt"), RESULT_OK);
        for (int n = 0; n < 3; ++n) EXPECT_EQ(t.evaluate(1e-9 * n), RESULT_OK);
        double value = 0.0;
        EXPECT_EQ(t.read_channel(15.0, value), RESULT_OK);
        EXPECT_EQ(t.channel("TEMPJNCT"), 15.0);
        char unwritable[] = "/nonexistent-korvel-dir/qp.txt";
        // A failed write is not reported through the result code either: the request returns
        // RESULT_OK although the directory does not exist.
        EXPECT_EQ(t.request(REQUEST_WRITE_QP, unwritable), RESULT_OK);
        EXPECT_EQ(t.release(), RESULT_OK);
        expect_unlocked(t);
    }
}

}  // namespace
