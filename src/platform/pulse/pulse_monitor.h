#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>

namespace sorvanel {

// The monitor of one application stream (sink input): a recording of that stream alone, from
// the monitor source of the sink it plays on, over a connection of its own. pipewire-pulse
// (0.3.65, Debian 12) sends a client's record streams only while that client has nothing else
// queued: of two monitors on one connection, the second may never get a byte. A monitor's first
// frame is what the sink renders once the monitor is created, so monitors that must line up are
// created in one turn of the loop, once all their connections are up (record). The monitor owns
// its connection and its pa_stream from creation to teardown: destroying it silences the
// callbacks and releases both. Used on the loop's thread only.
class PulseMonitor {
  public:
    class Owner {
      public:
        virtual ~Owner() = default;
        // The monitor's connection is up: record() may be called. Not told to a monitor that
        // records once connected.
        virtual void monitorConnected(PulseMonitor& monitor) = 0;
        // The server has answered the monitor's creation, or holds it back for a stream that
        // does not play (pipewire-pulse creates it once the stream plays).
        virtual void monitorStarted(PulseMonitor& monitor) = 0;
        virtual void monitorReadable(PulseMonitor& monitor) = 0;
        // The server ended the monitor: refused it (`failed`, with libpulse's error code), lost
        // its connection (`failed`, PA_ERR_CONNECTIONTERMINATED) or terminated it. The owner may
        // destroy the monitor here.
        virtual void monitorEnded(PulseMonitor& monitor, bool failed, int code) = 0;
    };

    // A monitor of `input` in `format`, `fragmentFrames` at a time, from `monitorSource`, over
    // `connection` (from openPulseContext, connecting or up), which it owns from here on, refused
    // or not. Null, with libpulse's error code in `code`, when that is refused at once.
    static std::unique_ptr<PulseMonitor> create(pa_context* connection, std::uint32_t input,
                                                std::uint32_t sink, std::string monitorSource,
                                                const pa_sample_spec& format,
                                                std::uint32_t fragmentFrames, Owner& owner,
                                                int& code);
    ~PulseMonitor();
    PulseMonitor(const PulseMonitor&) = delete;
    PulseMonitor& operator=(const PulseMonitor&) = delete;

    // Follows its connection from here on, and records as soon as it is up where
    // `recordOnceConnected`, else waits for record(). May end the monitor (Owner).
    void begin(bool recordOnceConnected);
    bool connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    // Creates the stream that records: once connected, once. May end the monitor (Owner).
    void record();

    std::uint32_t input() const { return input_; }
    // The server answered the question asked after the stream's creation (record).
    bool started() const { return stream_ && !starting_; }
    std::uint32_t sink() const { return sink_; }

    // How many frames the server holds for us now, holes included: what read() hands over.
    std::int64_t readableFrames() const {
        if (!ready()) return 0;
        const std::size_t bytes = pa_stream_readable_size(stream_);
        return bytes == static_cast<std::size_t>(-1)
                   ? 0
                   : static_cast<std::int64_t>(bytes / frameBytes_);
    }

    // Hands every fragment the server holds to `take(data, frames)`, interleaved; `data` is null
    // for a stretch the server could not deliver.
    template <class Take>
    void read(Take&& take) {
        if (!ready()) return;
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) break;
            take(static_cast<const float*>(data), static_cast<std::int64_t>(bytes / frameBytes_));
            pa_stream_drop(stream_);
        }
    }

    // Asks the server how many of the stream's frames it has written so far, holes included;
    // `answer` gets them on the loop's thread, unless the monitor ends first. One question at a
    // time: while one is open, another is not asked.
    void askWritten(std::function<void(std::int64_t frames)> answer);

    // Asks the server for fragments of `frames` from now on (or from the start, for a monitor not
    // recording yet). Without an answer: a server that refuses keeps the fragments it had, which
    // still come.
    void askForFragments(std::uint32_t frames);

  private:
    PulseMonitor(pa_context* context, std::uint32_t input, std::uint32_t sink,
                 std::string monitorSource, const pa_sample_spec& format,
                 std::uint32_t fragmentFrames, Owner& owner);

    bool ready() const { return stream_ && pa_stream_get_state(stream_) == PA_STREAM_READY; }
    void follow(pa_context_state_t state);
    void end(bool failed, int code);
    pa_buffer_attr attributes(std::uint32_t fragmentFrames) const;
    static void onConnection(pa_context* context, void* self);
    static void onState(pa_stream* stream, void* self);
    static void onReadable(pa_stream* stream, std::size_t bytes, void* self);
    static void onTiming(pa_stream* stream, int success, void* self);
    static void onStarted(pa_context* context, const pa_server_info* info, void* self);

    pa_context* context_;
    pa_stream* stream_ = nullptr;  // once connected
    std::uint32_t input_;
    std::uint32_t sink_;
    std::string monitorSource_;
    pa_sample_spec format_;
    std::uint32_t fragmentFrames_;
    std::size_t frameBytes_;
    Owner& owner_;
    bool recordOnceConnected_ = false;
    bool ended_ = false;
    pa_operation* starting_ = nullptr;
    pa_operation* timing_ = nullptr;
    std::function<void(std::int64_t)> written_;
};

}  // namespace sorvanel
