/*
 * Wraps the NATS C library: one connection that reconnects by itself, plus publishing, requests
 * and subscriptions on it. The library calls back on its own threads, possibly while the C++
 * object is being torn down, so callbacks never get a pointer to that object. They get a
 * heap-allocated shared pointer to a small state block, which the library's last callback deletes.
 * Close and Reset first mark that block inactive under its lock and only then tear down the
 * library's side, so late callbacks find nothing to do.
 */
#include "cluster/nats_client.h"

#include <mutex>

#include "common/log_text.h"

namespace {

constexpr char kArea[] = "nats";

// The library delivers the messages of all subscriptions on a few shared threads instead of a
// thread per subscription (a node subscribes per camera).
constexpr int kDeliveryThreads = 4;

std::once_flag libraryOnce;
// Written only inside the call_once below, so reading it after OpenLibrary needs no lock.
bool libraryReady = false;

void OpenLibrary() {
    std::call_once(libraryOnce, [] {
        libraryReady = nats_Open(-1) == NATS_OK &&
                       nats_SetMessageDeliveryPoolSize(kDeliveryThreads) == NATS_OK;
    });
}

}  // namespace

// Shared by the NatsSubscription and the library. The mutex is recursive because a handler may
// reset its own subscription: Reset then takes the lock again on the same thread, which would
// deadlock with a plain mutex.
struct NatsSubscription::Slot {
    std::recursive_mutex lock;
    NatsHandler handler;
    bool active = true;
};

struct NatsClient::StateGate {
    std::mutex lock;
    bool active = true;
    std::string name;
    std::string lastServer;
    std::vector<StateListener> listeners;
    // Points into the NatsClient, which may be gone before the gate is. It may be followed only
    // under the lock while active is true; Close clears active before the client is destroyed.
    std::atomic<bool>* connected = nullptr;

    void Tell(bool isConnected, natsConnection* connection) {
        std::lock_guard guard(lock);
        if (!active) {
            return;
        }
        connected->store(isConnected);
        char url[256] = "";
        natsConnection_GetConnectedUrl(connection, url, sizeof url);
        if (isConnected) {
            Log(LogLevel::Info, kArea, "node %s: connected to NATS again (%s)", name.c_str(), url);
        } else {
            Log(LogLevel::Warning, kArea,
                "node %s: lost NATS; serving only what this node holds until it is back",
                name.c_str());
        }
        // Listeners run with the gate locked, and this mutex is not recursive: a listener that
        // calls AddStateListener or Close on the same client deadlocks. In return, Close waits for
        // a listener under way.
        for (const StateListener& listener : listeners) {
            listener(isConnected);
        }
    }
};

namespace {

void OnDisconnected(natsConnection* connection, void* closure) {
    (*static_cast<std::shared_ptr<NatsClient::StateGate>*>(closure))->Tell(false, connection);
}

void OnReconnected(natsConnection* connection, void* closure) {
    (*static_cast<std::shared_ptr<NatsClient::StateGate>*>(closure))->Tell(true, connection);
}

// The last callback of a connection: the library holds the gate no longer.
void OnClosed(natsConnection*, void* closure) {
    // Gives up only the library's share; the gate itself lives on while the client still holds its
    // own.
    delete static_cast<std::shared_ptr<NatsClient::StateGate>*>(closure);
}

void OnMessage(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    // Takes over the message first, so it is freed on both paths, also when the slot is inactive.
    // Handlers must neither destroy it nor keep the pointer after they return.
    const NatsMessage owned(message);
    auto& slot = *static_cast<std::shared_ptr<NatsSubscription::Slot>*>(closure);
    std::lock_guard guard(slot->lock);
    if (slot->active) {
        slot->handler(message);
    }
}

// After the subscription's last handler returned: the library holds the slot no longer.
void OnSubscriptionComplete(void* closure) {
    delete static_cast<std::shared_ptr<NatsSubscription::Slot>*>(closure);
}

}  // namespace

// Splits at commas, trims spaces (no other white space) and drops empty parts: "a, ,b," gives "a"
// and "b". The loop also runs with start equal to the size, as after a final comma, where substr
// is still valid and yields an empty part.
std::vector<std::string> SplitServerList(std::string_view text) {
    std::vector<std::string> servers;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && part.front() == ' ') {
            part.remove_prefix(1);
        }
        while (!part.empty() && part.back() == ' ') {
            part.remove_suffix(1);
        }
        if (!part.empty()) {
            servers.emplace_back(part);
        }
        start = end + 1;
    }
    return servers;
}

bool NatsUrlHasPassword(std::string_view url) {
    const size_t scheme = url.find("://");
    const std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    const size_t at = rest.find('@');
    if (at == std::string_view::npos) {
        return false;
    }
    return rest.substr(0, at).find(':') != std::string_view::npos;
}

// The library keeps its last error per thread, so call this on the thread that got the status and
// before any other library call, or the detail may belong to something else.
std::string NatsErrorText(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* detail = nats_GetLastError(&last);
    std::string text = natsStatus_GetText(status);
    if (detail != nullptr && *detail != '\0' && text != detail) {
        text += std::string(" (") + detail + ")";
    }
    return text;
}

// The view points into the message's own buffer and is valid only as long as the message lives. A
// message without data gives an empty view.
std::string_view MessageText(natsMsg* message) {
    const char* data = natsMsg_GetData(message);
    const int length = natsMsg_GetDataLength(message);
    return data != nullptr && length > 0 ? std::string_view(data, static_cast<size_t>(length))
                                         : std::string_view();
}

NatsSubscription::NatsSubscription(natsSubscription* subscription, std::shared_ptr<Slot> given)
    : handle_(subscription), slot_(std::move(given)) {}

// The source is left with no handle and no slot, so its later Reset does nothing.
NatsSubscription::NatsSubscription(NatsSubscription&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), slot_(std::move(other.slot_)) {}

NatsSubscription& NatsSubscription::operator=(NatsSubscription&& other) noexcept {
    if (this != &other) {
        // The subscription held so far is ended first, which may wait for its handler; otherwise
        // its handle would be lost and its messages would keep coming.
        Reset();
        handle_ = std::exchange(other.handle_, nullptr);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

// Can be called again without effect. The slot is made inactive before unsubscribing, so messages
// the library has already queued are dropped by OnMessage instead of reaching the handler.
void NatsSubscription::Reset() {
    if (slot_) {
        // Waits for a handler under way; none starts after this.
        std::lock_guard guard(slot_->lock);
        slot_->active = false;
    }
    if (handle_ != nullptr) {
        natsSubscription_Unsubscribe(handle_);
        natsSubscription_Destroy(std::exchange(handle_, nullptr));
    }
    // Drops this side's share only; the library's share keeps the slot alive until the completion
    // callback.
    slot_.reset();
}

NatsClient::NatsClient(NatsSettings settings)
    : settings_(std::move(settings)), gate_(std::make_shared<StateGate>()) {
    gate_->name = settings_.nodeName;
    gate_->connected = &connected_;
}

// Returns null with a message in error on failure. Each option is set only while status is still
// good, so the first failure skips the rest and is the one reported.
std::unique_ptr<NatsClient> NatsClient::Connect(const NatsSettings& settings, std::string& error) {
    OpenLibrary();
    if (!libraryReady) {
        error = "the NATS client library cannot be initialised";
        return nullptr;
    }
    if (settings.servers.empty()) {
        error = "no NATS server given";
        return nullptr;
    }
    std::unique_ptr<NatsClient> client(new NatsClient(settings));
    std::vector<const char*> servers;
    for (const std::string& server : settings.servers) {
        servers.push_back(server.c_str());
    }
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    // Handed to the client at once so that its destructor frees the options on every return below.
    client->options_ = options;
    // This one pointer serves all three connection callbacks, but only OnClosed deletes it, since
    // the others may run many times.
    auto* closure = new std::shared_ptr<StateGate>(client->gate_);
    if (status == NATS_OK) {
        status = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
    }
    if (status == NATS_OK) {
        status = natsOptions_SetName(options, ("ostavel-relay " + settings.nodeName).c_str());
    }
    if (status == NATS_OK) {
        status = natsOptions_SetTimeout(options, settings.connectTimeoutMs);
    }
    if (status == NATS_OK) {
        // A node keeps trying for as long as it runs.
        status = natsOptions_SetMaxReconnect(options, -1);
    }
    if (status == NATS_OK) {
        status = natsOptions_SetReconnectWait(options, settings.reconnectWaitMs);
    }
    if (status == NATS_OK) {
        // What is published while NATS is away is of no use later: pictures are live, and
        // everything that must not be lost is kept by the node itself until NATS is back.
        status = natsOptions_SetReconnectBufSize(options, 256 * 1024);
    }
    if (status == NATS_OK) {
        // Requests waiting for a reply fail as soon as the connection drops instead of using up
        // their whole timeout.
        status = natsOptions_SetFailRequestsOnDisconnect(options, true);
    }
    if (status == NATS_OK) {
        status = natsOptions_UseGlobalMessageDelivery(options, true);
    }
    if (status == NATS_OK) {
        // A server that stops answering is noticed within a few seconds.
        status = natsOptions_SetPingInterval(options, 2000);
    }
    // With a ping every 2000 ms and two allowed to go unanswered, a silent server is given up when
    // the third falls due, after about six seconds.
    if (status == NATS_OK) {
        status = natsOptions_SetMaxPingsOut(options, 2);
    }
    if (status == NATS_OK && !settings.credentialsFile.empty()) {
        status = natsOptions_SetUserCredentialsFromFiles(options, settings.credentialsFile.c_str(),
                                                         nullptr);
    }
    if (status == NATS_OK) {
        status = natsOptions_SetDisconnectedCB(options, OnDisconnected, closure);
    }
    if (status == NATS_OK) {
        status = natsOptions_SetReconnectedCB(options, OnReconnected, closure);
    }
    if (status == NATS_OK) {
        status = natsOptions_SetClosedCB(options, OnClosed, closure);
    }
    if (status == NATS_OK) {
        status = natsConnection_Connect(&client->connection_, options);
    }
    if (status != NATS_OK) {
        error = "cannot connect to NATS at " + settings.servers.front() +
                (settings.servers.size() > 1 ? " (or the other servers given)" : "") + ": " +
                NatsErrorText(status);
        if (client->connection_ == nullptr) {
            // The library never took the gate: no closed callback frees it.
            delete closure;
        }
        return nullptr;
    }
    // Set by hand because the reconnected callback is not called for the first connection.
    client->connected_ = true;
    jsOptions jsOpts;
    jsOptions_Init(&jsOpts);
    jsOpts.Wait = settings.requestTimeoutMs;
    status = natsConnection_JetStream(&client->jetStream_, client->connection_, &jsOpts);
    if (status != NATS_OK) {
        error = "NATS JetStream cannot be used: " + NatsErrorText(status);
        // Leaving here destroys the client, which closes the connection; the closed callback then
        // frees the closure, so it must not be deleted here.
        return nullptr;
    }
    Log(LogLevel::Info, kArea, "node %s: connected to NATS at %s", settings.nodeName.c_str(),
        client->ServerUrl().c_str());
    return client;
}

// Close comes first so that no listener is called any more, then the JetStream context goes before
// the connection it was made from.
NatsClient::~NatsClient() {
    Close();
    if (jetStream_ != nullptr) {
        jsCtx_Destroy(jetStream_);
    }
    if (connection_ != nullptr) {
        natsConnection_Destroy(connection_);
    }
    if (options_ != nullptr) {
        natsOptions_Destroy(options_);
    }
}

void NatsClient::Close() {
    if (closed_.exchange(true)) {
        return;
    }
    {
        // Waits for a state change being reported and silences later ones. The lock is released
        // before the connection is closed, because callbacks brought on by the close take it
        // themselves.
        std::lock_guard guard(gate_->lock);
        gate_->active = false;
        gate_->listeners.clear();
    }
    // Cleared here because Tell no longer stores anything once the gate is inactive.
    connected_ = false;
    if (connection_ != nullptr) {
        natsConnection_Close(connection_);
    }
}

std::string NatsClient::ServerUrl() const {
    char url[256] = "";
    if (connection_ != nullptr) {
        natsConnection_GetConnectedUrl(connection_, url, sizeof url);
    }
    return url;
}

// The listener hears of later changes only; it is not called with the present state.
void NatsClient::AddStateListener(StateListener listener) {
    std::lock_guard guard(gate_->lock);
    gate_->listeners.push_back(std::move(listener));
}

// True means that the library accepted the message, not that anyone received it. While
// disconnected the call fails at once rather than filling the reconnect buffer.
bool NatsClient::Publish(const std::string& subject, std::span<const uint8_t> data,
                         const std::string& reply) {
    if (!connected_.load()) {
        return false;
    }
    const natsStatus status =
        reply.empty() ? natsConnection_Publish(connection_, subject.c_str(), data.data(),
                                               static_cast<int>(data.size()))
                      : natsConnection_PublishRequest(connection_, subject.c_str(), reply.c_str(),
                                                      data.data(), static_cast<int>(data.size()));
    return status == NATS_OK;
}

bool NatsClient::Publish(const std::string& subject, std::string_view text,
                         const std::string& reply) {
    return Publish(subject, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                   reply);
}

// Null stands for every failure: not connected, timeout or an error. noResponders, if given,
// singles out the case that nobody listens on the subject, and is cleared first so that it never
// keeps an earlier value.
NatsMessage NatsClient::Request(const std::string& subject, std::string_view text, int timeoutMs,
                                bool* noResponders) {
    if (noResponders != nullptr) {
        *noResponders = false;
    }
    if (!connected_.load()) {
        return nullptr;
    }
    natsMsg* reply = nullptr;
    const natsStatus status =
        natsConnection_Request(&reply, connection_, subject.c_str(), text.data(),
                               static_cast<int>(text.size()), timeoutMs);
    if (status == NATS_NO_RESPONDERS && noResponders != nullptr) {
        *noResponders = true;
    }
    if (status != NATS_OK) {
        natsMsg_Destroy(reply);
        return nullptr;
    }
    return NatsMessage(reply);
}

NatsSubscription NatsClient::Subscribe(const std::string& subject, NatsHandler handler) {
    if (closed_.load()) {
        return {};
    }
    auto slot = std::make_shared<NatsSubscription::Slot>();
    // The handler must be in place before subscribing, as the first message may arrive on a
    // library thread before this method returns.
    slot->handler = std::move(handler);
    auto* closure = new std::shared_ptr<NatsSubscription::Slot>(slot);
    natsSubscription* subscription = nullptr;
    natsStatus status =
        natsConnection_Subscribe(&subscription, connection_, subject.c_str(), OnMessage, closure);
    if (status == NATS_OK) {
        status = natsSubscription_SetOnCompleteCB(subscription, OnSubscriptionComplete, closure);
        if (status != NATS_OK) {
            // Without the completion call the slot stays with the library: a few bytes.
            Log(LogLevel::Debug, kArea, "%s: no completion callback", subject.c_str());
        }
        // No picture or order is held back for long: the subscriptions of a node drop
        // messages beyond this rather than growing.
        natsSubscription_SetPendingLimits(subscription, 65536, 64 * 1024 * 1024);
        return NatsSubscription(subscription, std::move(slot));
    }
    Log(LogLevel::Warning, kArea, "cannot subscribe to %s: %s", subject.c_str(),
        NatsErrorText(status).c_str());
    // The subscription was not made, so no completion callback will free the closure.
    delete closure;
    natsSubscription_Destroy(subscription);
    return {};
}

// Waits for a round trip to the server, so that what was published before has reached it; false at
// once when not connected.
bool NatsClient::Flush(int timeoutMs) {
    return connected_.load() && natsConnection_FlushTimeout(connection_, timeoutMs) == NATS_OK;
}
