/*
 * Keeps each alarm as one stream message and lists it in a per-camera index record. Publish stores
 * the packed pictures first, because the stream sequence it gets back is the alarm's id, and then
 * adds that id to the camera's list. List reads only the index and the local store, while Load and
 * LoadPicture fetch the message by its id. When the stream takes nothing, Store falls back to the
 * local store and adds kLocalAlarmIdBase to the id, and that offset later tells which store to
 * ask. MoveLocalAlarms publishes those alarms again and returns the old and new ids. Open has to
 * run before alarms are stored, as it makes the stream and sets the message size limit.
 */
#include "cluster/cluster_alarms.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "cluster/record_text.h"
#include "common/log_text.h"
#include "protocol/hd_records.h"
#include "protocol/relay_records.h"

namespace {

constexpr char kArea[] = "alarms";
constexpr char kStream[] = "OSTAVEL_ALARMS";
// Ids kept in one camera's list; older alarms drop out of it (and out of the stream by age).
constexpr size_t kListed = 2000;
// How often Publish repeats its read and write of a list that other writers keep changing.
constexpr int kAttempts = 64;

// Fetch reads the CID back out of this subject, so the prefix here, the one in Fetch and the
// stream's subject in Open have to change together.
std::string PictureSubject(int32_t cid) {
    return "ostavel.alarmpic." + std::to_string(cid);
}

std::string ListKey(int32_t cid) {
    return "list." + std::to_string(cid);
}

// One line of a camera's list. The pictures stay in the stream, so a page of alarms can be listed
// without fetching messages.
struct Listed {
    int64_t id = 0;
    int64_t atMs = 0;
    bool fullSize = false;
};

// "id at_ms" a line, newest first, and " f" after it when the alarm has full-size pictures (a
// node that knows nothing of them reads past it).
std::vector<Listed> ParseList(std::string_view text) {
    std::vector<Listed> entries;
    ForEachLine(text, [&](std::string_view line) {
        // "17 1700000000000 f" gives id 17, that time and fullSize true. A line without a space or
        // with an unreadable number is left out, and the others still count.
        const size_t space = line.find(' ');
        Listed entry;
        if (space == std::string_view::npos ||
            std::from_chars(line.data(), line.data() + space, entry.id).ec != std::errc()) {
            return;
        }
        const auto [end, error] =
            std::from_chars(line.data() + space + 1, line.data() + line.size(), entry.atMs);
        if (error == std::errc()) {
            // Only exactly " f" sets the flag; any other ending leaves it false but keeps the
            // entry.
            entry.fullSize = std::string_view(end, line.data() + line.size() - end) == " f";
            entries.push_back(entry);
        }
    });
    return entries;
}

// Writes what ParseList reads, in the order given, so the caller has to pass the entries newest
// first.
std::string ListText(const std::vector<Listed>& entries) {
    std::string text;
    for (const Listed& entry : entries) {
        text += std::to_string(entry.id) + " " + std::to_string(entry.atMs) +
                (entry.fullSize ? " f" : "") + "\n";
    }
    return text;
}

// Most significant byte first, whatever the machine's own order: 258 in 4 bytes becomes 0, 0, 1,
// 2.
void PutBig(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The reverse of PutBig. It checks no length, so the caller makes sure that many bytes are there.
uint64_t GetBig(const uint8_t* in, int bytes) {
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        value = (value << 8) | in[i];
    }
    return value;
}

}  // namespace

// The last picture's length is not written, since the reader gets it from the message size. Small
// pictures of 100 and 200 bytes give 16 + 300 = 316 bytes, with only the 100 in the header.
std::vector<uint8_t> PackAlarmMessage(int64_t atMs, const AlarmPictures& pictures) {
    const bool full = pictures.full.Present();
    std::vector<uint8_t> bytes = {'O', 'S', 'A', static_cast<uint8_t>(full ? '2' : '1')};
    bytes.reserve(24 + pictures.before.size() + pictures.after.size() +
                  pictures.full.before.size() + pictures.full.after.size());
    PutBig(bytes, static_cast<uint64_t>(atMs), 8);
    PutBig(bytes, pictures.before.size(), 4);
    if (full) {
        PutBig(bytes, pictures.after.size(), 4);
        PutBig(bytes, pictures.full.before.size(), 4);
    }
    // UnpackAlarmMessage cuts the pictures apart in this same order.
    for (const std::vector<uint8_t>* picture :
         {&pictures.before, &pictures.after, &pictures.full.before, &pictures.full.after}) {
        bytes.insert(bytes.end(), picture->begin(), picture->end());
    }
    return bytes;
}

// Takes messages of both forms and gives nothing for one that is too short, has another mark or
// holds a picture over its limit. A 316-byte "OSA1" message with length 100 has 300 bytes after
// the header: the first picture takes 100, the second the remaining 200.
std::optional<std::pair<int64_t, AlarmPictures>> UnpackAlarmMessage(
    std::span<const uint8_t> bytes) {
    // The size is tested first because the mark, the time and the first length are read from these
    // 16 bytes.
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "OSA", 3) != 0 ||
        (bytes[3] != '1' && bytes[3] != '2')) {
        return std::nullopt;
    }
    const bool full = bytes[3] == '2';
    const size_t header = full ? 24 : 16;
    // The longer form also has lengths at offsets 16 and 20, which may only be read once 24 bytes
    // are known to be there.
    if (bytes.size() < header) {
        return std::nullopt;
    }
    const int64_t atMs = static_cast<int64_t>(GetBig(bytes.data() + 4, 8));
    // The lengths of all but the last picture, then the last one's from what is left.
    const uint64_t lengths[3] = {GetBig(bytes.data() + 12, 4),
                                 full ? GetBig(bytes.data() + 16, 4) : 0,
                                 full ? GetBig(bytes.data() + 20, 4) : 0};
    const uint64_t limits[4] = {kMaxPictureBytes, kMaxPictureBytes, kMaxHdAlarmPictureBytes,
                                kMaxHdAlarmPictureBytes};
    AlarmPictures pictures;
    std::vector<uint8_t>* out[4] = {&pictures.before, &pictures.after, &pictures.full.before,
                                    &pictures.full.after};
    const size_t count = full ? 4 : 2;
    size_t at = header;
    for (size_t i = 0; i < count; ++i) {
        // This cannot wrap below zero: a length greater than what is left ends the loop, so the
        // position never passes the end.
        const uint64_t left = bytes.size() - at;
        // For the short form only lengths[0] is used, as its second picture is the last one.
        const uint64_t length = i + 1 < count ? lengths[i] : left;
        if (length > left || length > limits[i]) {
            return std::nullopt;
        }
        out[i]->assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return std::make_pair(atMs, std::move(pictures));
}

ClusterAlarms::ClusterAlarms(NatsClient& client, KvBucket& index, AlarmStore& local,
                             RetentionLimits limits, Clock nowMs)
    : client_(client), index_(index), local_(local), limits_(limits), nowMs_(std::move(nowMs)) {}

bool ClusterAlarms::Open(int replicas, std::string& error) {
    StreamSettings stream;
    stream.name = kStream;
    stream.subjects = {"ostavel.alarmpic.>"};
    stream.maxAgeMs = limits_.keepMs;
    stream.maxBytes = limits_.keepBytes;
    stream.replicas = replicas;
    // Room for the full-size pair too, as far as the NATS server takes messages (1 MB unless
    // its max_payload says more); a larger alarm is kept with its small pictures only.
    const int64_t serverLimit = natsConnection_GetMaxPayload(client_.Connection());
    // At least the small pair with its 16-byte header, at most all four pictures with the 24-byte
    // one, and between the two whatever the server reports. A reported limit of zero or less
    // counts as 1 MiB.
    maxMessageBytes_ = std::max<int64_t>(
        16 + 2 * kMaxPictureBytes,
        std::min<int64_t>(24 + 2 * int64_t{kMaxPictureBytes} + 2 * int64_t{kMaxHdAlarmPictureBytes},
                          serverLimit > 0 ? serverLimit : int64_t{1024} * 1024));
    stream.maxMessageBytes = static_cast<int32_t>(maxMessageBytes_);
    return EnsureStream(client_, stream, error);
}

// 0 means the stream did not take the alarm. Once it has a sequence the id is returned even if the
// list could not be written; the alarm can then be loaded by id, but List does not show it.
int64_t ClusterAlarms::Publish(int32_t cid, int64_t atMs, const AlarmPictures& pictures,
                               const std::string& messageId) {
    std::vector<uint8_t> message = PackAlarmMessage(atMs, pictures);
    bool fullSize = pictures.full.Present();
    // The packed size is compared, header included, because the limit applies to the whole
    // message.
    if (fullSize && static_cast<int64_t>(message.size()) > maxMessageBytes_) {
        Log(LogLevel::Warning, kArea,
            "CID %d: the full-size alarm pictures (%zu bytes) are more than NATS takes in one "
            "message; the alarm is kept with its small pictures",
            cid, pictures.full.before.size() + pictures.full.after.size());
        AlarmPictures small{pictures.before, pictures.after, {}};
        message = PackAlarmMessage(atMs, small);
        fullSize = false;
    }
    // A repeated message id is how a second move of an alarm comes back with the sequence it
    // already has. Store passes an empty one, as each of its alarms is new.
    const uint64_t sequence = PublishToStream(client_, PictureSubject(cid), message, messageId);
    if (sequence == 0) {
        return 0;
    }
    const int64_t id = static_cast<int64_t>(sequence);
    // Several nodes may change the same list. Each try reads it afresh, inserts the id and writes
    // only if the revision is still the one read; after a conflict the next try starts from the
    // other writer's list, so no entry is lost.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        KvValue value;
        const KvResult read = index_.Get(ListKey(cid), value);
        if (read == KvResult::Unavailable) {
            break;
        }
        // No record yet means an empty list, which is written with Create below, so that a list
        // another node made in the meantime causes a conflict and is not overwritten.
        std::vector<Listed> entries =
            read == KvResult::Done ? ParseList(value.value) : std::vector<Listed>();
        bool listed = false;
        for (const Listed& entry : entries) {
            listed = listed || entry.id == id;
        }
        if (listed) {
            return id;  // a repeated move of the same alarm
        }
        // Newest first; an alarm moved in late goes where its id belongs.
        auto place = entries.begin();
        // With 9, 7, 4 in the list, id 8 stops at 7 and goes in before it. List relies on this
        // order to fill a page from the top.
        while (place != entries.end() && place->id > id) {
            ++place;
        }
        entries.insert(place, Listed{id, atMs, fullSize});
        // The end of the list holds the lowest ids. An old alarm moved late into a full list can
        // therefore be the very one that drops out.
        if (entries.size() > kListed) {
            entries.resize(kListed);
        }
        const KvResult written =
            read == KvResult::NotFound
                ? index_.Create(ListKey(cid), ListText(entries))
                : index_.Update(ListKey(cid), ListText(entries), value.revision);
        if (written == KvResult::Done) {
            return id;
        }
        if (written != KvResult::Conflict) {
            break;
        }
    }
    Log(LogLevel::Warning, kArea, "CID %d: alarm %lld is stored but not listed", cid,
        static_cast<long long>(id));
    return id;
}

// Tries the stream, then the local store; no id comes back only when both fail. Local ids have to
// be at least 1, since the other methods take an id as local only when it is above
// kLocalAlarmIdBase.
std::optional<int64_t> ClusterAlarms::Store(int32_t cid, int64_t atMs,
                                            const AlarmPictures& pictures) {
    if (const int64_t id = Publish(cid, atMs, pictures, {}); id > 0) {
        RecordText event;
        event.Set("id", id).Set("at_ms", atMs).Set("node", client_.NodeName());
        if (pictures.full.Present()) {
            event.Set("full", 1);
        }
        // Announced after storing, so that a page which hears of the id can already load the
        // alarm.
        client_.Publish("ostavel.alarm." + std::to_string(cid), event.Text());
        return id;
    }
    Log(LogLevel::Warning, kArea,
        "CID %d: NATS cannot take the alarm now; kept on this node until it is back", cid);
    const std::optional<int64_t> kept = local_.Store(cid, atMs, pictures);
    if (!kept) {
        return std::nullopt;
    }
    return kLocalAlarmIdBase + *kept;
}

// A beforeId of 0 asks for the newest page, any other for alarms with lower ids. With
// kLocalAlarmIdBase + 5 the local store lists below 5 and the page goes on with the newest stream
// alarms; with 120 the local ones are skipped and only stream ids below 120 follow.
std::vector<AlarmEntry> ClusterAlarms::List(int32_t cid, int64_t beforeId, int limit) {
    std::vector<AlarmEntry> entries;
    // Alarms kept here while NATS was away are the newest ones.
    if (beforeId == 0 || beforeId > kLocalAlarmIdBase) {
        for (AlarmEntry entry : local_.List(
                 cid, beforeId > kLocalAlarmIdBase ? beforeId - kLocalAlarmIdBase : 0, limit)) {
            // The base goes back on, so the caller can pass the id on to LoadPicture or use it as
            // the next beforeId.
            entry.id += kLocalAlarmIdBase;
            entries.push_back(entry);
        }
    }
    if (static_cast<int>(entries.size()) >= limit) {
        return entries;
    }
    KvValue value;
    if (index_.Get(ListKey(cid), value) != KvResult::Done) {
        return entries;
    }
    const std::optional<StreamState> state = StreamStateOf(client_, kStream);
    // Sequences below the stream's first one are gone, though the list may still name them.
    // Without the stream's state this is 0 and only the age below sorts entries out.
    const uint64_t first = state ? state->firstSequence : 0;
    const int64_t oldest = nowMs_() - limits_.keepMs;
    // After a local beforeId every stream alarm is older in this order, so no upper bound applies.
    const int64_t below = beforeId > 0 && beforeId <= kLocalAlarmIdBase
                              ? beforeId
                              : std::numeric_limits<int64_t>::max();
    for (const Listed& entry : ParseList(value.value)) {
        if (static_cast<int>(entries.size()) >= limit) {
            break;
        }
        // Gone by the stream's limits already.
        if (entry.id >= below || static_cast<uint64_t>(entry.id) < first || entry.atMs < oldest) {
            continue;
        }
        entries.push_back(AlarmEntry{entry.id, cid, entry.atMs, entry.fullSize});
    }
    return entries;
}

// The message body holds no CID, so the camera comes from the subject. The packed time is dropped,
// as neither caller needs it.
std::optional<std::pair<int32_t, AlarmPictures>> ClusterAlarms::Fetch(int64_t alarmId) {
    const NatsMessage message = StreamMessage(client_, kStream, static_cast<uint64_t>(alarmId));
    if (!message) {
        return std::nullopt;
    }
    // A view into the message's own memory, valid only while message lives.
    const std::string_view subject = natsMsg_GetSubject(message.get());
    constexpr std::string_view kPrefix = "ostavel.alarmpic.";
    int32_t cid = 0;
    if (subject.rfind(kPrefix, 0) != 0 ||
        std::from_chars(subject.data() + kPrefix.size(), subject.data() + subject.size(), cid).ec !=
            std::errc()) {
        return std::nullopt;
    }
    auto unpacked = UnpackAlarmMessage(
        {reinterpret_cast<const uint8_t*>(natsMsg_GetData(message.get())),
         static_cast<size_t>(std::max(0, natsMsg_GetDataLength(message.get())))});
    if (!unpacked) {
        return std::nullopt;
    }
    return std::make_pair(cid, std::move(unpacked->second));
}

// The id alone decides the store; the local one gets its own id without the base, and the CID to
// check.
std::optional<std::vector<uint8_t>> ClusterAlarms::LoadPicture(int64_t alarmId, int32_t cid,
                                                               AlarmPicture which) {
    if (alarmId > kLocalAlarmIdBase) {
        return local_.LoadPicture(alarmId - kLocalAlarmIdBase, cid, which);
    }
    auto fetched = Fetch(alarmId);
    // Only the camera's own alarms: the id alone opens nothing.
    if (!fetched || fetched->first != cid) {
        return std::nullopt;
    }
    AlarmPictures& pictures = fetched->second;
    // AlarmPicture is used as the index, so this order has to match the numbers of its values.
    std::vector<uint8_t>* const chosen[4] = {&pictures.before, &pictures.after,
                                             &pictures.full.before, &pictures.full.after};
    std::vector<uint8_t>& picture = *chosen[static_cast<int>(which)];
    // An alarm kept with its small pictures only ends here when a full-size one is asked for.
    if (picture.empty()) {
        return std::nullopt;
    }
    // picture is a reference, so without the move the bytes would be copied.
    return std::move(picture);
}

// Takes no CID and so does not compare the camera as LoadPicture does.
std::optional<AlarmPictures> ClusterAlarms::Load(int64_t alarmId) {
    if (alarmId > kLocalAlarmIdBase) {
        return local_.Load(alarmId - kLocalAlarmIdBase);
    }
    auto fetched = Fetch(alarmId);
    if (!fetched) {
        return std::nullopt;
    }
    return std::move(fetched->second);
}

// The result goes to ClusterMail::HandOnLocalMails, which replaces the old ids in waiting mails,
// so this has to run first.
std::map<int64_t, int64_t> ClusterAlarms::MoveLocalAlarms() {
    // Two moves at once would both walk through the same local alarms.
    std::lock_guard guard(moveLock_);
    std::map<int64_t, int64_t> moved;
    for (const AlarmEntry& entry : local_.All()) {
        const std::optional<AlarmPictures> pictures = local_.Load(entry.id);
        if (!pictures) {
            local_.Discard(entry.id);
            continue;
        }
        // The message id makes a move that is repeated (NATS went away again) store it once.
        const int64_t id = Publish(entry.cid, entry.atMs, *pictures,
                                   client_.NodeName() + "-alarm-" + std::to_string(entry.id) + "-" +
                                       std::to_string(entry.atMs));
        if (id == 0) {
            break;  // NATS is away again: the rest waits for the next time
        }
        // The key has the base added, as Store returned it: local alarm 5 stored under sequence
        // 812 gives 1000000000000005 -> 812.
        moved[kLocalAlarmIdBase + entry.id] = id;
        // Only after the stream has the alarm. If the relay stops in between, the alarm is still
        // here and the next move repeats it with the same message id.
        local_.Discard(entry.id);
        RecordText event;
        event.Set("id", id).Set("at_ms", entry.atMs).Set("node", client_.NodeName());
        client_.Publish("ostavel.alarm." + std::to_string(entry.cid), event.Text());
    }
    if (!moved.empty()) {
        Log(LogLevel::Info, kArea, "%zu alarm(s) kept while NATS was away moved into NATS",
            moved.size());
    }
    return moved;
}
