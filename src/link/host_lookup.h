// Host-name lookup that a stop request can cut short.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

// A blocking lookup of a host's IPv4 addresses, in the order the resolver gives them; true
// when at least one was found.
using HostAddressResolver =
    std::function<bool(const std::string& host, std::vector<in_addr>& addresses)>;
// The same for a resolver that knows one address.
using HostResolver = std::function<bool(const std::string& host, in_addr& address)>;

// The platform's lookup (getaddrinfo, IPv4 only): every address of the answer once, in its
// order.
bool ResolveIpv4Addresses(const std::string& host, std::vector<in_addr>& addresses);
// Its first address.
bool ResolveIpv4(const std::string& host, in_addr& address);
// A one-address resolver as one of the list form.
HostAddressResolver ResolverOfAll(HostResolver resolver);

enum class LookupResult { Found, NotFound, Stopped };

// Runs resolver on a thread of its own and waits for its answer, or until wakeFd (when >= 0)
// becomes readable. A lookup cut short that way finishes by itself: its thread owns copies
// of everything it touches, and its answer is dropped. A resolver can wait for the system's
// own time limit, which no stop request shortens. Found comes with at least one address.
LookupResult LookUpHost(const HostAddressResolver& resolver, const std::string& host, int wakeFd,
                        std::vector<in_addr>& addresses);

// The address as dotted text.
std::string AddressText(const in_addr& address);
