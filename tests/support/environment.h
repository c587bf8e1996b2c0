// The test process's environment, changed for a test and put back after it. Tests change it
// on their own thread, before they start what reads it (the window, a child program); nothing
// else in the process writes it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

inline std::optional<std::string> EnvironmentValue(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// No value: the variable is removed. False when the environment could not take it.
inline bool SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
    // NOLINTBEGIN(concurrency-mt-unsafe): no thread reads the environment meanwhile (above).
    return (value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str())) == 0;
    // NOLINTEND(concurrency-mt-unsafe)
}

// Sets variables for its lifetime; then each has its value from before again.
class ScopedEnvironment {
  public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() {
        for (auto entry = saved_.rbegin(); entry != saved_.rend(); ++entry) {
            SetEnvironment(entry->first, entry->second);
        }
    }

    bool Set(const std::string& name, const std::optional<std::string>& value) {
        saved_.emplace_back(name, EnvironmentValue(name));
        return SetEnvironment(name, value);
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
