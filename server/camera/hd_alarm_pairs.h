// The full-size alarm pictures a camera sends on its HD connection, kept until the alarm upload
// on its login connection takes them. The camera sends the pair right before the upload, but the
// two connections race: an upload that comes while a picture is still arriving waits for it (a
// few seconds at most), and a pair that no upload takes in time is dropped (logged). Bounded: one
// pair per camera, two waiting uploads per camera, and a total of bytes held.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

struct FullSizePair {
    int32_t alarmNumber = 0;
    int64_t alarmUs = 0;
    std::vector<uint8_t> before;
    std::vector<uint8_t> after;
};

struct HdAlarmPairLimits {
    int keepMs = 30000;  // a whole pair waits this long for its upload
    int waitMs = 10000;  // an upload waits this long for a pair under way
    size_t heldLimitBytes = size_t{64} * 1024 * 1024;
};

class HdAlarmPairs {
  public:
    using Done = std::function<void(std::optional<FullSizePair>)>;
    HdAlarmPairs(boost::asio::io_context& io, HdAlarmPairLimits limits);
    ~HdAlarmPairs();
    HdAlarmPairs(const HdAlarmPairs&) = delete;
    HdAlarmPairs& operator=(const HdAlarmPairs&) = delete;

    // An HdAlarmPicture of this camera began to arrive.
    void Arriving(int32_t cid);
    // One picture arrived whole (moment 1 before the change, 2 the change). A picture of
    // another alarm number than the pair begun drops that pair.
    void Arrived(int32_t cid, int32_t moment, int32_t alarmNumber, int64_t alarmUs,
                 std::vector<uint8_t> jpeg);
    // The camera's HD connection ended: nothing more arrives for it.
    void Ended(int32_t cid);
    // The camera's alarm upload came: done gets the pair at once, or once the pair under way is
    // whole, or nothing (at once, or when the wait ran out). expected: the camera has an HD
    // connection, so its pair comes with every alarm, maybe still unseen on the other
    // connection: then the upload waits for it even when none is under way yet. done may run on
    // any thread.
    void Claim(int32_t cid, bool expected, Done done);
    // Bytes of pictures held now, and whether a pair of this camera is under way (tests).
    size_t HeldBytes() const;
    bool UnderWay(int32_t cid) const;
    // Every waiting upload goes on without pictures; nothing is held any more (the relay stops).
    void CloseAll();

  private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        uint64_t id = 0;
        Done done;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };
    struct Entry {
        FullSizePair pair;
        bool hasBefore = false;
        bool hasAfter = false;
        bool arriving = false;
        Clock::time_point lastAt;
        std::vector<Waiting> waiting;
    };
    using Calls = std::vector<std::pair<Done, std::optional<FullSizePair>>>;

    bool Whole(const Entry& entry) const { return entry.hasBefore && entry.hasAfter; }
    size_t Bytes(const Entry& entry) const;
    // Drops pairs that waited too long, and the oldest beyond the byte limit.
    void Sweep(Clock::time_point now);
    void WaitedTooLong(int32_t cid, uint64_t id);
    static void Run(Calls& calls);

    boost::asio::io_context& io_;
    const HdAlarmPairLimits limits_;
    mutable std::mutex lock_;
    std::unordered_map<int32_t, Entry> entries_;
    uint64_t nextWaiting_ = 1;
    bool closed_ = false;
};
