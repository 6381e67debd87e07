#include "capture/recording_run.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/post.hpp>

#include "analysis/audio_metrics.h"
#include "capture/audio_sink.h"
#include "invocation/outcome.h"
#include "lines/emit.h"
#include "lines/lines.h"
#include "runtime/awaitable.h"

namespace sorvanel {
namespace {

constexpr std::string_view kBundleIdentifierPrefix = "com.ableton.live";
constexpr double kNanosecondsPerSecond = 1e9;

StreamConfiguration captureConfiguration() {
    StreamConfiguration configuration;
    configuration.capturesAudio = true;
    configuration.excludesCurrentProcessAudio = true;
    configuration.sampleRate = 48000;
    configuration.channelCount = 2;
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameInterval = MediaTime{1, 1};
    configuration.showsCursor = false;
    return configuration;
}

}  // namespace

bool isAbletonLive(const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier || bundleIdentifier->size() < kBundleIdentifierPrefix.size())
        return false;
    // The prefix is ASCII, so only ASCII letters can lower-case onto it.
    for (std::size_t i = 0; i < kBundleIdentifierPrefix.size(); ++i) {
        char c = (*bundleIdentifier)[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kBundleIdentifierPrefix[i]) return false;
    }
    return true;
}

std::chrono::nanoseconds recordingWait(double seconds) {
    return std::chrono::nanoseconds(static_cast<std::uint64_t>(seconds * kNanosecondsPerSecond));
}

namespace {

std::vector<std::string> identifiersOf(
    const std::vector<std::shared_ptr<RunningApplication>>& all) {
    std::vector<std::string> identifiers;
    for (const auto& application : all)
        identifiers.push_back(application->bundleIdentifier().value_or(""));
    return identifiers;
}

// The run's steps, each awaited before the next, through the invocation, so that a signal is
// answered in every wait and no platform wait outlasts its bound. It only gathers what each step
// reached into `facts`, and ends nothing itself: the outcome follows from the facts alone.
asio::awaitable<void> record(Platform& platform, Invocation& invocation,
                             const std::string& outputPath, double seconds, RunFacts& facts) {
    // What ended a step before the capture started; the stage it ended in is the run's last.
    const auto failedHere = [&](std::exception_ptr error) { facts.failure = errorFrom(error); };

    invocation.enter(Stage::querying);
    std::shared_ptr<ShareableContent> content;
    try {
        content = co_await invocation.wait<std::shared_ptr<ShareableContent>>(
            "the content query", [&](Completion<std::shared_ptr<ShareableContent>> done) {
                platform.capture.getShareableContent(true, false, std::move(done));
            });
        // Outside the platform's contract, but it must not be dereferenced.
        if (!content)
            throw Error(kErrorDomain, kNoContentErrorCode,
                        "The system answered the content query with no content.");
    } catch (...) {
        failedHere(std::current_exception());
        co_return;
    }

    invocation.enter(Stage::settingUp);
    std::vector<std::shared_ptr<RunningApplication>> selected;
    for (const auto& application : content->applications()) {
        if (isAbletonLive(application->bundleIdentifier())) selected.push_back(application);
    }
    if (selected.empty()) {
        facts.nothingToCapture = true;
        co_return;
    }
    const auto displays = content->displays();
    if (displays.empty()) {
        facts.nothingToCapture = true;
        co_return;
    }

    const ContentFilter filter{displays.front(), selected};
    const StreamConfiguration configuration = captureConfiguration();
    const std::string outputUrl = outputPath;
    const auto length = recordingWait(seconds);

    std::shared_ptr<AudioSink> sink;
    std::shared_ptr<CaptureStream> stream;
    try {
        sink = AudioSink::make(platform.runtime, platform.writers, outputUrl, length);
        // A capture that stopped with an error has nothing more to record: the wait ends. Only
        // that: what the run concludes, it learns from the sink itself, whatever order the posts
        // come in.
        const auto executor = co_await asio::this_coro::executor;
        sink->setStopListener([executor, &invocation] {
            asio::post(executor, [&invocation] { invocation.endRecordingWait(); });
        });
        stream = platform.capture.makeStream(filter, configuration, sink);
        stream->addStreamOutput(sink, StreamOutputType::audio, sink->queue());
    } catch (...) {
        failedHere(std::current_exception());
        co_return;
    }

    // Stops the capture (at `end` for a whole take) and finishes the file whatever the stop
    // answered, so that what reached it plays; only the facts tell what went wrong.
    const auto stopAndFinish = [&](std::optional<MediaTime> end) -> asio::awaitable<void> {
        // A stream the system stopped is not running: stopping it only fails.
        if (!sink->stoppedBySystem()) {
            try {
                co_await invocation.wait<void>("the capture's stop", [&](Completion<void> done) {
                    stream->stopCapture(end, std::move(done));
                });
            } catch (...) {
                facts.stop = errorFrom(std::current_exception());
            }
        }
        invocation.enter(Stage::finishing);
        // The file ends at the take's end only where the capture ended there as asked.
        const bool endedAsAsked = end && !facts.stop && !sink->stoppedBySystem();
        try {
            co_await invocation.waitFor("the request to finish the file",
                                        sink->finish(endedAsAsked ? end : std::nullopt));
        } catch (...) {
            facts.sink = errorFrom(std::current_exception());
        }
        facts.systemStopped = sink->stoppedBySystem();
    };

    invocation.enter(Stage::capturing);
    MediaTime captureStart;
    try {
        captureStart = co_await invocation.wait<MediaTime>(
            "the capture's start",
            [&](Completion<MediaTime> done) { stream->startCapture(std::move(done)); });
    } catch (...) {
        facts.start = errorFrom(std::current_exception());
    }
    if (facts.start) {
        // A start that failed, was interrupted or did not answer leaves no file, or, once audio
        // reached the writer, a finished one: no ready line, and the start's error is the line.
        if (!co_await sink->closeUnlessWriting()) {
            invocation.enter(Stage::stopping);
            co_await stopAndFinish(std::nullopt);
        }
        co_return;
    }
    // The recording ends this long after capture started, whatever the ready line's write took.
    const auto end = std::chrono::steady_clock::now() + length;

    emit(readyLine(identifiersOf(selected)));
    selected.clear();
    invocation.enter(Stage::recording);
    if (!invocation.interruption() && !sink->stoppedBySystem())
        co_await invocation.recordUntil(end);

    invocation.enter(Stage::stopping);
    // A whole take ends the requested length after the capture's start, on the capture's own
    // timeline; an interrupted one, or one the system stopped, as soon as it can.
    std::optional<MediaTime> takeEnd;
    if (!invocation.interruption() && !sink->stoppedBySystem())
        takeEnd = after(captureStart, length);
    co_await stopAndFinish(takeEnd);
    if (facts.stop || facts.sink || facts.systemStopped || invocation.interruption()) co_return;

    invocation.enter(Stage::measuring);
    try {
        facts.metrics = audioMetrics(platform.files, outputUrl);
    } catch (...) {
        facts.measuring = errorFrom(std::current_exception());
    }
}

}  // namespace

asio::awaitable<void> recordingRun(Platform& platform, Invocation& invocation,
                                   std::string outputPath, double seconds) {
    RunFacts facts;
    try {
        co_await record(platform, invocation, outputPath, seconds, facts);
    } catch (...) {
        // Anything that escaped the steps' own handling is still one line.
        if (!facts.failure) facts.failure = errorFrom(std::current_exception());
    }
    facts.reached = invocation.stage();
    facts.interruption = invocation.interruption();
    const Outcome outcome = outcomeOf(facts);
    if (outcome.status != kStatusDone) invocation.endWith(outcome.line, outcome.status);
    emit(outcome.line);
}

}  // namespace sorvanel
