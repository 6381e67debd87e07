#include "platform/apple/display_sleep_assertion.h"

namespace sorvanel {

void DisplaySleepAssertion::hold() {
    if (held_) return;
    // IOPMAssertionCreateWithName: any thread; while the assertion is on, the display does not
    // sleep for the person's inactivity (a closed lid or a sleeping Mac still put it to sleep).
    // kIOReturnSuccess and the assertion's ID, or an error and no assertion. A refusal is not
    // the take's failure: a display that then sleeps stops the capture, which the run reports.
    held_ = IOPMAssertionCreateWithName(kIOPMAssertionTypePreventUserIdleDisplaySleep,
                                        kIOPMAssertionLevelOn, CFSTR("SorvanelAudio is recording"),
                                        &id_) == kIOReturnSuccess;
}

void DisplaySleepAssertion::release() {
    if (!held_) return;
    held_ = false;
    // IOPMAssertionRelease: any thread; ends the assertion, and the display may sleep again. Its
    // result only says whether the ID was known: nothing is left to do either way.
    IOPMAssertionRelease(id_);
}

}  // namespace sorvanel
