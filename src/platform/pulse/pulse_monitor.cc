#include "platform/pulse/pulse_monitor.h"

#include <utility>

#include "platform/pulse/pulse_connection.h"

namespace sorvanel {

std::unique_ptr<PulseMonitor> PulseMonitor::create(
    pa_context* connection, std::uint32_t input, std::uint32_t sink, std::string monitorSource,
    const pa_sample_spec& format, std::uint32_t fragmentFrames, Owner& owner, int& code) {
    // A format libpulse would refuse is refused here, before anything is asked.
    if (!pa_sample_spec_valid(&format)) {
        closePulseContext(connection);
        code = PA_ERR_INVALID;
        return nullptr;
    }
    return std::unique_ptr<PulseMonitor>(new PulseMonitor(
        connection, input, sink, std::move(monitorSource), format, fragmentFrames, owner));
}

PulseMonitor::PulseMonitor(pa_context* context, std::uint32_t input, std::uint32_t sink,
                           std::string monitorSource, const pa_sample_spec& format,
                           std::uint32_t fragmentFrames, Owner& owner)
    : context_(context),
      input_(input),
      sink_(sink),
      monitorSource_(std::move(monitorSource)),
      format_(format),
      fragmentFrames_(fragmentFrames),
      frameBytes_(pa_frame_size(&format)),
      owner_(owner) {}

void PulseMonitor::begin(bool recordOnceConnected) {
    recordOnceConnected_ = recordOnceConnected;
    pa_context_set_state_callback(context_, &PulseMonitor::onConnection, this);
    // A connection opened ahead may be up, or gone, already: no callback tells that again.
    follow(pa_context_get_state(context_));  // may end `this`
}

void PulseMonitor::onConnection(pa_context* context, void* opaque) {
    static_cast<PulseMonitor*>(opaque)->follow(pa_context_get_state(context));  // may end it
}

void PulseMonitor::follow(pa_context_state_t state) {
    switch (state) {
        case PA_CONTEXT_READY:
            if (recordOnceConnected_) return record();
            return owner_.monitorConnected(*this);  // may end `this`
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // Refused, or lost: the stream, if any, ends with it.
            return end(true, pa_context_errno(context_));  // may end `this`
        default:
            return;
    }
}

void PulseMonitor::record() {
    if (stream_ || !connected()) return;
    pa_channel_map map;
    pa_channel_map_init_extend(&map, format_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context_, "SorvanelAudio capture", &format_, &map);
    if (!stream_) return end(true, pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulseMonitor::onState, this);
    pa_stream_set_read_callback(stream_, &PulseMonitor::onReadable, this);
    pa_stream_set_monitor_stream(stream_, input_);
    const pa_buffer_attr wanted = attributes(fragmentFrames_);
    // Named source: a NULL one lets the environment pick another. DONT_MOVE: a monitor whose
    // stream ends must fail, not be moved to a microphone.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(stream_, monitorSource_.c_str(), &wanted, flags) < 0)
        return end(true, pa_context_errno(context_));  // may end `this`
    // The server answers a connection's requests in order: this answer comes after the stream's
    // creation was answered, or held back (pipewire-pulse, for a paused stream). Not its READY:
    // that waits for the paused stream to play.
    starting_ = pa_context_get_server_info(context_, &PulseMonitor::onStarted, this);
    if (!starting_) end(true, pa_context_errno(context_));  // may end `this`
}

void PulseMonitor::onStarted(pa_context*, const pa_server_info*, void* opaque) {
    auto* self = static_cast<PulseMonitor*>(opaque);
    pa_operation_unref(std::exchange(self->starting_, nullptr));
    // Without an answer the connection failed, which ends the monitor anyway.
    self->owner_.monitorStarted(*self);  // may end `self`
}

void PulseMonitor::end(bool failed, int code) {
    if (std::exchange(ended_, true)) return;
    owner_.monitorEnded(*this, failed, code);  // may end `this`
}

void PulseMonitor::askForFragments(std::uint32_t frames) {
    fragmentFrames_ = frames;  // what a stream not recording yet asks for
    // Valid on a ready stream only; the answer needs no callback, so the operation is let go.
    if (!ready()) return;
    const pa_buffer_attr wanted = attributes(frames);
    if (pa_operation* operation = pa_stream_set_buffer_attr(stream_, &wanted, nullptr, nullptr))
        pa_operation_unref(operation);
}

void PulseMonitor::askWritten(std::function<void(std::int64_t)> answer) {
    if (timing_ || !ready()) return;
    written_ = std::move(answer);
    timing_ = pa_stream_update_timing_info(stream_, &PulseMonitor::onTiming, this);
}

void PulseMonitor::onTiming(pa_stream* stream, int success, void* opaque) {
    auto* self = static_cast<PulseMonitor*>(opaque);
    pa_operation_unref(std::exchange(self->timing_, nullptr));
    // For a record stream the write index counts the bytes the server wrote into it.
    const pa_timing_info* info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (!info || info->write_index_corrupt || info->write_index < 0) return;
    std::exchange(self->written_,
                  nullptr)(info->write_index / static_cast<std::int64_t>(self->frameBytes_));
}

// The server's defaults but for the fragment (of a record stream, only fragsize counts).
pa_buffer_attr PulseMonitor::attributes(std::uint32_t fragmentFrames) const {
    constexpr auto kDefault = static_cast<std::uint32_t>(-1);
    return {kDefault, kDefault, kDefault, kDefault,
            static_cast<std::uint32_t>(fragmentFrames * frameBytes_)};
}

PulseMonitor::~PulseMonitor() {
    // An open question holds the stream: its answer must not reach a monitor that is gone.
    for (pa_operation* operation : {starting_, timing_}) {
        if (!operation) continue;
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }
    if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    closePulseContext(context_);
}

void PulseMonitor::onState(pa_stream* stream, void* opaque) {
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state != PA_STREAM_FAILED && state != PA_STREAM_TERMINATED) return;
    auto* self = static_cast<PulseMonitor*>(opaque);
    self->end(state == PA_STREAM_FAILED, pa_context_errno(self->context_));  // may end `self`
}

void PulseMonitor::onReadable(pa_stream*, std::size_t, void* opaque) {
    auto* self = static_cast<PulseMonitor*>(opaque);
    self->owner_.monitorReadable(*self);  // may end `self`
}

}  // namespace sorvanel
