// The node's one connection to NATS (libnats, the official C client) and its JetStream
// context, with RAII for what the library hands out. The connection reconnects by itself for
// as long as the node runs; whoever cares is told when it goes away and when it is back.
//
// Callbacks of the library (messages, state changes) run on the library's threads: a handler
// must not block for long, and must not destroy the client.
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct NatsSettings {
    // nats://host:port, tls://host:port, several for a NATS cluster.
    std::vector<std::string> servers;
    // Shown to the NATS server (connection name) and in every record this node writes.
    std::string nodeName;
    // A NATS credentials file (JWT and seed), when the NATS server asks for one.
    std::string credentialsFile;
    int connectTimeoutMs = 2000;
    int reconnectWaitMs = 1000;
    // JetStream and key-value requests wait this long for their answer.
    int requestTimeoutMs = 2000;
};

// Splits "nats://a:4222,nats://b:4222" into its servers; empty parts are left out.
std::vector<std::string> SplitServerList(std::string_view text);
// True when a server address carries a password of its own (nats://user:password@host).
bool NatsUrlHasPassword(std::string_view url);

struct NatsMsgFree {
    void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using NatsMessage = std::unique_ptr<natsMsg, NatsMsgFree>;

// Handlers get the message for the duration of the call.
using NatsHandler = std::function<void(natsMsg* message)>;

// An asynchronous subscription. Reset (or the destructor) unsubscribes; once it returns, the
// handler is not running and never runs again. Never reset it while holding a lock that its
// handler takes.
class NatsSubscription {
  public:
    struct Slot;
    NatsSubscription() = default;
    NatsSubscription(natsSubscription* subscription, std::shared_ptr<Slot> slot);
    NatsSubscription(NatsSubscription&& other) noexcept;
    NatsSubscription& operator=(NatsSubscription&& other) noexcept;
    ~NatsSubscription() { Reset(); }
    void Reset();
    natsSubscription* Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

  private:
    natsSubscription* handle_ = nullptr;
    std::shared_ptr<Slot> slot_;
};

class NatsClient {
  public:
    // Connects to the first server that answers; nothing and a message when none does.
    static std::unique_ptr<NatsClient> Connect(const NatsSettings& settings, std::string& error);
    ~NatsClient();
    NatsClient(const NatsClient&) = delete;
    NatsClient& operator=(const NatsClient&) = delete;

    // Ends the connection now (idempotent); every call after it fails at once.
    void Close();
    bool Connected() const { return connected_.load(); }
    const std::string& NodeName() const { return settings_.nodeName; }
    int RequestTimeoutMs() const { return settings_.requestTimeoutMs; }
    // The server this node talks to now, for the log.
    std::string ServerUrl() const;

    // Told (on a library thread) of every change: false when the connection went away,
    // true when it is back (subscriptions are renewed by the library).
    using StateListener = std::function<void(bool connected)>;
    void AddStateListener(StateListener listener);

    // Core NATS: false when the message could not be handed to the connection.
    bool Publish(const std::string& subject, std::span<const uint8_t> data,
                 const std::string& reply = {});
    bool Publish(const std::string& subject, std::string_view text, const std::string& reply = {});
    // A request and its answer; nothing on a timeout, when nobody listens (noResponders is
    // then set) or while disconnected.
    NatsMessage Request(const std::string& subject, std::string_view text, int timeoutMs,
                        bool* noResponders = nullptr);
    // An asynchronous subscription whose handler runs on the library's shared delivery
    // threads; the messages of one subscription arrive in order. Empty when it failed.
    NatsSubscription Subscribe(const std::string& subject, NatsHandler handler);
    // Waits until everything published so far reached the server.
    bool Flush(int timeoutMs);

    natsConnection* Connection() const { return connection_; }
    jsCtx* JetStream() const { return jetStream_; }

    struct StateGate;

  private:
    explicit NatsClient(NatsSettings settings);

    const NatsSettings settings_;
    natsOptions* options_ = nullptr;
    natsConnection* connection_ = nullptr;
    jsCtx* jetStream_ = nullptr;
    std::atomic<bool> connected_{false};
    std::atomic<bool> closed_{false};
    // Shared with the library's state callbacks, which may come after this object is gone.
    std::shared_ptr<StateGate> gate_;
};

// The text of a libnats status, with the library's last error when it has one.
std::string NatsErrorText(natsStatus status);
// The payload of a message as text.
std::string_view MessageText(natsMsg* message);
