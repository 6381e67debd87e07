#pragma once

#include <IOKit/pwr_mgt/IOPMLib.h>

namespace sorvanel {

// Keeps the display awake while a take records: ScreenCaptureKit stops its stream when the
// display sleeps. Held from hold() until release() or until the object goes, so every path that
// unwinds releases it; the system drops a process's assertions when the process ends, which
// covers the paths that end it at once.
class DisplaySleepAssertion {
  public:
    DisplaySleepAssertion() = default;
    ~DisplaySleepAssertion() { release(); }
    DisplaySleepAssertion(const DisplaySleepAssertion&) = delete;
    DisplaySleepAssertion& operator=(const DisplaySleepAssertion&) = delete;

    // Takes the assertion, once; a system that refuses it leaves the take to run without it.
    void hold();
    void release();

  private:
    IOPMAssertionID id_ = 0;
    bool held_ = false;
};

}  // namespace sorvanel
