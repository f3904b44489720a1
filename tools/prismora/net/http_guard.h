// The HTTP server of `prismora serve` with limits of its own, so that slow
// or many clients can neither lock it up nor hold up its end:
//
// - every request (request line, headers and body) must arrive within one
//   deadline, however slowly its bytes trickle in;
// - connections that are not event streams are capped, in all and per
//   client address, counted as they are accepted (one thread does that, in
//   their order); one beyond the cap in all is answered 503 at once and
//   closed, one beyond its address's share after waiting a second for room;
// - an answer with an error status closes its connection, so that what
//   was left unread of the request is never taken for a second request;
// - shutdown() closes every client connection, so the server ends at once.
//
// Event streams have their own caps, in all and per client address
// (beginStream()).
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace prismora::cli {

struct ConnectionLimits {
    int maxConnections = 32;  // connections being served that are not event streams
    int maxPerClient = 8;     // of those, from one client address
    int maxStreams = 32;      // event streams
    int maxStreamsPerClient = 8;  // of those, from one client address
    std::chrono::milliseconds requestTimeout{10000};  // a whole request
    std::chrono::milliseconds readTimeout{5000};      // one read
    std::chrono::milliseconds writeTimeout{5000};     // one write
    std::chrono::milliseconds keepAlive{2000};        // idle between requests
};

struct ConnectionCounts {
    int connections = 0;
    int streams = 0;
    uint64_t refused = 0;    // over a cap
    uint64_t timedOut = 0;   // requests cut off at the deadline
};

class GuardedServer : public httplib::Server {
public:
    explicit GuardedServer(ConnectionLimits limits);
    ~GuardedServer() override;

    // From a handler: turns the request's connection into an event stream,
    // which no longer counts against the connection caps.  False when
    // maxStreams streams are open already, or maxStreamsPerClient from the
    // request's address (or not called from a handler); `why` then says
    // which.
    bool beginStream(std::string* why = nullptr);

    // Accepts and serves until shutdown().  Call after bind_to_port() or
    // bind_to_any_port(); not listen_after_bind().
    void run();

    // Stops accepting and closes every client connection.  From any
    // thread; idempotent.
    void shutdown();

    ConnectionCounts counts() const;

private:
    struct Connection;
    struct Waiting {
        socket_t sock;
        std::string address;
        std::chrono::steady_clock::time_point until;
    };
    // On the accepting thread, in the order of the connections: served,
    // waiting for its address's share, or refused.
    void admit(socket_t sock, const std::string& address);
    void expireWaiting();
    // mutex_ held:
    bool roomLocked(const std::string& address) const;
    void startLocked(socket_t sock, const std::string& address);
    void refuseLocked(socket_t sock, std::string why);
    void admitWaitingLocked();
    void serve(socket_t sock, const std::string& address);
    void serveConnection(Connection& c);
    void refuse(socket_t sock, const std::string& why);
    // The connection the calling worker thread serves, for beginStream()
    // and the answer's last look.
    static thread_local Connection* current_;

    const ConnectionLimits limits_;
    mutable std::mutex mutex_;  // guards what follows
    bool stopping_ = false;
    std::set<socket_t> sockets_;
    std::deque<Waiting> waiting_;
    httplib::ThreadPool* pool_ = nullptr;  // while run() runs
    std::map<std::string, int> perClient_;
    std::map<std::string, int> streamsPerClient_;
    ConnectionCounts counts_;
};

}  // namespace prismora::cli
