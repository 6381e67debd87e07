#include "platform/posix/interruption_signals.h"

#include <csignal>

namespace sorvanel {
namespace {

std::vector<int> notIgnored() {
    std::vector<int> signals;
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        const bool ignored = ::sigaction(number, nullptr, &action) == 0 &&
                             !(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN;
        if (!ignored) signals.push_back(number);
    }
    return signals;
}

// Read before main, so it is what the process began with: a watch installs handlers of its own
// and, once released, gives the default action back, which would erase the difference.
const std::vector<int> kWatched = notIgnored();

}  // namespace

const std::vector<int>& interruptionSignals() {
    return kWatched;
}

}  // namespace sorvanel
