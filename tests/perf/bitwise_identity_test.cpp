// Bitwise identity of every result with the recorded reference: entry values,
// flags, right-hand sides, out[0..1], result codes, the 51 output channels,
// messages, the state groups and the QP file, over the fixed scenarios of
// tests/perf/identity_scenarios.h. Optimisations must keep this test passing
// without regenerating tests/perf/reference_data.h; only an intended change of
// results may regenerate it (make perf-reference).
#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "tests/perf/identity_scenarios.h"
#include "tests/perf/reference_data.h"

namespace {

namespace ref = korvel::perf::reference;

std::string describe(uint64_t w) {
    char text[80];
    std::snprintf(text, sizeof text, "0x%016" PRIx64 " (%.17g)", w, std::bit_cast<double>(w));
    return text;
}

}  // namespace

TEST(BitwiseIdentity, EveryResultMatchesTheRecordedReference) {
    korvel::perf::Recorder rec;
    korvel::perf::run_scenarios(rec);
    constexpr size_t kFrames = std::size(ref::kLabels);
    static_assert(std::size(ref::kCounts) == kFrames);
    ASSERT_EQ(rec.frames.size(), kFrames) << "the scenarios changed; regenerate with make perf-reference";

    size_t offset = 0;
    int mismatched_frames = 0;
    for (size_t f = 0; f < kFrames; ++f) {
        const auto& frame = rec.frames[f];
        ASSERT_EQ(frame.label, ref::kLabels[f]) << "frame " << f;
        ASSERT_EQ(frame.words.size(), ref::kCounts[f]) << frame.label;
        int shown = 0;
        for (size_t i = 0; i < frame.words.size(); ++i) {
            const uint64_t expected = ref::kWords[offset + i];
            if (frame.words[i] == expected) continue;
            if (shown == 0) ++mismatched_frames;
            if (shown++ < 8)
                ADD_FAILURE() << frame.label << ": " << frame.fields[i] << " is " << describe(frame.words[i])
                              << ", recorded " << describe(expected);
        }
        offset += frame.words.size();
    }
    EXPECT_EQ(mismatched_frames, 0) << "of " << kFrames << " frames";
    EXPECT_EQ(offset, std::size(ref::kWords));
}
