// The libpulse backend against real, private sound servers (PulseAudio, and PipeWire with its
// pulse server) and real tone players. Every case runs on both; where the servers differ, it says
// how.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <pulse/sample.h>

#include "platform/asio/asio_runtime.h"
#include "platform/linux/pcm_sample_buffer.h"
#include "platform/pulse/pulse_access.h"
#include "platform/pulse/pulse_capture_service.h"
#include "private_sound_server.h"
#include "support/completion_wait.h"

namespace sorvanel {
namespace {

using namespace std::chrono_literals;
using testing::PrivateSoundServer;
using testing::TonePlayer;

// Keeps a copy of every buffer, and whether each arrived on the queue it was registered with.
class RecordingOutput final : public StreamOutput {
  public:
    explicit RecordingOutput(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    void didOutputSampleBuffer(const SampleBuffer& buffer, StreamOutputType type) override {
        std::lock_guard lock(mutex_);
        offQueue_ += queue_->isCurrent() ? 0 : 1;
        EXPECT_EQ(type, StreamOutputType::audio);
        const NativeSampleBuffer& pcm = *buffer.native();
        Received received{buffer.presentationTimeStamp(),
                          pcm.frameCount(),
                          pcm.channelCount(),
                          pcm.sampleRate(),
                          {}};
        for (std::uint32_t frame = 0; frame < pcm.frameCount(); ++frame)
            received.left.push_back(pcm.channelData(0)[frame]);
        buffers_.push_back(std::move(received));
    }

    struct Received {
        MediaTime time;
        std::uint32_t frames;
        std::uint32_t channels;
        double rate;
        std::vector<float> left;
    };

    std::vector<Received> buffers() {
        std::lock_guard lock(mutex_);
        return buffers_;
    }
    int offQueue() {
        std::lock_guard lock(mutex_);
        return offQueue_;
    }

    // The left channel of everything received, in order.
    std::vector<float> samples() {
        std::vector<float> all;
        for (const auto& buffer : buffers())
            all.insert(all.end(), buffer.left.begin(), buffer.left.end());
        return all;
    }

  private:
    std::shared_ptr<SerialQueue> queue_;
    std::mutex mutex_;
    std::vector<Received> buffers_;
    int offQueue_ = 0;
};

class RecordingDelegate final : public StreamDelegate {
  public:
    void didStopWithError(const Error& error) override {
        std::lock_guard lock(mutex);
        errors.push_back(error.description());
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return errors.size();
    }
    std::mutex mutex;
    std::vector<std::string> errors;
};

double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

int freeTcpPort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

double dB(double ratio) {
    return 20 * std::log10(ratio);
}

// Where a moment after the start falls on the timeline, which begins within a few milliseconds
// of the start when the application's stream exists already.
double frameAt(std::chrono::steady_clock::duration sinceStart) {
    return std::chrono::duration<double>(sinceStart).count() * 48000;
}

using testing::wait;

// Waits until everything handed to `queue` so far has run, for at most 10 s.
void drain(SerialQueue& queue) {
    auto drained = std::make_shared<std::promise<void>>();
    auto done = drained->get_future();
    queue.post([drained] { drained->set_value(); });
    if (done.wait_for(10s) != std::future_status::ready)
        throw std::runtime_error("the output's queue did not run within 10 s");
}

// Polls `done` until it holds, for at most `limit`; throws, naming `what`, when that passes.
template <class Done>
void waitUntil(Done done, std::chrono::milliseconds limit, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error(what + " did not happen within " +
                                     std::to_string(limit.count()) + " ms");
        std::this_thread::sleep_for(5ms);
    }
}

// How many sockets this process holds: a client that noticed its server's death has closed one.
int openSockets() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target.string().rfind("socket:", 0) == 0) ++count;
    }
    return count;
}

// The name of each server as the test's parameter.
std::string serverName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Stops and checks what holds whatever the machine did; ends the attempt there when the machine
// stalled meanwhile (see attempts()) or the checks failed.
#define STOP(stream)                                \
    do {                                            \
        stop(stream);                               \
        if (disturbed || HasFatalFailure()) return; \
    } while (false)

class PulseCaptureTest : public ::testing::TestWithParam<std::string> {
  protected:
    void SetUp() override {
        ASSERT_TRUE(TonePlayer::noneLive()) << "a player of an earlier case still runs";
        server.emplace(GetParam());
        if (server->unavailable) GTEST_SKIP() << *server->unavailable;
    }

    bool onPipeWire() const { return GetParam() == "pipewire"; }

    std::shared_ptr<ShareableContent> content() {
        return wait<std::shared_ptr<ShareableContent>>(
            [this](auto completion) { service.getShareableContent(true, false, completion); });
    }

    // Makes a stream of every client tagged with `prefix`, with an output on a queue of its own.
    // The players started so far have played a while by then, as far as the sink is concerned.
    std::shared_ptr<CaptureStream> streamOf(const std::string& prefix, int sampleRate = 48000) {
        server->settle();
        ContentFilter filter;
        auto found = content();
        for (auto& application : found->applications()) {
            auto identifier = application->bundleIdentifier();
            if (identifier && identifier->rfind(prefix, 0) == 0)
                filter.includedApplications.push_back(application);
        }
        filter.display = found->displays().at(0);
        StreamConfiguration configuration;
        configuration.capturesAudio = true;
        configuration.sampleRate = sampleRate;
        auto stream = service.makeStream(filter, configuration, delegate);
        stream->addStreamOutput(output, StreamOutputType::audio, queue);
        return stream;
    }

    void start(CaptureStream& stream) {
        before = TonePlayer::disturbances();
        startCalled = std::chrono::steady_clock::now();
        wait<MediaTime>([&](Completion<MediaTime> completion) { stream.startCapture(completion); });
        startReturned = std::chrono::steady_clock::now();
    }
    // The timeline begins while start() runs: what happened at `moment` lies on it no earlier
    // than earliest(moment) and no later than latest(moment), in frames.
    std::size_t earliest(std::chrono::steady_clock::time_point moment) const {
        return std::size_t(frameAt(moment - startReturned));
    }
    std::size_t latest(std::chrono::steady_clock::time_point moment) const {
        return std::size_t(frameAt(moment - startCalled));
    }
    // Stops, then waits until everything handed to the queue has run, and checks what holds on
    // every attempt, disturbed or not: nothing comes after the stop, and the timeline is
    // continuous. Notes whether the machine stalled meanwhile: the sink then played less than the
    // players gave it, and the audio cannot be judged.
    void stop(CaptureStream& stream) {
        wait<void>([&](Completion<void> completion) { stream.stopCapture(std::nullopt, completion); });
        drain(*queue);
        const auto count = output->buffers().size();
        std::this_thread::sleep_for(100ms);  // a window to see nothing more come
        drain(*queue);
        EXPECT_EQ(output->buffers().size(), count) << "a buffer came after the stop";
        expectContinuous();
        const auto after = TonePlayer::disturbances();
        stalls = after.stalls - before.stalls;
        underflows = after.underflows - before.underflows;
        disturbed = stalls + underflows - excused;
        if (after.unexcused > before.unexcused)
            std::printf("%d stall(s) judged: %s\n", after.unexcused - before.unexcused,
                        after.whyUnexcused.c_str());
    }
    // Runs `cause` (the case's own doing, such as a move), then lets `settling` pass: stalls and
    // underflows meanwhile are the case's, not the machine's, and no reason to skip. The case
    // judges no audio of that window.
    template <class Cause>
    void caused(Cause cause, std::chrono::milliseconds settling) {
        const int seen = TonePlayer::disturbances().count();
        cause();
        std::this_thread::sleep_for(settling);
        excused += TonePlayer::disturbances().count() - seen;
    }

    // Runs a case that judges recorded audio until an attempt goes undisturbed, at most three
    // times, each with fresh players and outputs; then skips it with the reason.
    template <class Body>
    void attempts(Body body) {
        std::printf("audio-judging case\n");  // counted against the skips by tools/test.sh
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (attempt > 0) {
                queue = std::make_shared<AsioSerialQueue>("org.sorvanel.audio.capture");
                output = std::make_shared<RecordingOutput>(queue);
                delegate = std::make_shared<RecordingDelegate>();
            }
            disturbed = excused = 0;
            body();
            if (!disturbed || HasFailure()) return;
        }
        GTEST_SKIP() << "disturbed: the machine stalled (or its server ran a real-time player "
                        "dry) in each of 3 attempts: the sink played gaps";
    }

    // Presentation times run on without gap or overlap from 0; every buffer is 48000 Hz stereo
    // of at most 20 ms, and arrived on the queue.
    void expectContinuous() {
        std::int64_t next = 0;
        for (const auto& buffer : output->buffers()) {
            ASSERT_EQ(buffer.time, (MediaTime{next, 48000}));
            ASSERT_GT(buffer.frames, 0u);
            ASSERT_LE(buffer.frames, 960u);
            ASSERT_EQ(buffer.channels, 2u);
            ASSERT_EQ(buffer.rate, 48000.0);
            next += buffer.frames;
        }
        EXPECT_EQ(output->offQueue(), 0);
    }
    // The left channel of everything recorded.
    std::vector<float> recorded() { return output->samples(); }

    std::optional<PrivateSoundServer> server;
    TonePlayer::Disturbances before;
    int stalls = 0;
    int underflows = 0;
    int excused = 0;
    int disturbed = 0;
    std::chrono::steady_clock::time_point startCalled;
    std::chrono::steady_clock::time_point startReturned;
    PulseCaptureService service;
    std::shared_ptr<SerialQueue> queue =
        std::make_shared<AsioSerialQueue>("org.sorvanel.audio.capture");
    std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>(queue);
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
};

TEST_P(PulseCaptureTest, ContentListsClientsByApplicationIdAndSinksAsDisplays) {
    TonePlayer tagged({"--app-id", "com.ableton.live.11"});
    TonePlayer plain({"--no-stream"}, false);
    auto found = content();
    std::vector<std::optional<std::string>> identifiers;
    for (auto& application : found->applications())
        identifiers.push_back(application->bundleIdentifier());
    // In the server's order; our own connection is no application. PipeWire lists its own clients
    // (the daemon, the session manager) first, none of them tagged.
    const std::size_t own = onPipeWire() ? identifiers.size() - 2 : 0;
    ASSERT_GE(identifiers.size(), 2u);
    EXPECT_EQ(std::vector(identifiers.begin(), identifiers.begin() + std::ptrdiff_t(own)),
              std::vector<std::optional<std::string>>(own, std::nullopt));
    EXPECT_EQ(std::vector(identifiers.end() - 2, identifiers.end()),
              (std::vector<std::optional<std::string>>{"com.ableton.live.11", std::nullopt}));
    ASSERT_EQ(found->displays().size(), 1u);
}

// PipeWire names a Flatpak client by the portal's app id (a real sandbox is out of reach here, so
// the property comes through PULSE_PROP; both servers pass it on). application.id comes first.
TEST_P(PulseCaptureTest, IdentifierIsTheApplicationIdElseThePortalsElseFlatpaks) {
    auto playerWith = [](const std::string& properties, std::vector<std::string> options) {
        testing::ScopedEnvironment environment;
        environment.set("PULSE_PROP", properties);
        return std::make_unique<TonePlayer>(std::move(options), false);
    };
    auto portal = playerWith(
        "pipewire.access.portal.app_id=com.ableton.live.portal "
        "application.flatpak.id=com.ableton.live.flatpak",
        {"--no-stream"});
    auto flatpak = playerWith("application.flatpak.id=com.ableton.live.flatpak", {"--no-stream"});
    auto tagged = playerWith("pipewire.access.portal.app_id=com.ableton.live.portal",
                             {"--no-stream", "--app-id", "com.ableton.live"});
    std::vector<std::optional<std::string>> identifiers;
    for (auto& application : content()->applications())
        if (auto identifier = application->bundleIdentifier()) identifiers.push_back(identifier);
    EXPECT_EQ(identifiers,
              (std::vector<std::optional<std::string>>{
                  "com.ableton.live.portal", "com.ableton.live.flatpak", "com.ableton.live"}));
}

TEST_P(PulseCaptureTest, UnreachableServerFailsTheQueryWithTheReason) {
    server->environment.set("PULSE_SERVER", "unix:" + (server->folder() / "nowhere").string());
    try {
        content();
        FAIL() << "the query succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.description(), "Cannot connect to the sound server: Connection refused");
    }
}

TEST_P(PulseCaptureTest, RecordsTheSelectedApplicationsSineAtItsLevel) {
    attempts([&] {
        TonePlayer ableton(
            {"--app-id", "com.ableton.live", "--frequency", "1000", "--amplitude", "0.5"});
        TonePlayer other(
            {"--app-id", "org.example.other", "--frequency", "300", "--amplitude", "0.5"});
        auto stream = streamOf("com.ableton.live");
        start(*stream);
        std::this_thread::sleep_for(1s);
        STOP(*stream);
        auto samples = recorded();
        ASSERT_GT(samples.size(), 40000u);
        ASSERT_LT(samples.size(), 56000u);
        // Past the first fragment the level is the player's, and only its sine (the other is out).
        EXPECT_NEAR(dB(rms(samples, 4800, samples.size() - 4800)), dB(0.5 / std::sqrt(2.0)), 0.2);
    });
}

TEST_P(PulseCaptureTest, MixesEveryMatchingApplication) {
    attempts([&] {
        TonePlayer first(
            {"--app-id", "com.ableton.live", "--frequency", "440", "--amplitude", "0.3"});
        TonePlayer second(
            {"--app-id", "com.Ableton.Live.beta", "--frequency", "1000", "--amplitude", "0.3"});
        auto stream = streamOf("com.");
        start(*stream);
        std::this_thread::sleep_for(1s);
        STOP(*stream);
        auto samples = recorded();
        ASSERT_GT(samples.size(), 40000u);
        // Two unrelated sines add their powers.
        EXPECT_NEAR(dB(rms(samples, 9600, samples.size() - 4800)), dB(0.3), 0.2);
    });
}

TEST_P(PulseCaptureTest, ClientWithoutPlaybackStreamGivesNoBuffers) {
    TonePlayer silent({"--app-id", "com.ableton.live", "--no-stream"}, false);
    auto stream = streamOf("com.ableton.live");
    start(*stream);
    std::this_thread::sleep_for(300ms);
    stop(*stream);
    EXPECT_TRUE(output->buffers().empty());
    EXPECT_TRUE(delegate->errors.empty());
}

// A young stream: on a sink that renders ahead (PulseAudio's default null sink), a low-latency
// stream is mixed in only once the sink has played out what it rendered before, up to 2 s later;
// the server holds it back meanwhile, so its monitor gets all of it. Elsewhere the monitor,
// attached once the server announces the stream, misses at most its first few milliseconds. From
// there on every frame is in the recording once: the tone player's own samples, to within the
// sink's 16-bit format on PulseAudio (a frame missing or repeated is off by 0.03 or more).
TEST_P(PulseCaptureTest, StreamOpenedAfterTheStartIsRecordedFrameForFrame) {
#if defined(__SANITIZE_THREAD__)
    // Frame for frame needs a loop that keeps the server's pace; ThreadSanitizer slows it several
    // times over and PipeWire drops what it misses. The release and ASan builds check it.
    if (GetParam() == "pipewire")
        GTEST_SKIP() << "permanent: ThreadSanitizer build: too slow for PipeWire's pace";
#endif
    // PipeWire's graph cycle, pinned where the player's latency puts it anyway (pw-profiler shows
    // 5.33 ms cycles beside it), so that a cycle the graph drops has a known size.
    const long cycle = 256;
    if (onPipeWire()) {
        ASSERT_TRUE(server->run(
            "pw-metadata", {"-n", "settings", "0", "clock.force-quantum", std::to_string(cycle)}));
    }
    attempts([&] {
        const double frequency = 441.3;  // no period shorter than 10 s: a frame's place is unique
        TonePlayer late({"--app-id", "com.ableton.live", "--stream-after", "0.4", "--amplitude",
                         "0.5", "--frequency", std::to_string(frequency)},
                        false);
        auto stream = streamOf("com.ableton.live");
        start(*stream);
        EXPECT_TRUE(output->buffers().empty());
        late.expect("playing");
        const auto playing = std::chrono::steady_clock::now();
        server->settle();  // until the sink has reached the stream
        std::this_thread::sleep_for(800ms);
        const auto stopped = std::chrono::steady_clock::now();
        stop(*stream);
        // On PipeWire a stall the player saw is judged: it allows one cycle missing (below). An
        // underflow put silence of the server's into the stream: that attempt cannot be judged.
        if (onPipeWire()) disturbed = underflows;
        if (disturbed || HasFatalFailure()) return;
        auto samples = recorded();
        // The timeline begins with the stream, not with the start.
        EXPECT_LT(double(samples.size()), frameAt(stopped - playing) + 4800);
        const auto onset = std::find_if(samples.begin(), samples.end(),
                                        [](float sample) { return sample != 0.0f; });
        ASSERT_GT(samples.end() - onset, 30000);
        // The player's samples, computed as it computes them.
        std::vector<float> played;
        double phase = 0.0;
        const double step = 2.0 * M_PI * frequency / 48000;
        for (int frame = 0; frame < 10 * 48000; ++frame) {
            played.push_back(static_cast<float>(0.5 * std::sin(phase)));
            phase = std::fmod(phase + step, 2.0 * M_PI);
        }
        const auto same = [](float a, float b) { return std::abs(a - b) < 1e-4f; };
        const auto first = std::search(played.begin(), played.end(), onset, onset + 16, same);
        ASSERT_NE(first, played.end()) << "the recording does not begin with the player's samples";
        // The first sample is sin(0) = 0: the onset is the player's frame 1 when nothing is
        // missing. At most the sink's first block may be: a sink that renders ahead mixes the
        // stream in after the monitor attached (the timeline begins then), unless it reached it at
        // about that moment.
        const bool heldBack = onset - samples.begin() > 2400;
        // The stream's first write makes the sink rewind one block (5 ms) and mix that much in at
        // once; a monitor attached after that write (event, info, connect: a race with the player,
        // lost in about one run of five here, most runs built with a sanitizer) misses that block.
        const long missable = 240;
        EXPECT_LE(first - played.begin(), heldBack ? 1 + missable : 2400);
        if (GetParam() == "pulseaudio-rewinds" && !heldBack)
            std::printf("the sink reached the stream as the monitor attached: not held back\n");
        // Up to the stop, less the last fragment that may not have come in by then. PipeWire's
        // graph drops a whole cycle when this machine stands still, and tells no client; the
        // player's watcher sees the stall. So there, a stretch may be missing where whole cycles
        // went, at most one cycle per stall seen. Anything else fails: a frame repeated,
        // reordered or made up, a stretch of another size, more than the stalls explain, or a
        // difference too near the end to find where the samples go on.
        const long allowed = onPipeWire() ? long(stalls) * cycle : 0;
        const long pattern = 16;
        const auto end = samples.end() - 960;
        auto recorded = onset;
        auto expected = first;
        long missing = 0;
        for (;;) {
            const auto mismatch = std::mismatch(recorded, end, expected, played.end(), same);
            if (mismatch.first == end) break;
            const std::string where = "frame " + std::to_string(mismatch.first - onset) + " of " +
                                      std::to_string(end - onset) + " after the onset differs";
            ASSERT_TRUE(onPipeWire()) << where;
            ASSERT_GE(end - mismatch.first, pattern) << where << ", too near the end to tell why";
            const long budget = allowed - missing;
            const auto window = played.end() - mismatch.second > budget + pattern
                                    ? mismatch.second + budget + pattern
                                    : played.end();
            const auto resumed = std::search(mismatch.second, window, mismatch.first,
                                             mismatch.first + pattern, same);
            ASSERT_NE(resumed, window)
                << where << ", and the player's samples do not go on after it within the " << budget
                << " frames that " << stalls << " stall(s) seen allow";
            const long gap = resumed - mismatch.second;
            ASSERT_EQ(gap % cycle, 0)
                << where << ": " << gap << " frames missing, not whole cycles";
            missing += gap;
            recorded = mismatch.first;
            expected = resumed;
        }
        if (missing > 0)
            std::printf("PipeWire dropped %ld frames in %d stall(s)\n", missing, stalls);
    });
}

TEST_P(PulseCaptureTest, ApplicationThatQuitsLeavesSilenceNotAnError) {
    attempts([&] {
        auto player =
            std::make_unique<TonePlayer>(std::vector<std::string>{"--app-id", "com.ableton.live"});
        auto stream = streamOf("com.ableton.live");
        start(*stream);
        std::this_thread::sleep_for(500ms);
        player->quit();
        std::this_thread::sleep_for(500ms);
        STOP(*stream);
        auto samples = recorded();
        ASSERT_GT(samples.size(), 40000u);  // the timeline ran on to the stop
        EXPECT_GT(rms(samples, 4800, 19200), 0.3);
        EXPECT_EQ(rms(samples, samples.size() - 9600, samples.size()), 0.0);
        EXPECT_TRUE(delegate->errors.empty());
    });
}

// PulseAudio's monitor of a paused stream delivers the sink's silence; PipeWire's delivers nothing,
// and the clock has to fill the pause.
TEST_P(PulseCaptureTest, ApplicationPausedForASecondLeavesSilenceWithoutAGap) {
    attempts([&] {
        TonePlayer player({"--app-id", "com.ableton.live", "--amplitude", "0.5"});
        auto stream = streamOf("com.ableton.live");
        start(*stream);
        std::this_thread::sleep_for(500ms);
        // A pause or resume takes effect between the signal and the player's answer.
        const auto pausing = std::chrono::steady_clock::now();
        player.pause();
        const auto paused = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        const auto resuming = std::chrono::steady_clock::now();
        player.resume();
        const auto resumed = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(500ms);
        const auto stopped = std::chrono::steady_clock::now();
        STOP(*stream);
        auto samples = recorded();
        // The whole time, less what the last cut left behind the clock.
        EXPECT_NEAR(double(samples.size()), double(latest(stopped)), 0.1 * 48000);
        const double level = dB(0.5 / std::sqrt(2.0));
        EXPECT_NEAR(dB(rms(samples, 4800, earliest(pausing) - 4800)), level, 0.3);
        EXPECT_LT(rms(samples, latest(paused) + 4800, earliest(resuming) - 4800), 0.01);
        EXPECT_NEAR(dB(rms(samples, latest(resumed) + 4800, samples.size() - 4800)), level, 0.3);
    });
}

// PipeWire holds a monitor opened while its stream is paused in its creating state until the
// stream plays; the start must not wait for that.
TEST_P(PulseCaptureTest, PausedApplicationStartsPromptlyAndIsRecordedFromWhenItResumes) {
    attempts([&] {
        TonePlayer player({"--app-id", "com.ableton.live", "--paused", "--amplitude", "0.5"});
        auto stream = streamOf("com.ableton.live");
        const auto started = std::chrono::steady_clock::now();
        start(*stream);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);
        std::this_thread::sleep_for(1s);
        const auto resuming = std::chrono::steady_clock::now();
        player.resume();
        // A sink that renders ahead mixes the stream in only once it has played out what it
        // rendered while the stream was paused (see the young stream above).
        server->settle();
        const auto reached = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(600ms);
        const auto pausing = std::chrono::steady_clock::now();
        player.pause();
        const auto paused = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(300ms);
        const auto stopped = std::chrono::steady_clock::now();
        STOP(*stream);
        auto samples = recorded();
        EXPECT_NEAR(double(samples.size()), double(latest(stopped)), 0.1 * 48000);
        // Silence until it resumed (or the sink reached it), its sine from then on, to within a few
        // fragments.
        const auto onset = std::find_if(samples.begin(), samples.end(),
                                        [](float sample) { return std::abs(sample) > 0.01f; });
        ASSERT_NE(onset, samples.end());
        EXPECT_GT(double(onset - samples.begin()), double(earliest(resuming)) - 0.06 * 48000);
        EXPECT_LT(double(onset - samples.begin()), double(latest(reached)) + 0.06 * 48000);
        EXPECT_NEAR(dB(rms(samples, latest(reached) + 4800, earliest(pausing) - 2400)),
                    dB(0.5 / std::sqrt(2.0)), 0.3);
        EXPECT_LT(rms(samples, latest(paused) + 4800, samples.size()), 0.01);
    });
}

// Both servers end the monitor of a stream that closes; without PA_STREAM_DONT_MOVE PipeWire would
// move it to the default source instead and go on recording whatever plays there.
TEST_P(PulseCaptureTest, StreamClosedWhileItsClientStaysLeavesSilenceNotAnotherSource) {
    ASSERT_TRUE(server->pactl(
        {"load-module", "module-null-sink", "sink_name=other", "rate=48000", "norewinds=1"}));
    ASSERT_TRUE(server->pactl({"set-default-source", "other.monitor"}));
    attempts([&] {
        TonePlayer elsewhere(
            {"--app-id", "org.example.other", "--sink", "other", "--amplitude", "0.5"});
        TonePlayer player({"--app-id", "com.ableton.live", "--amplitude", "0.5"});
        auto stream = streamOf("com.ableton.live");
        start(*stream);
        std::this_thread::sleep_for(500ms);
        player.closeStream();
        std::this_thread::sleep_for(700ms);
        STOP(*stream);
        auto samples = recorded();
        ASSERT_GT(samples.size(), 50000u);
        EXPECT_GT(rms(samples, 4800, 19200), 0.3);
        EXPECT_EQ(rms(samples, samples.size() - 19200, samples.size()), 0.0);
        EXPECT_TRUE(delegate->errors.empty());
    });
}

// A paused application's timeline is silence, also on PipeWire where its monitor is never ready;
// the stop then ends a monitor that is still being created.
TEST_P(PulseCaptureTest, ApplicationPausedThroughoutGivesSilenceAndStopsCleanly) {
    attempts([&] {
        TonePlayer player({"--app-id", "com.ableton.live", "--paused"});
        auto stream = streamOf("com.ableton.live");
        const auto started = std::chrono::steady_clock::now();
        start(*stream);
        std::this_thread::sleep_for(500ms);
        const auto stopped = std::chrono::steady_clock::now() - started;
        STOP(*stream);
        auto samples = recorded();
        EXPECT_NEAR(double(samples.size()), frameAt(stopped), 0.1 * 48000);
        EXPECT_EQ(rms(samples, 0, samples.size()), 0.0);
    });
}

// PulseAudio ends the monitor of a moved stream, so it is attached again on the new sink;
// PipeWire's monitor follows the stream by itself.
TEST_P(PulseCaptureTest, StreamMovedToAnotherSinkKeepsBeingRecorded) {
    // A second sink that does not rewind: an idle one that does would hold the moved stream back
    // like a young one.
    ASSERT_TRUE(server->pactl(
        {"load-module", "module-null-sink", "sink_name=second", "rate=48000", "norewinds=1"}));
    attempts([&] {
        TonePlayer player({"--app-id", "com.ableton.live", "--amplitude", "0.5"});
        auto stream = streamOf("com.ableton.live");
        start(*stream);
        std::this_thread::sleep_for(500ms);
        // The move happens while pactl runs, which takes a while on a loaded machine.
        const auto moving = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point moved;
        // PulseAudio's new sink runs the moved stream dry once, within what is not judged after it.
        caused(
            [&] {
                ASSERT_TRUE(server->pactl(
                    {"move-sink-input", std::to_string(player.inputIndex), "second"}));
                moved = std::chrono::steady_clock::now();
            },
            200ms);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(800ms);
        const auto stopped = std::chrono::steady_clock::now();
        STOP(*stream);
        auto samples = recorded();
        EXPECT_NEAR(double(samples.size()), double(latest(stopped)), 0.1 * 48000);
        const double level = dB(0.5 / std::sqrt(2.0));
        // Before the move, from where the young stream's audio begins: its start is not this
        // case's.
        const auto onset = std::size_t(
            std::find_if(samples.begin(), samples.end(), [](float s) { return s != 0.0f; }) -
            samples.begin());
        ASSERT_LT(onset + 4800, earliest(moving) - 2400 - 4800);
        EXPECT_NEAR(dB(rms(samples, onset + 4800, earliest(moving) - 2400)), level, 0.3);
        EXPECT_NEAR(dB(rms(samples, latest(moved) + 9600, samples.size() - 4800)), level, 0.3);
    });
}

// A stream that cannot be recorded (here: libpulse refuses a monitor at a rate beyond its limit)
// must not leave a file without its audio that reports success.
TEST_P(PulseCaptureTest, StreamThatCannotBeRecordedStopsTheCaptureWithAnError) {
    TonePlayer late({"--app-id", "com.ableton.live", "--stream-after", "0.5"}, false);
    auto stream = streamOf("com.ableton.live", 2 * PA_RATE_MAX);
    std::vector<std::string> errors;
    try {
        start(*stream);
    } catch (const Error& error) {  // a slow machine got here after the stream opened
        errors.push_back(error.description());
    }
    if (errors.empty()) {
        late.expect("playing");
        waitUntil([&] { return delegate->count() > 0; }, 2s, "the stream's failure");
        // Stopped by its failure, it is not running: a stop fails, as ScreenCaptureKit's does.
        EXPECT_THROW(
            wait<void>([&](Completion<void> completion) {
                stream->stopCapture(std::nullopt, completion);
            }),
            Error);
        drain(*queue);
        expectContinuous();
        std::lock_guard lock(delegate->mutex);
        errors = delegate->errors;
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "Cannot record the application's stream: Invalid argument");
    EXPECT_TRUE(output->buffers().empty());
}

TEST_P(PulseCaptureTest, ServerKilledMidCaptureIsReportedOnceAndStopStillCompletes) {
    TonePlayer player({"--app-id", "com.ableton.live"});
    auto stream = streamOf("com.ableton.live");
    start(*stream);
    const auto capturing = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const auto killing = std::chrono::steady_clock::now() - capturing;
    server->kill();
    waitUntil([&] { return delegate->count() > 0; }, 2s, "the report of the loss");
    // Buffers handed over before the loss may still be on the queue.
    drain(*queue);
    const auto count = output->buffers().size();
    int stops = 0;
    stream->stopCapture(std::nullopt, Completion<void>([&](std::exception_ptr) { ++stops; }));
    EXPECT_EQ(stops, 1);
    std::this_thread::sleep_for(100ms);  // a window to see nothing more come
    EXPECT_EQ(output->buffers().size(), count);
    expectContinuous();
    // Everything up to the loss is kept, not only what had been passed on before it.
    EXPECT_GE(double(recorded().size()), frameAt(killing));
    std::lock_guard lock(delegate->mutex);
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].rfind("The connection to the sound server was lost: ", 0), 0u)
        << delegate->errors[0];
}

TEST_P(PulseCaptureTest, StartAfterTheServerIsGoneFailsOnce) {
    TonePlayer player({"--app-id", "com.ableton.live"});
    auto stream = streamOf("com.ableton.live");
    // The start finds the connection closed: it waits until the client has noticed the death and
    // closed its socket, so that it is this path every time.
    const int sockets = openSockets();
    server->kill();
    waitUntil([&] { return openSockets() < sockets; }, 5s,
              "the client noticing its server's death");
    // The server had us: its loss is told as such, not as a failure to connect.
    try {
        start(*stream);
        ADD_FAILURE() << "the start succeeded without a server";
    } catch (const Error& error) {
        EXPECT_EQ(error.description().rfind("The connection to the sound server was lost", 0), 0u)
            << error.description();
    }
    int stops = 0;
    stream->stopCapture(std::nullopt, Completion<void>([&](std::exception_ptr) { ++stops; }));
    EXPECT_EQ(stops, 1);
}

// --- The access answer. ---

class PulseAccessTest : public ::testing::TestWithParam<std::string> {
  protected:
    // The answer of a fresh service's connection, waited for here.
    static std::pair<bool, bool> answers() {
        PulseCaptureService service;
        PulseAccess access(service);
        return {answer(access, &PulseAccess::preflight), answer(access, &PulseAccess::request)};
    }
    static bool answer(PulseAccess& access, void (PulseAccess::*ask)(Completion<bool>)) {
        return wait<bool>([&](Completion<bool> done) { (access.*ask)(done); });
    }
};

TEST_P(PulseAccessTest, GrantedByAServerThatAdmitsUsAndWhenNoServerAnswers) {
    PrivateSoundServer server(GetParam());
    if (server.unavailable) GTEST_SKIP() << *server.unavailable;
    EXPECT_EQ(answers(), std::make_pair(true, true));
    // Not a refusal: the recording fails later with the server's reason. The server is killed, not
    // stopped, so that this process still points at it and reaches no other.
    server.kill();
    EXPECT_EQ(answers(), std::make_pair(true, true));
}

TEST_P(PulseAccessTest, RefusedByAServerThatDeniesUsAccess) {
    if (GetParam() == "pipewire")
        GTEST_SKIP()
            << "permanent: pipewire-pulse admits a client whatever cookie it sends, even on a TCP "
               "socket loaded with auth-anonymous=0 (measured on 0.3.65): it never refuses";
    // Over TCP the server cannot see who we are and wants its cookie, which we lack.
    const int port = freeTcpPort();
    PrivateSoundServer server(GetParam(), port);
    if (server.unavailable) GTEST_SKIP() << *server.unavailable;
    const auto cookie = server.folder() / "client-cookie";
    std::ofstream(cookie) << std::string(256, 'x');
    server.environment.set("PULSE_COOKIE", cookie);
    server.environment.set("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(answers(), std::make_pair(false, false));
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseCaptureTest,
                         ::testing::Values("pulseaudio", "pulseaudio-rewinds", "pipewire"),
                         serverName);
INSTANTIATE_TEST_SUITE_P(Servers, PulseAccessTest, ::testing::Values("pulseaudio", "pipewire"),
                         serverName);

}  // namespace
}  // namespace sorvanel
