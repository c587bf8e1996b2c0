#pragma once

#include <functional>
#include <string>

#include "platform/run_options.h"

// What came of a power-off request: accepted, or refused (or failed) and why.
struct PowerOffResult {
    bool accepted = false;
    std::string reason;  // empty when accepted
};

// Asks the system to power off: logind's PowerOff on the system bus, non-interactive, so
// that polkit decides as the shutdown privilege did. In DryRun mode it prints "shutdown
// requested" on the standard output instead and counts as accepted; in Refuse mode it fails
// as a refused request.
PowerOffResult RequestPowerOff(ShutdownMode mode);

using PowerOffFunction = std::function<PowerOffResult()>;
// Tests replace the request; an empty function restores the real one.
void SetPowerOffFunction(PowerOffFunction function);
