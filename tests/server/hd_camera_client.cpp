/*
 * Plays the camera's side of the HD protocol for tests. HdCameraClient's send methods each pack
 * one record and write it at once, with no state between calls. HdCameraPlayer logs in, trades the
 * ticket for an HD connection and then leaves both connections to one thread, where Run answers
 * the relay's orders and sends frames, slow pictures, keep-alives and alarms. Other threads reach
 * it through the alarm queue under alarmLock_, the stop flag and atomic counters. That thread must
 * have ended before the connections are closed.
 */
#include "hd_camera_client.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

#include "camera_pictures.h"
#include "protocol/alarm_upload_bytes.h"

// Version, size and ticket go out unchecked, so a test can also send a hello the relay must
// refuse.
bool HdCameraClient::SendHello(const std::string& ticket, int width, int height, int32_t version) {
    const RecordBytes hello = PackHdHello(HdHello{version, width, height, ticket});
    return Send(std::vector<uint8_t>(hello.begin(), hello.end()));
}

bool HdCameraClient::SendVideo(const HdAccessUnit& unit, uint32_t sequence, int64_t captureUs,
                               int width, int height) {
    HdVideoHeader header;
    header.keyframe = unit.keyframe;
    header.sequence = sequence;
    header.captureUs = captureUs;
    // The record has 16 bits for each side, so a size above 65535 would be cut off here.
    header.width = static_cast<uint16_t>(width);
    header.height = static_cast<uint16_t>(height);
    return Send(PackHdVideo(header, unit.bytes));
}

bool HdCameraClient::SendAlarmPicture(HdAlarmMoment moment, int32_t alarmNumber, int64_t alarmUs,
                                      const std::vector<uint8_t>& jpeg) {
    HdAlarmPictureHeader header;
    header.moment = static_cast<int32_t>(moment);
    header.alarmNumber = alarmNumber;
    header.alarmUs = alarmUs;
    return Send(PackHdAlarmPicture(header, jpeg));
}

// The end time is fixed once, so records of other types, which are read and dropped, do not
// prolong the wait: with 5000 ms, one that comes after 1200 ms leaves 3800. An empty result from a
// read is passed on at once.
std::optional<RelayMessage> HdCameraClient::ReadUntil(RelayMessageType type, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            return std::nullopt;
        }
        std::optional<RelayMessage> record = ReadAnyRecord(static_cast<int>(left));
        if (!record || record->Is(type)) {
            return record;
        }
    }
}

int64_t WallClockUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

HdCameraPlayer::HdCameraPlayer(int port, std::shared_ptr<const HdClip> clip, int fps,
                               const std::string& cid, const std::string& password)
    : clip_(std::move(clip)), fps_(fps), login_(port), hd_(port) {
    const std::optional<int32_t> given = login_.LogIn(cid, password);
    // Run indexes the clip and takes a remainder by its length, so an empty clip must not get that
    // far. Each early return leaves cid_ at 0 and no thread running.
    if (!given || *given <= 0 || clip_->units.empty()) {
        return;
    }
    const std::string ticket = login_.AwaitHdTicket();
    if (ticket.empty() || !hd_.SendHello(ticket, clip_->width, clip_->height)) {
        return;
    }
    // Written before the thread starts and not changed afterwards, so Cid() needs no lock.
    cid_ = *given;
    thread_ = std::thread([this] { Run(); });
}

HdCameraPlayer::~HdCameraPlayer() {
    Stop();
}

// The thread is joined before the connections it uses are closed. When no thread was started, or
// an earlier call joined it, the join is skipped.
void HdCameraPlayer::Stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    hd_.Close();
    login_.Close();
}

void HdCameraPlayer::QueueAlarm(const std::string& mailbox, std::vector<uint8_t> fullBefore,
                                std::vector<uint8_t> fullAfter, std::vector<uint8_t> smallBefore,
                                std::vector<uint8_t> smallAfter) {
    std::lock_guard guard(alarmLock_);
    alarms_.push_back(Alarm{mailbox,
                            {std::move(fullBefore), std::move(fullAfter), std::move(smallBefore),
                             std::move(smallAfter)}});
}

bool HdCameraPlayer::SendAlarm(const Alarm& alarm) {
    // Both full-size pictures carry the same time and number, which marks them as one pair. They
    // go out before the upload, and the alarm counts as sent only when all three sends worked.
    const int64_t at = WallClockUs();
    ++alarmNumber_;
    if (!hd_.SendAlarmPicture(HdAlarmMoment::Before, alarmNumber_, at, alarm.pictures[0]) ||
        !hd_.SendAlarmPicture(HdAlarmMoment::After, alarmNumber_, at, alarm.pictures[1])) {
        return false;
    }
    AlarmUpload upload;
    upload.mailbox = alarm.mailbox;
    upload.hasPictures = true;
    upload.firstPicture = alarm.pictures[2];
    upload.secondPicture = alarm.pictures[3];
    if (!login_.Send(PackAlarmUpload(upload))) {
        return false;
    }
    ++alarmsSent_;
    return true;
}

void HdCameraPlayer::Run() {
    using Clock = std::chrono::steady_clock;
    // 15 frames a second give 66666 µs. fps must not be 0.
    const auto period = std::chrono::microseconds(1000000 / fps_);
    auto next = Clock::now();
    auto keepAliveDue = Clock::now() + std::chrono::seconds(20);
    size_t index = 0;
    uint32_t sequence = 0;
    int32_t slowSocketID = 0;
    std::unique_ptr<CameraPictures> slowPictures;
    auto slowDue = Clock::now();
    int slowSent = 0;
    while (!stop_) {
        const auto now = Clock::now();
        int waitMs = 50;
        if (streaming_) {
            // Waits until the next frame is due, but at most 50 ms, so that stop_ and queued
            // alarms are noticed: 20 ms ahead waits 20, 66 ms waits 50 and comes round again, an
            // overdue frame waits 0.
            waitMs = static_cast<int>(std::clamp<int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count(), 0, 50));
        }
        pollfd watched[2] = {{hd_.Fd(), POLLIN, 0}, {login_.Fd(), POLLIN, 0}};
        if (::poll(watched, 2, waitMs) > 0) {
            // Any event counts, not just POLLIN, so a hang-up also leads to a read, whose empty
            // result ends the loop.
            if (watched[0].revents != 0) {
                const std::optional<RelayMessage> order = hd_.ReadAnyRecord(1000);
                if (!order) {
                    break;  // the relay closed the HD connection
                }
                if (order->Is(RelayMessageType::HdStart)) {
                    streaming_ = true;
                    // Back to the clip's first unit, a keyframe, as a new stream needs one. The
                    // sequence number runs on across stops and starts.
                    index = 0;
                    next = Clock::now();
                } else if (order->Is(RelayMessageType::HdStop)) {
                    streaming_ = false;
                } else if (order->Is(RelayMessageType::HdKeyframe)) {
                    ++keyframesAsked_;
                    index = 0;
                }
            }
            if (watched[1].revents != 0) {
                const std::optional<RelayMessage> record = login_.ReadAnyRecord(1000);
                if (!record) {
                    break;
                }
                // The slow sequence as the camera sends it: a new encoder for each stream.
                if (record->Is(RelayMessageType::StartStream)) {
                    slowSocketID = record->socketID;
                    slowPictures = std::make_unique<CameraPictures>();
                    slowDue = Clock::now();
                } else if (record->Is(RelayMessageType::StopStream)) {
                    slowSocketID = 0;
                }
            }
        }
        if (slowSocketID != 0 && Clock::now() >= slowDue) {
            // Steps of 37 keep neighbouring pictures apart within 60 to 209: 97, 134, 171, 208,
            // then 95.
            const auto level = static_cast<uint8_t>(60 + (37 * ++slowSent) % 150);
            if (!login_.SendPicture(slowSocketID, slowPictures->Next(level))) {
                break;
            }
            slowDue = Clock::now() + std::chrono::seconds(3);
        }
        if (Clock::now() >= keepAliveDue) {
            login_.SendRecord(MakeMessage(RelayMessageType::CameraKeepAlive));
            hd_.SendRecord(MakeMessage(RelayMessageType::HdKeepAlive));
            keepAliveDue = Clock::now() + std::chrono::seconds(20);
        }
        std::vector<Alarm> alarms;
        {
            std::lock_guard guard(alarmLock_);
            // The queue is emptied under the lock and sent after it is released, so a slow send
            // does not hold up QueueAlarm.
            alarms.swap(alarms_);
        }
        for (const Alarm& alarm : alarms) {
            if (!SendAlarm(alarm)) {
                // A break would leave only this inner loop; the flag ends the outer one at its
                // next check.
                stop_ = true;
            }
        }
        if (!streaming_ || Clock::now() < next) {
            continue;
        }
        if (!hd_.SendVideo(clip_->units[index], ++sequence, WallClockUs(), clip_->width,
                           clip_->height)) {
            break;
        }
        ++framesSent_;
        index = (index + 1) % clip_->units.size();
        next += period;
        // Late (a loaded machine): go on from now rather than send a burst.
        if (Clock::now() - next > period) {
            next = Clock::now();
        }
    }
    // Whatever ended the loop, Streaming() must not go on saying true.
    streaming_ = false;
}
