/*
 * Sums interleaved float frames from several streams into one ring indexed by absolute frame
 * number and hands them back in order as deinterleaved buffers. `add` accumulates into slots at or
 * after `taken_`; `take` copies slots out from `taken_` up to the requested end, zeroes them and
 * advances `taken_`, so every slot is silence when its next turn comes. `startAt` sets the first
 * frame before any take.
 */
#include "platform/pulse/audio_mixer.h"

#include <algorithm>

namespace sorvanel {

// The ring starts as `capacityFrames` frames of zeros, so anything never added is silence.
AudioMixer::AudioMixer(std::uint32_t sampleRate, std::uint32_t channels,
                       std::int64_t capacityFrames)
    : rate_(sampleRate),
      channels_(channels),
      capacity_(capacityFrames),
      ring_(static_cast<std::size_t>(capacityFrames) * channels, 0.0f) {}

void AudioMixer::add(std::int64_t position, const float* interleaved, std::int64_t frames) {
    // Frames before `taken_` were already cut into buffers. With taken_ 100, position 90 and 30
    // frames, the first 10 are skipped and 20 are added from frame 100.
    if (position < taken_) {
        const std::int64_t late = std::min(frames, taken_ - position);
        interleaved += late * channels_;
        frames -= late;
        position += late;
    }
    // A slot past taken_ + capacity would wrap onto frames not taken yet; those frames are
    // dropped. A negative count leaves the loop unrun.
    frames = std::min(frames, taken_ + capacity_ - position);
    // At most two runs: up to the ring's end, then from its start.
    while (frames > 0) {
        const std::int64_t run = std::min(frames, capacity_ - position % capacity_);
        float* target = slot(position);
        const auto samples = static_cast<std::size_t>(run) * channels_;
        // Summed, not copied, so streams placed on the same frames mix.
        for (std::size_t i = 0; i < samples; ++i) target[i] += interleaved[i];
        interleaved += samples;
        position += run;
        frames -= run;
    }
}

std::vector<std::shared_ptr<PcmSampleBuffer>> AudioMixer::take(std::int64_t endFrame,
                                                               std::uint32_t maxFrames) {
    std::vector<std::shared_ptr<PcmSampleBuffer>> buffers;
    // An `endFrame` at or before `taken_` yields no buffer.
    while (taken_ < endFrame) {
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::int64_t>(maxFrames, endFrame - taken_));
        auto buffer = std::make_shared<PcmSampleBuffer>(
            MediaTime{taken_, static_cast<std::int32_t>(rate_)}, rate_, channels_, frames);
        std::vector<float*> planes(channels_);
        for (std::uint32_t channel = 0; channel < channels_; ++channel)
            planes[channel] = buffer->mutableChannelData(channel);
        std::uint32_t done = 0;
        while (done < frames) {
            const auto run = static_cast<std::uint32_t>(
                std::min<std::int64_t>(frames - done, capacity_ - (taken_ + done) % capacity_));
            float* source = slot(taken_ + done);
            // The stereo case splits the two channels directly; the general loop below does the
            // same for any count.
            if (channels_ == 2) {
                float* left = planes[0] + done;
                float* right = planes[1] + done;
                for (std::uint32_t frame = 0; frame < run; ++frame) {
                    left[frame] = source[2 * frame];
                    right[frame] = source[2 * frame + 1];
                }
            } else {
                for (std::uint32_t frame = 0; frame < run; ++frame)
                    for (std::uint32_t channel = 0; channel < channels_; ++channel)
                        planes[channel][done + frame] = source[frame * channels_ + channel];
            }
            // Zeroing what was read leaves the slot silent for the frame that wraps onto it one
            // capacity later.
            std::fill(source, source + static_cast<std::size_t>(run) * channels_, 0.0f);
            done += run;
        }
        taken_ += frames;
        buffers.push_back(std::move(buffer));
    }
    return buffers;
}

}  // namespace sorvanel
