// A program started by a test, with arguments, extra environment and its output in files;
// ended (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class ChildProcess {
  public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& outputBase,
                 const std::map<std::string, std::string>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    bool Running();
    // SIGTERM and the wait; the exit status as waitpid gives it, nothing after timeoutMs.
    std::optional<int> Terminate(int timeoutMs = 10000);
    std::optional<int> WaitExit(int timeoutMs);
    // SIGKILL and the wait: the program gets no moment to say goodbye.
    std::optional<int> Kill(int timeoutMs = 10000);
    std::string Stdout() const;
    std::string Stderr() const;

  private:
    std::filesystem::path outPath;
    std::filesystem::path errPath;
    pid_t pid = -1;
    std::optional<int> status;
};

// Waits until condition() holds, looking every 10 ms; false when timeoutMs ran out first.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs);
