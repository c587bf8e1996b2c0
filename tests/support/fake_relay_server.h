// A relay server for tests: listens on 127.0.0.1 on an ephemeral port, answers logins,
// sends what the test scripts, records every byte the camera writes and can drop the
// connection. One server thread; every method may be called from any thread.
//
//   FakeRelayServer relay;                       // listening, answers logins with 11 and 1000
//   ... start the camera against relay.Port() ...
//   ASSERT_TRUE(relay.WaitForRecords(1));        // the Login
//   relay.SendRecord(startStream);               // to the newest connection
//   relay.Drop();                                // the camera sees the connection end
//   auto records = relay.Records();              // parsed back: records, payloads, pictures
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_handle.h"
#include "protocol/camera_stream.h"
#include "protocol/relay_records.h"

class FakeRelayServer {
  public:
    static constexpr int kDefaultWaitMs = 5000;

    // With listen false the port is bound but connections are refused until Listen().
    // address is a loopback address (127.x.y.z); port 0 takes a free one.
    explicit FakeRelayServer(bool listen = true, const char* address = "127.0.0.1", int port = 0);
    ~FakeRelayServer();
    FakeRelayServer(const FakeRelayServer&) = delete;
    FakeRelayServer& operator=(const FakeRelayServer&) = delete;

    int Port() const { return port_; }
    void Listen();
    // SO_RCVBUF of the connections accepted later.
    void SetReceiveBuffer(int bytes);
    // From now on the newest connection is read only `bytes` at a time, one read every
    // `everyMs`: a relay server that reads a trickle.
    void TrickleNewest(size_t bytes, int everyMs);

    // After each Login: relayVersion, then assignedCid when the Login carried no CID.
    void SetLoginReply(int32_t relayVersion, int32_t assignedCid);
    // After each Login these words instead, whatever the Login held (empty: no answer).
    void SetLoginWords(std::vector<int32_t> words);

    int ConnectionCount() const;
    bool WaitForConnections(int count, int timeoutMs = kDefaultWaitMs);

    // Connection -1 is the newest one; others count from 0 in the order of acceptance.
    std::vector<CameraRecord> Records(int connection = -1) const;
    std::vector<uint8_t> Bytes(int connection = -1) const;
    // True when the camera's bytes on the connection broke the record framing.
    bool StreamBroken(int connection = -1) const;
    bool WaitForRecords(size_t count, int timeoutMs = kDefaultWaitMs, int connection = -1);
    // Waits until predicate(records of the connection) holds.
    bool WaitUntil(const std::function<bool(const std::vector<CameraRecord>&)>& predicate,
                   int timeoutMs = kDefaultWaitMs, int connection = -1);
    // Waits until the connection has ended: the camera closed (or shut down) its side, or
    // Drop ended it.
    bool WaitForPeerClosed(int timeoutMs = kDefaultWaitMs, int connection = -1);

    // To the newest connection; false when there is none open.
    bool Send(const std::vector<uint8_t>& bytes);
    bool SendRecord(const RelayMessage& message);
    // Closes the newest connection.
    void Drop();
    // From now on a connection is closed as soon as its Logout arrives, as the relay does.
    void CloseOnLogout();

  private:
    struct Connection {
        UniqueFd fd;
        std::vector<uint8_t> bytes;
        CameraStreamParser parser;
        bool loginAnswered = false;
        bool peerClosed = false;
        size_t trickleBytes = 0;  // 0: read whatever arrives
        int trickleMs = 0;
        std::chrono::steady_clock::time_point nextRead;
    };

    void Serve();
    void AnswerLogin(Connection& connection);
    const Connection* Find(int connection) const;
    void Wake();

    UniqueFd listener_;
    UniqueFd wakeEvent_;
    int port_ = 0;
    bool stopping_ = false;
    bool listening_ = false;

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<Connection>> connections_;
    int32_t relayVersion_ = kProtocolVersion;
    int32_t assignedCid_ = 1000;
    bool scripted_ = false;
    bool closeOnLogout_ = false;
    std::vector<int32_t> scriptWords_;

    std::thread serverThread_;
};
