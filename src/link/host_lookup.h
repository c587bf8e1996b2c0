// Host-name lookup that a stop request can cut short.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>

// A blocking lookup of a host's first IPv4 address; true when one was found.
using HostResolver = std::function<bool(const std::string& host, in_addr& address)>;

// The platform's lookup (getaddrinfo, IPv4 only).
bool ResolveIpv4(const std::string& host, in_addr& address);

enum class LookupResult { Found, NotFound, Stopped };

// Runs resolver on a thread of its own and waits for its answer, or until wakeFd (when >= 0)
// becomes readable. A lookup cut short that way finishes by itself: its thread owns copies
// of everything it touches, and its answer is dropped. A resolver can wait for the system's
// own time limit, which no stop request shortens.
LookupResult LookUpHost(const HostResolver& resolver, const std::string& host, int wakeFd,
                        in_addr& address);
