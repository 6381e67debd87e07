/*
 * Runs one invocation in the mode chosen from the arguments. Check and permission-request modes
 * each await a single access question and emit its answer. Record mode first validates the
 * arguments: exactly three, with a parsable, accepted duration. It then gates on access, turns a
 * denial or a failed question into an outcome line that ends the invocation, and otherwise hands
 * the path argument and the seconds to the recording runner.
 */
#include "driver/sorvanel_audio.h"

#include "driver/command_line.h"
#include "invocation/outcome.h"
#include "lines/emit.h"
#include "lines/lines.h"
#include "runtime/awaitable.h"

namespace sorvanel {
namespace {

// The two access questions as platform operations. An answer the system could not give is an
// error, never a yes.
std::function<void(Completion<bool>)> preflight(Platform& platform) {
    // The lambda captures `platform` by reference, so the returned function must not outlive it.
    return [&platform](Completion<bool> done) { platform.access.preflight(std::move(done)); };
}

std::function<void(Completion<bool>)> request(Platform& platform) {
    return [&platform](Completion<bool> done) { platform.access.request(std::move(done)); };
}

}  // namespace

asio::awaitable<void> SorvanelAudio::main(Platform& platform, Invocation& invocation,
                                          RecordingRunner record) {
    const auto& arguments = platform.arguments;
    switch (selectMode(arguments)) {
        // Signals keep their default effect here; the bound still holds.
        case Mode::check:
            emit(
                checkLine(co_await invocation.wait<bool>("the access check", preflight(platform))));
            co_return;
        case Mode::requestPermission:
            emit(permissionRequestLine(
                co_await invocation.wait<bool>("the access request", request(platform))));
            co_return;
        case Mode::record:
            break;
    }

    // The record form needs exactly three arguments, with the duration at index 2.
    if (arguments.size() != 3) invocation.endWith(usageLine(), kStatusUsage);
    const auto seconds = parseDuration(arguments[2]);
    if (!seconds || !isAcceptedDuration(*seconds)) invocation.endWith(usageLine(), kStatusUsage);

    invocation.enter(Stage::accessCheck);
    RunFacts gate;
    try {
        // The `||` short-circuits, so the request is awaited only when the preflight answers
        // false. If either wait throws, `accessDenied` stays false and `failure` is set instead.
        gate.accessDenied =
            !(co_await invocation.wait<bool>("the access check", preflight(platform)) ||
              co_await invocation.wait<bool>("the access request", request(platform)));
    } catch (...) {
        gate.failure = errorFrom(std::current_exception());
    }
    if (gate.accessDenied || gate.failure) {
        // The interruption is copied into the facts so that `outcomeOf` can weigh it against the
        // denial or failure.
        gate.interruption = invocation.interruption();
        const Outcome outcome = outcomeOf(gate);
        invocation.endWith(outcome.line, outcome.status);
    }
    co_await record(arguments[1], *seconds);
}

}  // namespace sorvanel
