// The tickets that tie a camera's HD connection to its login. Each logged-in connection gets one
// (sent in its HdOffer); it is good while that connection lives and for one HD connection only.
// At most one ticket per login connection exists, so the set is bounded by the connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "hub/camera_link.h"

// The login side of a ticket: the connection that got it takes the HD connection that used it,
// and closes it when it ends itself.
class HdTicketHolder {
  public:
    virtual ~HdTicketHolder() = default;
    // False when the login connection has ended meanwhile (the HD connection is then refused).
    virtual bool AttachHd(const std::shared_ptr<CameraLink>& hd) = 0;
    // The HD connection ended by itself after it lasted this long: a new offer may follow.
    virtual void HdEnded(std::chrono::milliseconds lasted) = 0;
};

class HdTickets {
  public:
    // A new random ticket for this login (libsodium), replacing one it may have had.
    std::string Issue(int32_t cid, std::weak_ptr<HdTicketHolder> holder);
    // The login ended: its ticket is good no more.
    void Revoke(const std::string& ticket);

    struct Claim {
        int32_t cid = 0;
        std::shared_ptr<HdTicketHolder> holder;
    };
    // Takes the ticket (it is good only once): the login it belongs to, or nothing for a
    // ticket that is unknown, used, or whose login has ended.
    std::optional<Claim> Take(const std::string& ticket);
    size_t Count() const;

  private:
    struct Entry {
        int32_t cid = 0;
        std::weak_ptr<HdTicketHolder> holder;
    };
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> tickets_;
};

// 20 random characters of [A-Za-z0-9], uniformly drawn (libsodium's generator).
std::string NewHdTicket();
