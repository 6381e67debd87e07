/*
 * Checks AudioTimeline, which decides where each buffer of audio lands on the file, given the
 * frames already written and, once known, the session's end. Each case sets that state through
 * wrote and endAt, then asks place about a buffer's position and frame count. The expected
 * Placement reads as the silence to write before the buffer, the frames dropped from its front,
 * and the frames kept.
 */
#include "platform/apple/audio_timeline.h"

#include <gtest/gtest.h>

namespace sorvanel {
namespace {

constexpr std::int64_t kTolerance = 240;  // 5 ms at 48000 Hz

struct Case {
    const char* name;
    std::int64_t written;             // frames already on the file
    std::optional<std::int64_t> end;  // the session's end, once known
    // Empty for a buffer with no time stamp, which follows on.
    std::optional<std::int64_t> position;
    std::int64_t frames;
    AudioTimeline::Placement expected;
};

class AudioTimelineTest : public testing::TestWithParam<Case> {};

TEST_P(AudioTimelineTest, PlacesTheBufferOnTheCapturesTimeline) {
    const Case& c = GetParam();
    AudioTimeline timeline(kTolerance);
    timeline.wrote(c.written);
    if (c.end) timeline.endAt(*c.end);
    EXPECT_EQ(timeline.place(c.position, c.frames), c.expected);
}

// For OverlapIsTrimmed, 4800 frames are written and the buffer starts at 3800, so its first 1000
// frames repeat and 24 of its 1024 remain. For SilenceStopsAtTheEnd, the gap from 40000 to 50000
// would be 10000 frames, but only the 8000 before the end at 48000 are owed, and none of the
// buffer is kept.
INSTANTIATE_TEST_SUITE_P(
    Buffers, AudioTimelineTest,
    testing::Values(Case{"FollowsOn", 1024, std::nullopt, 1024, 1024, {0, 0, 1024}},
                    Case{"DriftWithinToleranceFollowsOn",
                         1024,
                         std::nullopt,
                         1024 + kTolerance,
                         1024,
                         {0, 0, 1024}},
                    Case{"EarlyDriftWithinToleranceFollowsOn",
                         1024,
                         std::nullopt,
                         1024 - kTolerance,
                         1024,
                         {0, 0, 1024}},
                    Case{"NoStampFollowsOn", 1024, std::nullopt, std::nullopt, 1024, {0, 0, 1024}},
                    Case{"GapIsSilence", 1024, std::nullopt, 1024 + 4800, 1024, {4800, 0, 1024}},
                    Case{"OverlapIsTrimmed", 4800, std::nullopt, 4800 - 1000, 1024, {0, 1000, 24}},
                    Case{"RepeatWhollyWrittenIsLeftOut", 4800, std::nullopt, 0, 1024, {0, 1024, 0}},
                    Case{"BeforeTheSessionIsTrimmed", 0, std::nullopt, -500, 1024, {0, 500, 524}},
                    Case{"StraddlingTheEndIsTrimmed", 47000, 48000, 47000, 2048, {0, 0, 1000}},
                    Case{"PastTheEndIsLeftOut", 48000, 48000, 48000, 1024, {0, 0, 0}},
                    Case{"SilenceStopsAtTheEnd", 40000, 48000, 50000, 1024, {8000, 0, 0}}),
    [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// With 30000 frames written and the end at 48000, 18000 frames of silence are owed; writing them
// brings the debt to zero.
TEST(AudioTimeline, OwesSilenceUpToTheSessionsEnd) {
    AudioTimeline timeline(kTolerance);
    EXPECT_EQ(timeline.silenceBeforeEnd(), 0);  // no end: the file ends with its audio
    timeline.wrote(30000);
    timeline.endAt(48000);
    EXPECT_EQ(timeline.silenceBeforeEnd(), 18000);
    timeline.wrote(18000);
    EXPECT_EQ(timeline.silenceBeforeEnd(), 0);
}

}  // namespace
}  // namespace sorvanel
