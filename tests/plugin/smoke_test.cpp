// A first check that the plug-in answers at all: set-up of every analysis kind
// reports the kind's counts and leaves no block locked.
#include <gtest/gtest.h>

#include "tests/fixture/test_host.h"

using namespace korvel;
using namespace korvel::testing;

TEST(Frame, SetupReportsCountsAndReleasesLocks) {
    install();
    for (int kind = 0; kind < 3; ++kind) {
        TestHost host(kind);
        EXPECT_EQ(host.setup(""), RESULT_OK);
        EXPECT_EQ(host.record().internal_count, kKindCounts[kind].internal_count);
        EXPECT_EQ(host.record().entry_count, kKindCounts[kind].entry_count);
        EXPECT_EQ(total_locks(), 0);
    }
}
