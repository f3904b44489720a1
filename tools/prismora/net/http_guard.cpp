#include "prismora/net/http_guard.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace prismora::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a connection beyond its address's share waits for room.
constexpr std::chrono::milliseconds kWaitForShare{1000};

int pollMs(std::chrono::milliseconds ms) {
    return static_cast<int>(std::clamp<long long>(ms.count(), 0, 60 * 60 * 1000));
}

// POLLIN/POLLOUT within `ms`, or the socket closed or failed (then true
// too: the next read or write tells).
bool waitFor(socket_t sock, short events, std::chrono::milliseconds ms) {
    pollfd p{sock, events, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, pollMs(ms));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

void addressOf(socket_t sock, bool peer, std::string& ip, int& port) {
    sockaddr_storage a{};
    socklen_t len = sizeof(a);
    const int rc = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    ip.clear();
    port = -1;
    if (rc != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        if (::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text))) ip = text;
        port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text))) ip = text;
        port = ntohs(v6->sin6_port);
    }
}

// A connection's socket with a deadline for the request being read: each
// read waits at most the read time-out and never past the deadline, so a
// client sending a byte now and then cannot keep a request open for ever.
class DeadlineStream : public httplib::Stream {
public:
    DeadlineStream(socket_t sock, const ConnectionLimits& limits) : sock_(sock), limits_(limits), buffer_(4096) {}

    void startRequest() {
        deadline_ = Clock::now() + limits_.requestTimeout;
        expired_ = false;
    }
    bool expired() const { return expired_; }
    // Bytes of the next request read already (sent along with this one).
    bool buffered() const { return offset_ < filled_; }

    bool is_readable() const override {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
        if (left.count() <= 0) {
            expired_ = true;
            return false;
        }
        if (waitFor(sock_, POLLIN, std::min(left, limits_.readTimeout))) return true;
        if (Clock::now() >= deadline_) expired_ = true;
        return false;
    }

    bool is_writable() const override { return waitFor(sock_, POLLOUT, limits_.writeTimeout) && alive(); }

    ssize_t read(char* ptr, size_t size) override {
        if (offset_ < filled_) {
            const size_t n = std::min(size, filled_ - offset_);
            std::memcpy(ptr, buffer_.data() + offset_, n);
            offset_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!is_readable()) return -1;
        offset_ = filled_ = 0;
        ssize_t n;
        do {
            n = ::recv(sock_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return n;
        filled_ = static_cast<size_t>(n);
        return read(ptr, size);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { addressOf(sock_, false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // False once the client closed its side with nothing left to read.
    bool alive() const {
        if (!waitFor(sock_, POLLIN, std::chrono::milliseconds(0))) return true;
        char c;
        return ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    socket_t sock_;
    const ConnectionLimits& limits_;
    Clock::time_point deadline_ = Clock::now();
    mutable bool expired_ = false;
    std::vector<char> buffer_;
    size_t offset_ = 0;
    size_t filled_ = 0;
};

}  // namespace

struct GuardedServer::Connection {
    Connection(socket_t s, std::string a, const ConnectionLimits& limits)
        : sock(s), address(std::move(a)), stream(s, limits) {}
    socket_t sock;
    std::string address;
    DeadlineStream stream;
    bool isStream = false;    // an event stream now
    bool closeAfter = false;  // answered with an error: nothing more on it
};

thread_local GuardedServer::Connection* GuardedServer::current_ = nullptr;

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
    set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.status < 400 || !current_) return;
        // What the request still held (a body not read, say) must not be
        // read as a request of its own.
        current_->closeAfter = true;
        res.headers.erase("Keep-Alive");
        res.set_header("Connection", "close");
    });
}

GuardedServer::~GuardedServer() {
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
}

bool GuardedServer::beginStream(std::string* why) {
    Connection* c = current_;
    if (!c) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (c->isStream) return true;
    auto refused = [&](std::string text) {
        if (why) *why = std::move(text);
        return false;
    };
    if (counts_.streams >= limits_.maxStreams)
        return refused("too many event streams open (" + std::to_string(limits_.maxStreams) + ")");
    int& fromAddress = streamsPerClient_[c->address];
    if (fromAddress >= limits_.maxStreamsPerClient)
        return refused("too many event streams from " + c->address + " (" +
                       std::to_string(limits_.maxStreamsPerClient) + " at once)");
    ++fromAddress;
    c->isStream = true;
    ++counts_.streams;
    --counts_.connections;
    if (--perClient_[c->address] <= 0) perClient_.erase(c->address);
    admitWaitingLocked();
    return true;
}

void GuardedServer::run() {
    // Every connection the caps let in has a thread, and a few more answer
    // the ones beyond; none waits behind a slow client.
    httplib::ThreadPool pool(static_cast<size_t>(limits_.maxConnections + limits_.maxStreams) + 8);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pool_ = &pool;
    }
    const socket_t listener = svr_sock_;
    while (listener != INVALID_SOCKET) {
        expireWaiting();
        if (!waitFor(listener, POLLIN, std::chrono::milliseconds(100))) continue;
        const socket_t sock = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: the connections being served
                // give theirs back.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            break;  // shut down
        }
        // A blocking send waits no longer than a write may.
        timeval tv{};
        tv.tv_sec = static_cast<time_t>(limits_.writeTimeout.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>(limits_.writeTimeout.count() % 1000 * 1000);
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        std::string address;
        int port = 0;
        addressOf(sock, true, address, port);
        admit(sock, address);
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const Waiting& w : waiting_) ::close(w.sock);
        waiting_.clear();
        pool_ = nullptr;
    }
    pool.shutdown();
    // Under the lock: shutdown() may be looking at it from another thread.
    std::lock_guard<std::mutex> lock(mutex_);
    const socket_t s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) ::close(s);
}

void GuardedServer::shutdown() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The accepting thread's accept() returns; it closes the socket.
    const socket_t listener = svr_sock_;
    if (listener != INVALID_SOCKET) ::shutdown(listener, SHUT_RDWR);
    // Reads and writes under way return at once; each socket is closed by
    // its worker, which takes it out of the set first.
    for (socket_t s : sockets_) ::shutdown(s, SHUT_RDWR);
}

ConnectionCounts GuardedServer::counts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

bool GuardedServer::roomLocked(const std::string& address) const {
    const auto there = perClient_.find(address);
    return counts_.connections < limits_.maxConnections &&
           (there == perClient_.end() || there->second < limits_.maxPerClient);
}

void GuardedServer::startLocked(socket_t sock, const std::string& address) {
    ++counts_.connections;
    ++perClient_[address];
    sockets_.insert(sock);
    pool_->enqueue([this, sock, address] { serve(sock, address); });
}

void GuardedServer::refuseLocked(socket_t sock, std::string why) {
    ++counts_.refused;
    pool_->enqueue([this, sock, why = std::move(why)] { refuse(sock, why); });
}

void GuardedServer::admit(socket_t sock, const std::string& address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
        ::close(sock);
    } else if (counts_.connections >= limits_.maxConnections) {
        refuseLocked(sock, "too many connections (" + std::to_string(limits_.maxConnections) + " at once)");
    } else if (!roomLocked(address)) {
        // Its address has its share: it waits a moment for one of them to
        // end or become an event stream (a page opening its streams at
        // once), then is refused.  Waiting takes no thread.
        if (waiting_.size() < static_cast<size_t>(limits_.maxConnections))
            waiting_.push_back({sock, address, Clock::now() + kWaitForShare});
        else
            refuseLocked(sock, "too many connections from " + address);
    } else {
        startLocked(sock, address);
    }
}

void GuardedServer::admitWaitingLocked() {
    for (auto it = waiting_.begin(); it != waiting_.end() && pool_;) {
        if (roomLocked(it->address)) {
            startLocked(it->sock, it->address);
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

void GuardedServer::expireWaiting() {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        if (now >= it->until) {
            refuseLocked(it->sock, "too many connections from " + it->address + " (" +
                                       std::to_string(limits_.maxPerClient) + " at once)");
            it = waiting_.erase(it);
        } else {
            ++it;
        }
    }
}

void GuardedServer::serve(socket_t sock, const std::string& address) {
    Connection c(sock, address, limits_);
    current_ = &c;
    serveConnection(c);
    current_ = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sockets_.erase(sock);
        if (c.isStream) {
            --counts_.streams;
            if (--streamsPerClient_[address] <= 0) streamsPerClient_.erase(address);
        } else {
            --counts_.connections;
            if (--perClient_[address] <= 0) perClient_.erase(address);
        }
        if (c.stream.expired()) ++counts_.timedOut;
        admitWaitingLocked();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

void GuardedServer::serveConnection(Connection& c) {
    // As many requests as set_keep_alive_max_count() allows.
    for (size_t left = std::max<size_t>(keep_alive_max_count_, 1); left > 0; --left) {
        // Idle until the next request begins; shutdown() wakes this.
        if (!c.stream.buffered() && !waitFor(c.sock, POLLIN, limits_.keepAlive)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) return;
        }
        c.stream.startRequest();
        bool closed = false;
        const bool ok = process_request(c.stream, left == 1, closed, nullptr);
        if (!ok || closed || c.closeAfter || c.isStream || c.stream.expired()) return;
    }
}

void GuardedServer::refuse(socket_t sock, const std::string& why) {
    const std::string body = "{\"error\":\"" + why + "\"}";
    const std::string reply = "HTTP/1.1 503 Service Unavailable\r\n"
                              "Content-Type: application/json\r\n"
                              "Cache-Control: no-store\r\n"
                              "Retry-After: 1\r\n"
                              "Connection: close\r\n"
                              "Content-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
    // The answer fits in the socket's buffer: this never waits.
    (void)::send(sock, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(sock, SHUT_WR);
    // Read what the client sent meanwhile (briefly, a little), so that
    // closing does not reset the connection before it read the answer.
    const auto until = Clock::now() + std::chrono::milliseconds(100);
    char scratch[4096];
    size_t total = 0;
    while (total < 64 * 1024) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0 || !waitFor(sock, POLLIN, left)) break;
        const ssize_t n = ::recv(sock, scratch, sizeof(scratch), MSG_DONTWAIT);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    ::close(sock);
}

}  // namespace prismora::cli
