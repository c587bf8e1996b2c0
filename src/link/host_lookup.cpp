#include "link/host_lookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/file_handle.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { ::freeaddrinfo(info); }
};

// Shared by the waiting caller and the lookup thread; the last of the two frees it.
struct Lookup {
    HostResolver resolver;
    std::string host;
    UniqueFd done;  // eventfd, readable once the answer is there
    std::mutex lock;
    bool found = false;
    in_addr address{};
};

}  // namespace

bool ResolveIpv4(const std::string& host, in_addr& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> answer(found);
    if (answer->ai_family != AF_INET || answer->ai_addrlen < sizeof(sockaddr_in)) {
        return false;
    }
    sockaddr_in first{};
    std::memcpy(&first, answer->ai_addr, sizeof first);
    address = first.sin_addr;
    return true;
}

LookupResult LookUpHost(const HostResolver& resolver, const std::string& host, int wakeFd,
                        in_addr& address) {
    if (!resolver) {
        return LookupResult::NotFound;
    }
    auto lookup = std::make_shared<Lookup>();
    lookup->resolver = resolver;
    lookup->host = host;
    lookup->done.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!lookup->done.Valid()) {
        return LookupResult::NotFound;
    }
    try {
        std::thread([lookup] {
            in_addr answer{};
            const bool found = lookup->resolver(lookup->host, answer);
            {
                std::lock_guard guard(lookup->lock);
                lookup->found = found;
                lookup->address = answer;
            }
            uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(lookup->done.Get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return LookupResult::NotFound;
    }
    pollfd fds[2] = {{lookup->done.Get(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            return LookupResult::NotFound;  // the thread still ends by itself
        }
        if (wakeFd >= 0 && (fds[1].revents & POLLIN)) {
            return LookupResult::Stopped;
        }
        if (fds[0].revents & POLLIN) {
            break;
        }
    }
    std::lock_guard guard(lookup->lock);
    if (!lookup->found) {
        return LookupResult::NotFound;
    }
    address = lookup->address;
    return LookupResult::Found;
}
