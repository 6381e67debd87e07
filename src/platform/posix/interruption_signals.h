#pragma once

#include <vector>

namespace sorvanel {

// The signals that interrupt a recording: SIGINT, SIGTERM and SIGHUP, less any that the process
// began with ignored. Whoever started it so (nohup, a shell's background job) asked for it to run
// through them, and a signal ignored at start stays ignored, as every Unix tool keeps it. Each
// runtime watches these and no others: a signal it never watches keeps its disposition.
const std::vector<int>& interruptionSignals();

}  // namespace sorvanel
