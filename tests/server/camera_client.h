// A camera as the relay sees it, spoken by hand on a loopback socket: for the relay's tests,
// which need to send what a real camera never would.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/hd_records.h"
#include "protocol/relay_records.h"

struct ssl_ctx_st;
struct ssl_st;

class CameraClient {
  public:
    // sourceAddress: the loopback address the connection comes from (127.0.0.2, ...), for the
    // limits the relay keeps per address; empty: the system's choice.
    explicit CameraClient(int port, int receiveBufferBytes = 0,
                          const std::string& sourceAddress = "");
    ~CameraClient();
    CameraClient(const CameraClient&) = delete;
    CameraClient& operator=(const CameraClient&) = delete;

    bool Connected() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    // TLS from here on (the relay's camera TLS port), with any certificate; false when the
    // handshake failed. The version agreed in version.
    bool StartTls(std::string* version = nullptr);
    bool Send(const std::vector<uint8_t>& bytes);
    bool SendRecord(const RelayMessage& message);
    // One VidPacket with its payload.
    bool SendChunk(int32_t socketID, bool lastPacket, const std::vector<uint8_t>& payload);
    // Every chunk of one picture, as the camera cuts it.
    bool SendPicture(int32_t socketID, const std::vector<uint8_t>& picture);
    // Login and its reply words: the CID (assigned or the one given), or nothing.
    std::optional<int32_t> LogIn(const std::string& cid = "", const std::string& password = "",
                                 int32_t* relayVersion = nullptr);
    std::optional<int32_t> ReadWord(int timeoutMs = 5000);
    // The next record; an HdOffer is taken aside (HdTicket) and the one after it read instead,
    // as a camera without HD reads past it.
    std::optional<RelayMessage> ReadRecord(int timeoutMs = 5000);
    // The next record whatever its type.
    std::optional<RelayMessage> ReadAnyRecord(int timeoutMs = 5000);
    // The ticket of the latest HdOffer; waits up to timeoutMs for one when none came yet
    // (records read meanwhile are lost). Empty when none came.
    std::string AwaitHdTicket(int timeoutMs = 5000);
    // True when the relay ended the connection within timeoutMs (what it sent before is read
    // and dropped).
    bool WaitClosed(int timeoutMs = 5000);
    void Close();

  protected:
    bool ReadExactly(uint8_t* out, size_t length, int timeoutMs);

    // One send or receive on the socket or inside TLS, as send(2) and recv(2) answer.
    long SendSome(const uint8_t* bytes, size_t length);
    long ReceiveSome(uint8_t* out, size_t length);

  private:
    int fd_ = -1;
    std::string hdTicket_;
    ssl_ctx_st* tlsContext_ = nullptr;
    ssl_st* tls_ = nullptr;
};
