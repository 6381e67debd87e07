#include "platform/pulse/pulse_capture_stream.h"

#include <algorithm>

#include <pulse/introspect.h>
#include <pulse/rtclock.h>
#include <pulse/subscribe.h>

namespace sorvanel {
namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::nanoseconds;

Error stateError(const std::string& description) {
    return Error(kPulseErrorDomain, PA_ERR_BADSTATE, description);
}

Error notRunning() {
    return stateError("The capture is not running.");
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<PulseConnection> connection,
                                       std::set<std::uint32_t> clients, std::uint32_t sampleRate,
                                       std::uint32_t channels,
                                       std::shared_ptr<StreamDelegate> delegate)
    : connection_(std::move(connection)),
      clients_(std::move(clients)),
      delegate_(std::move(delegate)),
      timeline_(CaptureTiming::timeline(sampleRate)),
      mixer_(sampleRate, channels, CaptureTiming::kRingSeconds * sampleRate) {
    if (connection_)
        connection_->setLossListener(this, [this](const Error& error) { fail(error); });
}

PulseCaptureStream::~PulseCaptureStream() {
    if (!connection_) return;
    connection_->removeLossListener(this);
    PulseConnection::Lock lock(*connection_);
    if (state_ == State::starting)
        failStart(stateError("The capture was abandoned before it started."));
    if (state_ == State::stopping) finishStop();
    tearDown();
}

void PulseCaptureStream::addStreamOutput(std::shared_ptr<StreamOutput> output,
                                         StreamOutputType type,
                                         std::shared_ptr<SerialQueue> queue) {
    if (!output || !queue)
        throw Error(kErrorDomain, kInvalidArgumentErrorCode,
                    "A stream output needs an output and a queue.");
    // Only audio exists here; outputs of other types are accepted and never called.
    if (type != StreamOutputType::audio) return;
    std::optional<PulseConnection::Lock> lock;
    if (connection_) lock.emplace(*connection_);
    outputs_.push_back({std::move(output), std::move(queue)});
}

void PulseCaptureStream::startCapture(Completion<MediaTime> completion) {
    if (!connection_)
        return completion.fail(stateError("Cannot capture: the sound server was never asked."));
    PulseConnection::Lock lock(*connection_);
    if (state_ != State::idle)
        return completion.fail(stateError("The capture was already started."));
    pa_context* context = connection_->context();
    if (!connection_->isReady()) {
        state_ = State::failed;
        return completion.fail(connection_->failure().value_or(
            pulseError("Cannot connect to the sound server", pa_context_errno(context))));
    }
    state_ = State::starting;
    startCompletion_ = completion;
    origin_ = std::chrono::steady_clock::now();
    // The first monitor's connection comes up while the streams are listed. Not having one is
    // no failure: a monitor that needs one opens its own and says why it cannot.
    int ignored = 0;
    spare_ = openPulseContext(connection_->api(), ignored);
    // Follow new streams first, so that none opened while the list is read goes unseen.
    pa_context_set_subscribe_callback(context, &PulseCaptureStream::onEvent, this);
    track(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK_INPUT,
                               &PulseCaptureStream::onSubscribed, this));
}

void PulseCaptureStream::stopCapture(std::optional<MediaTime> end, Completion<void> completion) {
    if (!connection_) return completion.fail(notRunning());
    PulseConnection::Lock lock(*connection_);
    if (state_ == State::starting) {
        failStart(stateError("The capture was stopped before it started."));
        state_ = State::stopped;
        return completion.succeed();
    }
    if (state_ == State::stopping) return completion.fail(stateError("The capture is stopping."));
    if (state_ == State::capturing) {
        // The timeline ends at the take's end, counted in the server's frames, or for a stop
        // without one where it is now; what the monitors recorded up to there may still be on
        // its way. The timeline says when it is in, or when to give up waiting for it.
        std::optional<std::int64_t> endFrame;
        if (end && end->isValid())
            endFrame = static_cast<std::int64_t>(static_cast<MediaTimeProduct>(end->value) *
                                                 mixer_.sampleRate() / end->timescale);
        timeline_.stop(endFrame, nowFrame());
        state_ = State::stopping;
        stopCompletion_ = std::move(completion);
        // The last fragments end past the stop; smaller ones bring its audio in sooner.
        for (auto& [input, monitor] : monitors_)
            monitor->askForFragments(CaptureTiming::stopFragmentFrames(mixer_.sampleRate()));
        return checkStop();
    }
    // Never started, stopped already, or stopped by a failure: as ScreenCaptureKit's stream, one
    // that is not running cannot be stopped, so no caller comes to rely on it here.
    completion.fail(notRunning());
}

void PulseCaptureStream::checkStop() {
    if (state_ != State::stopping) return;
    readAll();
    const std::int64_t now = nowFrame();
    if (timeline_.stopComplete(now)) return finishStop();
    deliverUpTo(timeline_.cut(now));
    const auto tick = CaptureTiming::frames(CaptureTiming::kTick, mixer_.sampleRate());
    scheduleTick(std::min(now + tick, timeline_.stopDeadline(now)));
}

void PulseCaptureStream::finishStop(std::optional<Error> error) {
    // After a loss only what came in is kept: the timeline's present, not its end, is where the
    // audio stops.
    const std::int64_t end = *timeline_.end();
    deliverUpTo(error ? std::min(end, timeline_.present(nowFrame())) : end);
    tearDown();
    state_ = State::stopped;
    if (auto completion = std::exchange(stopCompletion_, std::nullopt)) {
        if (error)
            completion->fail(*error);
        else
            completion->succeed();
    }
}

// --- Start: subscription, sinks, streams, then one more answer of the server. ---

void PulseCaptureStream::onSubscribed(pa_context* context, int success, void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (self->state_ != State::starting) return;
        if (!success)
            return self->failStart(
                pulseError("Cannot follow the sound server's streams", pa_context_errno(context)));
        self->track(
            pa_context_get_sink_info_list(context, &PulseCaptureStream::onSinkListed, self));
    });
}

void PulseCaptureStream::onSinkListed(pa_context* context, const pa_sink_info* info, int eol,
                                      void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (self->state_ != State::starting) return;
        if (eol < 0)
            return self->failStart(pulseError("Cannot list the sound server's playback devices",
                                              pa_context_errno(context)));
        if (eol > 0) {
            self->track(pa_context_get_sink_input_info_list(
                context, &PulseCaptureStream::onInputListed, self));
            return;
        }
        // A sink the server names no monitor for cannot be recorded from; a stream on it fails
        // when it is found there (onSinkInfo).
        if (info->monitor_source_name)
            self->monitorSources_[info->index] = info->monitor_source_name;
    });
}

void PulseCaptureStream::onInputListed(pa_context* context, const pa_sink_input_info* info, int eol,
                                       void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (self->state_ != State::starting) return;
        if (eol < 0)
            return self->failStart(
                pulseError("Cannot list the sound server's streams", pa_context_errno(context)));
        if (eol > 0) {
            // Once the server answers this, it has answered every earlier request on this
            // connection (a sink asked for included); the monitors answer on their own.
            self->track(
                pa_context_get_server_info(context, &PulseCaptureStream::onStartAnswered, self));
            return;
        }
        self->consider(*info);
    });
}

void PulseCaptureStream::onStartAnswered(pa_context* context, const pa_server_info* info,
                                         void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (self->state_ != State::starting) return;
        if (!info)
            return self->failStart(
                pulseError("Cannot ask the sound server", pa_context_errno(context)));
        self->startAnswered_ = true;
        self->finishStart();
    });
}

void PulseCaptureStream::finishStart() {
    if (state_ != State::starting || !startAnswered_) return;
    if (!released_) {
        // A monitor's first frame is what the sink renders once it is created: the start's
        // monitors, all due at frame 0, are created in one turn so that they line up.
        for (const auto& [input, monitor] : monitors_)
            if (!monitor->connected()) return;
        released_ = true;
        std::vector<std::uint32_t> inputs;
        for (const auto& [input, monitor] : monitors_) inputs.push_back(input);
        for (std::uint32_t input : inputs)
            if (auto found = monitors_.find(input); found != monitors_.end())
                found->second->record();  // may end it, or the start
        if (state_ != State::starting) return;
    }
    // Each monitor's creation is answered on a connection of its own.
    for (const auto& [input, monitor] : monitors_)
        if (!monitor->started()) return;
    if (spare_) closePulseContext(std::exchange(spare_, nullptr));
    state_ = State::capturing;
    tickDueFrame_ =
        nowFrame() + CaptureTiming::frames(CaptureTiming::kTick, mixer_.sampleRate());
    tick_ = pa_context_rttime_new(
        connection_->context(),
        pa_rtclock_now() + duration_cast<microseconds>(CaptureTiming::kTick).count(),
        &PulseCaptureStream::onTick, this);
    if (!tick_)
        return failStart(
            pulseError("Cannot time the capture", pa_context_errno(connection_->context())));
    auto completion = std::move(*startCompletion_);
    startCompletion_.reset();
    completion.succeed(MediaTime{0, static_cast<std::int32_t>(mixer_.sampleRate())});
}

// --- Capturing. ---

void PulseCaptureStream::onEvent(pa_context* context, pa_subscription_event_type_t type,
                                 std::uint32_t index, void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (!self->following()) return;
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT)
            return;
        auto found = self->monitors_.find(index);
        if ((type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
            // What the monitor still holds comes before the server ends it (monitorEnded): a
            // fragment it had begun arrives after this event.
            if (found != self->monitors_.end()) self->read(*found->second);
            return;
        }
        // Pausing and resuming a stream come as changes; its info says which (consider).
        self->track(
            pa_context_get_sink_input_info(context, index, &PulseCaptureStream::onInputInfo, self));
    });
}

void PulseCaptureStream::onInputInfo(pa_context* context, const pa_sink_input_info* info, int eol,
                                     void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (!self->following()) return;
        // A stream asked for again during the start (its monitor ended) has its new monitor by now,
        // or none.
        if (eol > 0) return self->finishStart();
        if (eol < 0) {
            // A stream that is gone has nothing more to record; any other answer leaves it unheard.
            const int code = pa_context_errno(context);
            if (code != PA_ERR_NOENTITY)
                return self->fail(pulseError("Cannot follow the application's stream", code));
            return self->finishStart();
        }
        self->consider(*info);
    });
}

void PulseCaptureStream::onSinkInfo(pa_context* context, const pa_sink_info* info, int eol,
                                    void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        if (eol > 0) return;
        if (eol < 0) {
            // A sink that is gone moves its streams, which then come as changes.
            const int code = pa_context_errno(context);
            if (code != PA_ERR_NOENTITY && self->following())
                self->fail(pulseError("Cannot find the application's playback device", code));
            return;
        }
        auto waiting = self->waitingForSink_.extract(info->index);
        if (!info->monitor_source_name) {
            if (!waiting.empty() && self->following())
                self->fail(Error(kPulseErrorDomain, PA_ERR_NOENTITY,
                                 "Cannot record the application's stream: the sound server "
                                 "names no monitor for its playback device"));
            return;
        }
        self->monitorSources_[info->index] = info->monitor_source_name;
        if (waiting.empty()) return;
        for (std::uint32_t input : waiting.mapped()) {
            if (!self->following()) return;
            if (!self->monitors_.contains(input))
                self->attach(input, info->index, info->monitor_source_name, false);
        }
    });
}

void PulseCaptureStream::consider(const pa_sink_input_info& info) {
    if (!clients_.contains(info.client)) return;
    if (auto found = monitors_.find(info.index); found != monitors_.end()) {
        timeline_.told(info.index, info.corked, nowFrame());
        return askWhereItPaused(*found->second);
    }
    // A stream not linked to a sink (yet, or amid a move) has no monitor; its link comes as a
    // change.
    if (info.sink == PA_INVALID_INDEX) return;
    if (auto refused = refusals_.extract(info.index)) {
        // Refused again where it plays: it cannot be recorded. Elsewhere it moved meanwhile.
        if (refused.mapped().sink == info.sink) return fail(refused.mapped().error);
    }
    auto source = monitorSources_.find(info.sink);
    if (source != monitorSources_.end())
        return attach(info.index, info.sink, source->second, info.corked);
    waitingForSink_[info.sink].push_back(info.index);
    track(pa_context_get_sink_info_by_index(connection_->context(), info.sink,
                                            &PulseCaptureStream::onSinkInfo, this));
}

void PulseCaptureStream::attach(std::uint32_t input, std::uint32_t sink,
                                const std::string& monitorSource, bool paused) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, mixer_.sampleRate(),
                                static_cast<std::uint8_t>(mixer_.channels())};
    int code = 0;
    pa_context* connection = std::exchange(spare_, nullptr);
    if (!connection) connection = openPulseContext(connection_->api(), code);
    auto monitor = connection ? PulseMonitor::create(
                                    connection, input, sink, monitorSource, format,
                                    CaptureTiming::fragmentFrames(mixer_.sampleRate()), *this, code)
                              : nullptr;
    if (!monitor) return fail(pulseError("Cannot record the application's stream", code));
    const bool first = !timeline_.begin();
    timeline_.attach(input, nowFrame(), state_ == State::starting, paused);
    if (first) mixer_.startAt(*timeline_.begin());
    PulseMonitor& placed = *(monitors_[input] = std::move(monitor));
    // The start's monitors wait for each other (finishStart); a later one is placed where it
    // comes and records at once.
    placed.begin(state_ != State::starting || released_);  // may end it
}

void PulseCaptureStream::detach(std::uint32_t input) {
    auto found = monitors_.find(input);
    if (found == monitors_.end()) return;
    // What it delivered stays placed; nothing more comes.
    timeline_.detach(input);
    monitors_.erase(found);
}

void PulseCaptureStream::monitorEnded(PulseMonitor& monitor, bool failed, int code) {
    guard([&] {
        const std::uint32_t input = monitor.input();
        const std::uint32_t sink = monitor.sink();
        pa_context* context = connection_->context();
        detach(input);  // ends `monitor`
        if (!following() || pa_context_get_state(context) != PA_CONTEXT_READY)
            return;  // a lost connection is told by the connection
        // The server ends a monitor when its stream ends or moves. A stream that still exists gets
        // a new monitor on the sink it plays on now; one refused for another reason must have
        // moved. A monitor's own connection lost while ours stands was cut alone: it gets a new one.
        if (failed && code != PA_ERR_KILLED && code != PA_ERR_NOENTITY &&
            code != PA_ERR_CONNECTIONTERMINATED)
            refusals_.insert_or_assign(
                input, Refusal{sink, pulseError("Cannot record the application's stream", code)});
        track(
            pa_context_get_sink_input_info(context, input, &PulseCaptureStream::onInputInfo, this));
    });
}

void PulseCaptureStream::monitorConnected(PulseMonitor&) {
    guard([&] { finishStart(); });
}

void PulseCaptureStream::monitorStarted(PulseMonitor&) {
    guard([&] { finishStart(); });
}

void PulseCaptureStream::monitorReadable(PulseMonitor& monitor) {
    guard([&] {
        read(monitor);
        checkStop();  // ends `monitor` when the stop is done
    });
}

void PulseCaptureStream::read(PulseMonitor& monitor) {
    const std::int64_t frames = monitor.readableFrames();
    if (frames <= 0) return;
    // The timeline places what the monitor holds as one delivery; its fragments follow each
    // other from there, a hole as silence.
    const auto placement = timeline_.deliver(monitor.input(), frames, nowFrame());
    std::int64_t offset = 0;
    monitor.read([&](const float* data, std::int64_t count) {
        // A fragment that holds the pause's edge is added in two parts.
        const std::int64_t before = std::clamp(placement.split - offset, std::int64_t(0), count);
        if (data && before > 0) mixer_.add(placement.positionOf(offset), data, before);
        if (data && before < count)
            mixer_.add(placement.positionOf(offset + before), data + before * mixer_.channels(),
                       count - before);
        offset += count;
    });
}

void PulseCaptureStream::readAll() {
    for (auto& [input, monitor] : monitors_) {
        read(*monitor);
        askWhereItPaused(*monitor);
    }
}

void PulseCaptureStream::askWhereItPaused(PulseMonitor& monitor) {
    // Asked again at each tick while the server says the stream is paused, so that the last
    // answer before it plays again counts: the server may write a cycle or two after it said so.
    if (!timeline_.paused(monitor.input())) return;
    monitor.askWritten([this, input = monitor.input()](std::int64_t frames) {
        guard([&] { timeline_.pausedAfter(input, frames); });
    });
}

void PulseCaptureStream::onTick(pa_mainloop_api*, pa_time_event*, const struct timeval*,
                                void* opaque) {
    auto* self = static_cast<PulseCaptureStream*>(opaque);
    self->guard([&] {
        const std::int64_t tick =
            CaptureTiming::frames(CaptureTiming::kTick, self->mixer_.sampleRate());
        // Late by more than a tick, the loop was starved (or the tool stopped): the monitors'
        // data of that time still waits in the socket, which the loop reads after its timers.
        // Cut once it is read, or a stream would seem quiet that is not.
        const std::int64_t now = self->nowFrame();
        if (!self->tickDeferred_ && now > self->tickDueFrame_ + tick) {
            self->tickDeferred_ = true;
            return self->scheduleTick(now + CaptureTiming::frames(CaptureTiming::kStarvedTickDelay,
                                                                  self->mixer_.sampleRate()));
        }
        self->tickDeferred_ = false;
        if (self->state_ == State::stopping) return self->checkStop();
        self->readAll();
        self->deliverUpTo(self->timeline_.cut(self->nowFrame()));
        self->scheduleTick(self->nowFrame() + tick);
    });
}

void PulseCaptureStream::scheduleTick(std::int64_t atFrame) {
    if (!tick_) return;
    tickDueFrame_ = atFrame;
    const auto sinceOrigin =
        std::chrono::nanoseconds(atFrame * 1'000'000'000 / std::int64_t(mixer_.sampleRate()));
    const auto due = origin_ + sinceOrigin;
    const auto left = std::max<std::int64_t>(
        0, duration_cast<microseconds>(due - std::chrono::steady_clock::now()).count());
    pa_context_rttime_restart(connection_->context(), tick_,
                              pa_rtclock_now() + static_cast<pa_usec_t>(left));
}

void PulseCaptureStream::deliverUpTo(std::int64_t frame) {
    if (!timeline_.begin()) return;  // no stream of the selected clients yet: no buffer at all
    auto buffers = std::make_shared<const std::vector<std::shared_ptr<PcmSampleBuffer>>>(
        mixer_.take(frame, mixer_.sampleRate() / 50));
    if (buffers->empty()) return;
    // One job per cut: the queue's thread wakes once for all of its buffers.
    for (const Output& output : outputs_) {
        output.queue->post([sink = output.output, buffers] {
            for (const auto& buffer : *buffers)
                sink->didOutputSampleBuffer(*buffer, StreamOutputType::audio);
        });
    }
}

std::int64_t PulseCaptureStream::nowFrame() const {
    const auto elapsed =
        duration_cast<nanoseconds>(std::chrono::steady_clock::now() - origin_).count();
    return elapsed * static_cast<std::int64_t>(mixer_.sampleRate()) / 1'000'000'000;
}

void PulseCaptureStream::failStart(const Error& error) {
    tearDown();
    state_ = State::failed;
    if (auto completion = std::exchange(startCompletion_, std::nullopt)) completion->fail(error);
}

void PulseCaptureStream::fail(const Error& error) {
    if (state_ == State::starting) return failStart(error);
    // The stop was asked, but what did not come in yet is lost: the stop fails with the reason,
    // after what came in.
    if (state_ == State::stopping) return finishStop(error);
    if (state_ != State::capturing) return;
    // What came in up to now is the recording's and reaches the outputs before the error does.
    readAll();
    deliverUpTo(timeline_.present(nowFrame()));
    tearDown();
    state_ = State::failed;
    if (delegate_) delegate_->didStopWithError(error);
}

void PulseCaptureStream::track(pa_operation* operation) {
    std::erase_if(operations_, [](pa_operation* pending) {
        if (pa_operation_get_state(pending) == PA_OPERATION_RUNNING) return false;
        pa_operation_unref(pending);
        return true;
    });
    if (operation) {
        operations_.push_back(operation);
    } else if (connection_->isReady()) {  // else the connection tells its loss
        fail(pulseError("Cannot ask the sound server", pa_context_errno(connection_->context())));
    }
}

void PulseCaptureStream::tearDown() {
    if (tick_) {
        connection_->api()->time_free(tick_);
        tick_ = nullptr;
    }
    while (!monitors_.empty()) detach(monitors_.begin()->first);
    if (spare_) closePulseContext(std::exchange(spare_, nullptr));
    for (pa_operation* operation : std::exchange(operations_, {})) {
        if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
}

}  // namespace sorvanel
