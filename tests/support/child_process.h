// A program started by a test, with arguments, its environment and working folder, and its
// output in files; ended (SIGTERM, then SIGKILL) when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait_until.h"

class ChildProcess {
  public:
    // The output goes to outputBase.stdout and outputBase.stderr. The program gets the test's
    // own environment without the names in unset, with environment's entries replacing or
    // added; workDir, when given, is its working folder.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::filesystem::path& outputBase,
                 const std::map<std::string, std::string>& environment = {},
                 const std::vector<std::string>& unset = {},
                 const std::filesystem::path& workDir = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    bool Running();
    void Signal(int signalNumber);
    // SIGTERM and the wait; the exit status as waitpid gives it, nothing after timeoutMs.
    std::optional<int> Terminate(int timeoutMs = 10000);
    std::optional<int> WaitExit(int timeoutMs);
    // SIGKILL and the wait: the program gets no moment to say goodbye.
    std::optional<int> Kill(int timeoutMs = 10000);
    std::string Stdout() const;
    std::string Stderr() const;
    // How often the text occurs in the standard output, or in the error output.
    size_t CountInStdout(const std::string& text) const;
    size_t CountInStderr(const std::string& text) const;

  private:
    std::filesystem::path outPath_;
    std::filesystem::path errPath_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};
