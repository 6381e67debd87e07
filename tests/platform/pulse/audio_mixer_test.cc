// The mixer: continuous output whatever the streams deliver, summed where the timeline puts it.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "platform/pulse/audio_mixer.h"

namespace sorvanel {
namespace {

// Sample rate for every mixer here; the first case also passes it as the third constructor
// argument, so that mixer holds one second of frames.
constexpr std::uint32_t kRate = 48000;

// Interleaved stereo frames whose left and right values are `value`.
std::vector<float> frames(std::size_t count, float value) {
    // Two values per frame, because the frames are interleaved stereo.
    return std::vector<float>(count * 2, value);
}

// Joins channel 0 of the buffers in order, so an index in the result is an offset from the first
// buffer's start.
std::vector<float> left(const std::vector<std::shared_ptr<PcmSampleBuffer>>& buffers) {
    std::vector<float> all;
    for (const auto& buffer : buffers)
        all.insert(all.end(), buffer->channelData(0),
                   buffer->channelData(0) + buffer->frameCount());
    return all;
}

TEST(AudioMixerTest, TakesContiguousBuffersOfBoundedSizeWithSilenceWhereNothingCame) {
    AudioMixer mixer(kRate, 2, kRate);
    // 2500 frames in buffers of at most 960 comes to 960 + 960 + 580, hence three buffers.
    auto buffers = mixer.take(2500, 960);
    ASSERT_EQ(buffers.size(), 3u);
    std::int64_t next = 0;
    for (const auto& buffer : buffers) {
        EXPECT_EQ(buffer->presentationTimeStamp(), (MediaTime{next, 48000}));
        EXPECT_EQ(buffer->channelCount(), 2u);
        next += buffer->frameCount();
    }
    EXPECT_EQ(next, 2500);
    EXPECT_EQ(left(buffers), std::vector<float>(2500, 0.0f));
    // Everything up to 2500 was already taken, so a second take to the same end yields nothing.
    EXPECT_TRUE(mixer.take(2500, 960).empty());
    EXPECT_TRUE(mixer.take(100, 960).empty()) << "the timeline never goes back";
}

TEST(AudioMixerTest, SumsWhatIsPlacedAndDropsWhatWasTakenOrLiesBeyondTheRing) {
    AudioMixer mixer(kRate, 2, 1000);
    // The timeline starts at frame 100, so take(400) yields 300 frames and sample i is frame 100 +
    // i.
    mixer.startAt(100);
    mixer.add(200, frames(100, 0.25f).data(), 100);
    mixer.add(250, frames(50, 0.5f).data(), 50);
    auto samples = left(mixer.take(400, 960));
    ASSERT_EQ(samples.size(), 300u) << "the first buffer begins where the timeline starts";
    EXPECT_EQ(samples[99], 0.0f);
    EXPECT_EQ(samples[100], 0.25f);
    // Sample 150 is frame 250, where both additions overlap: 0.25 + 0.5.
    EXPECT_EQ(samples[150], 0.75f);
    EXPECT_EQ(samples[199], 0.75f);
    EXPECT_EQ(samples[200], 0.0f);
    // Frames 300 to 499; 300 to 399 were taken already, so only 400 to 499 are mixed.
    mixer.add(300, frames(200, 1.0f).data(), 200);   // half of it before what was taken
    mixer.add(1350, frames(100, 1.0f).data(), 100);  // 50 frames beyond the ring
    samples = left(mixer.take(1500, 960));
    EXPECT_EQ(samples[0], 1.0f);
    EXPECT_EQ(samples[99], 1.0f);
    EXPECT_EQ(samples[100], 0.0f) << "a frame is never repeated";
    // This take starts at 400, so the ring of 1000 ends at 1400 and only frames 1350 to 1399 of
    // that addition remain.
    EXPECT_EQ(samples[1349 - 400], 0.0f);
    EXPECT_EQ(samples[1350 - 400], 1.0f);
    EXPECT_EQ(samples[1399 - 400], 1.0f);
    EXPECT_EQ(samples[1400 - 400], 0.0f) << "wrapped data would land at the start of the ring";
}

}  // namespace
}  // namespace sorvanel
