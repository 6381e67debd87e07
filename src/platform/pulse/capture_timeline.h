#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace sorvanel {

// The Linux capture's timeline, its rules in one place: where each stream's frames go, how far
// the timeline may be cut into buffers, and when the stop is complete. Pure: deliveries and the
// server's statements in, placements out; the caller gives the wall clock as frames since the
// capture's start (`now`), and the mixer sums what is placed.
//
// The clock is the audio the server delivered. Each stream's frames are counted: what a stream
// delivers follows what it delivered before, however late it comes. A server slower than the
// wall clock (PipeWire skips the graph cycles a stalled machine misses and delivers 0.98 of wall
// time) or a reader that stalled therefore loses nothing and invents nothing.
//
//   The present   where the latest delivery of any stream ended, moved on by the wall time since
//                 it (before any delivery: the wall time since the capture's start). The wall
//                 clock only bridges the time between deliveries.
//   Alignment     a stream attached during the start is due at frame 0, the capture's start; one
//                 attached later is due at the present then, and its first frames are placed to
//                 end at the present when they arrive, never before where it was due nor before
//                 the cut.
//   A pause       is placed by what the server says: that the stream paused, after which of its
//                 frames (its timing: how much it had written), and that it resumed. The frames
//                 up to the pause follow on, even when they come with the first ones after the
//                 resume (PipeWire holds a fragment it had begun); where the monitor delivered
//                 nothing meanwhile (PipeWire; PulseAudio delivers the sink's silence), the
//                 frames after it go as far on as the pause was long between the server's two
//                 statements, and the stretch between is silence. Without those statements
//                 nothing is a pause: frames that come late (a stalled machine, a stream moved
//                 to another sink) follow on. A stretch the server says it could not deliver (a
//                 hole) counts as frames of silence.
//   Quiet         a stream that delivered nothing for the patience has gone quiet: it no longer
//                 holds the cut or the stop, and what it delivers next ends at the present. This is
//                 the only decision the wall clock makes. Frames the server says it holds back over
//                 a pause hold the cut for them nonetheless, up to `holdFrames`.
//   The cut       the timeline may be cut up to the least place where a stream that has not gone
//                 quiet will put its next frame, and never closer than the cut's lag to the
//                 present: what no stream delivered there is silence.
//   The stop      complete once every stream that is neither paused nor quiet has delivered up
//                 to the end (the take's end, counted in these frames; or, for a stop without
//                 one, the present when it was asked), and the present has reached it when no
//                 stream is waited for; at the latest `stopLimitFrames` after it was asked.
//
// A stream that ends (its monitor is gone) is detached: what it delivered stays placed.
class CaptureTimeline {
  public:
    using Id = std::uint32_t;

    struct Timing {
        std::int64_t cutLagFrames;
        std::int64_t patienceFrames;
        std::int64_t stopLimitFrames;
        // How far behind the present a stream's frames that the server holds back over a pause
        // may hold the cut: the ring must keep what the other streams deliver meanwhile.
        std::int64_t holdFrames;
    };

    explicit CaptureTimeline(Timing timing) : timing_(timing) {}

    // A stream's monitor was connected: while the capture starts (`duringStart`) or later.
    void attach(Id id, std::int64_t now, bool duringStart, bool paused);
    void detach(Id id) { sources_.erase(id); }
    bool contains(Id id) const { return sources_.contains(id); }

    // The server says the stream is paused (or plays).
    void told(Id id, bool paused, std::int64_t now);
    bool paused(Id id) const {
        const auto found = sources_.find(id);
        return found != sources_.end() && found->second.paused;
    }
    // The server says how many of the stream's frames it had written while it was paused: the
    // pause lies after them.
    void pausedAfter(Id id, std::int64_t streamFrames);

    // Where a delivery's frames go: [0, split) from `at`, [split, frames) from `resumedAt`.
    struct Placement {
        std::int64_t at;
        std::int64_t split;
        std::int64_t resumedAt;
        std::int64_t positionOf(std::int64_t frame) const {
            return frame < split ? at + frame : resumedAt + (frame - split);
        }
    };
    // `frames` that the stream's monitor holds now (holes included).
    Placement deliver(Id id, std::int64_t frames, std::int64_t now);

    // Where the timeline's first buffer begins: where the first stream attached was due. None
    // before any stream attached: without one there is nothing to record.
    std::optional<std::int64_t> begin() const { return begin_; }

    std::int64_t present(std::int64_t now) const { return anchorFrame_ + (now - anchorWall_); }

    // How far the timeline may be cut into buffers now; never less than before.
    std::int64_t cut(std::int64_t now);

    // The stop was asked at `now`, to end the timeline at `end` (none: at the present).
    void stop(std::optional<std::int64_t> end, std::int64_t now);
    std::optional<std::int64_t> end() const { return end_; }
    bool stopComplete(std::int64_t now) const;
    // When the stop completes at the latest if nothing more is delivered: a wall time in frames.
    std::int64_t stopDeadline(std::int64_t now) const;

  private:
    struct Source {
        std::int64_t position = 0;  // where its next frame goes, once it delivered
        std::int64_t due = 0;       // where its first frame is due, until it delivers
        std::int64_t heardAt = 0;   // when it last delivered, or became due
        bool delivering = false;    // false until its first frames, and again after a resume
        bool atStart = false;       // attached during the start, playing: its first frame is 0
        bool paused = false;
        std::int64_t counted = 0;                 // of the stream's frames, all it delivered
        std::optional<std::int64_t> pausedAfter;  // of the stream's frames, where it paused
        std::optional<std::int64_t> pausedAt;     // when the server said it paused
        std::int64_t countedAtPause = 0;
        std::optional<std::int64_t> resumesAt;  // where its frames after a pause go
    };

    bool quiet(const Source& source, std::int64_t now) const {
        return now - source.heardAt > timing_.patienceFrames;
    }
    bool holdsCut(const Source& source, std::int64_t now) const {
        return !quiet(source, now) ||
               (owesPausedFrames(source) && present(now) - source.position < timing_.holdFrames);
    }
    // The server wrote frames before the pause that it has not delivered yet (PipeWire keeps a
    // fragment it had begun until the stream plays again).
    static bool owesPausedFrames(const Source& source) {
        return source.pausedAfter && *source.pausedAfter > source.counted;
    }
    bool holdsStop(const Source& source, std::int64_t now) const {
        return !source.paused && !quiet(source, now);
    }
    // Where `frames` go that come after the stream's previous ones, by the rules above.
    std::int64_t place(Source& source, std::int64_t frames, std::int64_t now) const;
    // Where its next frame goes, as far as the cut and the stop are concerned.
    std::int64_t reach(const Source& source) const {
        if (owesPausedFrames(source)) return source.position;
        if (source.resumesAt) return *source.resumesAt;
        return source.delivering ? source.position : source.due;
    }

    Timing timing_;
    std::map<Id, Source> sources_;
    std::optional<std::int64_t> begin_;
    std::int64_t cut_ = 0;  // the furthest limit given, which never goes back
    std::int64_t anchorFrame_ = 0;
    std::int64_t anchorWall_ = 0;
    std::optional<std::int64_t> end_;
    std::int64_t stopAskedAt_ = 0;
};

}  // namespace sorvanel
