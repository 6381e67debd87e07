#pragma once

#include <optional>

#include "invocation/invocation.h"
#include "lines/result.h"
#include "runtime/error.h"

namespace sorvanel {

// What a recording request reached, as the driver and the run gather it; nothing else decides
// how it ends. Each step's error is the one it ended with, as its wait gave it.
struct RunFacts {
    Stage reached = Stage::accessCheck;  // the last stage entered
    std::optional<int> interruption{};   // the signal that interrupted it, if one did
    bool accessDenied = false;           // the access check answered no, twice
    std::optional<Error> failure{};      // what ended `reached` before a capture was started: the
                                         // access check, the content query, setting up
    bool nothingToCapture = false;       // no application matched, or there is no display
    std::optional<Error> start{};        // the capture's start
    bool systemStopped = false;          // the system stopped the capture, and told the sink why
    std::optional<Error> stop{};         // the capture's stop
    std::optional<Error> sink{};         // finishing the file: its outcome, the system's reason for
                                         // a stop included
    std::optional<Error> measuring{};    // measuring the finished file
    ResultObject metrics{};              // the measured file's metrics, once measuring worked
};

// The line a recording request ends with, and its exit status.
struct Outcome {
    ResultObject line;
    int status;
};

// The one table of outcomes. First match wins:
//   interrupted by a signal                        the interrupted line          1
//   access answered no                             permission required           3
//   declined at the content query or the start     permission required           3
//   failed before the capture started              its error                     1
//   nothing to capture                             no source                     4
//   the start failed or did not answer             its error                     1
//   the system stopped the capture                 its reason, as the sink has it 1
//   the stop failed or did not answer              its error, the file finished  1
//   finishing the file failed                      its error                     1
//   measuring failed                               its error                     1
//   otherwise                                      the complete line             0
Outcome outcomeOf(const RunFacts& facts);

}  // namespace sorvanel
