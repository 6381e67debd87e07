/*
 * Keeps each stream's place on the shared timeline and derives from it where deliveries go, how
 * far the timeline may be cut and when a stop is complete. Each stream's `Source` is updated by
 * `attach`, `told`, `pausedAfter` and `deliver`; `deliver` also re-anchors the present at the end
 * of the latest delivery. `cut` then takes the least reach of the streams that still hold it, and
 * `stopComplete` and `stopDeadline` read the same state once `stop` has set the end.
 */
#include "platform/pulse/capture_timeline.h"

#include <algorithm>
#include <utility>

namespace sorvanel {

void CaptureTimeline::attach(Id id, std::int64_t now, bool duringStart, bool paused) {
    Source source;
    // A later stream is due at the present, but never before what was already cut.
    source.due = duringStart ? 0 : std::max(present(now), cut_);
    source.atStart = duringStart && !paused;
    source.paused = paused;
    if (paused) source.pausedAt = now;
    source.heardAt = now;
    // Only the first stream sets where the timeline begins; the cut starts there.
    if (!begin_) {
        begin_ = source.due;
        cut_ = source.due;
    }
    sources_.insert_or_assign(id, source);
}

void CaptureTimeline::told(Id id, bool paused, std::int64_t now) {
    auto found = sources_.find(id);
    if (found == sources_.end()) return;
    Source& source = found->second;
    // A repeated statement of the same state changes nothing, so a pause's start time is kept.
    if (source.paused == paused) return;
    source.paused = paused;
    if (paused) {
        source.pausedAt = now;
        source.countedAtPause = source.counted;
        return;
    }
    // Resumed. A monitor that delivered nothing over the pause (PipeWire) gets its next frames
    // as far on as the pause was long, and holds the cut there until they come.
    const auto pausedAt = std::exchange(source.pausedAt, std::nullopt);
    // A stream that delivered anything during the pause (PulseAudio's silence) simply follows on.
    if (!pausedAt || source.counted != source.countedAtPause) return;
    const std::int64_t owed = owesPausedFrames(source) ? *source.pausedAfter - source.counted : 0;
    const std::int64_t before = source.delivering ? source.position + owed : source.due;
    // With position 48000, nothing owed, paused at 96000 and resumed at 144000, the next frames go
    // to 96000, leaving 48000 frames of silence.
    source.resumesAt = std::max(before + (now - *pausedAt), cut_);
    source.heardAt = now;
}

void CaptureTimeline::pausedAfter(Id id, std::int64_t streamFrames) {
    auto found = sources_.find(id);
    if (found == sources_.end() || !found->second.paused) return;
    // A written count not beyond what was already delivered owes nothing and is ignored.
    if (streamFrames > found->second.counted) found->second.pausedAfter = streamFrames;
}

// Order matters: a resume's place wins, then a first delivery's due place, then a quiet stream's
// catch-up to the present; otherwise frames follow on.
std::int64_t CaptureTimeline::place(Source& source, std::int64_t frames, std::int64_t now) const {
    std::int64_t at = source.position;
    if (source.resumesAt)
        at = std::max(*source.resumesAt, source.delivering ? source.position : source.due);
    else if (!source.delivering)
        at = source.atStart ? source.due : std::max(source.due, present(now) - frames);
    else if (quiet(source, now))
        at = std::max(source.position, present(now) - frames);
    return std::max(at, cut_);
}

CaptureTimeline::Placement CaptureTimeline::deliver(Id id, std::int64_t frames, std::int64_t now) {
    Source& source = sources_.at(id);
    Placement placement{0, frames, 0};
    if (source.pausedAfter && *source.pausedAfter > source.counted) {
        // Frames the server wrote before the pause follow on, however late they come.
        placement.split = std::min(frames, *source.pausedAfter - source.counted);
        // Owed frames follow the stream's earlier ones; only a stream's very first frames are
        // placed by `place`.
        placement.at = source.counted > 0 ? std::max(source.position, cut_)
                                          : place(source, placement.split, now);
        source.position = placement.at + placement.split;
        source.delivering = true;
        source.atStart = false;
    } else {
        placement.at = place(source, frames, now);
        placement.split = frames;
        source.position = placement.at + frames;
    }
    // Frames beyond the owed ones are after the resume and go where `place` puts them, normally
    // `resumesAt`.
    if (placement.split < frames) {
        const std::int64_t rest = frames - placement.split;
        placement.resumedAt = place(source, rest, now);
        source.position = placement.resumedAt + rest;
    } else {
        placement.resumedAt = source.position;
    }
    // Frames after the pause have come: its place is spent.
    if (placement.split < frames || !owesPausedFrames(source)) source.resumesAt.reset();
    source.counted += frames;
    if (source.pausedAfter && *source.pausedAfter <= source.counted) source.pausedAfter.reset();
    source.delivering = true;
    source.atStart = false;
    source.heardAt = now;
    // The present now runs on from the end of this delivery.
    anchorFrame_ = source.position;
    anchorWall_ = now;
    return placement;
}

std::int64_t CaptureTimeline::cut(std::int64_t now) {
    if (!begin_) return cut_;
    std::int64_t limit = present(now) - timing_.cutLagFrames;
    for (const auto& [id, source] : sources_)
        if (holdsCut(source, now)) limit = std::min(limit, reach(source));
    if (end_) limit = std::min(limit, *end_);
    // The cut never moves back, even if a stream's reach lies behind it.
    cut_ = std::max(cut_, limit);
    return cut_;
}

void CaptureTimeline::stop(std::optional<std::int64_t> end, std::int64_t now) {
    // The end is never before the cut, since what was cut cannot be taken back.
    end_ = std::max(end.value_or(present(now)), cut_);
    stopAskedAt_ = now;
}

bool CaptureTimeline::stopComplete(std::int64_t now) const {
    if (!end_) return false;
    if (now - stopAskedAt_ >= timing_.stopLimitFrames) return true;
    bool waited = false;
    for (const auto& [id, source] : sources_) {
        if (!holdsStop(source, now)) continue;
        waited = true;
        if (reach(source) < *end_) return false;
    }
    // When no stream is waited for, the stop waits only for the present to reach the end.
    return waited || present(now) >= *end_;
}

std::int64_t CaptureTimeline::stopDeadline(std::int64_t now) const {
    std::int64_t deadline = stopAskedAt_ + timing_.stopLimitFrames;
    bool waited = false;
    for (const auto& [id, source] : sources_) {
        if (!holdsStop(source, now)) continue;
        waited = true;
        // One past the patience because `quiet` needs more than the patience: at that moment the
        // source stops holding the stop.
        deadline = std::min(deadline, source.heardAt + timing_.patienceFrames + 1);
    }
    if (!waited && end_) deadline = std::min(deadline, now + (*end_ - present(now)));
    return std::max(deadline, now);
}

}  // namespace sorvanel
