#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/pcm_sample_buffer.h"

namespace sorvanel {

// Sums the frames the streams deliver at the places the timeline gives them (see
// CaptureTimeline), and cuts the sum into buffers in order. What no stream delivered comes out as
// silence: the output has no gap and no overlap. Not thread-safe; the capture stream uses it on
// its loop's thread only.
class AudioMixer {
  public:
    AudioMixer(std::uint32_t sampleRate, std::uint32_t channels, std::int64_t capacityFrames);

    // The first buffer begins at `frame`; before any take.
    void startAt(std::int64_t frame) { taken_ = frame; }

    // Adds interleaved frames whose first lies at `position`. Frames before what was taken, or
    // beyond the capacity, are dropped.
    void add(std::int64_t position, const float* interleaved, std::int64_t frames);

    // Takes the timeline up to `endFrame` in deinterleaved buffers of at most `maxFrames`, with
    // presentation times {frame, sampleRate}.
    std::vector<std::shared_ptr<PcmSampleBuffer>> take(std::int64_t endFrame,
                                                       std::uint32_t maxFrames);

    std::int64_t taken() const { return taken_; }
    std::uint32_t sampleRate() const { return rate_; }
    std::uint32_t channels() const { return channels_; }

  private:
    float* slot(std::int64_t frame) {
        return ring_.data() + static_cast<std::size_t>(frame % capacity_) * channels_;
    }

    std::uint32_t rate_;
    std::uint32_t channels_;
    std::int64_t capacity_;
    std::vector<float> ring_;  // interleaved, indexed by frame modulo the capacity
    std::int64_t taken_ = 0;
};

}  // namespace sorvanel
