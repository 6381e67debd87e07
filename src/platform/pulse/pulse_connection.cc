/*
 * Opens and closes libpulse contexts and keeps one shared connection on a threaded main loop.
 * connect queues waiters until the state callback, or a refused connect request, settles the
 * outcome, and later callers get that outcome at once. Once the context has been ready, its
 * failure or termination goes to every loss listener and becomes the stored outcome. The
 * destructor hands the teardown to another thread when it runs on the loop's own thread.
 */
#include "platform/pulse/pulse_connection.h"

#include <thread>
#include <utility>

#include <pulse/error.h>
#include <pulse/proplist.h>

namespace sorvanel {

// pa_strerror may return null, so the message falls back to a fixed reason.
Error pulseError(const std::string& what, int code) {
    const char* reason = pa_strerror(code);
    return Error(kPulseErrorDomain, code, what + ": " + (reason ? reason : "Unknown error"));
}

pa_context* newPulseContext(pa_mainloop_api* api) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "SorvanelAudio");
    pa_context* context = pa_context_new_with_proplist(api, "SorvanelAudio", properties);
    pa_proplist_free(properties);
    return context;
}

// On failure returns null with libpulse's error code in `code`, PA_ERR_INTERNAL when no context
// could be made; success only means the request was sent, not that the context is ready.
pa_context* openPulseContext(pa_mainloop_api* api, int& code) {
    pa_context* context = newPulseContext(api);
    if (!context) {
        code = PA_ERR_INTERNAL;
        return nullptr;
    }
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        code = pa_context_errno(context);
        pa_context_unref(context);
        return nullptr;
    }
    return context;
}

void closePulseContext(pa_context* context) {
    // libpulse keeps a context alive through its own callbacks: this may run in one.
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
}

// The state callback is set before the loop starts, so no state change can come before it.
PulseConnection::PulseConnection() : loop_(pa_threaded_mainloop_new()) {
    context_ = newPulseContext(api());
    pa_context_set_state_callback(context_, &PulseConnection::onState, this);
    pa_threaded_mainloop_start(loop_);
}

PulseConnection::~PulseConnection() {
    pa_threaded_mainloop* loop = loop_;
    pa_context* context = context_;
    // The lambda copies the handles rather than `this`, because the detached thread may run after
    // this object is gone.
    auto teardown = [loop, context] {
        pa_threaded_mainloop_lock(loop);
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);
        pa_threaded_mainloop_free(loop);
    };
    if (!inLoopThread()) {
        teardown();
        return;
    }
    // The loop cannot stop itself from its own thread: detach the callbacks now and let another
    // thread end it once this callback has returned.
    pa_context_set_state_callback(context, nullptr, nullptr);
    std::thread(teardown).detach();
}

void PulseConnection::connect(std::function<void(std::optional<Error>)> done) {
    Lock lock(*this);
    // A settled outcome, success or error, is returned at once, so a failed connection is never
    // tried again.
    if (outcome_) return done(*outcome_);
    waiting_.push_back(std::move(done));
    // Only the first waiter sends the connect request; later ones just queue for its outcome.
    if (std::exchange(connecting_, true)) return;
    // The state callback may have settled it already.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 && !outcome_)
        settle(pulseError("Cannot connect to the sound server", pa_context_errno(context_)));
}

void PulseConnection::settle(std::optional<Error> outcome) {
    outcome_ = outcome;
    // A waiter may connect again while it is told; it then gets the outcome at once.
    auto waiting = std::exchange(waiting_, {});
    for (auto& done : waiting) done(outcome);
}

void PulseConnection::setLossListener(const void* owner,
                                      std::function<void(const Error&)> listener) {
    Lock lock(*this);
    lossListeners_[owner] = std::move(listener);
}

void PulseConnection::removeLossListener(const void* owner) {
    Lock lock(*this);
    lossListeners_.erase(owner);
}

void PulseConnection::onState(pa_context* context, void* opaque) {
    auto* self = static_cast<PulseConnection*>(opaque);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->established_ = true;
            self->settle(std::nullopt);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED: {
            const int code = pa_context_errno(context);
            // Before READY a failure answers the waiters; after READY it is a loss for the
            // listeners.
            if (!self->established_) {
                if (!self->outcome_)
                    self->settle(pulseError("Cannot connect to the sound server", code));
                break;
            }
            const Error error = pulseError("The connection to the sound server was lost", code);
            // From here on, connect answers every caller with the loss error.
            self->outcome_ = error;
            // A listener may remove itself while it is told.
            auto listeners = self->lossListeners_;
            for (auto& [owner, listener] : listeners) listener(error);
            break;
        }
        default:
            break;
    }
}

}  // namespace sorvanel
