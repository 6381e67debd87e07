/*
 * Runs the recording pipeline end to end against fakes and checks what it prints, its exit status
 * and what it asked of the capture service, writer and reader. Each Recording builds a Platform
 * from its own fakes and runs recordingRun through the process harness, which collects the printed
 * lines and the status. Tests script the capture service's content, errors and phase callbacks
 * (whileStarting, whileRunning, whileStopping) before calling run. The expected outputs show the
 * order the run must keep: the ready line only after capture has started, and any later failure
 * line after it. A few tests check isAbletonLive and recordingWait directly.
 */
#include "capture/recording_run.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "analysis/scripted_file.h"
#include "capture/fake_writer.h"
#include "lines/emit.h"
#include "lines/lines.h"
#include "support/fake_capture.h"
#include "support/fake_platform.h"
#include "support/fake_sample_buffer.h"
#include "support/process_harness.h"

namespace sorvanel {
namespace {

using namespace testing;
using Lines = std::vector<std::string>;

// Ready line the fixture's default content yields: its only application is com.ableton.live.
const std::string kReady =
    R"({"applications":["com.ableton.live"],"source":"Ableton Live","type":"ready"})";
const Error kPlatformError("com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3805,
                           "The stream stopped.");

// Serialized error line for the given text, so tests can compare it with the printed lines
// exactly.
std::string line(const std::string& errorText) {
    return serializeResult(errorLine(errorText));
}

// One recording run against fakes of the capture service, the writer and the reader.
struct Recording {
    ProcessHarness process;  // first, so its executor outlives the fakes' threads
    FakeAccess access;
    FakeCaptureService capture;
    FakeWriters writers;
    FileScript file;
    // Must be declared after file, because members are built in declaration order and the reader
    // is bound to that script.
    ScriptedReader files{file};

    Recording() {
        capture.addApplication("com.ableton.live");
        capture.content->screens.push_back(std::make_shared<FakeDisplay>());
        // Four frames of two channels at 0.5: the success test's duration is 4 / 48000 = 8.33e-05
        // s, and its peak and RMS are 20·log10(0.5) ≈ -6.02 dBFS.
        file.length = 4;
        file.chunks = {{{0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}}};
    }

    // Delivers one audio buffer once capture runs, so the writer starts.
    void deliverAudio() {
        // The buffer is stamped 480 on a 48000 timescale, 10 ms after the capture's start at 0;
        // with no delivery the sink finishes with its no-buffers error.
        capture.whileRunning = [](FakeCaptureService::Stream& stream) {
            stream.deliver(std::make_shared<FakeSampleBuffer>(480));
        };
    }

    // A fresh Platform is assembled from this fixture's fakes on every call, so settings made
    // before run take effect.
    void run(double seconds = 1.0, std::string path = "/takes/take.m4a") {
        Platform platform{
            {"SorvanelAudio", path, "1"}, process.runtime, access, capture, writers, files};
        sorvanel::Invocation invocation(process.runtime);
        process.run(recordingRun(platform, invocation, path, seconds));
    }

    // The factory records each creation attempt, including one that throws, so this is true once
    // creation was tried.
    bool writerMade() const { return !writers.writersMade.empty(); }
};

TEST(Selection, PrefixIgnoresLetterCaseAndMustStartTheIdentifier) {
    for (const char* selected :
         {"com.ableton.live", "COM.Ableton.LIVE", "com.ableton.live11", "com.ableton.live.suite"})
        EXPECT_TRUE(isAbletonLive(std::string(selected))) << selected;
    for (const char* refused :
         {"", "com.ableton.liv", "org.com.ableton.live", " com.ableton.live", "com.ableton-live"})
        EXPECT_FALSE(isAbletonLive(std::string(refused))) << refused;
    EXPECT_FALSE(isAbletonLive(std::nullopt));
}

// 1.0000000009 s is 1,000,000,000.9 ns, and truncation drops the 0.9.
TEST(RecordingWait, IsTheProductTruncatedToWholeNanoseconds) {
    EXPECT_EQ(recordingWait(1).count(), 1'000'000'000);
    EXPECT_EQ(recordingWait(30).count(), 30'000'000'000);
    EXPECT_EQ(recordingWait(1.5).count(), 1'500'000'000);
    EXPECT_EQ(recordingWait(1.0000000009).count(), 1'000'000'000);
}

// Every application here fails the prefix test, including one with no identifier; the event log
// shows the run stopped after the content query.
TEST(NoSource, NoMatchingApplicationEndsWithStatus4BeforeTheDisplaysAreRead) {
    Recording run;
    run.capture.content->apps.clear();
    run.capture.addApplication("org.example.player");
    run.capture.addApplication(std::nullopt);
    run.capture.addApplication("org.com.ableton.live");
    run.run();
    EXPECT_EQ(run.process.lines, Lines{serializeResult(noSourceLine())});
    EXPECT_EQ(run.process.status, 4);
    EXPECT_FALSE(run.capture.content->displaysRead);
    EXPECT_FALSE(run.writerMade());
    EXPECT_EQ(run.capture.events, Lines{"getShareableContent"});
}

TEST(NoSource, NoDisplayEndsWithStatus4AndNoSink) {
    Recording run;
    run.capture.content->screens.clear();
    run.run();
    EXPECT_EQ(run.process.lines, Lines{serializeResult(noSourceLine())});
    EXPECT_EQ(run.process.status, 4);
    EXPECT_FALSE(run.writerMade());
}

// Each block fails one step further along; none reaches the ready line, so the error line is the
// only output.
TEST(Failures, BeforeTheReadyLineOnlyTheErrorLineIsPrinted) {
    Recording query;
    query.capture.contentError = kPlatformError;
    query.run();
    EXPECT_EQ(query.process.lines, Lines{line("The stream stopped.")});
    EXPECT_EQ(query.process.status, 1);
    EXPECT_FALSE(query.writerMade());

    // A null content with no error must still produce an error line with status 1.
    Recording empty;  // no content and no error: outside the contract, yet no crash
    empty.capture.content = nullptr;
    empty.run();
    EXPECT_EQ(empty.process.lines,
              Lines{line("The system answered the content query with no content.")});
    EXPECT_EQ(empty.process.status, 1);

    // The writer's error text is printed unchanged, and no stream is made once the sink cannot be
    // built.
    Recording sink;
    sink.writers.creationError = Error("FFmpeg", -17, "Cannot create /takes/take.m4a: File exists");
    sink.run();
    EXPECT_EQ(sink.process.lines, Lines{line("Cannot create /takes/take.m4a: File exists")});
    EXPECT_EQ(sink.process.status, 1);
    EXPECT_EQ(sink.capture.events, Lines{"getShareableContent"});

    Recording output;
    output.capture.outputError = kPlatformError;
    output.run();
    EXPECT_EQ(output.process.lines, Lines{line("The stream stopped.")});
    EXPECT_EQ(output.capture.events,
              (Lines{"getShareableContent", "makeStream", "addStreamOutput"}));

    Recording start;
    start.capture.startError = kPlatformError;
    start.run();
    EXPECT_EQ(start.process.lines, Lines{line("The stream stopped.")});
    EXPECT_EQ(start.process.status, 1);
    EXPECT_EQ(start.capture.events.back(), "startCapture");

    // A userDeclined error is reported as the permission line with status 3, not as an ordinary
    // error line with status 1.
    Recording declined;  // the person refused the capture: the permission is missing
    declined.capture.startError =
        Error(kPlatformError.domain(), -3801, "The user declined.", ErrorKind::userDeclined);
    declined.run();
    EXPECT_EQ(declined.process.lines, Lines{serializeResult(permissionRequiredLine())});
    EXPECT_EQ(declined.process.status, 3);
}

TEST(Failures, AfterTheReadyLineTheErrorLineFollowsIt) {
    // Capture starts and the ready line is printed, but the sink never gets audio, so finishing
    // fails with its no-buffers error.
    Recording silent;  // a client without playback streams delivers nothing
    silent.run();
    EXPECT_EQ(silent.process.lines, (Lines{kReady, line("Ableton supplied no audio buffers.")}));
    EXPECT_EQ(silent.process.status, 1);

    // Audio is delivered, so the file is written and finished; the failure comes when the reader
    // opens it for metrics.
    Recording metrics;
    metrics.deliverAudio();
    metrics.files.openError =
        Error("FFmpeg", -2, "Cannot open /takes/take.m4a: No such file or directory");
    metrics.run();
    EXPECT_EQ(metrics.process.lines,
              (Lines{kReady, line("Cannot open /takes/take.m4a: No such file or directory")}));
    EXPECT_EQ(metrics.process.status, 1);
}

TEST(Failures, AStreamTheSystemStoppedIsNotStoppedAgainAndItsFileIsFinishedBeforeItsReason) {
    const auto stopsIt = [](FakeCaptureService::Stream& stream) {
        stream.deliver(std::make_shared<FakeSampleBuffer>(0));
        stream.stopBySystem(kPlatformError);
    };
    // The system stops the stream in each of the three phases; only in the stopping phase had the
    // run already called stopCapture itself.
    enum When { whileStarting, whileRunning, whileStopping };
    for (When when : {whileStarting, whileRunning, whileStopping}) {
        SCOPED_TRACE(when);
        Recording run;
        (when == whileStarting  ? run.capture.whileStarting
         : when == whileRunning ? run.capture.whileRunning
                                : run.capture.whileStopping) = stopsIt;
        const auto began = std::chrono::steady_clock::now();
        // The 30 s waits show the system's stop ends the wait early; the stopping case needs a
        // short wait to reach that phase at all.
        run.run(when == whileStopping ? 0.01 : 30.0);
        // The notice ends the wait at once.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
        EXPECT_EQ(run.process.lines, (Lines{kReady, line("The stream stopped.")}));
        EXPECT_EQ(run.writers.writer->finishCalls, 1);
        const bool stopped = std::count(run.capture.events.begin(), run.capture.events.end(),
                                        std::string("stopCapture")) > 0;
        EXPECT_EQ(stopped, when == whileStopping);
    }
}

// A stop that fails, or a capture service that never answers, must neither lose what was
// recorded nor hold the tool: the file is finished where there is one, then the line says what
// went wrong.
TEST(Failures, AStopThatFailsOrAnyWaitLeftUnansweredStillEndsWithTheFileFinished) {
    struct Row {
        const char* what;
        std::optional<Error> stopError;
        std::string neverAnswers;
        Lines lines;
    };
    const auto unanswered = [](const std::string& what) {
        return line("The system did not answer the capture's " + what + " within 30 s.");
    };
    // An unanswered start prints no ready line, yet the audio delivered while starting still has
    // its file finished.
    for (const Row& row : std::vector<Row>{
             {"stop fails", kPlatformError, "", {kReady, line("The stream stopped.")}},
             {"stop unanswered", {}, "stopCapture", {kReady, unanswered("stop")}},
             {"start unanswered", {}, "startCapture", {unanswered("start")}},
         }) {
        SCOPED_TRACE(row.what);
        Recording run;
        run.capture.stopError = row.stopError;
        run.capture.neverAnswers = row.neverAnswers;
        // Audio reaches the writer while the start is being confirmed; a wedged call's bound
        // passes once the call was made.
        run.capture.whileStarting = [](FakeCaptureService::Stream& stream) {
            stream.deliver(std::make_shared<FakeSampleBuffer>(480));
        };
        // Advances the harness's clock so a wedged call's 30 s bound runs out without real
        // waiting.
        run.capture.whenWedged = [&run] { run.process.runtime.elapse(); };
        run.run();
        EXPECT_EQ(run.process.lines, row.lines);
        EXPECT_EQ(run.process.status, 1);
        EXPECT_EQ(run.writers.writer->finishCalls, 1);
    }
}

TEST(Success, RunsEveryStepInOrderAndPrintsTheCompleteLine) {
    Recording run;
    run.capture.content->apps.clear();
    // Selection keeps indexes 1, 2 and 4 and refuses the one whose identifier only contains the
    // prefix, so three applications are included, in content order.
    for (const char* id : {"org.example.synth", "COM.ABLETON.LIVE", "com.ableton.live.beta",
                           "x.com.ableton.live", "com.ableton.live"})
        run.capture.addApplication(std::string(id));
    run.capture.addApplication(std::nullopt);
    run.capture.content->screens.push_back(std::make_shared<FakeDisplay>());
    run.deliverAudio();
    // Buffers keep arriving during the stop; the one stamped 960 falls past the requested second
    // and so is not in the file.
    run.capture.whileStopping = [](FakeCaptureService::Stream& stream) {
        stream.deliver(std::make_shared<FakeSampleBuffer>(960));  // until the stop completes
    };
    // The path holds a byte that is never valid UTF-8, to show it reaches the writer and the
    // reader byte for byte.
    run.run(1.0, "/takes/\xFF take.m4a");

    ASSERT_EQ(run.process.lines.size(), 2u);
    EXPECT_EQ(run.process.lines[0],
              R"({"applications":["COM.ABLETON.LIVE","com.ableton.live.beta","com.ableton.live"],)"
              R"("source":"Ableton Live","type":"ready"})");
    EXPECT_EQ(
        run.process.lines[1],
        R"({"metrics":{"channels":2,"duration_seconds":8.333333333333333e-05,"has_signal":true,)"
        R"("peak_dbfs":-6.020599913279624,"rms_dbfs":-6.020599913279624,"sample_rate":48000,)"
        R"("waveform":[0.5]},"type":"complete"})");
    EXPECT_EQ(run.process.status, 0);
    // Every line is printed from the test's own thread, not from a capture or writer thread.
    for (auto thread : run.process.lineThreads) EXPECT_EQ(thread, std::this_thread::get_id());

    EXPECT_EQ(run.capture.events, (Lines{"getShareableContent", "makeStream", "addStreamOutput",
                                         "startCapture", "stopCapture"}));
    EXPECT_TRUE(run.capture.askedExcludeDesktopWindows);
    EXPECT_FALSE(run.capture.askedOnScreenWindowsOnly);

    const auto& stream = *run.capture.stream;
    EXPECT_EQ(stream.filter.display, run.capture.content->screens.front());
    ASSERT_EQ(stream.filter.includedApplications.size(), 3u);
    EXPECT_EQ(stream.filter.includedApplications[0], run.capture.content->apps[1]);
    EXPECT_EQ(stream.filter.includedApplications[2], run.capture.content->apps[4]);
    EXPECT_EQ(stream.outputType, StreamOutputType::audio);
    // One object must serve as both the stream's output and its delegate, so buffers and the stop
    // notice reach the same sink.
    EXPECT_EQ(dynamic_cast<StreamDelegate*>(stream.output.get()), stream.delegate.get())
        << "the sink is both the output and the delegate";
    const auto& configuration = stream.configuration;
    EXPECT_TRUE(configuration.capturesAudio);
    EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
    EXPECT_EQ(configuration.sampleRate, 48000);
    EXPECT_EQ(configuration.channelCount, 2);
    // The screen side is kept to a 2 by 2 frame at one frame per second at most, with no cursor;
    // only audio is written.
    EXPECT_EQ(configuration.width, 2);
    EXPECT_EQ(configuration.height, 2);
    EXPECT_EQ(configuration.minimumFrameInterval, (MediaTime{1, 1}));
    EXPECT_FALSE(configuration.showsCursor);

    // The path goes unchanged to the writer and to the reader.
    ASSERT_EQ(run.writers.writersMade.size(), 1u);
    EXPECT_EQ(run.writers.writersMade[0].first, "/takes/\xFF take.m4a");
    EXPECT_EQ(run.files.opened, Lines{"/takes/\xFF take.m4a"});
    EXPECT_EQ(run.writers.writer->finishCalls, 1);
    EXPECT_EQ(run.writers.writer->sessionStarts, (std::vector<MediaTime>{{480, 48000}}));
    // The take ends the requested second after the capture's start, on the capture's timeline,
    // and so does the file, which began with the first audio 10 ms later.
    EXPECT_EQ(run.capture.stopEnds, (std::vector<std::optional<MediaTime>>{{{48000, 48000}}}));
    EXPECT_EQ(run.writers.writer->sessionEnds, (std::vector<MediaTime>{{48000, 48000}}));
}

}  // namespace
}  // namespace sorvanel
