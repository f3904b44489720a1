#include "prismora/net/mqtt_publisher.h"

#include "prismora/net/spectrum_json.h"
#include "prismora/system/status.h"

#include <mosquitto.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

namespace prismora::cli {

BrokerAddress parseBrokerUrl(const std::string& url) {
    const std::string scheme = "mqtt://";
    auto bad = [&](const std::string& why) {
        return CliError(kExitUsage, "--broker: " + why + " (expected mqtt://HOST:PORT), not \"" + url + "\"");
    };
    if (url.compare(0, scheme.size(), scheme) != 0) {
        if (url.compare(0, 8, "mqtts://") == 0) throw bad("TLS (mqtts://) is not supported");
        throw bad("the address must start with mqtt://");
    }
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    BrokerAddress a;
    std::string portText;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) throw bad("unclosed [");
        a.host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw bad("unexpected text after ]");
            portText = after.substr(1);
            if (portText.empty()) throw bad("no port after :");
        }
    } else {
        const size_t colon = rest.rfind(':');
        if (colon != std::string::npos) {
            a.host = rest.substr(0, colon);
            portText = rest.substr(colon + 1);
            if (portText.empty()) throw bad("no port after :");
        } else {
            a.host = rest;
        }
    }
    if (a.host.empty()) throw bad("no host");
    if (a.host.find_first_of("/@?# ") != std::string::npos) throw bad("the host has characters a host cannot have");
    if (!portText.empty()) {
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            throw bad("the port must be a number");
        a.port = std::atoi(portText.c_str());
        if (a.port < 1 || a.port > 65535) throw bad("the port must be between 1 and 65535");
    }
    return a;
}

std::string topicLevel(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '/' || c == '+' || c == '#' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '_';
    if (out.empty()) out = "_";
    return out;
}

namespace {

struct Entry {
    std::shared_ptr<const Frame> frame;
};

class LibraryUse {
public:
    LibraryUse() { mosquitto_lib_init(); }
    ~LibraryUse() { mosquitto_lib_cleanup(); }
};

}  // namespace

struct MqttPublisher::Impl {
    LiveInstrument& live;
    PublishConfig config;
    LibraryUse library;
    std::string base;  // <prefix>/<serial>
    int listener = 0;

    // Shared with the instrument's reader thread.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Entry> pending;
    PublishStats stats;
    bool stopRequested = false;
    uint64_t accepted = 0;
    uint64_t droppedLogged = 0;

    // Network thread only.
    struct mosquitto* mosq = nullptr;
    enum class Link { Down, Connecting, Up } link = Link::Down;
    std::map<int, Entry> inflight;
    std::map<int, bool> controlInflight;  // identity, status: mid -> true
    std::chrono::steady_clock::time_point nextAttempt{};
    std::chrono::steady_clock::time_point connectStarted{};
    int backoffMs = 0;
    bool refusedLogged = false;
    bool leaving = false;
    bool announce = false;  // identity and "online" due after a connection

    Impl(LiveInstrument& l, PublishConfig c) : live(l), config(std::move(c)) {
        base = config.topicPrefix + "/" + topicLevel(live.info().serial);
        backoffMs = config.backoffMinMs;
    }

    void log(const std::string& line) const {
        if (config.log) config.log(line);
    }

    void onFrame(const std::shared_ptr<const Frame>& frame) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (config.count > 0 && accepted >= static_cast<uint64_t>(config.count)) return;
            ++accepted;
            ++stats.collected;
            if (pending.size() >= config.queueLimit) {
                pending.pop_front();
                ++stats.dropped;
            }
            pending.push_back({frame});
        }
        wake.notify_all();
    }

    void dropOld() {
        // Reports drops from the network thread, so the reader never logs.
        uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dropped = stats.dropped;
        }
        if (dropped > droppedLogged) {
            log("queue full (" + std::to_string(config.queueLimit) + " spectra): dropped the oldest, " +
                std::to_string(dropped) + " dropped so far");
            droppedLogged = dropped;
        }
    }

    bool finished() const {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested) return true;
        return config.count > 0 && accepted >= static_cast<uint64_t>(config.count) && pending.empty() &&
               inflight.empty();
    }

    static Impl* self(void* obj) { return static_cast<Impl*>(obj); }

    static void onConnect(struct mosquitto*, void* obj, int rc) {
        Impl* s = self(obj);
        if (rc != 0) {
            if (!s->refusedLogged)
                s->log(std::string("the broker refused the connection: ") + mosquitto_connack_string(rc));
            s->refusedLogged = true;
            return;  // the broker closes the link; the disconnect callback follows
        }
        s->refusedLogged = false;
        s->link = Link::Up;
        s->backoffMs = s->config.backoffMinMs;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            ++s->stats.connections;
        }
        s->log("connected to mqtt://" + s->config.broker.host + ":" + std::to_string(s->config.broker.port) +
               ", publishing to " + s->base + "/");
        s->announce = true;  // from the loop, outside the client library's callback
    }

    static void onDisconnect(struct mosquitto*, void* obj, int) { self(obj)->linkLost(); }

    static void onPublish(struct mosquitto*, void* obj, int mid) {
        Impl* s = self(obj);
        if (s->controlInflight.erase(mid)) return;
        if (s->inflight.erase(mid)) {
            std::lock_guard<std::mutex> lock(s->mutex);
            ++s->stats.published;
        }
        s->wake.notify_all();
    }

    void control(const char* topic, const std::string& payload) {
        int mid = 0;
        const std::string t = base + topic;
        if (mosquitto_publish(mosq, &mid, t.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true) ==
            MOSQ_ERR_SUCCESS)
            controlInflight[mid] = true;
    }

    void linkLost() {
        if (link == Link::Up && !leaving) log("lost the broker; reconnecting");
        link = Link::Down;
        announce = false;
        controlInflight.clear();
        // What the broker did not acknowledge goes back to the front, oldest
        // first; it may arrive twice (the sequence number tells).
        if (!inflight.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = inflight.rbegin(); it != inflight.rend(); ++it) pending.push_front(it->second);
            std::stable_sort(pending.begin(), pending.end(),
                             [](const Entry& a, const Entry& b) { return a.frame->sequence < b.frame->sequence; });
            while (pending.size() > config.queueLimit) {
                pending.pop_front();
                ++stats.dropped;
            }
        }
        inflight.clear();
        nextAttempt = std::chrono::steady_clock::now() + std::chrono::milliseconds(backoffMs);
        backoffMs = std::min(backoffMs * 2, config.backoffMaxMs);
    }

    void destroyClient() {
        if (mosq) mosquitto_destroy(mosq);
        mosq = nullptr;
    }

    void connect() {
        // A fresh client each time: nothing of the last session is resent
        // behind the queue's back.
        destroyClient();
        mosq = mosquitto_new(config.clientId.c_str(), true, this);
        if (!mosq) {
            log("cannot create the MQTT client");
            linkLost();
            return;
        }
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        mosquitto_max_inflight_messages_set(mosq, static_cast<unsigned>(config.maxInflight) + 4);
        if (!config.username.empty())
            mosquitto_username_pw_set(mosq, config.username.c_str(),
                                      config.password.empty() ? nullptr : config.password.c_str());
        const std::string statusTopic = base + "/status";
        mosquitto_will_set(mosq, statusTopic.c_str(), 7, "offline", 1, true);
        mosquitto_connect_callback_set(mosq, &Impl::onConnect);
        mosquitto_disconnect_callback_set(mosq, &Impl::onDisconnect);
        mosquitto_publish_callback_set(mosq, &Impl::onPublish);
        const int rc = mosquitto_connect_async(mosq, config.broker.host.c_str(), config.broker.port,
                                               config.keepAliveS);
        if (rc != MOSQ_ERR_SUCCESS) {
            if (!refusedLogged)
                log("cannot reach mqtt://" + config.broker.host + ":" + std::to_string(config.broker.port) + ": " +
                    mosquitto_strerror(rc) + "; retrying");
            refusedLogged = true;
            linkLost();
            return;
        }
        link = Link::Connecting;
        connectStarted = std::chrono::steady_clock::now();
    }

    void pump() {
        if (announce && link == Link::Up) {
            announce = false;
            control("/instrument", instrumentJson(live.info(), live.mode()).dump());
            control("/status", "online");
        }
        while (link == Link::Up && static_cast<int>(inflight.size()) < config.maxInflight) {
            Entry e;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (pending.empty()) return;
                e = pending.front();
                pending.pop_front();
            }
            const std::string payload = spectrumJson(*e.frame).dump();
            const std::string topic = base + "/spectrum";
            int mid = 0;
            const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), config.qos, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                std::lock_guard<std::mutex> lock(mutex);
                pending.push_front(e);
                return;
            }
            if (config.qos == 0) {
                // At most once: done when handed to the client library.
                std::lock_guard<std::mutex> lock(mutex);
                ++stats.published;
            } else {
                inflight[mid] = e;
            }
        }
    }

    int run() {
        listener = live.feed().addListener([this](const std::shared_ptr<const Frame>& f) { onFrame(f); });
        while (!finished()) {
            const auto now = std::chrono::steady_clock::now();
            if (link == Link::Down && now >= nextAttempt) connect();
            if (link == Link::Connecting && now - connectStarted > std::chrono::seconds(10)) {
                log("no answer from the broker; retrying");
                linkLost();
            }
            if (link != Link::Down) {
                pump();
                const int rc = mosquitto_loop(mosq, 20, 1);
                if (rc != MOSQ_ERR_SUCCESS && link != Link::Down) linkLost();
                pump();
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait_until(lock, std::min(nextAttempt, now + std::chrono::milliseconds(100)),
                                [&] { return stopRequested; });
            }
            dropOld();
        }
        live.feed().removeListener(listener);
        if (link == Link::Up) {
            // Leave as a client that says so; the will is for going away
            // without a word.
            control("/status", "offline");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (link == Link::Up && !controlInflight.empty() && std::chrono::steady_clock::now() < until)
                if (mosquitto_loop(mosq, 20, 1) != MOSQ_ERR_SUCCESS) break;
            leaving = true;
            mosquitto_disconnect(mosq);
            mosquitto_loop(mosq, 20, 1);
        }
        destroyClient();
        return kExitOk;
    }
};

MqttPublisher::MqttPublisher(LiveInstrument& live, PublishConfig config)
    : impl_(std::make_unique<Impl>(live, std::move(config))) {}

MqttPublisher::~MqttPublisher() = default;

int MqttPublisher::run() { return impl_->run(); }

void MqttPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
}

PublishStats MqttPublisher::stats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    PublishStats s = impl_->stats;
    s.queued = impl_->pending.size();
    return s;
}

}  // namespace prismora::cli
