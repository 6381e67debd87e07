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
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <pulse/sample.h>

#include "platform/asio/asio_runtime.h"
#include "platform/linux/pcm_sample_buffer.h"
#include "platform/pulse/capture_timing.h"
#include "platform/pulse/pulse_access.h"
#include "platform/pulse/pulse_capture_service.h"
#include "platform/pulse/pulse_capture_stream.h"
#include "private_sound_server.h"
#include "support/completion_wait.h"
#include "witness.h"

namespace sorvanel {
namespace {

using namespace std::chrono_literals;
using testing::compare;
using testing::Comparison;
using testing::PrivateSoundServer;
using testing::TonePlayer;
using testing::Witness;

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
        startCalled = std::chrono::steady_clock::now();
        const MediaTime began = wait<MediaTime>(
            [&](Completion<MediaTime> completion) { stream.startCapture(completion); });
        EXPECT_EQ(began.value, 0) << "the timeline counts from the start";
    }
    // Stops (at `end`, or as soon as it can), then waits until everything handed to the queue has
    // run, and checks what holds whatever the machine did: nothing comes after the stop, and the
    // timeline is continuous.
    void stop(CaptureStream& stream, std::optional<MediaTime> end = std::nullopt) {
        wait<void>([&](Completion<void> completion) { stream.stopCapture(end, completion); });
        drain(*queue);
        const auto count = output->buffers().size();
        std::this_thread::sleep_for(100ms);  // a window to see nothing more come
        drain(*queue);
        EXPECT_EQ(output->buffers().size(), count) << "a buffer came after the stop";
        expectContinuous();
    }

    // Presentation times run on without gap or overlap from the first; every buffer is 48000 Hz
    // stereo of at most 20 ms, and arrived on the queue.
    void expectContinuous() {
        const auto buffers = output->buffers();
        std::int64_t next = buffers.empty() ? 0 : buffers.front().time.value;
        for (const auto& buffer : buffers) {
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

    // The capture against its witness: faithful, and nowhere with more silence than the
    // witness by more than `allowed` (a pause the capture placed itself). Less is the server's
    // doing: a player that ran dry has silence in the sink and none in its stream.
    Comparison expectFaithful(Witness& witnessed, std::int64_t allowed = 0,
                              std::int64_t lastFragment = 0) {
        const auto witness = witnessed.stop();
        const std::size_t missedCycles =
            onPipeWire() && witnessed.ofSink() ? testing::kPipeWireSinkCycles : 0;
        const Comparison compared = compare(recorded(), witness, missedCycles);
        EXPECT_EQ(compared.fault, "");
        EXPECT_LE(compared.lostAtTheEnd, lastFragment) << "audio lost where the capture ends";
        EXPECT_GT(compared.matched, 9600) << "too little audio to judge";
        if (const char* keep = std::getenv("SORVANEL_KEEP_WITNESS");
            keep && !compared.fault.empty()) {
            std::ofstream(std::string(keep) + ".capture", std::ios::binary)
                .write(reinterpret_cast<const char*>(recorded().data()),
                       std::streamsize(recorded().size() * sizeof(float)));
            std::ofstream(std::string(keep) + ".witness", std::ios::binary)
                .write(reinterpret_cast<const char*>(witness.data()),
                       std::streamsize(witness.size() * sizeof(float)));
        }
        for (const std::int64_t added : compared.added)
            EXPECT_LE(added, allowed) << "silence the witness does not have";
        std::printf(
            "matched %lld frames; the witness missed %lld at the start; silences longer "
            "by",
            static_cast<long long>(compared.matched), static_cast<long long>(compared.unwitnessed));
        for (const std::int64_t added : compared.added)
            std::printf(" %lld", static_cast<long long>(added));
        std::printf("; the sink never played");
        for (const std::int64_t unplayed : compared.unplayed)
            std::printf(" %lld", static_cast<long long>(unplayed));
        std::printf("\n");
        return compared;
    }

    // What of a stream's last audio before it ends, or pauses for the rest of the take, never
    // reaches the capture. PipeWire keeps the fragment the stream's monitor had begun, and drops
    // it with the monitor or holds it until the stream plays again; PulseAudio drops what the
    // monitor's queue on the server held when the stream ended: up to one block the sink rendered
    // (5 ms beside a player that buffers 20 ms), which its own monitor, the witness, does hold.
    std::int64_t endOfStreamLoss() const {
        return onPipeWire() ? CaptureTiming::fragmentFrames(48000) : 240;
    }

    // The judged signal: a player's sine under noise of its own, which never repeats, so that a
    // stretch of it has one place in the witness.
    static std::vector<std::string> tagged(const std::string& identifier,
                                           std::vector<std::string> more = {}) {
        std::vector<std::string> options{"--app-id", identifier, "--noise", "0.05"};
        options.insert(options.end(), more.begin(), more.end());
        return options;
    }

    std::optional<PrivateSoundServer> server;
    std::chrono::steady_clock::time_point startCalled;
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

// The selected application's stream and nothing else, frame for frame as a plain recording of
// that stream holds it; a stop at the take's end ends it there, counted in the server's frames.
TEST_P(PulseCaptureTest, RecordsTheSelectedApplicationFrameForFrameUpToTheTakesEnd) {
    TonePlayer ableton(tagged("com.ableton.live", {"--frequency", "1000"}));
    TonePlayer other(tagged("org.example.other", {"--frequency", "300"}));
    auto stream = streamOf("com.ableton.live");
    Witness witness(*server, ableton.inputIndex);
    start(*stream);
    std::this_thread::sleep_for(1s);
    stop(*stream, MediaTime{48000, 48000});
    EXPECT_EQ(recorded().size(), 48000u);
    expectFaithful(witness);
}

// Players that buffer 200 ms, as applications commonly do: beside them pipewire-pulse 0.3.65
// never sent the second of two monitors that shared one connection.
TEST_P(PulseCaptureTest, MixesEveryMatchingApplication) {
    TonePlayer first(tagged("com.ableton.live",
                            {"--frequency", "440", "--amplitude", "0.3", "--latency-ms", "200"}));
    TonePlayer second(tagged("com.Ableton.Live.beta",
                             {"--frequency", "1000", "--amplitude", "0.3", "--latency-ms", "200"}));
    auto stream = streamOf("com.");
    Witness witness(*server);  // the sink plays these two alone
    start(*stream);
    std::this_thread::sleep_for(1s);
    stop(*stream);
    const auto heard = witness.stop();
    auto samples = recorded();
    ASSERT_GT(samples.size(), 40000u);
    // Mixed on their own fragments' timing, not the sink's: the sum's level is the sink's.
    EXPECT_NEAR(dB(rms(samples, 4800, samples.size() - 4800)),
                dB(rms(heard, 9600, heard.size() - 9600)), 0.2);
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
// there on every frame is in the recording once, as the sink played it.
TEST_P(PulseCaptureTest, StreamOpenedAfterTheStartIsRecordedFrameForFrame) {
    Witness witness(*server);
    TonePlayer late(tagged("com.ableton.live", {"--stream-after", "0.4"}), false);
    auto stream = streamOf("com.ableton.live");
    start(*stream);
    EXPECT_TRUE(output->buffers().empty());
    late.expect("playing");
    server->settle();  // until the sink has reached the stream
    std::this_thread::sleep_for(800ms);
    stop(*stream);
    const auto buffers = output->buffers();
    ASSERT_FALSE(buffers.empty());
    EXPECT_GT(buffers.front().time.value, 0) << "the timeline begins with the stream";
    expectFaithful(witness);
}

TEST_P(PulseCaptureTest, ApplicationThatQuitsLeavesSilenceNotAnError) {
    auto player = std::make_unique<TonePlayer>(tagged("com.ableton.live"));
    auto stream = streamOf("com.ableton.live");
    Witness witness(*server);
    start(*stream);
    std::this_thread::sleep_for(500ms);
    player->quit();
    std::this_thread::sleep_for(700ms);
    stop(*stream);
    auto samples = recorded();
    // The timeline runs on to the stop: 1.2 s less whatever stalls held back the player, up to
    // 100 ms late each and about one every 2 s.
    ASSERT_GT(samples.size(), 48000u);
    EXPECT_EQ(rms(samples, samples.size() - 9600, samples.size()), 0.0);
    expectFaithful(witness, 0, endOfStreamLoss());
    EXPECT_TRUE(delegate->errors.empty());
}

// PulseAudio's monitor of a paused stream delivers the sink's silence; PipeWire's delivers nothing,
// and the capture places the pause itself: as long as the sink's, but for the server's pace over
// it (a few percent) and a fragment's uncertainty on each side of it.
TEST_P(PulseCaptureTest, ApplicationPausedForASecondLeavesSilenceAsLongAsTheSinks) {
    TonePlayer player(tagged("com.ableton.live"));
    auto stream = streamOf("com.ableton.live");
    // PipeWire's stream monitor sends nothing over a pause, and around a stall its sink plays the
    // stream unlike that monitor: there the capture is judged against the stream's own monitor,
    // and its pause against the sink's silence.
    Witness sink(*server);
    std::optional<Witness> own;
    if (onPipeWire()) own.emplace(*server, player.inputIndex);
    start(*stream);
    std::this_thread::sleep_for(500ms);
    const auto pausing = std::chrono::steady_clock::now();
    player.pause();
    std::this_thread::sleep_for(1s);
    player.resume();
    const auto paused = std::chrono::steady_clock::now() - pausing;
    std::this_thread::sleep_for(500ms);
    stop(*stream);
    if (!own) return (void)expectFaithful(sink);
    // The capture places the pause by the server's word, within a fragment and a few ms. The
    // sink's silence may be split, lengthened where a stall ran the player dry, or shortened by
    // the cycles PipeWire skipped in a stall: then the pause's wall time bounds it.
    constexpr std::int64_t kPlacement = 48000 / 25 + 2048;
    const auto compared = expectFaithful(*own, 2 * 48000);
    std::int64_t sinkSilence = 0;
    std::int64_t run = 0;
    for (const float sample : sink.stop()) {
        run = std::abs(sample) < 1e-6f ? run + 1 : 0;
        if (run == 256) sinkSilence += 256;
        if (run > 256) ++sinkSilence;
    }
    std::vector<std::int64_t> pauses;
    std::copy_if(compared.added.begin(), compared.added.end(), std::back_inserter(pauses),
                 [](std::int64_t added) { return added > kPlacement; });
    ASSERT_EQ(pauses.size(), 1u) << "one pause";
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(paused).count();
    EXPECT_LE(pauses[0], std::max(sinkSilence, wall * 48 / 1000) + kPlacement)
        << "no longer than the sink's silence";
}

// PipeWire holds a monitor opened while its stream is paused in its creating state until the
// stream plays; the start must not wait for that.
TEST_P(PulseCaptureTest, PausedApplicationStartsPromptlyAndIsRecordedFromWhenItResumes) {
    TonePlayer player(tagged("com.ableton.live", {"--paused"}));
    auto stream = streamOf("com.ableton.live");
    Witness witness(*server);
    const auto started = std::chrono::steady_clock::now();
    start(*stream);
    // Well beyond what the start takes, a stall or two included.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 400ms);
    std::this_thread::sleep_for(1s);
    player.resume();
    // A sink that renders ahead mixes the stream in only once it has played out what it
    // rendered while the stream was paused (see the young stream above).
    server->settle();
    std::this_thread::sleep_for(600ms);
    player.pause();
    std::this_thread::sleep_for(300ms);
    stop(*stream);
    auto samples = recorded();
    ASSERT_GT(samples.size(), 48000u);
    EXPECT_EQ(rms(samples, 0, 24000), 0.0) << "silence while it was paused";
    expectFaithful(witness, 0, endOfStreamLoss());
}

// Both servers end the monitor of a stream that closes; without PA_STREAM_DONT_MOVE PipeWire would
// move it to the default source instead and go on recording whatever plays there.
TEST_P(PulseCaptureTest, StreamClosedWhileItsClientStaysLeavesSilenceNotAnotherSource) {
    ASSERT_TRUE(server->pactl(
        {"load-module", "module-null-sink", "sink_name=other", "rate=48000", "norewinds=1"}));
    ASSERT_TRUE(server->pactl({"set-default-source", "other.monitor"}));
    TonePlayer elsewhere(tagged("org.example.other", {"--sink", "other"}));
    TonePlayer player(tagged("com.ableton.live"));
    auto stream = streamOf("com.ableton.live");
    Witness witness(*server);
    start(*stream);
    std::this_thread::sleep_for(500ms);
    player.closeStream();
    std::this_thread::sleep_for(700ms);
    stop(*stream);
    auto samples = recorded();
    ASSERT_GT(samples.size(), 48000u);
    EXPECT_EQ(rms(samples, samples.size() - 19200, samples.size()), 0.0);
    expectFaithful(witness, 0, endOfStreamLoss());
    EXPECT_TRUE(delegate->errors.empty());
}

// A paused application's timeline is silence, also on PipeWire where its monitor is never ready;
// the stop then ends a monitor that is still being created.
TEST_P(PulseCaptureTest, ApplicationPausedThroughoutGivesSilenceAndStopsCleanly) {
    TonePlayer player({"--app-id", "com.ableton.live", "--paused"});
    auto stream = streamOf("com.ableton.live");
    const auto started = std::chrono::steady_clock::now();
    start(*stream);
    std::this_thread::sleep_for(500ms);
    const auto stopped = std::chrono::steady_clock::now() - started;
    stop(*stream);
    auto samples = recorded();
    // Nothing delivered: the wall clock alone brings the timeline on.
    EXPECT_NEAR(double(samples.size()), frameAt(stopped), 0.1 * 48000);
    EXPECT_EQ(rms(samples, 0, samples.size()), 0.0);
}

// PulseAudio ends the monitor of a moved stream, so it is attached again on the new sink;
// PipeWire's monitor follows the stream by itself.
TEST_P(PulseCaptureTest, StreamMovedToAnotherSinkKeepsBeingRecorded) {
    // A second sink that does not rewind: an idle one that does would hold the moved stream back
    // like a young one.
    ASSERT_TRUE(server->pactl(
        {"load-module", "module-null-sink", "sink_name=second", "rate=48000", "norewinds=1"}));
    TonePlayer player(tagged("com.ableton.live"));
    auto stream = streamOf("com.ableton.live");
    // PipeWire's witness follows the stream as the capture does: the stream plays one cycle of
    // the move to neither sink (measured), which both hold. PulseAudio's would end with the move,
    // so there each sink's witness holds its part.
    std::optional<Witness> same;
    if (onPipeWire()) same.emplace(*server, player.inputIndex);
    Witness first(*server);
    Witness second(*server, std::nullopt, "second");
    start(*stream);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server->pactl({"move-sink-input", std::to_string(player.inputIndex), "second"}));
    std::this_thread::sleep_for(800ms);
    stop(*stream);
    if (same) return (void)expectFaithful(*same);
    // Each part frame for frame where its sink played it; the move itself may cost a few
    // fragments (PulseAudio runs the moved stream dry once), and nothing the sinks played
    // besides.
    auto samples = recorded();
    const auto before = first.stop();
    const auto after = second.stop();
    const Comparison head = compare(samples, before);
    EXPECT_EQ(head.fault.find("lacks"), std::string::npos) << head.fault;
    EXPECT_GT(head.matched, 12000);
    // The server ends the moved stream's monitor and drops what its queue held, as where a
    // stream ends.
    std::size_t heard = before.size();
    while (heard > head.witnessedTo && testing::quiet(before, heard - 1, heard)) --heard;
    EXPECT_LE(std::int64_t(heard - head.witnessedTo), endOfStreamLoss())
        << "the first sink played more";
    const Comparison tail = compare(
        std::vector<float>(samples.begin() + std::ptrdiff_t(head.stoppedAt), samples.end()), after);
    EXPECT_EQ(tail.fault, "");
    EXPECT_TRUE(testing::quiet(after, 0, tail.witnessedFrom)) << "the second sink played more";
    EXPECT_GT(tail.matched, 24000);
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
        EXPECT_THROW(wait<void>([&](Completion<void> completion) {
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
    // Everything up to the loss is kept, not only what had been passed on before it: frames of
    // the server's, which delivers them at its own pace (0.98 of wall time on a stalled machine)
    // and a stall (up to 100 ms) late.
    EXPECT_GE(double(recorded().size()), frameAt(killing) * 0.98 - 0.1 * 48000);
    std::lock_guard lock(delegate->mutex);
    ASSERT_EQ(delegate->errors.size(), 1u);
    EXPECT_EQ(delegate->errors[0].rfind("The connection to the sound server was lost: ", 0), 0u)
        << delegate->errors[0];
}

// The stop waits for the server's frames to reach the take's end; a server lost meanwhile leaves
// that wait with what came in and the reason, never as a finished take.
TEST_P(PulseCaptureTest, ServerLostWhileTheStopWaitsFailsTheStop) {
    TonePlayer player({"--app-id", "com.ableton.live"});
    auto stream = streamOf("com.ableton.live");
    start(*stream);
    std::this_thread::sleep_for(300ms);
    std::promise<std::exception_ptr> stopped;
    stream->stopCapture(MediaTime{10 * 48000, 48000},
                        Completion<void>([&](std::exception_ptr e) { stopped.set_value(e); }));
    server->kill();
    auto answer = stopped.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    try {
        if (auto error = answer.get()) std::rethrow_exception(error);
        ADD_FAILURE() << "the stop succeeded without the server";
    } catch (const Error& error) {
        EXPECT_EQ(error.description().rfind("The connection to the sound server was lost: ", 0), 0u)
            << error.description();
    }
    drain(*queue);
    expectContinuous();
    EXPECT_LT(recorded().size(), 48000u) << "what never came is not silence of a finished take";
    EXPECT_TRUE(delegate->errors.empty()) << "the stop's answer tells it";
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

}  // namespace

// Hands a stream that is starting the replies a buggy or hostile server may send: libpulse
// passes a string the server left out as a null pointer.
struct PulseCaptureReplies {
    static void starting(PulseCaptureStream& stream, Completion<MediaTime> completion) {
        PulseConnection::Lock lock(*stream.connection_);
        stream.state_ = PulseCaptureStream::State::starting;
        stream.startCompletion_ = std::move(completion);
    }
    static void sinkListed(PulseCaptureStream& stream, const pa_sink_info& info) {
        PulseConnection::Lock lock(*stream.connection_);
        PulseCaptureStream::onSinkListed(stream.connection_->context(), &info, 0, &stream);
    }
    static void sinkAnswered(PulseCaptureStream& stream, const pa_sink_info& info,
                             std::uint32_t waitingInput) {
        PulseConnection::Lock lock(*stream.connection_);
        stream.waitingForSink_[info.index].push_back(waitingInput);
        PulseCaptureStream::onSinkInfo(stream.connection_->context(), &info, 0, &stream);
    }
};

namespace {

TEST(PulseCaptureRepliesTest, ASinkWithoutAMonitorNameFailsTheStreamNotTheProcess) {
    PrivateSoundServer server("pulseaudio");
    if (server.unavailable) GTEST_SKIP() << *server.unavailable;
    PulseCaptureService service;
    auto content = wait<std::shared_ptr<ShareableContent>>(
        [&](auto completion) { service.getShareableContent(true, false, completion); });
    auto stream = std::dynamic_pointer_cast<PulseCaptureStream>(
        service.makeStream(ContentFilter{content->displays().at(0), {}}, {}, nullptr));
    std::promise<std::exception_ptr> started;
    PulseCaptureReplies::starting(
        *stream, Completion<MediaTime>([&](std::exception_ptr error, std::optional<MediaTime>) {
            started.set_value(error);
        }));
    pa_sink_info unnamed{};
    unnamed.index = 77;
    PulseCaptureReplies::sinkListed(*stream, unnamed);       // listed: nothing to record from
    PulseCaptureReplies::sinkAnswered(*stream, unnamed, 5);  // asked for a stream playing there
    auto answer = started.get_future();
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    const std::exception_ptr failure = answer.get();
    ASSERT_TRUE(failure) << "the start went on without a monitor for the stream";
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        EXPECT_EQ(error.description(),
                  "Cannot record the application's stream: the sound server names no monitor "
                  "for its playback device");
    }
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
