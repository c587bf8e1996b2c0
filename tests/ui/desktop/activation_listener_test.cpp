// The running program's socket for later starts, spoken to over a real Unix socket.
#include "ui/desktop/activation_listener.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_handle.h"
#include "platform/instance_lock.h"
#include "support/pump_events.h"
#include "support/temp_folder.h"

namespace {

UniqueFd Connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fd.Reset();
    }
    return fd;
}

// Sends the pieces one by one (the listener served between them) and returns what came back
// before the listener closed the connection.
std::string Converse(const std::string& path, const std::vector<std::string>& pieces) {
    UniqueFd fd = Connect(path);
    EXPECT_TRUE(fd.Valid());
    for (const std::string& piece : pieces) {
        EXPECT_EQ(::send(fd.Get(), piece.data(), piece.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(piece.size()));
        ProcessEventsUntil([] { return false; }, 30);
    }
    std::string answer;
    std::atomic<bool> closed = false;
    std::thread reader([&] {
        char buffer[64];
        for (;;) {
            pollfd ready{fd.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 5000) <= 0) {
                break;
            }
            const ssize_t got = ::recv(fd.Get(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<size_t>(got));
        }
        closed = true;
    });
    EXPECT_TRUE(ProcessEventsUntil([&] { return closed.load(); }));
    reader.join();
    return answer;
}

// A request, also one that arrives in two pieces, is handled and answered; anything else is
// closed without an answer and without bringing the window up. The socket is the user's own
// and goes with the listener.
TEST(ActivationListener, AnswersRequestsOnlyAndLeavesNoSocketBehind) {
    TempFolder folder;
    const std::string path = (folder.Path() / "instance.socket").string();
    int requests = 0;
    {
        ActivationListener listener(QString::fromStdString(path), [&requests] { ++requests; });
        ASSERT_TRUE(listener.Listening());
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        struct Case {
            const char* name;
            std::vector<std::string> pieces;
            std::string answer;
            int requestsAfter;
        };
        const Case cases[] = {
            {"whole request", {kActivationRequest}, kActivationAnswer, 1},
            {"request in two pieces", {"acti", "vate\n"}, kActivationAnswer, 2},
            {"something else", {"hello there\n"}, "", 2},
            {"a long stream", {std::string(500, 'a')}, "", 2},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Converse(path, c.pieces), c.answer);
            EXPECT_EQ(requests, c.requestsAfter);
        }
        // The real later start, as the program makes it.
        std::atomic<int> answered = -1;
        std::thread secondStart([&] { answered = RequestActivation(path, 5000) ? 1 : 0; });
        EXPECT_TRUE(ProcessEventsUntil([&] { return answered != -1; }));
        secondStart.join();
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(requests, 3);
    }
    EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the socket file is removed";
    EXPECT_FALSE(Connect(path).Valid());
}

}  // namespace
