// A host whose blocks do not hold what it promised: an instance block or call
// record shorter than their records, vector and matrix blocks smaller than the
// counts set-up reported, offsets that point past a block's end or off their
// elements' boundaries, and a release of a block that set-up never wrote.
// Every such request is refused as a failed lock with a message naming the
// block, touches no byte of the host's, frees nothing and leaves no lock; the
// sanitizers (make test-sanitize) report any read or write past a block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/globalmem.h"
#include "plugin/host_interface.h"
#include "plugin/instance_state.h"
#include "tests/fixture/test_host.h"

extern "C" int32_t UDMMain(int32_t request, char* text, const double* in, double* out, uint32_t instance,
                           uint32_t call_record);

using namespace korvel;
using namespace korvel::testing;

namespace {

constexpr uint8_t kHostFill = 0xA5;

// A block of the host's, filled with kHostFill, freed with the test.
class HostBlock {
public:
    explicit HostBlock(size_t bytes) : handle_(GlobalAlloc(GMEM_MOVEABLE, bytes)), bytes_(bytes) {
        std::memset(GlobalLock(handle_), kHostFill, bytes);
        GlobalUnlock(handle_);
    }
    ~HostBlock() { GlobalFree(handle_); }
    HostBlock(const HostBlock&) = delete;
    HostBlock& operator=(const HostBlock&) = delete;
    uint32_t handle() const { return handle_; }
    uint8_t* bytes() const {
        auto* memory = static_cast<uint8_t*>(GlobalLock(handle_));
        GlobalUnlock(handle_);
        return memory;
    }
    bool untouched() const {
        const uint8_t* memory = bytes();
        for (size_t i = 0; i < bytes_; ++i)
            if (memory[i] != kHostFill) return false;
        return true;
    }

private:
    uint32_t handle_;
    size_t bytes_;
};

std::vector<int32_t> every_request_code() {
    std::vector<int32_t> codes;
    for (int32_t code = 1; code <= 25; ++code) codes.push_back(code);
    codes.push_back(REQUEST_WRITE_QP);
    return codes;
}

class HostBlocks : public ::testing::Test {
protected:
    void SetUp() override { install(); }
    void TearDown() override { EXPECT_EQ(total_locks(), 0); }
    HostServices& host = services();

    // The one message of the refused request: the instance name, ":  " and
    // a text that starts with `start`.
    void expect_one_message(const std::string& name, const std::string& start) {
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(host.messages[0].severity, SEVERITY_ERROR);
        EXPECT_EQ(host.messages[0].text.rfind(name + ":  " + start, 0), 0u) << host.messages[0].text;
        host.messages.clear();
    }
};

// Set-up would clear 5 kB behind a 16-byte block, every other request read there.
TEST_F(HostBlocks, InstanceBlockOfSixteenBytesIsRefusedForEveryRequest) {
    TestHost t(ANALYSIS_TRANSIENT);
    HostBlock instance(16);
    host.instance_names[instance.handle()] = "Qshort";
    for (const int32_t code : every_request_code()) {
        SCOPED_TRACE(code);
        char text[] = "1,2,TEMP";
        double in[8] = {1.0, 1e-9};
        double out[2] = {-1.0, -1.0};
        EXPECT_EQ(UDMMain(code, text, in, out, instance.handle(), t.record_handle()), RESULT_LOCK_FAILED);
        expect_one_message("Qshort", "Instance block too small: 16 bytes");
        EXPECT_TRUE(instance.untouched());
        EXPECT_STREQ(text, "1,2,TEMP");
        EXPECT_EQ(out[0], -1.0);
        EXPECT_EQ(GlobalLockCount(instance.handle()), 0);
        EXPECT_EQ(GlobalLockCount(t.record_handle()), 0);
    }
}

TEST_F(HostBlocks, CallRecordShorterThanItsRecordIsRefused) {
    TestHost t(ANALYSIS_DC);
    HostBlock record(sizeof(HostCallRecord) - 1);
    char text[] = "1";
    EXPECT_EQ(
        UDMMain(request_code(PHASE_SETUP, ANALYSIS_DC), text, nullptr, nullptr, t.instance_handle(), record.handle()),
        RESULT_LOCK_FAILED);
    expect_one_message("Q1", "Call record too small: 39 bytes, 40 needed");
    EXPECT_TRUE(record.untouched());
}

// A sub-block made one byte shorter than an array at the record's offsets
// needs, or an offset that points far past its end: resolution (the pattern)
// and evaluation are refused before they write there.
struct ShortBlockCase {
    const char* label;
    bool vector;  // which block is replaced: the vector block, else the matrix block
    // Moves one offset of the record, or (nullptr) lays the block out as the
    // test host does, one byte shorter.
    void (*move)(HostCallRecord&);
    const char* message;
};

void rhs_far_out(HostCallRecord& r) {
    r.rhs_offset = 60000;
}
void flags_at_the_end(HostCallRecord& r) {
    r.flag_offset = 65000;
}
void values_at_the_end(HostCallRecord& r) {
    r.value_offset = 64000;
}

class ShortSubBlocks : public HostBlocks, public ::testing::WithParamInterface<std::tuple<ShortBlockCase, int>> {};

TEST_P(ShortSubBlocks, AreRefusedBeforeAnythingIsWritten) {
    const auto [c, kind] = GetParam();
    TestHost t(kind);
    ASSERT_EQ(t.setup("TEMP"), RESULT_OK);
    host.define("TEMP", 30.0);
    ASSERT_EQ(t.resolve(), RESULT_OK);
    ASSERT_EQ(t.evaluate(), RESULT_OK);
    host.messages.clear();

    HostCallRecord& r = t.record();
    const HostCallRecord intact = r;
    const uint32_t original = c.vector ? t.vector_handle() : t.matrix_handle();
    const size_t full = GlobalSize(original);
    HostBlock replacement(c.move == nullptr ? full - 1 : full);
    const size_t element = kind == ANALYSIS_AC ? 16 : 8;
    if (c.move != nullptr) {
        c.move(r);
    } else if (c.vector) {
        // The right-hand side at the block's end, one byte short.
        r.rhs_offset = static_cast<uint16_t>(full - t.unknowns() * element);
    } else {
        r.value_offset = static_cast<uint16_t>((full - t.entries() * element) / 8 * 8);
        r.flag_offset = static_cast<uint16_t>(full - t.entries());
    }
    if (c.vector) {
        r.vector_block = replacement.handle();
    } else {
        r.matrix_block = replacement.handle();
    }
    const std::vector<uint8_t> state(reinterpret_cast<uint8_t*>(&t.state()),
                                     reinterpret_cast<uint8_t*>(&t.state()) + sizeof(InstanceState));

    const bool matrix_kind_only = !c.vector && kind == ANALYSIS_AC && c.move == &flags_at_the_end;
    for (const int phase : {PHASE_RESOLVE, PHASE_EVALUATE}) {
        SCOPED_TRACE(phase);
        if (c.vector && phase == PHASE_RESOLVE) continue;  // resolution does not use the vector block
        const int32_t result = phase == PHASE_RESOLVE ? t.resolve() : t.evaluate(1e-9);
        if (matrix_kind_only) {
            // The small-signal kind sets no flags: a flag array out of reach is no fault.
            EXPECT_EQ(result, RESULT_OK);
            continue;
        }
        EXPECT_EQ(result, RESULT_LOCK_FAILED);
        expect_one_message("Q1", c.message);
        EXPECT_TRUE(replacement.untouched());
        EXPECT_EQ(std::memcmp(state.data(), &t.state(), state.size()), 0) << "the handler ran";
        EXPECT_EQ(GlobalLockCount(replacement.handle()), 0);
    }
    r = intact;
    EXPECT_TRUE(t.guards_intact());
    EXPECT_EQ(t.release(), RESULT_OK);
}

const ShortBlockCase kShortBlocks[] = {
    {"VectorOneByteShort", true, nullptr, "Vector block too small"},
    {"RhsOffset60000", true, &rhs_far_out, "Vector block too small"},
    {"MatrixOneByteShort", false, nullptr, "Matrix block too small"},
    {"ValuesPastTheEnd", false, &values_at_the_end, "Matrix block too small"},
    {"FlagsPastTheEnd", false, &flags_at_the_end, "Matrix block too small"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ShortSubBlocks,
                         ::testing::Combine(::testing::ValuesIn(kShortBlocks),
                                            ::testing::Values(ANALYSIS_TRANSIENT, ANALYSIS_DC, ANALYSIS_AC)),
                         [](const ::testing::TestParamInfo<std::tuple<ShortBlockCase, int>>& info) {
                             const int kind = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).label) + (kind == ANALYSIS_TRANSIENT
                                                                                      ? "_Transient"
                                                                                  : kind == ANALYSIS_DC ? "_Dc"
                                                                                                        : "_Ac");
                         });

// Blocks that hold exactly what the kind needs, every array ending at the
// block's last byte: the check is not one element too strict, and the
// evaluation in them is the test host's, bit for bit.
TEST_F(HostBlocks, BlocksThatFitExactlyAreUsed) {
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        host.define("TEMP", 30.0);
        TestHost reference(kind), tight(kind);
        const size_t element = kind == ANALYSIS_AC ? 16 : 8;
        const size_t n = reference.unknowns(), e = reference.entries();
        // Solution and right-hand side back to back; rows, columns, values
        // and flags back to back (8 * e keeps the values on 8 bytes).
        HostBlock vector(2 * n * element);
        const size_t values_end = 8 * e + e * element;
        const size_t matrix_bytes = kind == ANALYSIS_AC ? values_end : values_end + e;
        HostBlock matrix(matrix_bytes);
        std::memset(vector.bytes(), 0, 2 * n * element);
        std::memset(matrix.bytes(), 0, matrix_bytes);
        HostCallRecord& r = tight.record();
        r.vector_block = vector.handle();
        r.solution_offset = 0;
        r.rhs_offset = static_cast<uint16_t>(n * element);
        r.matrix_block = matrix.handle();
        r.row_offset = 0;
        r.column_offset = static_cast<uint16_t>(4 * e);
        r.value_offset = static_cast<uint16_t>(8 * e);
        r.flag_offset = static_cast<uint16_t>(values_end);

        for (TestHost* h : {&reference, &tight}) {
            ASSERT_EQ(h->setup(""), RESULT_OK);
            ASSERT_EQ(h->resolve(), RESULT_OK);
        }
        auto* x = reinterpret_cast<double*>(vector.bytes());
        const std::vector<double> bias = {0.7, 0.0, 5.0};
        reference.set_solution(bias);
        for (size_t u = 0; u < bias.size(); ++u) x[u * element / 8] = bias[u];
        ASSERT_EQ(reference.evaluate(1e-9, 1e9), RESULT_OK);
        ASSERT_EQ(tight.evaluate(1e-9, 1e9), RESULT_OK);
        EXPECT_TRUE(host.messages.empty());
        const auto* rhs = reinterpret_cast<const uint8_t*>(x) + r.rhs_offset;
        EXPECT_EQ(std::memcmp(rhs, reference.rhs(), n * element), 0);
        const uint8_t* m = matrix.bytes();
        EXPECT_EQ(std::memcmp(m + r.value_offset, reference.values(), e * element), 0);
        if (kind != ANALYSIS_AC) {
            EXPECT_EQ(std::memcmp(m + r.flag_offset, reference.flags(), e), 0);
        }
        EXPECT_EQ(std::memcmp(m + r.row_offset, reference.rows(), 4 * e), 0);
        EXPECT_EQ(tight.release(), RESULT_OK);
        EXPECT_EQ(reference.release(), RESULT_OK);
        r.vector_block = tight.vector_handle();
        r.matrix_block = tight.matrix_handle();
    }
}

// Doubles and row numbers off their boundaries are refused as well: the
// model reads and writes them as arrays of their type.
TEST_F(HostBlocks, ArraysOffTheirBoundariesAreRefused) {
    const struct {
        uint16_t HostCallRecord::*field;
        const char* message;
    } cases[] = {
        {&HostCallRecord::solution_offset, "Vector block offsets"},
        {&HostCallRecord::rhs_offset, "Vector block offsets"},
        {&HostCallRecord::row_offset, "Matrix block offsets"},
        {&HostCallRecord::column_offset, "Matrix block offsets"},
        {&HostCallRecord::value_offset, "Matrix block offsets"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        TestHost t(ANALYSIS_TRANSIENT);
        ASSERT_EQ(t.setup(""), RESULT_OK);
        ASSERT_EQ(t.resolve(), RESULT_OK);
        HostCallRecord& r = t.record();
        const uint16_t intact = r.*c.field;
        r.*c.field = static_cast<uint16_t>(intact + 2);
        EXPECT_EQ(t.evaluate(), RESULT_LOCK_FAILED);
        expect_one_message("Q1", c.message);
        r.*c.field = intact;
        EXPECT_TRUE(t.guards_intact());
    }
}

// A block the host never set up, full of garbage, holds pointers that are
// not korvel's: releasing it frees nothing (and the sanitizer's allocator
// would report any free of them), and a set-up and release of it afterwards
// work as always.
TEST_F(HostBlocks, ReleaseOfABlockNeverSetUpFreesNothing) {
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        TestHost t(kind, kHostFill);
        const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&t.state()),
                                          reinterpret_cast<uint8_t*>(&t.state()) + sizeof(InstanceState));
        EXPECT_EQ(t.release(), RESULT_OK);
        EXPECT_EQ(std::memcmp(before.data(), &t.state(), before.size()), 0);
        EXPECT_TRUE(host.messages.empty());
        ASSERT_EQ(t.setup("TEMP,X"), RESULT_OK);
        EXPECT_EQ(t.release(), RESULT_OK);
        char* name;
        std::memcpy(&name, reinterpret_cast<const char*>(&t.state()) + offsetof(InstanceState, param_names),
                    sizeof name);
        EXPECT_EQ(name, nullptr);
    }
}

// Resolution and evaluation of a block never set up would follow garbage
// name pointers and the garbage note of where the names lie (the hostile
// host fuzz target found an index of -46 into the parameter slots): both are
// refused, and the block, the sub-blocks and `out` stay as they were. Outputs
// read only numbers and still answer.
TEST_F(HostBlocks, BlockNeverSetUpIsNeitherResolvedNorEvaluated) {
    for (int kind = 0; kind < 3; ++kind) {
        for (const uint8_t fill : {kHostFill, uint8_t{0}}) {
            SCOPED_TRACE(std::to_string(kind) + " fill " + std::to_string(fill));
            TestHost t(kind, fill);
            const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(&t.state()),
                                              reinterpret_cast<uint8_t*>(&t.state()) + sizeof(InstanceState));
            EXPECT_EQ(t.resolve(), RESULT_LOCK_FAILED);
            expect_one_message(
                "Q1", "Instance block not set up: request " + std::to_string(request_code(PHASE_RESOLVE, kind)));
            EXPECT_EQ(t.evaluate(1e-9), RESULT_LOCK_FAILED);
            expect_one_message("Q1", "Instance block not set up");
            EXPECT_EQ(t.out[0], 0.0);
            EXPECT_EQ(std::memcmp(before.data(), &t.state(), before.size()), 0);
            EXPECT_TRUE(t.guards_intact());
            EXPECT_EQ(t.rows()[0], 0);
            double value = 0.0;
            EXPECT_EQ(t.read_channel(1.0, value), RESULT_OK);
        }
    }
}

// A host that copies a set-up block into another instance's block and
// releases both frees each name copy once: the copy's release finds the
// mark of another handle and frees nothing.
TEST_F(HostBlocks, ReleaseOfACopiedBlockFreesNothing) {
    TestHost original(ANALYSIS_TRANSIENT), copy(ANALYSIS_TRANSIENT);
    ASSERT_EQ(original.setup("TEMP,VX"), RESULT_OK);
    std::memcpy(&copy.state(), &original.state(), sizeof(InstanceState));
    EXPECT_EQ(copy.release(), RESULT_OK);
    EXPECT_EQ(std::memcmp(&copy.state(), &original.state(), sizeof(InstanceState)), 0);
    EXPECT_EQ(copy.evaluate(), RESULT_LOCK_FAILED);
    expect_one_message("Q1", "Instance block not set up");
    EXPECT_EQ(original.release(), RESULT_OK);
}

}  // namespace
