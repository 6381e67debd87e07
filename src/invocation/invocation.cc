/*
 * Implements Invocation: it tracks the stage, turns interruption signals into a failure or an
 * early end of the one current wait, bounds platform waits with a timer, and ends the process.
 * Signals come through the runtime's watch, which calls interrupted. That method reads stage_ and
 * reaches the wait through wait_, or leaves pendingFailure_ for the next wait to fail at once.
 * Each wait has an increasing id. forget clears wait_ only while it still belongs to that id.
 */
#include "invocation/invocation.h"

#include <algorithm>
#include <csignal>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "lines/emit.h"
#include "runtime/process.h"

namespace sorvanel {

Error interruptedError(int signal) {
    // A signal outside these three is named by its number, as "signal 10".
    const char* name = signal == SIGINT    ? "SIGINT"
                       : signal == SIGTERM ? "SIGTERM"
                       : signal == SIGHUP  ? "SIGHUP"
                                           : nullptr;
    return Error(kErrorDomain, kInterruptedErrorCode,
                 "The recording was interrupted by " +
                     (name ? std::string(name) : "signal " + std::to_string(signal)) + ".");
}

Error unansweredError(const std::string& what) {
    return Error(kErrorDomain, kNoTimelyAnswerErrorCode,
                 "The system did not answer " + what + " within " +
                     std::to_string(kAnswerBound.count()) + " s.");
}

Invocation::Invocation(PlatformRuntime& runtime)
    : Invocation(runtime, [](int status) { exitProcess(status); }) {}

Invocation::Invocation(PlatformRuntime& runtime, ExitFunction exit)
    : runtime_(runtime), exit_(std::move(exit)) {}

Invocation::~Invocation() = default;

void Invocation::enter(Stage stage) {
    stage_ = stage;
    // The file of an interrupted capture is finished: its stop and finish must not fail at once.
    if (stage == Stage::stopping) pendingFailure_.reset();
    if (stage == Stage::ending) {
        watch_.reset();  // gives each signal its default action back
        if (sawTermOrHup_) {
            std::signal(SIGTERM, SIG_IGN);
            std::signal(SIGHUP, SIG_IGN);
        }
        return;
    }
    // The !watch_ test installs the watch once, so later stages keep the same one.
    if (!watch_ && stage != Stage::readingArguments)
        watch_ = runtime_.watchInterruptions([this](int signal) { interrupted(signal); });
}

void Invocation::interrupted(int signal) {
    // insists is read before sawSigint_ is set, so only a second SIGINT insists; a SIGINT after a
    // SIGTERM is still a first one.
    const bool insists = signal == SIGINT && sawSigint_;
    if (signal == SIGINT)
        sawSigint_ = true;
    else
        sawTermOrHup_ = true;
    switch (stage_) {
        case Stage::readingArguments:
        case Stage::ending:
            return;
        case Stage::accessCheck:
        case Stage::querying:
        case Stage::settingUp:
        case Stage::capturing:
            // Only the first signal is kept: SIGTERM then SIGINT while querying both report the
            // SIGTERM error.
            if (!interruption_) interruption_ = signal;
            return failWait(interruptedError(*interruption_));
        case Stage::recording:
            if (!interruption_) interruption_ = signal;
            // No pendingFailure_ is left here, so the stop and finish waits that follow run
            // normally; endEarly exists only for void waits.
            if (wait_ && wait_->endEarly) wait_->endEarly();
            return;
        case Stage::stopping:
        case Stage::finishing:
        case Stage::measuring:
            if (!insists) return;
            if (!interruption_) interruption_ = signal;
            return failWait(interruptedError(*interruption_));
    }
}

void Invocation::failWait(const Error& error) {
    // Stored beyond this wait: every wait begun later fails with it at once, until enter(stopping)
    // clears it.
    pendingFailure_ = error;
    if (wait_) wait_->fail(error);
}

void Invocation::bound(const std::string& what, std::function<void(const Error&)> fail) {
    // A second past the bound that the error names: a platform that bounds its own waits at the
    // same 30 s (libpulse does) then always answers first, with its own reason, instead of
    // racing this one to a different line.
    runtime_.scheduleAfter(
        kAnswerBound + std::chrono::seconds(1),
        [fail = std::move(fail), error = unansweredError(what)] { fail(error); });
}

void Invocation::forget(std::uint64_t wait) {
    // The id check keeps a newer wait's ender when an older frame finishes late.
    if (wait_ && wait_->wait == wait) wait_.reset();
}

asio::awaitable<void> Invocation::waitFor(std::string what, asio::awaitable<void> task) {
    const auto executor = co_await asio::this_coro::executor;
    // The task runs on the caller's executor; an exception it throws fails the wait, and success
    // completes it.
    co_await wait<void>(std::move(what), [&task, executor](Completion<void> done) {
        asio::co_spawn(executor, std::move(task), [done](std::exception_ptr error) {
            if (error)
                done.failWith(error);
            else
                done.succeed();
        });
    });
}

asio::awaitable<void> Invocation::recordUntil(std::chrono::steady_clock::time_point end) {
    co_await await<void>(std::nullopt, [this, end](Completion<void> done) {
        // An end already past gives 0 ns, so the timer fires at once; with no `what`, no bound is
        // scheduled.
        const auto left = std::max(std::chrono::nanoseconds(0),
                                   std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       end - std::chrono::steady_clock::now()));
        // The timer holds the wait, as a platform holds its completion.
        runtime_.scheduleAfter(left, [done] { done.succeed(); });
    });
}

void Invocation::endWith(const ResultObject& line, int status) {
    emit(line);
    end(status);
}

void Invocation::end(int status) {
    enter(Stage::ending);
    exit_(status);
    std::abort();  // an exit function that returned
}

}  // namespace sorvanel
