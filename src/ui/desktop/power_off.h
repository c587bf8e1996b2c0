#pragma once

#include <functional>

#include "platform/run_options.h"

// Asks the system to power off: logind's PowerOff on the system bus, non-interactive, so
// that polkit decides as the shutdown privilege did. True when the request was accepted.
// In DryRun mode it prints "shutdown requested" on the standard output instead and counts as
// accepted.
bool RequestPowerOff(ShutdownMode mode);

using PowerOffFunction = std::function<bool()>;
// Tests replace the request; an empty function restores the real one.
void SetPowerOffFunction(PowerOffFunction function);
