/*
 * Creates or updates JetStream streams, publishes to them with an acknowledgement, and reads
 * messages and counts back. EnsureStream comes first, since a publish is stored only when a stream
 * covers its subject. The sequence that PublishToStream returns is the key StreamMessage takes
 * later, and StreamStateOf tells from which sequence on messages are still held. The functions
 * keep no state of their own; each result object of libnats is released before they return or
 * handed to the caller.
 */
#include "cluster/nats_stream.h"

#include "common/log_text.h"

namespace {

constexpr int64_t kNanosecondsPerMs = int64_t{1000} * 1000;

// The config only points into settings and subjects, so both must outlive its last use. That is
// why the caller owns the vector.
void Fill(jsStreamConfig& config, const StreamSettings& settings,
          std::vector<const char*>& subjects) {
    jsStreamConfig_Init(&config);
    for (const std::string& subject : settings.subjects) {
        subjects.push_back(subject.c_str());
    }
    config.Name = settings.name.c_str();
    // Taken after the last push_back, because a growing vector moves its array and would leave
    // this pointer dangling.
    config.Subjects = subjects.data();
    config.SubjectsLen = static_cast<int>(subjects.size());
    config.Retention = settings.retention;
    // Milliseconds to nanoseconds: 2000 becomes 2,000,000,000, and 0 stays 0 for no limit.
    config.MaxAge = settings.maxAgeMs * kNanosecondsPerMs;
    config.MaxBytes = settings.maxBytes;
    config.Replicas = settings.replicas;
    config.MaxMsgSize = settings.maxMessageBytes;
    config.Storage = js_FileStorage;
    // A full stream drops its oldest messages to take new ones, rather than refusing the publish.
    config.Discard = js_DiscardOld;
}

}  // namespace

bool EnsureStream(NatsClient& client, const StreamSettings& settings, std::string& error) {
    jsStreamConfig config;
    std::vector<const char*> subjects;
    Fill(config, settings, subjects);
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus status =
        js_GetStreamInfo(&info, client.JetStream(), settings.name.c_str(), nullptr, &code);
    if (status == NATS_OK) {
        jsStreamInfo_Destroy(info);
        // Cleared because the update may fail without setting it, and the destroy below would then
        // free the same object twice.
        info = nullptr;
        status = js_UpdateStream(&info, client.JetStream(), &config, nullptr, &code);
        // A refused update is only a warning: the stream exists and can be used with its old
        // limits, so the result is still true.
        if (status != NATS_OK) {
            Log(LogLevel::Warning, "nats", "the stream %s keeps its settings: %s",
                settings.name.c_str(), NatsErrorText(status).c_str());
        }
        jsStreamInfo_Destroy(info);
        return true;
    }
    // Either sign of a missing stream leads on to creating it. Any other failure, such as a
    // timeout, says nothing about whether it exists, so it ends here.
    if (status != NATS_NOT_FOUND && code != JSStreamNotFoundErr) {
        error = "cannot look up the NATS stream " + settings.name + ": " + NatsErrorText(status);
        return false;
    }
    status = js_AddStream(&info, client.JetStream(), &config, nullptr, &code);
    jsStreamInfo_Destroy(info);
    if (status != NATS_OK) {
        error = "cannot make the NATS stream " + settings.name + ": " + NatsErrorText(status);
        return false;
    }
    return true;
}

// Stream sequences start at 1, which leaves 0 free to mean failure. After a timeout the server may
// still have stored the message; repeating the publish with the same messageId lets it recognise
// the duplicate, within the stream's duplicate window.
uint64_t PublishToStream(NatsClient& client, const std::string& subject,
                         std::span<const uint8_t> data, const std::string& messageId) {
    if (!client.Connected()) {
        return 0;
    }
    jsPubOptions options;
    jsPubOptions_Init(&options);
    options.MaxWait = client.RequestTimeoutMs();
    if (!messageId.empty()) {
        options.MsgId = messageId.c_str();
    }
    jsPubAck* ack = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus status = js_Publish(&ack, client.JetStream(), subject.c_str(), data.data(),
                                         static_cast<int>(data.size()), &options, &code);
    const uint64_t sequence = status == NATS_OK && ack != nullptr ? ack->Sequence : 0;
    jsPubAck_Destroy(ack);
    // A lost connection is not logged for each message; only a failure while connected is.
    if (status != NATS_OK && client.Connected()) {
        Log(LogLevel::Warning, "nats", "%s: not stored: %s", subject.c_str(),
            NatsErrorText(status).c_str());
    }
    return sequence;
}

NatsMessage StreamMessage(NatsClient& client, const std::string& stream, uint64_t sequence) {
    // Sequence 0 is what a failed publish returns, so it is answered without asking the server.
    if (!client.Connected() || sequence == 0) {
        return nullptr;
    }
    natsMsg* message = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetMsg(&message, client.JetStream(), stream.c_str(), sequence, nullptr, &code) !=
        NATS_OK) {
        natsMsg_Destroy(message);
        return nullptr;
    }
    return NatsMessage(message);
}

std::optional<StreamState> StreamStateOf(NatsClient& client, const std::string& stream) {
    if (!client.Connected()) {
        return std::nullopt;
    }
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    if (js_GetStreamInfo(&info, client.JetStream(), stream.c_str(), nullptr, &code) != NATS_OK) {
        jsStreamInfo_Destroy(info);
        return std::nullopt;
    }
    // The two numbers are copied out before info, which owns them, is destroyed.
    StreamState state{info->State.FirstSeq, info->State.Msgs};
    jsStreamInfo_Destroy(info);
    return state;
}
