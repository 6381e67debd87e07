#include "platform/pulse/capture_timeline.h"

#include <algorithm>

namespace sorvanel {

void CaptureTimeline::attach(Id id, std::int64_t now, bool duringStart, bool paused) {
    Source source;
    source.due = duringStart ? 0 : std::max(present(now), cut_);
    source.atStart = duringStart && !paused;
    source.paused = paused;
    source.heardAt = now;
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
    if (source.paused == paused) return;
    source.paused = paused;
    source.changedAt = now;
    // A stream that resumes after the cut passed it is due again where it resumes, and holds
    // the cut there until its frames come: a first fragment longer than the cut's lag would
    // otherwise land behind the cut.
    if (!paused && (quiet(source, now) || source.position < cut_)) {
        source.due = std::max(present(now), cut_);
        source.delivering = false;
        source.atStart = false;
        source.heardAt = now;
    }
}

bool CaptureTimeline::restarts(const Source& source, std::int64_t frames, std::int64_t now) const {
    if (quiet(source, now)) return true;
    const bool toldOfChange =
        source.changedAt && *source.changedAt >= source.heardAt - timing_.changeMarginFrames;
    return toldOfChange && present(now) - frames - source.position > timing_.gapFrames;
}

std::int64_t CaptureTimeline::deliver(Id id, std::int64_t frames, std::int64_t now) {
    Source& source = sources_.at(id);
    std::int64_t at = source.position;
    if (!source.delivering)
        at = source.atStart ? source.due : std::max(source.due, present(now) - frames);
    else if (restarts(source, frames, now))
        at = std::max(source.position, present(now) - frames);
    at = std::max(at, cut_);
    source.position = at + frames;
    source.delivering = true;
    source.atStart = false;
    source.heardAt = now;
    anchorFrame_ = source.position;
    anchorWall_ = now;
    return at;
}

std::int64_t CaptureTimeline::cut(std::int64_t now) {
    if (!begin_) return cut_;
    std::int64_t limit = present(now) - timing_.cutLagFrames;
    for (const auto& [id, source] : sources_)
        if (holdsCut(source, now)) limit = std::min(limit, reach(source));
    if (end_) limit = std::min(limit, *end_);
    cut_ = std::max(cut_, limit);
    return cut_;
}

void CaptureTimeline::stop(std::optional<std::int64_t> end, std::int64_t now) {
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
    return waited || present(now) >= *end_;
}

std::int64_t CaptureTimeline::stopDeadline(std::int64_t now) const {
    std::int64_t deadline = stopAskedAt_ + timing_.stopLimitFrames;
    bool waited = false;
    for (const auto& [id, source] : sources_) {
        if (!holdsStop(source, now)) continue;
        waited = true;
        deadline = std::min(deadline, source.heardAt + timing_.patienceFrames + 1);
    }
    if (!waited && end_) deadline = std::min(deadline, now + (*end_ - present(now)));
    return std::max(deadline, now);
}

}  // namespace sorvanel
