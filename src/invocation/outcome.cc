#include "invocation/outcome.h"

#include "lines/lines.h"

namespace sorvanel {
namespace {

Outcome failed(const Error& error) {
    return {errorLine(error.description()), kStatusRunFailed};
}

bool declined(const std::optional<Error>& error) {
    return error && error->kind() == ErrorKind::userDeclined;
}

}  // namespace

Outcome outcomeOf(const RunFacts& facts) {
    // The signal is why the recording ended, whatever its steps found after it.
    if (facts.interruption) return failed(interruptedError(*facts.interruption));
    const Outcome permissionRequired{permissionRequiredLine(), kStatusPermissionRequired};
    if (facts.accessDenied) return permissionRequired;
    // A person who refused the capture is a missing permission, whatever the platform calls it.
    if (facts.reached == Stage::querying && declined(facts.failure)) return permissionRequired;
    if (declined(facts.start)) return permissionRequired;
    if (facts.failure) return failed(*facts.failure);
    if (facts.nothingToCapture) return {noSourceLine(), kStatusNoSource};
    if (facts.start) return failed(*facts.start);
    // A stream the system stopped cannot be stopped again: the stop's failure then says only
    // that, and the system's reason is the outcome.
    if (facts.systemStopped && facts.sink) return failed(*facts.sink);
    if (facts.stop) return failed(*facts.stop);
    if (facts.sink) return failed(*facts.sink);
    if (facts.measuring) return failed(*facts.measuring);
    return {completeLine(facts.metrics), kStatusDone};
}

}  // namespace sorvanel
