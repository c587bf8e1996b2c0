// What one client address may hold at once. Addresses are counted as a home network shows on
// the internet: an IPv4 address, or the /64 an IPv6 address lies in (one home's prefix; its
// hosts pick new addresses in it at will). An IPv4 address mapped into IPv6 is the IPv4 one.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

// "192.0.2.7", or "2001:db8:1:2::/64".
std::string AddressKey(const boost::asio::ip::address& address);

class AddressLimit {
    struct Counts;

  public:
    // perAddress 0: no limit.
    explicit AddressLimit(size_t perAddress);

    // One place held by one address; given back when it goes (or by Release, which may run
    // twice). It may outlive the limit it came from.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() { Release(); }
        explicit operator bool() const { return counts_ != nullptr; }
        void Release();

      private:
        friend class AddressLimit;
        Slot(std::shared_ptr<Counts> counts, std::string key)
            : counts_(std::move(counts)), key_(std::move(key)) {}
        std::shared_ptr<Counts> counts_;
        std::string key_;
    };

    // A place for this address; an empty slot when it holds perAddress places already.
    Slot Take(const boost::asio::ip::address& address);
    size_t Held(const boost::asio::ip::address& address) const;
    size_t PerAddress() const { return perAddress_; }

  private:
    struct Counts {
        std::mutex lock;
        std::unordered_map<std::string, size_t> held;
    };
    const size_t perAddress_;
    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};
