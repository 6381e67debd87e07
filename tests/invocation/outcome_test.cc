#include "invocation/outcome.h"

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "lines/emit.h"
#include "lines/lines.h"

namespace sorvanel {
namespace {

const Error kQuery("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "The user declined.",
                   ErrorKind::userDeclined);
const Error kFailed("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3805, "It broke.");
const Error kNotRunning("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3808,
                        "The stream is not running.");
const Error kLost("PulseAudio", 7, "Connection terminated");
const Error kNoBuffers("SorvanelAudio", 2, "Ableton supplied no audio buffers.");

struct Row {
    const char* name;
    std::function<void(RunFacts&)> reached;
    ResultObject line;
    int status;
};

std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << row.name;
}

// A whole take as far as the stop: started, recorded and stopping.
void recorded(RunFacts& facts) {
    facts.reached = Stage::finishing;
}

class TheOneTable : public ::testing::TestWithParam<Row> {};

TEST_P(TheOneTable, GivesTheLineAndTheStatus) {
    RunFacts facts;
    GetParam().reached(facts);
    const Outcome outcome = outcomeOf(facts);
    EXPECT_EQ(serializeResult(outcome.line), serializeResult(GetParam().line));
    EXPECT_EQ(outcome.status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, TheOneTable,
    ::testing::Values(
        Row{"AccessDenied", [](RunFacts& f) { f.accessDenied = true; }, permissionRequiredLine(),
            3},
        Row{"AccessCheckFailed", [](RunFacts& f) { f.failure = kFailed; }, errorLine("It broke."),
            1},
        Row{"DeclinedAtTheContentQuery",
            [](RunFacts& f) {
                f.reached = Stage::querying;
                f.failure = kQuery;
            },
            permissionRequiredLine(), 3},
        Row{"ContentQueryFailed",
            [](RunFacts& f) {
                f.reached = Stage::querying;
                f.failure = kFailed;
            },
            errorLine("It broke."), 1},
        Row{"NothingToCapture",
            [](RunFacts& f) {
                f.reached = Stage::settingUp;
                f.nothingToCapture = true;
            },
            noSourceLine(), 4},
        Row{"DeclinedAtTheStart",
            [](RunFacts& f) {
                f.reached = Stage::finishing;
                f.start = kQuery;
            },
            permissionRequiredLine(), 3},
        Row{"StartFailedOrUnanswered",
            [](RunFacts& f) {
                f.reached = Stage::capturing;
                f.start = unansweredError("the capture's start");
            },
            errorLine("The system did not answer the capture's start within 30 s."), 1},
        Row{"InterruptedBeforeCapture",
            [](RunFacts& f) {
                f.reached = Stage::settingUp;
                f.interruption = SIGTERM;
                f.nothingToCapture = true;
            },
            errorLine("The recording was interrupted by SIGTERM."), 1},
        Row{"InterruptedWhateverFinishingFound",
            [](RunFacts& f) {
                recorded(f);
                f.interruption = SIGHUP;
                f.sink = kNoBuffers;
            },
            errorLine("The recording was interrupted by SIGHUP."), 1},
        // The system's reason, not the stop's complaint that the stream it stopped is stopped.
        Row{"SystemStoppedTheCapture",
            [](RunFacts& f) {
                recorded(f);
                f.systemStopped = true;
                f.stop = kNotRunning;
                f.sink = kFailed;
            },
            errorLine("It broke."), 1},
        // The file was finished all the same; the stop's failure is the line.
        Row{"StopFailed",
            [](RunFacts& f) {
                recorded(f);
                f.stop = kLost;
                f.sink = kNoBuffers;
            },
            errorLine("Connection terminated"), 1},
        // A server lost while the stop waited: the capture says so through its delegate.
        Row{"LostDuringTheStop",
            [](RunFacts& f) {
                recorded(f);
                f.systemStopped = true;
                f.sink = kLost;
            },
            errorLine("Connection terminated"), 1},
        Row{"FinishingFailed",
            [](RunFacts& f) {
                recorded(f);
                f.sink = kNoBuffers;
            },
            errorLine("Ableton supplied no audio buffers."), 1},
        Row{"MeasuringFailed",
            [](RunFacts& f) {
                f.reached = Stage::measuring;
                f.measuring = kFailed;
            },
            errorLine("It broke."), 1},
        Row{"Complete",
            [](RunFacts& f) {
                f.reached = Stage::measuring;
                f.metrics = {{"channels", std::uint32_t{2}}};
            },
            completeLine({{"channels", std::uint32_t{2}}}), 0}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sorvanel
