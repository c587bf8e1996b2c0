#include "link/relay_channel.h"

#include <sys/socket.h>

void RelayChannel::ShutDown() {
    if (fd_.Valid()) {
        ::shutdown(fd_.Get(), SHUT_RDWR);
    }
}

ReadStatus PlainChannel::ReceiveSome(uint8_t* buffer, size_t room, size_t& got, Deadline deadline,
                                     int wakeFd) {
    return ::ReceiveSome(Fd(), buffer, room, got, deadline, wakeFd);
}

bool PlainChannel::SendAll(const uint8_t* bytes, size_t length, int timeoutMs) {
    return ::SendAll(Fd(), bytes, length, timeoutMs);
}

namespace {

auto ReceiverOf(RelayChannel& channel, int wakeFd) {
    return [&channel, wakeFd](uint8_t* buffer, size_t room, size_t& got,
                              RelayChannel::Deadline deadline) {
        return channel.ReceiveSome(buffer, room, got, deadline, wakeFd);
    };
}

}  // namespace

ReadStatus ReadExactly(RelayChannel& channel, uint8_t* buffer, size_t length, int timeoutMs,
                       int wakeFd) {
    return ReadExactlyBy(ReceiverOf(channel, wakeFd), buffer, length, timeoutMs);
}

ReadStatus ReadReplyWord(RelayChannel& channel, int32_t& word, int timeoutMs, int wakeFd) {
    return ReadReplyWordBy(ReceiverOf(channel, wakeFd), word, timeoutMs);
}
