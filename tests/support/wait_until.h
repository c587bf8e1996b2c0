// The tests' one way to wait for something another thread or process does.
#pragma once

#include <functional>

// Waits until condition() holds, looking every 10 ms; false when timeoutMs ran out first.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);
