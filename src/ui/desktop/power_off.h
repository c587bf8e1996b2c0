#pragma once

#include <functional>

// Asks the system to power off: logind's PowerOff on the system bus, non-interactive, so
// that polkit decides as the shutdown privilege did. True when the request was accepted.
// With OSTAVEL_SHUTDOWN=dry-run it prints "shutdown requested" instead and counts as accepted.
bool RequestPowerOff();

using PowerOffFunction = std::function<bool()>;
// Tests replace the request; an empty function restores the real one.
void SetPowerOffFunction(PowerOffFunction function);
