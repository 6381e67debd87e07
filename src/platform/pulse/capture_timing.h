#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>

#include "platform/pulse/capture_timeline.h"

namespace sorvanel {

// The Linux capture's timing in one place: every figure that decides when audio is read, cut,
// waited for or given up. They bound one another, so change one and read the others. The rules
// that use them are CaptureTimeline's.
//
// Each monitor delivers a fragment at a time, late by the server's usual delay plus whatever
// stalls the machine. Every tick reads the monitors and cuts the timeline into buffers up to
// where each stream will put its next frame; a stream that delivered nothing for the patience has
// gone quiet and no longer holds the cut. So the patience is the longest stall that loses
// nothing, and also the longest a buffer can be held up by a stream that stopped; the ring must
// hold everything not yet cut.
struct CaptureTiming {
    // The fragment each monitor asks for, about 40 ms. The server's default would delay the first
    // data by ~2 s; each fragment wakes the loop, so a smaller one costs CPU on PipeWire, which
    // sends each fragment whole (on PulseAudio the sink's own blocks set the pace); and a monitor's
    // fragment bounds the latency of the sink it records, the user's own output. In frames a
    // power of two, as PipeWire's cycle is: fragments then line up with cycles instead of
    // drifting against them.
    static constexpr std::uint32_t fragmentFrames(std::uint32_t sampleRate) {
        return std::bit_floor(std::max<std::uint32_t>(sampleRate / 25 * 4 / 3, 1));
    }
    // At the stop the monitors ask for half that, so that the last fragment, which ends past the
    // stop, comes sooner. Not less: that would press the user's sink to a lower latency just as
    // the recording ends.
    static constexpr std::uint32_t stopFragmentFrames(std::uint32_t sampleRate) {
        return std::max<std::uint32_t>(fragmentFrames(sampleRate) / 2, 1);
    }

    // How often the timeline is cut into buffers; each cut wakes the sink's queue once.
    static constexpr std::chrono::milliseconds kTick{40};
    // The cut stays at least this far behind the present (CaptureTimeline), so this is what
    // silence trails by when nothing plays.
    static constexpr std::chrono::milliseconds kCutLag{20};
    // How long a stream that delivers nothing is waited for, by the cut and by the stop, counted
    // from its last delivery: a busy machine delays a server's fragments by 100 ms and more, a
    // stalled tool reads 250 ms late. A stream quiet for longer has stopped (PipeWire sends
    // nothing while an application is paused) and becomes silence.
    static constexpr std::chrono::milliseconds kPatience{500};
    // A tick that fires more than a tick late finds the loop starved: the monitors' data of that
    // time still waits in the socket, which the loop reads after its timers. The cut waits this
    // long, once, so that it is read first.
    static constexpr std::chrono::milliseconds kStarvedTickDelay{1};

    // The stop waits for the streams' frames to reach the take's end at most this long. The
    // server delivers them later than the wall clock says when it runs slow (PipeWire at 0.98 of
    // wall time on a stalled machine: 0.6 s over 30 s); beyond this the machine is too slow to
    // record on, and what did not come is silence.
    static constexpr std::chrono::seconds kStopLimit{5};

    // The mixer's ring, in seconds: it holds what is not cut yet, at most the patience and a
    // tick behind the clock, and what a monitor delivers ahead of it.
    static constexpr std::int64_t kRingSeconds = 4;

    static_assert(kCutLag < kTick && kTick < kPatience && kPatience < kStopLimit);
    static_assert(kRingSeconds * 1000 > 2 * (kPatience + kTick).count());

    // A duration in frames at `sampleRate`.
    static constexpr std::int64_t frames(std::chrono::microseconds duration,
                                         std::uint32_t sampleRate) {
        return duration.count() * std::int64_t(sampleRate) / 1'000'000;
    }

    static constexpr CaptureTimeline::Timing timeline(std::uint32_t sampleRate) {
        return {frames(kCutLag, sampleRate), frames(kPatience, sampleRate),
                frames(kStopLimit, sampleRate),
                frames(std::chrono::seconds(kRingSeconds) / 2, sampleRate)};
    }
};

}  // namespace sorvanel
