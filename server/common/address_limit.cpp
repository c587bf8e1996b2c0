/*
 * Counts the places held per address key in a table behind one mutex. Take adds a place and
 * returns a Slot that shares ownership of the table, so giving the place back works even after the
 * AddressLimit is gone. Moving a Slot hands its place on without changing the count.
 */
#include "common/address_limit.h"

std::string AddressKey(const boost::asio::ip::address& address) {
    if (address.is_v4()) {
        return address.to_string();
    }
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    // Clears the host half: 2001:db8:1:2::5 and 2001:db8:1:2::9 get the same key.
    for (size_t i = 8; i < bytes.size(); ++i) {
        bytes[i] = 0;
    }
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

AddressLimit::AddressLimit(size_t perAddress) : perAddress_(perAddress) {}

AddressLimit::Slot::Slot(Slot&& other) noexcept
    : counts_(std::move(other.counts_)), key_(std::move(other.key_)) {
    other.counts_.reset();
}

AddressLimit::Slot& AddressLimit::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        // The place held so far must go back before its key is overwritten.
        Release();
        counts_ = std::move(other.counts_);
        key_ = std::move(other.key_);
        other.counts_.reset();
    }
    return *this;
}

void AddressLimit::Slot::Release() {
    if (!counts_) {
        return;
    }
    {
        std::lock_guard guard(counts_->lock);
        auto found = counts_->held.find(key_);
        if (found != counts_->held.end() && --found->second == 0) {
            // Dropping the entry at zero keeps the table to addresses that hold something.
            counts_->held.erase(found);
        }
    }
    counts_.reset();
}

AddressLimit::Slot AddressLimit::Take(const boost::asio::ip::address& address) {
    std::string key = AddressKey(address);
    std::lock_guard guard(counts_->lock);
    // A new address starts at 0, which no nonzero limit refuses, so a refusal leaves no empty
    // entry.
    size_t& held = counts_->held[key];
    if (perAddress_ != 0 && held >= perAddress_) {
        return {};
    }
    ++held;
    return Slot(counts_, std::move(key));
}

size_t AddressLimit::Held(const boost::asio::ip::address& address) const {
    std::lock_guard guard(counts_->lock);
    auto found = counts_->held.find(AddressKey(address));
    return found == counts_->held.end() ? 0 : found->second;
}
