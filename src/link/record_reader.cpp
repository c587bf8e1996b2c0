#include "link/record_reader.h"

#include <cstring>

#include "link/relay_channel.h"

ReadStatus RecordReader::Next(RecordBytes& record, int timeoutMs) {
    const auto deadline = DeadlineIn(timeoutMs);
    while (end_ - start_ < kRecordBytes) {
        // The part record moves to the front, so that the rest of the buffer takes new bytes.
        if (start_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        size_t got = 0;
        uint8_t* free = buffer_.data() + end_;
        const size_t room = buffer_.size() - end_;
        const ReadStatus status = channel_ != nullptr
                                      ? channel_->ReceiveSome(free, room, got, deadline, wakeFd_)
                                      : ReceiveSome(fd_, free, room, got, deadline, wakeFd_);
        if (status != ReadStatus::Complete) {
            return status;
        }
        end_ += got;
    }
    std::memcpy(record.data(), buffer_.data() + start_, kRecordBytes);
    start_ += kRecordBytes;
    return ReadStatus::Complete;
}
