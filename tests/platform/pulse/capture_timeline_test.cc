// The capture's timeline as one table: what the server delivers and says, when, and where the
// frames go, how far the cut may move and when the stop is complete.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/pulse/capture_timeline.h"
#include "platform/pulse/capture_timing.h"

namespace sorvanel {
namespace {

// One step of a script, at a wall time in frames (48 kHz) since the start.
struct Step {
    enum Kind {
        attachAtStart,
        attach,
        deliver,
        pause,
        resume,
        pausedAfter,
        detach,
        stop,
        stopAt,
        cut,
        complete
    };
    std::int64_t at;
    Kind kind;
    CaptureTimeline::Id id = 0;
    std::int64_t frames = 0;   // deliver: how many; pausedAfter: the stream's; stopAt: the end
    std::int64_t expect = 0;   // deliver: where they go; cut: the cut; complete: 1 or 0
    std::int64_t split = -1;   // deliver: where the pause's edge lies in them, if it does
    std::int64_t resumed = 0;  // deliver: where the frames after that edge go
};

struct Row {
    std::string name;
    std::vector<Step> steps;
};
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

constexpr std::int64_t kFragment = 2048;

// A stream's regular fragments at `pace` frames of audio per frame of wall time, from `first`
// (placed at `place`) up to before `until`.
std::vector<Step> fragments(CaptureTimeline::Id id, std::int64_t from, std::int64_t until,
                            double pace, std::int64_t place) {
    std::vector<Step> steps;
    for (std::int64_t n = 1;; ++n) {
        const auto at = from + static_cast<std::int64_t>(double(n * kFragment) / pace);
        if (at >= until) return steps;
        steps.push_back({at, Step::deliver, id, kFragment, place + (n - 1) * kFragment});
    }
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const Step& x, const Step& y) { return x.at < y.at; });
    return a;
}

class CaptureTimelineTest : public ::testing::TestWithParam<Row> {};

TEST_P(CaptureTimelineTest, PlacesCutsAndStops) {
    CaptureTimeline timeline(CaptureTiming::timeline(48000));
    for (const Step& step : GetParam().steps) {
        const std::string where = "at " + std::to_string(step.at);
        switch (step.kind) {
            case Step::attachAtStart:
            case Step::attach:
                timeline.attach(step.id, step.at, step.kind == Step::attachAtStart, false);
                break;
            case Step::deliver: {
                const auto placed = timeline.deliver(step.id, step.frames, step.at);
                EXPECT_EQ(placed.at, step.expect) << where;
                EXPECT_EQ(placed.split, step.split < 0 ? step.frames : step.split) << where;
                if (step.split >= 0) {
                    EXPECT_EQ(placed.resumedAt, step.resumed) << where;
                }
                break;
            }
            case Step::pausedAfter:
                timeline.pausedAfter(step.id, step.frames);
                break;
            case Step::pause:
            case Step::resume:
                timeline.told(step.id, step.kind == Step::pause, step.at);
                break;
            case Step::detach:
                timeline.detach(step.id);
                break;
            case Step::stop:
                timeline.stop(std::nullopt, step.at);
                break;
            case Step::stopAt:
                timeline.stop(step.frames, step.at);
                break;
            case Step::cut:
                EXPECT_EQ(timeline.cut(step.at), step.expect) << where;
                break;
            case Step::complete:
                EXPECT_EQ(timeline.stopComplete(step.at), step.expect != 0) << where;
                break;
        }
    }
}

// PipeWire on a stalled machine: 0.98 of wall time, every frame counted. The cut waits for the
// stream, and the take's end waits until its frames reach 1 s of them.
const Row kDrift{"ServerSlowerThanTheWallClock",
                 std::vector<Step>{{0, Step::attachAtStart, 1},
                                   {47000, Step::cut, 0, 0, 45056},
                                   {48000, Step::stopAt, 0, 48000},
                                   {48000, Step::complete, 0, 0, 0},
                                   {50000, Step::complete, 0, 0, 0},
                                   {50200, Step::complete, 0, 0, 1}} +
                     fragments(1, 0, 51000, 0.98, 0)};

// A stall of 300 ms: nothing, then all of it at once; it follows on, and the cut waited for it.
const Row kStall{"StalledDeliveryFollowsOn",
                 std::vector<Step>{{0, Step::attachAtStart, 1},
                                   {10240, Step::deliver, 1, 10240, 0},
                                   {20000, Step::cut, 0, 0, 10240},
                                   {24640, Step::deliver, 1, 14400, 10240},
                                   {24700, Step::cut, 0, 0, 23740}}};

// PipeWire's monitor of a paused stream sends nothing: the pause is silence as long as it was,
// however short.
const Row kPause{"PauseBecomesSilenceAsLongAsTheServerSays",
                 std::vector<Step>{{0, Step::attachAtStart, 1},
                                   {10300, Step::pause, 1},
                                   {58300, Step::resume, 1},
                                   {70000, Step::deliver, 1, 1460, 68480},
                                   {70001, Step::pause, 1},
                                   {71440, Step::resume, 1},
                                   {73488, Step::deliver, 1, 2048, 71379}} +
                     fragments(1, 0, 10241, 1.0, 0) + fragments(1, 58300, 70000, 1.0, 58240)};

// PipeWire keeps the fragment it had begun when the stream paused and sends it with the first
// frames after the resume; its timing says where the pause lies in it. The frames before it
// follow on, the rest after the pause, and the cut waits for them meanwhile.
const Row kHeldFragment{"PauseInsideAFragmentFallsWhereTheServerSays",
                        std::vector<Step>{{0, Step::attachAtStart, 1},
                                          {10500, Step::pause, 1},
                                          {10600, Step::pausedAfter, 1, 10752},
                                          {40000, Step::cut, 0, 0, 10240},
                                          {58300, Step::resume, 1},
                                          {59836, Step::deliver, 1, 2048, 10240, 512, 58552},
                                          {61884, Step::deliver, 1, 2048, 60088}} +
                            fragments(1, 0, 10241, 1.0, 0)};

// PulseAudio's monitor of a paused stream sends the sink's silence: nothing restarts.
const Row kPausedSilence{
    "PauseThatDeliversSilenceFollowsOn",
    std::vector<Step>{
        {0, Step::attachAtStart, 1}, {10000, Step::pause, 1}, {30000, Step::resume, 1}} +
        fragments(1, 0, 50000, 1.0, 0)};

// A second stream joins where the first one is: aligned by the audio delivered, not by the wall
// clock, which has run 2% ahead by then.
const Row kLate{"LateStreamJoinsWhereTheOthersAre",
                std::vector<Step>{{0, Step::attachAtStart, 1},
                                  {24500, Step::attach, 2},
                                  {24500, Step::cut, 0, 0, 22528},
                                  {26600, Step::deliver, 2, 2048, 24051},
                                  {26700, Step::cut, 0, 0, 24576}} +
                    fragments(1, 0, 30000, 0.98, 0)};

// A stream that ends leaves silence up to the take's end, which the wall clock then brings.
const Row kEnded{"EndedStreamLeavesSilenceToTheEnd",
                 std::vector<Step>{{0, Step::attachAtStart, 1},
                                   {20480, Step::detach, 1},
                                   {30000, Step::cut, 0, 0, 29040},
                                   {40000, Step::stopAt, 0, 48000},
                                   {47000, Step::complete, 0, 0, 0},
                                   {48000, Step::complete, 0, 0, 1}} +
                     fragments(1, 0, 20480, 1.0, 0)};

// A stream that sends nothing without a word of the server's holds the cut for the patience; what
// it sends after that starts where it is due, never behind the cut.
const Row kQuiet{"QuietStreamIsPassedAndRestartsAtThePresent",
                 std::vector<Step>{{0, Step::attachAtStart, 1},
                                   {10240, Step::deliver, 1, 10240, 0},
                                   {34000, Step::cut, 0, 0, 10240},
                                   {34300, Step::cut, 0, 0, 33340},
                                   {40000, Step::deliver, 1, 2048, 37952}}};

// An interrupted stop ends where the present is, once the stream's frames are in; a stream that
// never delivers more is waited for no longer than the patience.
const Row kInterrupted{"StopWithoutAnEndWaitsForThePresent",
                       std::vector<Step>{{0, Step::attachAtStart, 1},
                                         {30000, Step::stop},
                                         {30000, Step::complete, 0, 0, 0},
                                         {30720, Step::deliver, 1, 2048, 28672},
                                         {30720, Step::complete, 0, 0, 1}} +
                           fragments(1, 0, 30000, 1.0, 0)};

// A server that barely delivers any more is waited for no longer than the stop's limit.
const Row kLimit{"StopGivesUpAfterItsLimit", std::vector<Step>{{0, Step::attachAtStart, 1},
                                                               {48000, Step::stopAt, 0, 480000},
                                                               {287999, Step::complete, 0, 0, 0},
                                                               {288000, Step::complete, 0, 0, 1}} +
                                                 fragments(1, 0, 288000, 0.1, 0)};

INSTANTIATE_TEST_SUITE_P(Rows, CaptureTimelineTest,
                         ::testing::Values(kDrift, kStall, kPause, kHeldFragment, kPausedSilence,
                                           kLate, kEnded, kQuiet, kInterrupted, kLimit),
                         [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace sorvanel
