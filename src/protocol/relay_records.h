// Records and byte rules of the camera's connection to the relay server: bytes only, no
// socket. The camera program and the relay server both build on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr int32_t kProtocolVersion = 11;
inline constexpr size_t kRecordBytes = 36;
inline constexpr size_t kReplyWordBytes = 4;
// Largest VidPacket payload; longer pictures go out in several chunks.
inline constexpr int kMaxChunkBytes = 1024;
// Largest encoded picture and largest alarm picture file.
inline constexpr int kMaxPictureBytes = 32768;
// Login result of a relay server that needs a newer program.
inline constexpr int kLoginVersionRefused = -101;

// Type numbers, fixed by the relay server and the viewers: only append.
enum class RelayMessageType : int32_t {
    Login = 1,
    Logout = 2,
    StartStream = 6,
    StopStream = 7,
    AlarmUpload = 11,
    RemoteShutdown = 12,
    CameraKeepAlive = 13,
    PlayerKeepAlive = 14,  // PLAYERKEEPLIVE: a viewer still watches
    PlayerTimeout = 15,
    VidPacket = 106,
    // The HD live path (hd_records.h): HdOffer on the login's connection, the others on the
    // camera's second connection.
    HdOffer = 200,
    HdHello = 201,
    HdStart = 210,
    HdStop = 211,
    HdKeyframe = 212,
    HdKeepAlive = 213,
    HdVideo = 220,
    HdAlarmPicture = 221,
};

constexpr int32_t TypeNumber(RelayMessageType type) {
    return static_cast<int32_t>(type);
}

inline constexpr size_t kCidBytes = 10;
inline constexpr size_t kPasswordBytes = 10;
inline constexpr size_t kFromBytes = 20;
inline constexpr size_t kMailboxBytes = 32;

// The 36-byte record. Bytes 16 to 35 are one text area: the camera's records put `cid` in
// the first ten bytes and `password` in the next ten; the relay server's records carry one
// 20-byte `from` text there. Texts are cut to their field and zero-filled, with no
// terminator when they fill it.
struct RelayMessage {
    int32_t type = 0;
    int32_t value = 0;
    int32_t socketID = 0;
    int32_t lastPacket = 0;
    std::array<char, kCidBytes + kPasswordBytes> text{};

    void SetCid(std::string_view cid);
    void SetPassword(std::string_view password);
    std::string Cid() const;
    std::string Password() const;
    std::string From() const;
    bool CidEmpty() const;
    bool Is(RelayMessageType t) const { return type == TypeNumber(t); }
};

// Second record of an alarm upload.
struct AlarmAddress {
    int32_t hasPictures = 0;
    std::array<char, kMailboxBytes> mailbox{};

    // At most 31 bytes travel, always followed by a zero.
    void SetMailbox(std::string_view address);
    std::string Mailbox() const;
};

using RecordBytes = std::array<uint8_t, kRecordBytes>;

void PackRelayMessage(const RelayMessage& message, uint8_t* out);
RecordBytes PackRelayMessage(const RelayMessage& message);
RelayMessage UnpackRelayMessage(const uint8_t* bytes);
void PackAlarmAddress(const AlarmAddress& address, uint8_t* out);
RecordBytes PackAlarmAddress(const AlarmAddress& address);
AlarmAddress UnpackAlarmAddress(const uint8_t* bytes);

void PutInt32(uint8_t* out, int32_t value);
int32_t GetInt32(const uint8_t* bytes);

RelayMessage MakeMessage(RelayMessageType type);
// The Login record: version 11, the CID text and the viewing password, each cut to 10 bytes.
RelayMessage MakeLoginMessage(std::string_view cid, std::string_view password);

// The CID a configured text stands for: optional leading blanks and sign, then decimal digits
// up to the first other character. No digits, or a number beyond 32 bits, gives 0.
int32_t ParseCidText(std::string_view text);
// The login step's result from the relay server's version word and the CID that was read:
// the CID, kLoginVersionRefused, or a number of 0 or less for a failed login.
int LoginResult(int32_t relayVersion, int32_t cid);

// The VidPacket chunks of one encoded picture of `length` bytes: calls chunk(offset, size,
// lastPacket) in order. A picture of 0 bytes is one empty chunk.
template <typename ChunkFunction>
void ForEachVidPacketChunk(int length, ChunkFunction&& chunk) {
    int offset = 0;
    while (length - offset > kMaxChunkBytes) {
        if (!chunk(offset, kMaxChunkBytes, 0)) {
            return;
        }
        offset += kMaxChunkBytes;
    }
    chunk(offset, length - offset, 1);
}
