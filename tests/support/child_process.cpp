/*
 * Runs a program for a test through fork and execve and keeps its output in two files, which the
 * readers load anew on each call. The constructor prepares the argument and environment arrays in
 * the parent, so the child only redirects, changes folder and executes. Running is the one place
 * that reaps the child and stores its wait status; Signal and the timed waits go through it.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/text_file.h"

extern char** environ;

namespace {

// The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice in
// "aaa".
size_t Occurrences(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::string>& arguments,
                           const std::filesystem::path& outputBase,
                           const std::map<std::string, std::string>& environment,
                           const std::vector<std::string>& unset,
                           const std::filesystem::path& workDir)
    : outPath_(outputBase.string() + ".stdout"), errPath_(outputBase.string() + ".stderr") {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const size_t eq = text.find('=');
        if (eq != std::string::npos) {
            merged[text.substr(0, eq)] = text.substr(eq + 1);
        }
    }
    // Names are removed before the test's entries go in, so a name in both unset and environment
    // ends up set.
    for (const std::string& name : unset) {
        merged.erase(name);
    }
    for (const auto& [name, value] : environment) {
        merged[name] = value;
    }
    // Everything the child needs is made before fork: it may only call async-signal-safe
    // functions until exec.
    std::vector<std::string> envText;
    envText.reserve(merged.size());
    for (const auto& [name, value] : merged) {
        envText.push_back(std::string(name).append("=").append(value));
    }
    // These pointers lead into envText, which must be complete by now: growing it could move the
    // strings and leave the pointers dangling.
    std::vector<char*> envp;
    envp.reserve(envText.size() + 1);
    for (std::string& text : envText) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);
    std::string programText = program.string();
    std::vector<std::string> argText = {programText};
    argText.insert(argText.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(argText.size() + 1);
    for (std::string& text : argText) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    const std::string outText = outPath_.string();
    const std::string errText = errPath_.string();
    const std::string dirText = workDir.string();

    pid_ = fork();
    if (pid_ == 0) {
        const int in = open("/dev/null", O_RDONLY);
        // Opened before chdir, so a relative output path is resolved against the test's own
        // folder.
        const int out = open(outText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(errText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0 || (!dirText.empty() && chdir(dirText.c_str()) != 0) ||
            dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            // _exit skips the exit handlers and stdio buffers copied from the test process. The
            // parent sees 126 for failed preparation and 127 for a failed execve.
            _exit(126);
        }
        execve(programText.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

ChildProcess::~ChildProcess() {
    if (Running()) {
        if (!Terminate(5000)) {
            kill(pid_, SIGKILL);
            WaitExit(5000);
        }
    }
}

bool ChildProcess::Running() {
    // A stored status ends the polling for good: a child can be reaped only once, and its pid may
    // then be reused.
    if (pid_ <= 0 || status_) {
        return false;
    }
    int result = 0;
    if (waitpid(pid_, &result, WNOHANG) == pid_) {
        status_ = result;
        return false;
    }
    return true;
}

void ChildProcess::Signal(int signalNumber) {
    if (Running()) {
        kill(pid_, signalNumber);
    }
}

std::optional<int> ChildProcess::WaitExit(int timeoutMs) {
    WaitUntil([this] { return !Running(); }, timeoutMs);
    // Running fills this in while the wait tests its condition. It is the raw wait status, so exit
    // code 3 reads as 768 until WEXITSTATUS is applied.
    return status_;
}

std::optional<int> ChildProcess::Terminate(int timeoutMs) {
    Signal(SIGTERM);
    return WaitExit(timeoutMs);
}

std::optional<int> ChildProcess::Kill(int timeoutMs) {
    Signal(SIGKILL);
    return WaitExit(timeoutMs);
}

std::string ChildProcess::Stdout() const {
    return ReadTextFile(outPath_);
}

std::string ChildProcess::Stderr() const {
    return ReadTextFile(errPath_);
}

size_t ChildProcess::CountInStdout(const std::string& text) const {
    return Occurrences(Stdout(), text);
}

size_t ChildProcess::CountInStderr(const std::string& text) const {
    return Occurrences(Stderr(), text);
}
