#include "link/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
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
    HostAddressResolver resolver;
    std::string host;
    UniqueFd done;  // eventfd, readable once the answer is there
    std::mutex lock;
    bool found = false;
    std::vector<in_addr> addresses;
};

}  // namespace

bool ResolveIpv4Addresses(const std::string& host, std::vector<in_addr>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> answer(found);
    addresses.clear();
    for (const addrinfo* entry = answer.get(); entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        sockaddr_in one{};
        std::memcpy(&one, entry->ai_addr, sizeof one);
        const bool known =
            std::any_of(addresses.begin(), addresses.end(),
                        [&](const in_addr& seen) { return seen.s_addr == one.sin_addr.s_addr; });
        if (!known) {
            addresses.push_back(one.sin_addr);
        }
    }
    return !addresses.empty();
}

bool ResolveIpv4(const std::string& host, in_addr& address) {
    std::vector<in_addr> addresses;
    if (!ResolveIpv4Addresses(host, addresses)) {
        return false;
    }
    address = addresses.front();
    return true;
}

HostAddressResolver ResolverOfAll(HostResolver resolver) {
    return
        [resolver = std::move(resolver)](const std::string& host, std::vector<in_addr>& addresses) {
            in_addr address{};
            if (!resolver || !resolver(host, address)) {
                return false;
            }
            addresses.assign(1, address);
            return true;
        };
}

std::string AddressText(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

LookupResult LookUpHost(const HostAddressResolver& resolver, const std::string& host, int wakeFd,
                        std::vector<in_addr>& addresses) {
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
            std::vector<in_addr> answer;
            const bool found = lookup->resolver(lookup->host, answer) && !answer.empty();
            {
                std::lock_guard guard(lookup->lock);
                lookup->found = found;
                lookup->addresses = std::move(answer);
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
    addresses = lookup->addresses;
    return LookupResult::Found;
}
