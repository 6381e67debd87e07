/*
 * Checks outcomeOf, which turns the facts of a run into the one result line and the exit status
 * the tool reports, against a table whose rows each give the facts, the line expected and the
 * status. In this table a declined permission gives status 3, nothing to capture gives 4, every
 * other failure gives 1 and a complete take gives 0.
 */
#include "invocation/outcome.h"

#include <csignal>

#include <gtest/gtest.h>

#include "lines/emit.h"
#include "lines/lines.h"

namespace sorvanel {
namespace {

// Only this error carries ErrorKind::userDeclined, and the rows show it becomes the permission
// line both at the content query and at the start, while kFailed, from the same domain but with no
// kind, becomes an error line with its own description.
const Error kDeclined("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "The user declined.",
                      ErrorKind::userDeclined);
const Error kFailed("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3805, "It broke.");
const Error kNotRunning("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3808, "Not running.");
// Errors from other domains than the capture's; the rows expect their descriptions word for word
// in the error line.
const Error kLost("PulseAudio", 7, "Connection terminated");
const Error kNoBuffers("SorvanelAudio", 2, "Ableton supplied no audio buffers.");
// One entry is enough: the Complete row expects it passed into completeLine unchanged.
const ResultObject kMetrics{{"channels", std::uint32_t{2}}};

struct Row {
    const char* name;
    RunFacts facts;
    ResultObject line;
    int status;
};
// Lets gtest name the row in a failure message instead of printing its bytes.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class TheOneTable : public ::testing::TestWithParam<Row> {};

// The two lines are compared by their serialized text.
TEST_P(TheOneTable, GivesTheLineAndTheStatus) {
    const Outcome outcome = outcomeOf(GetParam().facts);
    EXPECT_EQ(serializeResult(outcome.line), serializeResult(GetParam().line));
    EXPECT_EQ(outcome.status, GetParam().status);
}

using S = Stage;
// The last argument names each instantiation after its row's name.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, TheOneTable,
    ::testing::Values(
        Row{"AccessDenied", {.accessDenied = true}, permissionRequiredLine(), 3},
        Row{"DeclinedAtTheContentQuery",
            {.reached = S::querying, .failure = kDeclined},
            permissionRequiredLine(),
            3},
        Row{"ContentQueryFailed",
            {.reached = S::querying, .failure = kFailed},
            errorLine("It broke."),
            1},
        Row{"NothingToCapture", {.nothingToCapture = true}, noSourceLine(), 4},
        Row{"DeclinedAtTheStart", {.start = kDeclined}, permissionRequiredLine(), 3},
        Row{"StartUnanswered",
            {.start = unansweredError("the capture's start")},
            errorLine("The system did not answer the capture's start within 30 s."),
            1},
        // The signal is why the take ended, whatever finishing found.
        Row{"Interrupted",
            {.interruption = SIGHUP, .sink = kNoBuffers},
            errorLine("The recording was interrupted by SIGHUP."),
            1},
        // The system's reason, not the stop's complaint that the stream it stopped is stopped.
        Row{"SystemStoppedTheCapture",
            {.systemStopped = true, .stop = kNotRunning, .sink = kFailed},
            errorLine("It broke."),
            1},
        // A stop that failed (a server lost while it waited) finished the file all the same.
        Row{"StopFailed",
            {.stop = kLost, .sink = kNoBuffers},
            errorLine("Connection terminated"),
            1},
        Row{"FinishingFailed",
            {.sink = kNoBuffers},
            errorLine("Ableton supplied no audio buffers."),
            1},
        Row{"MeasuringFailed", {.measuring = kFailed}, errorLine("It broke."), 1},
        Row{"Complete", {.metrics = kMetrics}, completeLine(kMetrics), 0}),
    [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sorvanel
