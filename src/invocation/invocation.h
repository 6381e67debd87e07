#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "lines/result.h"
#include "platform/runtime.h"
#include "runtime/awaitable.h"

namespace sorvanel {

// The stages of one invocation, in order; none is entered twice.
enum class Stage {
    readingArguments,  // the command line is read: signals keep their default effect
    accessCheck,       // from here on the request is valid and signals are answered
    querying,
    settingUp,
    capturing,  // the capture's start, until the platform confirms it
    recording,  // the requested duration
    stopping,   // from here on the requested duration has been captured
    finishing,
    measuring,
    ending,  // the last line waits for its reader: signals end the process again
};

// The one owner of how this process ends: the stage it is in, what an interruption signal
// (SIGINT, SIGTERM, SIGHUP) does in each, and the last line, the output's drain and the exit.
//
// A signal never ends the process from a handler; it ends the wait the main task is in, so the
// task itself decides, with everything it holds:
//   accessCheck .. capturing  the wait fails with the interrupted error;
//   recording                 the wait ends early, and the file is finished as usual;
//   stopping .. measuring     nothing: the recording is complete, or being finished after an
//                             interruption; a repeated SIGTERM or SIGHUP is one event sent
//                             twice. Only a second SIGINT (a person insisting) ends the wait
//                             with the interrupted error.
//   ending                    the watch is gone: a signal has its default effect, so a reader
//                             that never reads cannot hold the process. Only SIGTERM and SIGHUP
//                             are ignored once one of them came: their repeat would otherwise
//                             kill the process while it writes the line it decided.
// A signal that the process began with ignored is never watched, and stays ignored throughout.
//
// Every wait on the platform but the recording wait is bounded: a platform that does not answer
// within kAnswerBound fails the wait with an error that names what did not answer.
class Invocation {
  public:
    // Ends the process with a status once the lines are out; tests replace it with one that
    // throws. It must not return.
    using ExitFunction = std::function<void(int status)>;

    explicit Invocation(PlatformRuntime& runtime);
    Invocation(PlatformRuntime& runtime, ExitFunction exit);
    ~Invocation();
    Invocation(const Invocation&) = delete;
    Invocation& operator=(const Invocation&) = delete;

    // Enters a stage; the first stage after `readingArguments` installs the signal watch.
    void enter(Stage stage);
    Stage stage() const { return stage_; }

    // The first signal this invocation was interrupted by, once one was.
    std::optional<int> interruption() const { return interruption_; }

    // Waits for a platform completion as awaitCompletion does, for at most kAnswerBound; then it
    // fails with the error that `what` ("the capture's start") did not answer. A signal may end
    // the wait first, as the current stage says.
    template <class T>
    asio::awaitable<T> wait(std::string what, std::function<void(Completion<T>)> start) {
        return await<T>(std::move(what), std::move(start));
    }

    // Waits for a task of the main executor's, bounded the same way; the task goes on alone if
    // a signal or the bound ends the wait first.
    asio::awaitable<void> waitFor(std::string what, asio::awaitable<void> task);

    // The recording wait: until `end`, without a bound, since it is the duration asked for. A
    // signal or the capture's own end (endRecordingWait) ends it early.
    asio::awaitable<void> recordUntil(std::chrono::steady_clock::time_point end);

    // The capture ended by itself: the recording wait, if it is the current one, ends early.
    void endRecordingWait() {
        if (stage_ == Stage::recording && wait_ && wait_->endEarly) wait_->endEarly();
    }

    // Prints `line` and ends the process with `status` once it is out.
    [[noreturn]] void endWith(const ResultObject& line, int status);
    // Ends the process with `status`, its lines printed already.
    [[noreturn]] void end(int status);

  private:
    // How a signal ends the current wait: with an error, or early without one. It refers to the
    // wait's completion without keeping it, so a platform that drops it unanswered still fails
    // the wait, and it goes as soon as its wait ended, so no signal reaches a wait that is over.
    struct WaitEnder {
        std::uint64_t wait;
        std::function<void(const Error&)> fail;
        std::function<void()> endEarly;
    };

    template <class T>
    asio::awaitable<T> await(std::optional<std::string> what,
                             std::function<void(Completion<T>)> start) {
        const std::uint64_t id = ++waits_;
        const auto begin = [this, id, what = std::move(what),
                            start = std::move(start)](Completion<T> done) {
            // A signal taken after the last wait had ended already fails this one at once.
            if (pendingFailure_) return done.fail(*pendingFailure_);
            WaitEnder ender{id,
                            [weak = done.weak()](const Error& error) {
                                if (auto completion = weak.lock()) completion->fail(error);
                            },
                            nullptr};
            if constexpr (std::is_void_v<T>)
                ender.endEarly = [weak = done.weak()] {
                    if (auto completion = weak.lock()) completion->succeed();
                };
            wait_ = std::move(ender);
            if (what) bound(*what, wait_->fail);
            start(std::move(done));
        };
        // Not a guard object: a frame destroyed while suspended must not reach back into an
        // invocation that may be gone by then.
        std::exception_ptr failure;
        if constexpr (std::is_void_v<T>) {
            try {
                co_await awaitCompletion<void>(begin);
            } catch (...) {
                failure = std::current_exception();
            }
            forget(id);
            if (failure) std::rethrow_exception(failure);
        } else {
            std::optional<T> result;
            try {
                result.emplace(co_await awaitCompletion<T>(begin));
            } catch (...) {
                failure = std::current_exception();
            }
            forget(id);
            if (failure) std::rethrow_exception(failure);
            co_return std::move(*result);
        }
    }

    // Fails the wait through `fail` once the platform has had its time to answer.
    void bound(const std::string& what, std::function<void(const Error&)> fail);
    void forget(std::uint64_t wait);
    void interrupted(int signal);
    void failWait(const Error& error);

    PlatformRuntime& runtime_;
    ExitFunction exit_;
    Stage stage_ = Stage::readingArguments;
    std::unique_ptr<InterruptionWatch> watch_;
    std::optional<int> interruption_;
    bool sawSigint_ = false;
    bool sawTermOrHup_ = false;
    std::uint64_t waits_ = 0;
    std::optional<WaitEnder> wait_;
    std::optional<Error> pendingFailure_;
};

// How long the platform has to answer a wait that it does not bound itself.
inline constexpr std::chrono::seconds kAnswerBound{30};

// The error that a run ended by an interruption signal reports.
Error interruptedError(int signal);

// The error of a wait that the platform left unanswered: "The system did not answer `what`
// within 30 s."
Error unansweredError(const std::string& what);

}  // namespace sorvanel
