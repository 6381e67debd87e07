#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace sorvanel {

// The file's timeline kept by a writer whose encoder takes audio back to back, counted in frames
// from the session's start: where each buffer's frames go, the silence that fills a stretch no
// buffer covered, what of a buffer is already written, and what lies past the session's end.
// Plain arithmetic, so that it is checked on every platform.
class AudioTimeline {
  public:
    // A buffer that departs by at most `tolerance` frames from where the written audio ends
    // follows on: its stamp and the frames' count drift apart by the clocks' difference.
    explicit AudioTimeline(std::int64_t tolerance) : tolerance_(tolerance) {}

    struct Placement {
        std::int64_t silence = 0;  // frames of silence to write before the buffer
        std::int64_t skip = 0;     // the buffer's first frames, which repeat what is written
        std::int64_t keep = 0;     // the buffer's frames to write after those
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    // A buffer of `frames` frames whose first frame belongs at `position` (none: it follows on).
    Placement place(std::optional<std::int64_t> position, std::int64_t frames) const {
        Placement placement;
        const std::int64_t at = position.value_or(written_);
        if (at - written_ > tolerance_)
            placement.silence = at - written_;
        else if (written_ - at > tolerance_)
            placement.skip = std::min(written_ - at, frames);
        placement.keep = frames - placement.skip;
        if (hasEnd_) {
            const std::int64_t room = std::max<std::int64_t>(end_ - written_, 0);
            placement.silence = std::min(placement.silence, room);
            placement.keep = std::min(placement.keep, room - placement.silence);
        }
        return placement;
    }

    void wrote(std::int64_t frames) { written_ += frames; }
    // The session ends `end` frames after its start; nothing is placed past it.
    void endAt(std::int64_t end) {
        end_ = end;
        hasEnd_ = true;
    }

    std::int64_t written() const { return written_; }
    std::optional<std::int64_t> end() const {
        return hasEnd_ ? std::optional<std::int64_t>(end_) : std::nullopt;
    }
    // The silence still owed up to the session's end: the capture may deliver nothing for a
    // while before it (the application quit or went quiet).
    std::int64_t silenceBeforeEnd() const {
        return hasEnd_ ? std::max<std::int64_t>(end_ - written_, 0) : 0;
    }

  private:
    std::int64_t tolerance_;
    std::int64_t written_ = 0;
    // Not an optional: GCC 12 takes a read of one for a read of nothing.
    bool hasEnd_ = false;
    std::int64_t end_ = 0;
};

}  // namespace sorvanel
