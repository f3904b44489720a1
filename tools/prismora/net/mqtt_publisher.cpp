#include "prismora/net/mqtt_publisher.h"

#include "prismora/net/spectrum_json.h"
#include "prismora/run/options.h"
#include "prismora/system/status.h"
#include "prismora/system/wake_latency.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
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

std::string topicProblem(const std::string& topic) {
    if (topic.empty()) return "a topic cannot be empty";
    if (topic.size() > 65535) return "a topic has at most 65535 bytes";
    if (topic.find('\0') != std::string::npos) return "a topic cannot hold a NUL character";
    if (topic.find_first_of("+#") != std::string::npos)
        return "a topic cannot hold the wildcards + and #";
    if (topic.front() == '$') return "topics beginning with $ are the broker's own ($SYS); brokers drop what clients publish there";
    // The client library's own test: well-formed UTF-8 without control
    // characters or non-characters, as MQTT asks of topic names.
    if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS)
        return "a topic must be UTF-8 text without control characters";
    if (mosquitto_pub_topic_check2(topic.data(), topic.size()) != MOSQ_ERR_SUCCESS) return "not a topic name";
    return "";
}

size_t frameBytes(const Frame& f) {
    return sizeof(Frame) + f.serial.capacity() +
           (f.wavelengths.capacity() + f.values.capacity()) * sizeof(double);
}

namespace {

struct Entry {
    std::shared_ptr<const Frame> frame;
    size_t bytes = 0;
};

// Errors of mosquitto_publish that no retry can clear.
bool permanentPublishError(int rc) {
    switch (rc) {
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_MALFORMED_UTF8:
    case MOSQ_ERR_OVERSIZE_PACKET:
    case MOSQ_ERR_QOS_NOT_SUPPORTED:
    case MOSQ_ERR_NOT_SUPPORTED:
    case MOSQ_ERR_RETAIN_NOT_SUPPORTED: return true;
    default: return false;
    }
}

// How long a summary of drops waits for the next.
constexpr auto kDropReportInterval = std::chrono::seconds(10);

// A pipe the reader writes a byte into when a spectrum is queued, so that
// the network thread, waiting for the broker's socket, wakes at once.
class WakePipe {
public:
    WakePipe() {
        if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ~WakePipe() {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    int readEnd() const { return fds_[0]; }
    void signal() const {
        if (fds_[1] < 0) return;
        // Full means a wake-up is pending already.
        const ssize_t n = ::write(fds_[1], "", 1);
        static_cast<void>(n);
    }
    void drain() const {
        char buffer[64];
        if (fds_[0] >= 0)
            while (::read(fds_[0], buffer, sizeof buffer) > 0) {
            }
    }

private:
    int fds_[2] = {-1, -1};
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
    WakePipe wakePipe;
    std::string base;  // <prefix>/<serial>
    int listener = 0;

    // Shared with the instrument's reader thread.
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Entry> pending;
    size_t pendingBytes = 0;
    PublishStats stats;
    bool stopRequested = false;
    uint64_t accepted = 0;

    // Network thread only.
    struct mosquitto* mosq = nullptr;
    enum class Link { Down, Connecting, Up } link = Link::Down;
    std::map<int, Entry> inflight;
    std::map<int, bool> controlInflight;  // identity, status: mid -> true
    std::chrono::steady_clock::time_point nextAttempt{};
    std::chrono::steady_clock::time_point connectStarted{};
    int backoffMs = 0;
    // What the log last said of the link; a line only when that changes.
    std::string linkReported;
    std::string fatal;  // a publish error no retry can clear
    std::string publishErrorReported;
    uint64_t droppedLogged = 0;
    std::chrono::steady_clock::time_point dropReported{};
    bool leaving = false;
    bool refused = false;  // the broker answered the connect with a refusal
    // MQTT 5 until a broker says it speaks only 3.1.1.
    int protocol = MQTT_PROTOCOL_V5;
    bool announce = false;  // identity and "online" due after a connection
    std::string statusShown;  // the status topic's last payload

    Impl(LiveInstrument& l, PublishConfig c) : live(l), config(std::move(c)) {
        base = config.topicPrefix + "/" + topicLevel(live.info().serial);
        backoffMs = config.backoffMinMs;
    }

    void log(const std::string& line) const {
        if (config.log) config.log(line);
    }

    // Drops the oldest until the queue keeps to both limits.  mutex held.
    void trimLocked() {
        while (!pending.empty() && (pending.size() > config.queueLimit || pendingBytes > config.queueBytes)) {
            pendingBytes -= pending.front().bytes;
            pending.pop_front();
            ++stats.dropped;
        }
    }

    void onFrame(const std::shared_ptr<const Frame>& frame) {
        // Calibrated values whose blank no longer fits the settings (or
        // that have none) are never published.
        if (frame->calibration == FrameCalibration::Stale || frame->calibration == FrameCalibration::None)
            return;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (config.count > 0 && accepted >= static_cast<uint64_t>(config.count)) return;
            ++accepted;
            ++stats.collected;
            const Entry e{frame, frameBytes(*frame)};
            pending.push_back(e);
            pendingBytes += e.bytes;
            trimLocked();
        }
        wake.notify_all();
        wakePipe.signal();
    }

    std::string queueLimits() const {
        return std::to_string(config.queueLimit) + " spectra or " + std::to_string(config.queueBytes >> 20) + " MiB";
    }

    void reportDrops() {
        // From the network thread, so the reader never logs; the first drop
        // at once, then a summary now and then.
        uint64_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            dropped = stats.dropped;
        }
        if (dropped == droppedLogged) return;
        const auto now = std::chrono::steady_clock::now();
        if (droppedLogged > 0 && now - dropReported < kDropReportInterval) return;
        log("queue full (" + queueLimits() + "): dropped the oldest, " + std::to_string(dropped) + " dropped so far" +
            (droppedLogged ? " (" + std::to_string(dropped - droppedLogged) + " since the last report)" : ""));
        droppedLogged = dropped;
        dropReported = now;
    }

    // One line when the link's trouble changes, none while it stays the same.
    void reportLink(const std::string& line) {
        if (line == linkReported) return;
        linkReported = line;
        log(line);
    }

    std::string brokerUrl() const {
        return "mqtt://" + config.broker.host + ":" + std::to_string(config.broker.port);
    }

    // A publish that failed: fatal when no retry can clear it, otherwise
    // said once and retried.
    void publishFailed(const std::string& topic, int rc) {
        const std::string what = std::string("cannot publish to ") + topic + ": " + mosquitto_strerror(rc);
        if (permanentPublishError(rc)) {
            if (fatal.empty()) fatal = what;
            return;
        }
        if (what != publishErrorReported) log(what + "; retrying");
        publishErrorReported = what;
    }

    bool finished() const {
        if (!fatal.empty()) return true;
        std::lock_guard<std::mutex> lock(mutex);
        if (stopRequested) return true;
        return config.count > 0 && accepted >= static_cast<uint64_t>(config.count) && pending.empty() &&
               inflight.empty();
    }

    static Impl* self(void* obj) { return static_cast<Impl*>(obj); }

    static std::string reason(int rc) {
        if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
        return mosquitto_strerror(rc);
    }

    static void onConnect(struct mosquitto*, void* obj, int rc) {
        Impl* s = self(obj);
        if (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION && s->protocol == MQTT_PROTOCOL_V5) {
            // A broker of MQTT 3.1.1 only (its limits are then not known).
            s->log("the broker does not speak MQTT 5; connecting with MQTT 3.1.1");
            s->protocol = MQTT_PROTOCOL_V311;
            s->refused = true;
            return;
        }
        if (rc != 0) {
            // MQTT 5 reason codes of a refusal are 128 and above.
            s->reportLink(std::string("the broker refused the connection: ") +
                          (rc >= 128 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc)) + "; retrying");
            s->refused = true;
            return;  // the broker closes the link; the disconnect callback follows
        }
        s->link = Link::Up;
        s->backoffMs = s->config.backoffMinMs;
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            ++s->stats.connections;
        }
        s->linkReported.clear();
        s->log("connected to " + s->brokerUrl() + ", publishing to " + s->base + "/");
        s->announce = true;  // from the loop, outside the client library's callback
    }

    static void onDisconnect(struct mosquitto*, void* obj, int rc) { self(obj)->linkLost(rc); }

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
        const int rc =
            mosquitto_publish(mosq, &mid, t.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true);
        if (rc == MOSQ_ERR_SUCCESS)
            controlInflight[mid] = true;
        else
            publishFailed(t, rc);
    }

    // The link went down (rc: the client library's reason) or never came up.
    void linkLost(int rc) {
        if (link == Link::Up && !leaving) {
            reportLink("lost the broker; reconnecting");
        } else if (link == Link::Connecting && !refused) {
            // Connected over TCP perhaps, but no answer to the MQTT connect.
            if (rc == MOSQ_ERR_KEEPALIVE || rc == MOSQ_ERR_TIMEOUT)
                reportLink("no answer from the broker at " + brokerUrl() + "; retrying");
            else
                reportLink("cannot reach " + brokerUrl() + ": " + reason(rc) + "; retrying");
        }
        refused = false;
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
            for (const auto& [mid, e] : inflight) pendingBytes += e.bytes;
            trimLocked();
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
            reportLink("cannot create the MQTT client; retrying");
            linkLost(MOSQ_ERR_NOMEM);
            return;
        }
        // MQTT 5: the broker's limits (largest packet, highest QoS, whether
        // it keeps retained messages) come with its CONNACK, so a spectrum
        // it cannot take is refused here with a reason, where over MQTT
        // 3.1.1 the broker drops the link and the same spectrum is sent
        // again after every reconnection.
        mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, protocol);
        // Each spectrum leaves at once: with Nagle's algorithm on (the client
        // library's default) a message's last segment waits for the ACK of
        // the one before, and at QoS 0 nothing comes back to carry it but
        // the broker's delayed ACK.
        mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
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
        link = Link::Connecting;
        if (rc != MOSQ_ERR_SUCCESS) {
            linkLost(rc);
            return;
        }
        connectStarted = std::chrono::steady_clock::now();
    }

    // "online", or while a calibrated mode's blank no longer fits the
    // settings "online; calibration stale: <what changed>".
    std::string statusPayload() const {
        const LiveStatus s = live.status();
        if (s.calibration == FrameCalibration::Stale) return "online; calibration stale: " + s.message;
        return "online";
    }

    void pump() {
        if (announce && link == Link::Up) {
            announce = false;
            nlohmann::json instrument = instrumentJson(live.info(), live.mode());
            const LiveSettings settings = live.status().settings;
            instrument["corrections"] = {{"nonlinearity", settings.nonlinearity},
                                         {"stray_light", settings.strayLight}};
            instrument["trigger_mode"] = kTriggerModeNames[std::clamp(settings.triggerMode, 0, 3)];
            instrument["trigger_timeout_ms"] = settings.triggerTimeoutMs;
            control("/instrument", instrument.dump());
            statusShown = statusPayload();
            control("/status", statusShown);
        } else if (link == Link::Up && needsBlank(live.mode())) {
            const std::string now = statusPayload();
            if (now != statusShown) {
                statusShown = now;
                control("/status", statusShown);
            }
        }
        while (link == Link::Up && static_cast<int>(inflight.size()) < config.maxInflight) {
            Entry e;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (pending.empty()) return;
                e = pending.front();
                pending.pop_front();
                pendingBytes -= e.bytes;
            }
            const std::string payload = config.binary ? spectrumBinary(*e.frame) : spectrumJson(*e.frame);
            const std::string topic = base + "/spectrum";
            int mid = 0;
            const int rc = mosquitto_publish(mosq, &mid, topic.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), config.qos, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    pending.push_front(e);
                    pendingBytes += e.bytes;
                }
                publishFailed(topic, rc);
                return;
            }
            publishErrorReported.clear();
            if (config.qos == 0) {
                // At most once: done when handed to the client library.
                std::lock_guard<std::mutex> lock(mutex);
                ++stats.published;
            } else {
                inflight[mid] = e;
            }
        }
    }

    // The client library's loop, woken by the broker's socket or by a
    // spectrum queued (the wake pipe), at the latest after `timeoutMs`.
    int service(int timeoutMs) {
        const int sock = mosquitto_socket(mosq);
        if (sock < 0) return MOSQ_ERR_NO_CONN;
        pollfd fds[2] = {};
        fds[0].fd = sock;
        fds[0].events = static_cast<short>(POLLIN | (mosquitto_want_write(mosq) ? POLLOUT : 0));
        fds[1].fd = wakePipe.readEnd();
        fds[1].events = POLLIN;
        const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeoutMs);
        if (n < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
        if (fds[1].revents) wakePipe.drain();
        int rc = MOSQ_ERR_SUCCESS;
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq) >= 0 && mosquitto_want_write(mosq))
            rc = mosquitto_loop_write(mosq, 1);
        if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq);
        return rc;
    }

    int run() {
        // Woken for every queued spectrum.
        preferPromptWakeUps();
        listener = live.feed().addListener([this](const std::shared_ptr<const Frame>& f) { onFrame(f); });
        while (!finished()) {
            const auto now = std::chrono::steady_clock::now();
            if (link == Link::Down && now >= nextAttempt) connect();
            if (link == Link::Connecting &&
                now - connectStarted > std::chrono::milliseconds(config.connectTimeoutMs))
                linkLost(MOSQ_ERR_TIMEOUT);
            if (link != Link::Down) {
                pump();
                const int rc = service(20);
                if (rc != MOSQ_ERR_SUCCESS && link != Link::Down) linkLost(rc);
                pump();
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait_until(lock, std::min(nextAttempt, now + std::chrono::milliseconds(100)),
                                [&] { return stopRequested; });
            }
            reportDrops();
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
        if (!fatal.empty()) {
            std::lock_guard<std::mutex> lock(mutex);
            stats.queued = pending.size();
            return kExitFailed;
        }
        return kExitOk;
    }
};

MqttPublisher::MqttPublisher(LiveInstrument& live, PublishConfig config)
    : impl_(std::make_unique<Impl>(live, std::move(config))) {}

MqttPublisher::~MqttPublisher() = default;

int MqttPublisher::run() { return impl_->run(); }

std::string MqttPublisher::error() const { return impl_->fatal; }

void MqttPublisher::stop() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopRequested = true;
    }
    impl_->wake.notify_all();
    impl_->wakePipe.signal();
}

PublishStats MqttPublisher::stats() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    PublishStats s = impl_->stats;
    s.queued = impl_->pending.size();
    return s;
}

}  // namespace prismora::cli
