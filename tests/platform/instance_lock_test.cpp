// The lock of one program per folder and the request for the window, with real files, real
// processes and a real local socket.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/temp_folder.h"
#include "support/text_file.h"

namespace {

using State = InstanceLock::State;

// The name is a prefix and 16 characters however long the folder's path is, and a change of one
// letter in the path has to change it.
TEST(InstanceLock, NameDependsOnTheFolderOnly) {
    EXPECT_EQ(InstanceName("/home/me"), InstanceName("/home/me"));
    EXPECT_NE(InstanceName("/home/me"), InstanceName("/home/me/camera"));
    EXPECT_NE(InstanceName("/home/me"), InstanceName("/home/mf"));
    const std::string name = InstanceName("/home/me");
    EXPECT_EQ(name.size(), std::string("ostavel-").size() + 16) << name;
    EXPECT_EQ(name.rfind("ostavel-", 0), 0u) << name;
}

TEST(InstanceLock, TheFirstHoldsItUntilItEnds) {
    TempFolder folder;
    const std::string path = (folder / "a.lock").string();
    {
        InstanceLock first(path);
        ASSERT_EQ(first.CurrentState(), State::Held) << first.Error();
        // The same process asks twice here, so the lock has to work within a process too. POSIX
        // record locks belong to the process and would grant the second request.
        InstanceLock second(path);
        EXPECT_EQ(second.CurrentState(), State::HeldByAnother);
        EXPECT_EQ(second.Holder(), getpid());
        // Another folder's lock is another lock.
        EXPECT_EQ(InstanceLock((folder / "b.lock").string()).CurrentState(), State::Held);
    }
    // Ended in order: nothing is left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
    // This lock is a temporary that ends with the statement, so it also shows that the path can be
    // taken again after an orderly end.
    EXPECT_EQ(InstanceLock(path).CurrentState(), State::Held);
}

// A run that was killed, or a file left with anything in it, blocks nothing.
TEST(InstanceLock, ALockOfACrashedRunDoesNotBlock) {
    TempFolder folder;
    const std::string path = (folder / "a.lock").string();
    // Through the pipe the child tells that it has tried the lock. Without it the parent could
    // look before the lock was taken.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        InstanceLock held(path);
        const char state = held.CurrentState() == State::Held ? 'h' : 'x';
        [[maybe_unused]] const ssize_t written = write(ready[1], &state, 1);
        // The child holds the lock here until it is killed. Should pause return, _exit leaves
        // without running destructors or the test program's exit handlers.
        pause();
        _exit(0);
    }
    // The parent's copy of the write end has to go: with it open, a child that died before writing
    // would leave the read below waiting forever instead of returning 0.
    close(ready[1]);
    char state = 0;
    ASSERT_EQ(read(ready[0], &state, 1), 1);
    close(ready[0]);
    ASSERT_EQ(state, 'h');
    {
        InstanceLock whileRunning(path);
        EXPECT_EQ(whileRunning.CurrentState(), State::HeldByAnother);
        EXPECT_EQ(whileRunning.Holder(), child);
    }
    kill(child, SIGKILL);
    // A process has closed its files by the time it can be waited for, so after this the lock is
    // no longer held and the next attempt does not race with the kill.
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    ASSERT_TRUE(std::filesystem::exists(path)) << "a killed run cannot clean up";
    EXPECT_EQ(InstanceLock(path).CurrentState(), State::Held);

    WriteTextFile(path, "not a process\n");
    EXPECT_EQ(InstanceLock(path).CurrentState(), State::Held);
}

// The missing folder is not created. The result is Unavailable, a state apart from HeldByAnother,
// and the error has to name the path.
TEST(InstanceLock, AFolderThatIsNotThereGivesNoLock) {
    TempFolder folder;
    const InstanceLock lock((folder / "missing" / "a.lock").string());
    EXPECT_EQ(lock.CurrentState(), State::Unavailable);
    EXPECT_NE(lock.Error().find("missing"), std::string::npos) << lock.Error();
}

// A stand-in for the running program: a socket that answers each request with `answer`,
// made listening only after `listenAfterMs`.
class RunningProgram {
  public:
    RunningProgram(std::string path, std::string answer, int listenAfterMs)
        : path_(std::move(path)), answer_(std::move(answer)) {
        // Started in the body, when the mutex and the stop flag that Serve uses have been
        // initialised.
        thread_ = std::thread([this, listenAfterMs] { Serve(listenAfterMs); });
    }
    ~RunningProgram() {
        stop_ = true;
        thread_.join();
    }
    // Serve stores the request under the same mutex and before it sends the answer, so a caller
    // that got its answer finds the request here.
    std::string Request() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return request_;
    }

  private:
    void Serve(int listenAfterMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(listenAfterMs));
        UniqueFd server(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address starts as zeros and the last byte is never written, so the path stays
        // terminated; a path too long for sun_path would be cut.
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (bind(server.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(server.Get(), 4) != 0) {
            return;
        }
        while (!stop_) {
            // The listening socket does not block, so the loop keeps looking at stop_. On Linux
            // the accepted socket does not inherit that, and recv waits for the request.
            UniqueFd peer(accept4(server.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer.Valid()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            char buffer[64] = {};
            const ssize_t got = recv(peer.Get(), buffer, sizeof buffer - 1, 0);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                request_.assign(buffer, static_cast<size_t>(got));
            }
            if (!answer_.empty()) {
                // With MSG_NOSIGNAL, a peer that has already hung up makes send fail instead of
                // ending the test with SIGPIPE.
                send(peer.Get(), answer_.data(), answer_.size(), MSG_NOSIGNAL);
            }
            // A silent program keeps the connection open until the test ends.
            while (answer_.empty() && !stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    std::string path_;
    std::string answer_;
    mutable std::mutex mutex_;
    std::string request_;
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST(InstanceLock, TheRequestForTheWindowIsAnswered) {
    TempFolder folder;
    struct Case {
        const char* name;
        std::string answer;
        int listenAfterMs;
        int timeoutMs;
        bool answered;
    };
    const std::vector<Case> cases = {
        {"answers", kActivationAnswer, 0, 5000, true},
        // Still starting when asked: connecting is tried again.
        {"listens late", kActivationAnswer, 300, 5000, true},
        {"answers something else", "no\n", 0, 5000, false},
        {"never answers", "", 0, 300, false},
        {"never listens", kActivationAnswer, 60000, 300, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a path of its own: closing a Unix socket leaves its file in the folder,
        // and a second bind to that path would fail.
        const std::string path = (folder / c.name).string();
        // No program is started when it would listen only after the timeout. Its destructor would
        // have to wait out the sleep, 60 seconds here, before the thread could be joined.
        if (c.listenAfterMs > c.timeoutMs) {
            EXPECT_FALSE(RequestActivation(path, c.timeoutMs));
            continue;
        }
        RunningProgram program(path, c.answer, c.listenAfterMs);
        EXPECT_EQ(RequestActivation(path, c.timeoutMs), c.answered);
        if (c.answered) {
            EXPECT_EQ(program.Request(), kActivationRequest);
        }
    }
}

}  // namespace
