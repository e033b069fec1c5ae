// The large-signal matrix pattern, entry by entry, as the host receives it in
// phase 2 of the transient and DC kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;

namespace {

// NaN never compares equal, even to itself, so this marker has to be tested with std::isnan.
constexpr double kEval = NAN;  // value written by every evaluation, not by the pattern
constexpr int D = 0x80;
constexpr int T = 0x01;

// Expected declaration of one entry. The position in the table identifies it, not the row and
// column: entries 5 and 6 both address (11, 11). Rows and columns count from zero.
struct Row {
    int row, column, flags;
    double value;
};

// Entry e is kPattern[e].
const Row kPattern[105] = {
    {3, 11, 0, kEval},  {5, 11, 0, kEval},  {4, 11, 0, kEval},  {11, 3, D, kEval},  {11, 5, D, kEval},
    {11, 11, D, kEval}, {11, 11, 0, kEval}, {3, 10, 0, kEval},  {4, 10, 0, kEval},  {5, 10, 0, kEval},
    {10, 3, D, kEval},  {10, 4, D, kEval},  {10, 10, D, kEval}, {10, 10, 0, kEval}, {4, 12, 0, kEval},
    {5, 12, 0, kEval},  {12, 4, D, kEval},  {12, 5, D, kEval},  {12, 12, D, kEval}, {12, 12, 0, kEval},
    {13, 13, 0, 1.0},   {2, 9, 0, 1.0},     {5, 9, 0, -1.0},    {9, 2, 0, 1.0},     {9, 5, 0, -1.0},
    {9, 9, 0, kEval},   {9, 9, 0, kEval},   {0, 8, 0, 1.0},     {6, 8, 0, -1.0},    {8, 0, 0, 1.0},
    {8, 6, 0, -1.0},    {8, 8, 0, kEval},   {8, 8, 0, kEval},   {4, 7, 0, 1.0},     {1, 7, 0, -1.0},
    {7, 4, 0, 1.0},     {7, 1, 0, -1.0},    {7, 7, 0, kEval},   {7, 7, 0, kEval},   {6, 6, 0, kEval},
    {6, 3, 0, kEval},   {3, 6, 0, kEval},   {3, 3, 0, kEval},   {6, 6, 0, kEval},   {6, 4, 0, kEval},
    {4, 6, 0, kEval},   {4, 4, 0, kEval},   {5, 5, 0, kEval},   {5, 4, 0, kEval},   {4, 5, 0, kEval},
    {4, 4, 0, kEval},   {15, 15, 0, kEval}, {15, 16, 0, kEval}, {16, 15, 0, kEval}, {16, 16, 0, kEval},
    {16, 16, 0, kEval}, {16, 17, 0, kEval}, {17, 16, 0, kEval}, {17, 17, 0, kEval}, {17, 17, 0, kEval},
    {17, 14, 0, kEval}, {14, 17, D, kEval}, {14, 14, D, kEval}, {15, 22, 0, kEval}, {22, 15, 0, kEval},
    {22, 22, 0, kEval}, {16, 23, 0, kEval}, {23, 16, 0, kEval}, {23, 23, 0, kEval}, {17, 24, 0, kEval},
    {24, 17, 0, kEval}, {24, 24, 0, kEval}, {3, 25, T, kEval},  {4, 25, T, kEval},  {25, 3, D, kEval},
    {25, 4, D, kEval},  {25, 25, D, kEval}, {3, 26, T, kEval},  {18, 26, T, kEval}, {26, 3, D, kEval},
    {26, 18, D, kEval}, {26, 26, D, kEval}, {18, 20, 0, 1.0},   {5, 20, 0, -1.0},   {20, 18, 0, 1.0},
    {20, 5, 0, -1.0},   {20, 20, 0, 0.0},   {4, 27, T, kEval},  {19, 27, T, kEval}, {27, 4, D, kEval},
    {27, 19, D, kEval}, {27, 27, D, kEval}, {19, 21, 0, 1.0},   {5, 21, 0, -1.0},   {21, 19, 0, 1.0},
    {21, 5, 0, -1.0},   {21, 21, 0, 0.0},   {3, 28, 0, kEval},  {4, 28, 0, kEval},  {28, 10, 0, kEval},
    {28, 28, 0, kEval}, {3, 29, 0, kEval},  {5, 29, 0, kEval},  {29, 11, 0, kEval}, {29, 29, 0, kEval},
};

// A value that no declaration writes, so untouched values stand out.
constexpr double kUntouched = 12345.0;

// Sets up an instance with initial parameters and declares its pattern. The fill comes after setup
// and before resolve, so a value that differs from the marker afterwards was written by resolve.
// EXPECT is used because ASSERT cannot appear in a function that returns a value.
std::unique_ptr<TestHost> declared(int kind) {
    auto host = std::make_unique<TestHost>(kind);
    host->setup("");
    std::fill(host->values(), host->values() + host->entries(), kUntouched);
    EXPECT_EQ(host->resolve(), RESULT_OK);
    return host;
}

}  // namespace

TEST(Pattern, EntryByEntryInBothKinds) {
    for (int kind : {ANALYSIS_TRANSIENT, ANALYSIS_DC}) {
        auto host = declared(kind);
        // Both kinds share the first 63 table entries and the transient kind adds 42 more, 105 in
        // all. A wrong count stops here, before the loop could index past the table.
        ASSERT_EQ(host->entries(), kind == ANALYSIS_TRANSIENT ? 105 : 63);
        for (int e = 0; e < host->entries(); ++e) {
            SCOPED_TRACE("kind " + std::to_string(kind) + " entry " + std::to_string(e));
            EXPECT_EQ(host->rows()[e], kPattern[e].row);
            EXPECT_EQ(host->columns()[e], kPattern[e].column);
            EXPECT_EQ(host->flags()[e], kPattern[e].flags);
            // Entries marked kEval must still hold 12345, since declaring them must not write a
            // value. The constant ones must hold theirs, such as 1.0 at entry 20.
            EXPECT_EQ(host->values()[e], std::isnan(kPattern[e].value) ? kUntouched : kPattern[e].value);
        }
        EXPECT_TRUE(host->guards_intact());
    }
}

TEST(Pattern, HighestUnknownIsInternalCountPlusTwo) {
    for (int kind : {ANALYSIS_TRANSIENT, ANALYSIS_DC}) {
        auto host = declared(kind);
        // Rows and columns are both searched, because the highest unknown could appear in just one
        // of them.
        const int highest = std::max(*std::max_element(host->rows(), host->rows() + host->entries()),
                                     *std::max_element(host->columns(), host->columns() + host->entries()));
        // With numbering from zero, 29 means 30 unknowns and an internal count of 27 in the
        // transient kind; 17 means 18 unknowns and a count of 15 in the DC kind.
        EXPECT_EQ(highest, host->record().internal_count + 2);
        EXPECT_EQ(highest, kind == ANALYSIS_TRANSIENT ? 29 : 17);
    }
}

TEST(Pattern, CountersAndTraceCopies) {
    auto transient = declared(ANALYSIS_TRANSIENT);
    // The main counter stays at 63 in both kinds. The 42 further transient entries are counted
    // apart as spare, and 63 + 42 gives the 105 declared. Trace words 0 and 2 must repeat the two
    // counters.
    EXPECT_EQ(transient->state().words.pattern_entries, 63);
    EXPECT_EQ(transient->state().words.pattern_spare, 42);
    EXPECT_EQ(transient->state().words.trace[0], 63);
    EXPECT_EQ(transient->state().words.trace[2], 42);

    auto dc = declared(ANALYSIS_DC);
    EXPECT_EQ(dc->state().words.pattern_entries, 63);
    EXPECT_EQ(dc->state().words.pattern_spare, 0);  // the DC kind has no spare entries
    EXPECT_EQ(dc->state().words.trace[0], 63);
    EXPECT_EQ(dc->state().words.trace[2], 0);
}

TEST(Pattern, BitsAreOnlySetAndARepeatedResolutionWritesTheSame) {
    auto host = declared(ANALYSIS_TRANSIENT);
    // Bits the host or an earlier evaluation set stay set.
    host->flags()[25] |= 0x01;
    // The table expects no flags at entries 25 and 40, so the added bits survive only if the
    // declaration combines its flags with those present instead of assigning them.
    host->flags()[40] |= 0x04;
    // Resolved again without a new setup, so the flags of the first declaration are still in
    // place.
    ASSERT_EQ(host->resolve(), RESULT_OK);
    for (int e = 0; e < 105; ++e) {
        // Flags declared twice must come out the same: adding 0x80 again instead of setting the
        // bit would give 0x100. The two altered entries expect their extra bit on top of the
        // table's flags.
        int expected = kPattern[e].flags;
        if (e == 25) expected |= 0x01;
        if (e == 40) expected |= 0x04;
        EXPECT_EQ(host->flags()[e], expected) << e;
        EXPECT_EQ(host->rows()[e], kPattern[e].row);
        EXPECT_EQ(host->columns()[e], kPattern[e].column);
    }
}
