/*
 * Issues random tickets and redeems them: Issue stores the login's id and a weak reference under
 * the ticket, Take removes them, all under one lock.
 */
#include "camera/hd_tickets.h"

#include <sodium.h>

#include "protocol/hd_records.h"

std::string NewHdTicket() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string ticket(kHdTicketBytes, '0');
    for (char& c : ticket) {
        // The minus 1 leaves out the literal's closing NUL: 62 characters, so the index runs from
        // 0 to 61.
        c = kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
    }
    return ticket;
}

std::string HdTickets::Issue(int32_t cid, std::weak_ptr<HdTicketHolder> holder) {
    std::string ticket = NewHdTicket();
    std::lock_guard guard(lock_);
    // 119 bits of chance: a repeat is as good as impossible, but it never hands out a ticket
    // of another login.
    while (tickets_.count(ticket) != 0) {
        ticket = NewHdTicket();
    }
    tickets_[ticket] = Entry{cid, std::move(holder)};
    return ticket;
}

void HdTickets::Revoke(const std::string& ticket) {
    std::lock_guard guard(lock_);
    tickets_.erase(ticket);
}

std::optional<HdTickets::Claim> HdTickets::Take(const std::string& ticket) {
    std::lock_guard guard(lock_);
    auto found = tickets_.find(ticket);
    if (found == tickets_.end()) {
        return std::nullopt;
    }
    // Locking the weak_ptr decides whether the login still lives. The entry is erased in either
    // case, so a ticket of a dead login goes too.
    Claim claim{found->second.cid, found->second.holder.lock()};
    tickets_.erase(found);
    if (!claim.holder) {
        return std::nullopt;
    }
    return claim;
}

size_t HdTickets::Count() const {
    std::lock_guard guard(lock_);
    return tickets_.size();
}
