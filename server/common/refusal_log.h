// Refused connections in the log without a line each: a flood of them would fill the disk. The
// first refusal is logged at once; those that follow within the minute are counted, and the
// count is logged with the last reason when the minute is over.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

class RefusalLog {
  public:
    // what: the connections refused, as the count line names them ("camera connections").
    RefusalLog(boost::asio::io_context& io, const char* area, std::string what,
               std::chrono::milliseconds interval = std::chrono::minutes(1));
    // Any thread. reason: who was refused and why ("192.0.2.7:5000: closed: ...").
    void Refused(const std::string& reason);
    // Stops the timer (the server stops); the count so far is logged.
    void Close();
    size_t Total() const;

  private:
    void Flush();

    const char* const area_;
    const std::string what_;
    const std::chrono::milliseconds interval_;
    mutable std::mutex lock_;
    boost::asio::steady_timer timer_;
    bool timerArmed_ = false;
    std::chrono::steady_clock::time_point lastLogged_{};
    bool loggedOnce_ = false;
    size_t unlogged_ = 0;
    std::string lastReason_;
    size_t total_ = 0;
};
