// prismora serve, run as a user runs it: the JSON API, the token, the event
// stream under many clients and clients that leave, an unplugged and
// replugged instrument, and the live page in headless Chromium.
#include "net_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace prismora::cli::testing {
namespace {

const char* const kToken = "0123456789abcdef-test-token";

struct Served {
    std::unique_ptr<Child> process;
    int port = 0;
};

// `prismora serve` with these arguments, and the port it serves on.
Served serveWith(const std::vector<std::string>& args, Child::Options options = {}) {
    Served s;
    s.process = startPrismora(args, std::move(options));
    s.port = servedPort(*s.process);
    return s;
}

Served serve(const std::vector<std::string>& more = {}, Child::Options options = {}) {
    std::vector<std::string> args = {"serve", "--simulate", "1c6b:0009", "--time-scale", "0.01", "--port", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return serveWith(args, std::move(options));
}

httplib::Client client(int port) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(60);
    c.set_connection_timeout(30);
    return c;
}

nlohmann::json getJson(int port, const std::string& path, int* status = nullptr) {
    auto c = client(port);
    const auto res = c.Get(path.c_str());
    if (!res) return nullptr;
    if (status) *status = res->status;
    return nlohmann::json::parse(res->body, nullptr, false);
}

// Posts a body; returns the status (0 when the request failed).
int post(int port, const std::string& path, const std::string& body, const std::string& token = "",
         const std::string& type = "application/json", std::string* reply = nullptr) {
    auto c = client(port);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const auto res = c.Post(path.c_str(), headers, body, type.c_str());
    if (!res) return 0;
    if (reply) *reply = res->body;
    return res->status;
}

// Waits until GET /api/spectrum answers with a spectrum whose `check` holds.
nlohmann::json waitForSpectrum(int port, const std::function<bool(const nlohmann::json&)>& check = {}) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const nlohmann::json j = getJson(port, "/api/spectrum", &status);
        if (status == 200 && j.is_object() && (!check || check(j))) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

nlohmann::json waitForStatus(int port, const std::function<bool(const nlohmann::json&)>& check) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        const nlohmann::json j = getJson(port, "/api/status");
        if (j.is_object() && check(j)) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return nullptr;
}

// Reads the event stream, handing each spectrum event (its text) to
// `onSpectrum` while that returns true, or until the stream ends.  Leaving
// the receiver closes the connection mid-stream.
void readSpectrumEvents(int port, const std::function<bool(const std::string& event)>& onSpectrum) {
    auto c = client(port);
    std::string buffer;
    bool more = true;
    c.Get("/api/stream", [&](const char* data, size_t length) {
        buffer.append(data, length);
        size_t end;
        while (more && (end = buffer.find("\n\n")) != std::string::npos) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (event.find("event: spectrum") != std::string::npos) more = onSpectrum(event);
        }
        return more;
    });
}

// The ids of the first `events` spectrum events (fewer if the stream ends).
std::vector<uint64_t> streamSpectra(int port, size_t events) {
    std::vector<uint64_t> ids;
    readSpectrumEvents(port, [&](const std::string& event) {
        const size_t id = event.find("\nid: ");
        if (id != std::string::npos) ids.push_back(std::stoull(event.substr(id + 5)));
        return ids.size() < events;
    });
    return ids;
}

// Raw TCP clients of the server, each from a loopback address of its own
// choosing (127.0.0.2, ...: other clients as far as the server can tell).
// A background thread sends each one's request a byte a second, as a slow
// or hostile client does, or all at once, and keeps what comes back.
class RawClients {
public:
    struct Client {
        int fd = -1;
        std::string request;
        size_t sent = 0;
        std::string received;  // the first 4 KB
        bool closed = false;   // by the server
    };

    explicit RawClients(int port) : port_(port), thread_([this] { loop(); }) {}
    ~RawClients() {
        done_ = true;
        thread_.join();
        for (Client& c : clients_)
            if (c.fd >= 0) ::close(c.fd);
    }

    // Connects `n` clients from `from`; the first byte goes at once (else
    // an idle connection is closed), the rest a byte a second, or all at
    // once with `whole`.  False when one could not connect.
    bool open(const std::string& from, int n, const std::string& request, bool whole = false) {
        for (int i = 0; i < n; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            ::inet_pton(AF_INET, from.c_str(), &a.sin_addr);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
                ::close(fd);
                return false;
            }
            Client c;
            c.fd = fd;
            c.request = request;
            c.sent = whole ? request.size() : 1;
            if (::send(fd, request.data(), c.sent, MSG_NOSIGNAL) != static_cast<ssize_t>(c.sent)) return false;
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(std::move(c));
        }
        return true;
    }

    // Waits until `done` holds for the clients (index range [first, last)).
    bool waitFor(size_t first, size_t last, const std::function<bool(const std::vector<Client>&)>& done) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (last <= clients_.size() &&
                    done(std::vector<Client>(clients_.begin() + static_cast<long>(first),
                                             clients_.begin() + static_cast<long>(last))))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::vector<Client> clients() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return clients_;
    }

    static size_t count(const std::vector<Client>& clients, const std::function<bool(const Client&)>& what) {
        return static_cast<size_t>(std::count_if(clients.begin(), clients.end(), what));
    }
    static bool refused(const Client& c) { return c.closed && c.received.rfind("HTTP/1.1 503", 0) == 0; }
    // Closed by the server before its request was all sent, unanswered.
    static bool cutOff(const Client& c) { return c.closed && c.received.empty() && c.sent < c.request.size(); }
    static bool stillOpen(const Client& c) { return !c.closed; }
    static bool streaming(const Client& c) { return c.received.find("event: status") != std::string::npos; }
    // Client i goes away.
    void close(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        Client& c = clients_.at(i);
        if (c.fd >= 0) ::close(c.fd);
        c.fd = -1;
        c.closed = true;
    }
    // For a failure's message.
    std::string describe(size_t first, size_t last) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string text;
        for (size_t i = first; i < last && i < clients_.size(); ++i) {
            const Client& c = clients_[i];
            text += std::to_string(i) + (c.closed ? " closed" : " open") + ", sent " + std::to_string(c.sent) +
                    ", received \"" + c.received.substr(0, 40) + "\"\n";
        }
        return text;
    }

private:
    void loop() {
        auto nextByte = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!done_) {
            std::vector<pollfd> fds;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                for (const Client& c : clients_) fds.push_back({c.closed ? -1 : c.fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 50);
            const bool drip = std::chrono::steady_clock::now() >= nextByte;
            if (drip) nextByte += std::chrono::seconds(1);
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < fds.size(); ++i) {
                Client& c = clients_[i];
                if (c.closed) continue;
                if (fds[i].revents) {
                    char buffer[16384];
                    const ssize_t n = ::recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                    if (n > 0 && c.received.size() < 4096) c.received.append(buffer, static_cast<size_t>(n));
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) c.closed = true;
                }
                if (drip && !c.closed && c.sent < c.request.size()) {
                    if (::send(c.fd, c.request.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
                }
            }
        }
    }

    const int port_;
    mutable std::mutex mutex_;
    std::vector<Client> clients_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A request that takes minutes at a byte a second.
const std::string kSlowRequest =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(200, 'x') + "\r\n\r\n";
const std::string kStreamRequest = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Sends `request` whole from 127.0.0.1 and returns all that came back
// until the server closed the connection (by then it no longer counts it).
std::string sendWhole(int port, const std::string& request) {
    RawClients raw(port);
    if (!raw.open("127.0.0.1", 1, request, true)) return "";
    raw.waitFor(0, 1, [](const auto& c) { return c[0].closed; });
    return raw.clients()[0].received;
}

size_t responses(const std::string& received) {
    size_t n = 0;
    for (size_t at = received.find("HTTP/1.1 "); at != std::string::npos; at = received.find("HTTP/1.1 ", at + 1))
        ++n;
    return n;
}

std::string postRequest(const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
const std::string kStatusRequest = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Forty connections sending a byte a second once locked the server up and
// kept SIGTERM from ending it.  Now they hold only their share, the rest is
// refused at once, the API answers and SIGTERM ends the server while they
// are still at it.
TEST(Serve, SlowClientsNeitherLockTheServerNorHoldUpItsEnd) {
    // A deadline far off: only the caps and the shutdown are at work here;
    // one address may have all the streams.
    Served s = serve({"--request-timeout", "120", "--max-streams-per-client", "32"});
    ASSERT_GT(s.port, 0) << s.process->describe();
    RawClients raw(s.port);
    // A full house of viewers, as many as --max-streams lets in (32), all
    // at once from one address: beyond its share of connections (8) they
    // wait until the first have become streams.
    ASSERT_TRUE(raw.open("127.0.0.1", 32, kStreamRequest, true));
    ASSERT_TRUE(raw.waitFor(0, 32, [](const auto& c) { return RawClients::count(c, RawClients::streaming) == 32; }))
        << s.process->describe() << raw.describe(0, 32);

    // One address: 8 held, the rest answered 503 after a second's wait.
    ASSERT_TRUE(raw.open("127.0.0.2", 12, kSlowRequest));
    ASSERT_TRUE(raw.waitFor(32, 44, [](const auto& c) { return RawClients::count(c, RawClients::refused) == 4; }))
        << raw.describe(32, 44);
    EXPECT_EQ(RawClients::count(raw.clients(), RawClients::stillOpen), 32u + 8u);
    // (Each answer is read to the end of its connection, so the next
    // clients find its place free.)
    const std::string status = sendWhole(s.port, kStatusRequest);
    EXPECT_EQ(status.rfind("HTTP/1.1 200", 0), 0u) << status;
    const std::string changed = sendWhole(s.port, postRequest("/api/settings", R"({"scans": 2})"));
    EXPECT_EQ(changed.rfind("HTTP/1.1 200", 0), 0u) << changed;
    EXPECT_NE(changed.find(R"("scans":2)"), std::string::npos) << changed;

    // Three more addresses fill the connections (32); beyond, everyone is
    // refused at once, the loopback address of the API clients too.
    for (const char* from : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) ASSERT_TRUE(raw.open(from, 8, kSlowRequest));
    ASSERT_TRUE(raw.open("127.0.0.6", 4, kSlowRequest));
    ASSERT_TRUE(raw.waitFor(68, 72, [](const auto& c) { return RawClients::count(c, RawClients::refused) == 4; }))
        << raw.describe(32, 72);
    const std::string refused = sendWhole(s.port, postRequest("/api/settings", R"({"scans": 3})"));
    EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
    EXPECT_NE(refused.find("too many connections"), std::string::npos) << refused;
    const auto before = raw.clients();
    EXPECT_EQ(RawClients::count(before, RawClients::stillOpen), 32u + 32u);
    EXPECT_EQ(RawClients::count(before, RawClients::refused), 8u);

    // SIGTERM while 64 clients hold on: every connection closed, the
    // server gone, long before any slow request could have ended.
    const auto sent = std::chrono::steady_clock::now();
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
    const auto took = std::chrono::steady_clock::now() - sent;
    std::cout << "SIGTERM to exit with 32 streams and 32 slow clients: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_TRUE(raw.waitFor(0, 72, [](const auto& c) { return RawClients::count(c, RawClients::stillOpen) == 0; }));
}

// Event streams have a share per client address too (8 of the 32 by
// default, as the other connections): one beyond it is answered 503 saying
// why, other addresses keep theirs, and a stream that ends makes room.
TEST(Serve, EventStreamsHaveAShareOfTheirOwnPerClientAddress) {
    Served s = serve();
    ASSERT_GT(s.port, 0) << s.process->describe();
    RawClients raw(s.port);
    ASSERT_TRUE(raw.open("127.0.0.2", 10, kStreamRequest, true));
    ASSERT_TRUE(raw.waitFor(0, 10, [](const auto& c) {
        return RawClients::count(c, RawClients::streaming) == 8 && RawClients::count(c, RawClients::refused) == 2;
    })) << s.process->describe() << raw.describe(0, 10);
    for (const auto& c : raw.clients()) {
        if (RawClients::refused(c)) {
            EXPECT_NE(c.received.find("too many event streams from 127.0.0.2 (8 at once)"), std::string::npos)
                << c.received;
        }
    }
    ASSERT_TRUE(raw.open("127.0.0.3", 1, kStreamRequest, true));
    EXPECT_TRUE(raw.waitFor(10, 11, [](const auto& c) { return RawClients::count(c, RawClients::streaming) == 1; }))
        << raw.describe(10, 11);
    size_t first = 0;
    while (!RawClients::streaming(raw.clients().at(first))) ++first;
    raw.close(first);
    // The server finds the stream gone at its next write (a second at most);
    // until then another one from that address is refused.
    bool again = false;
    for (const auto until = std::chrono::steady_clock::now() + kPatience;
         !again && std::chrono::steady_clock::now() < until;) {
        ASSERT_TRUE(raw.open("127.0.0.2", 1, kStreamRequest, true));
        const size_t last = raw.clients().size() - 1;
        ASSERT_TRUE(raw.waitFor(last, last + 1, [](const auto& c) {
            return RawClients::count(c, RawClients::streaming) == 1 || RawClients::count(c, RawClients::refused) == 1;
        })) << raw.describe(last, last + 1);
        again = RawClients::streaming(raw.clients().at(last));
        if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(again) << raw.describe(0, raw.clients().size());
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

// The deadline of a whole request: a client a byte a second is cut off,
// however long each byte keeps the connection alive, and the connection is
// free again for others.
TEST(Serve, ARequestThatTakesTooLongIsCutOff) {
    Served s = serve({"--request-timeout", "2", "--max-connections", "8"});
    ASSERT_GT(s.port, 0) << s.process->describe();
    RawClients raw(s.port);
    ASSERT_TRUE(raw.open("127.0.0.2", 8, kSlowRequest));
    ASSERT_TRUE(raw.waitFor(0, 8, [](const auto& c) { return RawClients::count(c, RawClients::stillOpen) == 0; }));
    const auto clients = raw.clients();
    EXPECT_EQ(RawClients::count(clients, RawClients::cutOff), 8u);
    for (const auto& c : clients) EXPECT_GE(c.sent, 2u) << "cut off before the deadline";
    int status = 0;
    EXPECT_TRUE(getJson(s.port, "/api/status", &status).is_object());
    EXPECT_EQ(status, 200);
    s.process->signal(SIGINT);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

TEST(Serve, RefusesHostileRequestsAndNeverRunsWhatTheyCarry) {
    Served s = serve();
    ASSERT_GT(s.port, 0) << s.process->describe();
    const nlohmann::json before = getJson(s.port, "/api/status");
    ASSERT_TRUE(before.is_object());
    auto c = client(s.port);

    // Names that lead to the loopback address only through a resolver or
    // a lenient parser are refused like any other.
    for (const char* host : {"attacker.example:80", "localhost.", "localhost.:8080", "0x7f000001", "2130706433",
                             "127.1", "127.0.0.1.", "[::ffff:127.0.0.1]", ""}) {
        const auto res = c.Get("/api/instrument", {{"Host", host}});
        ASSERT_TRUE(res) << host;
        EXPECT_EQ(res->status, 403) << host;
    }

    // The JSON media type exactly, with or without parameters.
    struct Type {
        const char* type;
        int status;
    };
    for (const Type& t : {Type{"application/jsonx", 415}, Type{"application/json-patch+json", 415},
                          Type{"text/plain", 415}, Type{"", 415}, Type{"application/json; charset=utf-8", 200},
                          Type{"Application/JSON", 200}}) {
        httplib::Headers headers;
        if (*t.type) headers.emplace("Content-Type", t.type);
        const auto res = c.Post("/api/settings", headers, R"({"boxcar": 1})", t.type);
        ASSERT_TRUE(res) << t.type;
        EXPECT_EQ(res->status, t.status) << t.type;
    }

    // Above 64 KB: 413, nothing changed.
    const std::string big = R"({"scans": 4, "pad": ")" + std::string(65 * 1024, 'x') + "\"}";
    EXPECT_EQ(post(s.port, "/api/settings", big), 413);

    // A refused request's body that is itself a request is never run: the
    // refusal closes the connection.
    const std::string inner = "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: 12\r\n\r\n{\"scans\": 7}";
    struct Carrier {
        const char* what;
        std::string head;
    };
    const Carrier carriers[] = {
        {"415", "POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"},
        {"403", "POST /api/settings HTTP/1.1\r\nHost: localhost.\r\nContent-Type: application/json\r\n"},
        {"405", "PUT /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"},
    };
    for (const Carrier& k : carriers) {
        // Right behind the headers, and 4 KB on (where a reader's buffer
        // may end).
        for (const size_t at : {size_t(0), size_t(4096)}) {
            std::string request;
            for (size_t pad = 0; request.empty() || request.size() - inner.size() < at; ++pad) {
                const std::string body = std::string(pad, ' ') + inner;
                request = k.head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                if (at == 0) break;
            }
            const std::string got = sendWhole(s.port, request);
            EXPECT_EQ(got.rfind(std::string("HTTP/1.1 ") + k.what, 0), 0u) << got;
            EXPECT_EQ(responses(got), 1u) << k.what << " at " << at << ": " << got;
        }
    }
    EXPECT_EQ(getJson(s.port, "/api/status")["settings"]["scans"], before["settings"]["scans"]);
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

TEST(Serve, AnswersTheApiAndRefusesBadRequestsWithoutChangingAnything) {
    Served s = serve();
    ASSERT_GT(s.port, 0) << s.process->describe();

    const nlohmann::json id = getJson(s.port, "/api/instrument");
    ASSERT_TRUE(id.is_object());
    EXPECT_EQ(id["model"], "Prismora Plus");
    EXPECT_EQ(id["display_name"], "Olvanth Prismora Plus");
    EXPECT_EQ(id["usb_id"], "1c6b:0009");
    EXPECT_EQ(id["serial"], "SP_00900001");
    EXPECT_GT(id["pixels"].get<int>(), 0);
    EXPECT_EQ(id["token_required"], false);
    const auto limits = id["limits"];
    const int minUs = limits["integration_time_us"][0], maxUs = limits["integration_time_us"][1];
    ASSERT_LT(minUs, maxUs);

    const nlohmann::json sp = waitForSpectrum(s.port);
    ASSERT_TRUE(sp.is_object());
    EXPECT_EQ(sp["mode"], "raw");
    EXPECT_EQ(sp["serial"], "SP_00900001");
    ASSERT_GT(sp["values"].size(), 100u);
    EXPECT_EQ(sp["values"].size(), sp["wavelengths"].size());
    EXPECT_TRUE(sp["saturated"].is_boolean());
    EXPECT_GT(sp["integration_time_us"].get<int>(), 0);
    EXPECT_GE(sp["wavelengths"].front().get<double>(), id["wavelength_min_nm"].get<double>());
    EXPECT_LE(sp["wavelengths"].back().get<double>(), id["wavelength_max_nm"].get<double>());
    EXPECT_EQ(sp["timestamp"].get<std::string>().back(), 'Z');

    // A good change shows in the status and in the spectra collected after it.
    const int wanted = minUs + (maxUs - minUs) / 10;
    ASSERT_EQ(post(s.port, "/api/settings",
                   nlohmann::json{{"integration_time_us", wanted}, {"scans", 2}, {"boxcar", 3}}.dump()),
              200);
    const nlohmann::json before = getJson(s.port, "/api/status");
    EXPECT_EQ(before["settings"]["integration_time_us"], wanted);
    EXPECT_EQ(before["settings"]["scans"], 2);
    EXPECT_EQ(before["settings"]["boxcar"], 3);
    EXPECT_TRUE(waitForSpectrum(s.port, [&](const nlohmann::json& j) { return j["integration_time_us"] == wanted; })
                    .is_object());

    struct Case {
        const char* body;
        const char* type;
        int status;
    };
    const std::string tooLong = nlohmann::json{{"integration_time_us", maxUs + 1}}.dump();
    const std::string tooShort = nlohmann::json{{"integration_time_us", minUs - 1}, {"scans", 1}}.dump();
    const Case cases[] = {
        {"{not json", "application/json", 400},
        {"[1, 2]", "application/json", 400},
        {"{}", "application/json", 400},
        {R"({"colour": 3})", "application/json", 400},
        {R"({"scans": "4"})", "application/json", 400},
        {R"({"scans": 2.5})", "application/json", 400},
        {R"({"scans": 0})", "application/json", 400},
        {R"({"scans": 1, "boxcar": 99999})", "application/json", 400},
        {R"({"light": 9})", "application/json", 400},
        {R"({"scans": 1e40})", "application/json", 400},
        {tooLong.c_str(), "application/json", 400},
        {tooShort.c_str(), "application/json", 400},
        {R"({"scans": 1})", "text/plain", 415},
    };
    for (const Case& c : cases) {
        std::string reply;
        EXPECT_EQ(post(s.port, "/api/settings", c.body, "", c.type, &reply), c.status) << c.body;
        if (c.status == 400) {
            const nlohmann::json r = nlohmann::json::parse(reply, nullptr, false);
            EXPECT_TRUE(r.is_object() && r["error"].is_string() && !r["error"].get<std::string>().empty())
                << c.body << " -> " << reply;
        }
        EXPECT_EQ(getJson(s.port, "/api/status")["settings"], before["settings"]) << c.body;
    }
    // The longest integration fills the detector: the spectra say so.
    EXPECT_FALSE(sp["saturated"].get<bool>());
    ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{"integration_time_us", maxUs}}.dump()), 200);
    EXPECT_TRUE(waitForSpectrum(s.port, [](const nlohmann::json& j) { return j["saturated"] == true; }).is_object());
    ASSERT_EQ(post(s.port, "/api/settings", before["settings"].dump()), 400);  // "light": null is no setting
    ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{"integration_time_us", wanted}}.dump()), 200);

    EXPECT_EQ(post(s.port, "/api/calibrate", R"({"dark": 1})"), 400);
    EXPECT_EQ(post(s.port, "/api/calibrate", "{}"), 200);

    // A page elsewhere cannot reach the loopback server through its own name.
    auto c = client(s.port);
    const auto evil = c.Get("/api/instrument", {{"Host", "attacker.example:80"}});
    ASSERT_TRUE(evil);
    EXPECT_EQ(evil->status, 403);

    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

// An unplug in the middle of a calibration once left the server saying
// "collecting" for ever while no spectrum came: the failed integration-time
// search kept the collection paused.  Now the instrument is collecting
// again (new spectra) after being found stalled or gone and opened again.
TEST(Serve, AnUnplugDuringACalibrationEndsCollectingAgain) {
    // Slow enough for an unplug to come in each part of the calibration.
    std::vector<std::string> args = {"serve", "--simulate", "1c6b:0009", "--time-scale", "0.1", "--port", "0"};
    Served s;
    s.process = startPrismora(args);
    s.port = servedPort(*s.process);
    ASSERT_GT(s.port, 0) << s.process->describe();
    ASSERT_TRUE(waitForSpectrum(s.port).is_object());
    // Later and later into the calibration, until one unplug came in the
    // integration-time search (which pauses the collection); every time
    // the instrument ends collecting again.
    bool inTheSearch = false;
    int cycle = 0;
    // The search is short against the other steps: the delays are tried
    // again (up to three rounds) until one unplug came in it.
    std::vector<int> delays;
    for (int round = 0; round < 3; ++round)
        for (const int delayMs : {150, 250, 350, 500, 700, 1000, 1400, 2000}) delays.push_back(delayMs + 37 * round);
    for (const int delayMs : delays) {
        if (inTheSearch) break;
        ++cycle;
        std::string reply;
        int calibrated = 0;
        std::thread calibration(
            [&] { calibrated = post(s.port, "/api/calibrate", "{}", "", "application/json", &reply); });
        const bool started =
            waitForStatus(s.port, [](const nlohmann::json& j) { return j["state"] == "calibrating"; }).is_object();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        EXPECT_EQ(post(s.port, "/api/simulator", R"({"fault": "unplug"})"), 200);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(post(s.port, "/api/simulator", R"({"fault": "none"})"), 200);
        calibration.join();
        ASSERT_TRUE(started);
        inTheSearch = calibrated == 500 && reply.find("integration-time search") != std::string::npos;
        const uint64_t after = getJson(s.port, "/api/status")["sequence"];
        const nlohmann::json back = waitForStatus(s.port, [&](const nlohmann::json& j) {
            return j["state"] == "collecting" && j["reconnects"].get<int>() >= cycle &&
                   j["sequence"].get<uint64_t>() > after + 2;
        });
        ASSERT_TRUE(back.is_object()) << "unplugged " << delayMs << " ms into the calibration (" << reply << "): "
                                      << s.process->describe();
    }
    EXPECT_TRUE(inTheSearch) << s.process->describe();
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

// Absorbance of a simulated band at 550 nm on an instrument whose collection
// window starts well after its first pixel: the values sit at their own
// wavelengths, so the band's top is where the sample put it.
TEST(Serve, PairsCalibratedValuesWithTheirWavelengths) {
    std::vector<std::string> args = {"serve", "--simulate", "2457:1002", "--time-scale", "0.01", "--port", "0",
                                     "--mode", "absorbance", "--sample", "550,40,0.8"};
    Served s;
    s.process = startPrismora(args);
    s.port = servedPort(*s.process);
    ASSERT_GT(s.port, 0) << s.process->describe();
    const nlohmann::json id = getJson(s.port, "/api/instrument");
    ASSERT_LT(id["wavelength_min_nm"].get<double>(), id["window_nm"][0].get<double>());
    const nlohmann::json sp = waitForSpectrum(s.port);
    ASSERT_TRUE(sp.is_object()) << s.process->describe();
    EXPECT_EQ(sp["mode"], "absorbance");
    EXPECT_TRUE(sp["saturated"].is_null());
    const auto& wl = sp["wavelengths"];
    const auto& values = sp["values"];
    ASSERT_EQ(wl.size(), values.size());
    ASSERT_GT(wl.size(), 100u);
    EXPECT_GE(wl.front().get<double>(), std::trunc(id["window_nm"][0].get<double>()));
    EXPECT_LE(wl.back().get<double>(), std::trunc(id["window_nm"][1].get<double>()) + 1.0);
    size_t top = 0;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].is_number() && (!values[top].is_number() || values[i].get<double>() > values[top].get<double>()))
            top = i;
    EXPECT_NEAR(wl[top].get<double>(), 550.0, 5.0);
    EXPECT_NEAR(values[top].get<double>(), 0.8, 0.1);
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

// Reads the event stream until a spectrum event for which `check` holds
// (or the stream ends); returns it, or null.
nlohmann::json streamSpectrumWhere(int port, const std::function<bool(const nlohmann::json&)>& check) {
    nlohmann::json found;
    readSpectrumEvents(port, [&](const std::string& event) {
        const size_t at = event.find("\ndata: ");
        if (at == std::string::npos) return true;
        const size_t stop = event.find('\n', at + 7);
        const auto j = nlohmann::json::parse(event.substr(at + 7, stop - at - 7), nullptr, false);
        if (!j.is_object() || !check(j)) return true;
        found = j;
        return false;
    });
    return found;
}

// A blank belongs to the settings it was taken at: a setting changed after
// it gives spectra without values, saying so in the API, the stream and the
// page; the same value again keeps it, the blank's value set back or a new
// blank gives values again.  Models x modes x settings.
TEST(Serve, ASettingChangedSinceTheBlankGivesNoCalibratedValues) {
    const struct {
        const char* ids;
        const char* mode;
        double expected;  // at the band: absorbance, or %T
    } cases[] = {
        {"1c6b:0009", "absorbance", 0.8},
        {"2457:1014", "transmittance", 100.0 * std::pow(10.0, -0.8)},
        {"2457:1022", "absorbance", 0.8},
    };
    bool pageChecked = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ids) + " " + c.mode);
        const bool absorbance = std::string(c.mode) == "absorbance";
        std::vector<std::string> args = {"serve", "--simulate", c.ids, "--time-scale", "0.01", "--port", "0",
                                         "--mode", c.mode, "--sample", "550,40,0.8"};
        Served s;
        s.process = startPrismora(args);
        s.port = servedPort(*s.process);
        ASSERT_GT(s.port, 0) << s.process->describe();
        const nlohmann::json id = getJson(s.port, "/api/instrument");
        auto valid = [](const nlohmann::json& j) { return j["calibration"] == "valid" && j["values"].is_array(); };
        auto band = [&](const nlohmann::json& j) {
            double best = absorbance ? -1e9 : 1e9;
            for (const auto& v : j["values"])
                if (v.is_number()) best = absorbance ? std::max(best, v.get<double>()) : std::min(best, v.get<double>());
            return best;
        };
        ASSERT_TRUE(waitForSpectrum(s.port, valid).is_object()) << s.process->describe();
        const nlohmann::json blank = getJson(s.port, "/api/status")["settings"];
        EXPECT_EQ(getJson(s.port, "/api/status")["calibration"], "valid");
        const struct {
            const char* key;
            const char* name;
            int other;
        } changes[] = {
            {"integration_time_us", "Integration time",
             blank["integration_time_us"].get<int>() * 2 <= id["limits"]["integration_time_us"][1].get<int>()
                 ? blank["integration_time_us"].get<int>() * 2
                 : blank["integration_time_us"].get<int>() / 2},
            {"scans", "Scans", blank["scans"].get<int>() + 1},
            {"boxcar", "Boxcar", blank["boxcar"].get<int>() == 0 ? 1 : blank["boxcar"].get<int>() - 1},
        };
        for (const auto& change : changes) {
            SCOPED_TRACE(change.key);
            const int then = blank[change.key].get<int>();
            std::string reply;
            // The same value again: the blank holds.
            ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{change.key, then}}.dump(), "",
                           "application/json", &reply), 200) << reply;
            EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "valid");
            ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{change.key, change.other}}.dump(), "",
                           "application/json", &reply), 200) << reply;
            const auto status = nlohmann::json::parse(reply);
            EXPECT_EQ(status["calibration"], "stale");
            EXPECT_EQ(status["state"], "not calibrated");
            EXPECT_EQ(status["message"], std::string(change.name) + " changed since the blank: calibrate again");
            const nlohmann::json stale = waitForSpectrum(s.port, [](const nlohmann::json& j) {
                return j["calibration"] == "stale";
            });
            ASSERT_TRUE(stale.is_object());
            EXPECT_TRUE(stale["values"].is_null()) << stale["values"].dump().substr(0, 200);
            EXPECT_FALSE(stale["wavelengths"].empty());
            const nlohmann::json streamed = streamSpectrumWhere(s.port, [](const nlohmann::json& j) {
                return j["calibration"] != "valid";
            });
            EXPECT_EQ(streamed["calibration"], "stale");
            EXPECT_TRUE(streamed["values"].is_null());
            if (!pageChecked && std::string(change.key) == "integration_time_us") {
                pageChecked = true;
                // The page says it and calibrates again with one click.
                TempFolder folder;
                Browser browser(folder.path());
                ASSERT_TRUE(browser.started()) << browser.why();
                ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(s.port) + "/"));
                EXPECT_TRUE(browser.waitUntil("document.getElementById('message').textContent === "
                                              "'Integration time changed since the blank: calibrate again'"));
                EXPECT_EQ(browser.evaluate("document.getElementById('calibrate').classList.contains('needed')"),
                          true);
                EXPECT_EQ(browser.evaluate("document.getElementById('plot').dataset.points"), "0");
                browser.evaluate("document.getElementById('calibrate').click(); true");
                EXPECT_TRUE(browser.waitUntil("document.getElementById('message').textContent === 'calibrated'"));
                EXPECT_TRUE(browser.waitUntil("Number(document.getElementById('plot').dataset.points) > 100"));
                EXPECT_EQ(browser.evaluate("document.getElementById('calibrate').classList.contains('needed')"),
                          false);
                const nlohmann::json again = waitForSpectrum(s.port, valid);
                ASSERT_TRUE(again.is_object());
                EXPECT_NEAR(band(again), c.expected, 0.15 * c.expected);
                // The new blank is at the new time: put the old one back for the next change.
                ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{change.key, then}}.dump()), 200);
                ASSERT_EQ(post(s.port, "/api/calibrate", "{}"), 200);
                continue;
            }
            // The blank's own value set back: values again.
            ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{change.key, then}}.dump(), "",
                           "application/json", &reply), 200) << reply;
            EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "valid");
            EXPECT_EQ(nlohmann::json::parse(reply)["state"], "collecting");
            const nlohmann::json back = waitForSpectrum(s.port, valid);
            ASSERT_TRUE(back.is_object());
            EXPECT_NEAR(band(back), c.expected, 0.15 * c.expected);
        }
        // A change, then a new blank at the new setting.
        ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{"scans", changes[1].other}}.dump()), 200);
        EXPECT_EQ(getJson(s.port, "/api/status")["calibration"], "stale");
        ASSERT_EQ(post(s.port, "/api/calibrate", "{}"), 200);
        // (The latest spectrum may still be one from before the change, with
        // its own settings and blank.)
        const nlohmann::json fresh = waitForSpectrum(s.port, [&](const nlohmann::json& j) {
            return valid(j) && j["scans"] == changes[1].other;
        });
        ASSERT_TRUE(fresh.is_object());
        EXPECT_EQ(getJson(s.port, "/api/status")["calibration"], "valid");
        s.process->signal(SIGTERM);
        EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
    }
}

// The detector corrections: shown in the identity, the status and every
// spectrum, settable through the settings API; a change makes the blank
// stale until it is set back or the blank is taken again.  The maker's
// instruments have none: a request for one is refused and changes nothing.
TEST(Serve, DetectorCorrectionsAreShownSettableAndKeptWithTheBlank) {
    Served s;
    s.process = startPrismora({"serve", "--simulate", "2457:1022", "--time-scale", "0.01", "--port", "0",
                               "--mode", "absorbance", "--sample", "550,40,0.8", "--nonlinearity"});
    s.port = servedPort(*s.process);
    ASSERT_GT(s.port, 0) << s.process->describe();
    EXPECT_EQ(getJson(s.port, "/api/instrument")["corrections_available"], true);
    auto corrected = [](bool nonlinearity, bool strayLight) {
        return nlohmann::json{{"nonlinearity", nonlinearity}, {"stray_light", strayLight}};
    };
    auto validWith = [](const nlohmann::json& corrections) {
        return [corrections](const nlohmann::json& j) {
            return j["calibration"] == "valid" && j["values"].is_array() && j["corrections"] == corrections;
        };
    };
    ASSERT_TRUE(waitForSpectrum(s.port, validWith(corrected(true, false))).is_object()) << s.process->describe();
    const nlohmann::json settings = getJson(s.port, "/api/status")["settings"];
    EXPECT_EQ(settings["nonlinearity"], true);
    EXPECT_EQ(settings["stray_light"], false);

    std::string reply;
    {
        // The page shows them as set and changes one like any setting.
        TempFolder folder;
        Browser browser(folder.path());
        ASSERT_TRUE(browser.started()) << browser.why();
        ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(s.port) + "/"));
        EXPECT_TRUE(browser.waitUntil("!document.getElementById('corrections').hidden && "
                                      "document.getElementById('in-nonlinearity').checked && "
                                      "!document.getElementById('in-stray-light').checked"));
        browser.evaluate("document.getElementById('in-stray-light').checked = true; "
                         "document.getElementById('settings').requestSubmit(); true");
        EXPECT_TRUE(browser.waitUntil("document.getElementById('message').textContent === "
                                      "'Stray-light correction changed since the blank: calibrate again'"));
    }
    nlohmann::json status = getJson(s.port, "/api/status");
    EXPECT_EQ(status["calibration"], "stale");
    EXPECT_EQ(status["message"], "Stray-light correction changed since the blank: calibrate again");
    EXPECT_EQ(status["settings"]["stray_light"], true);
    // (A spectrum read during the change still names the corrections it was read with.)
    const nlohmann::json stale = waitForSpectrum(s.port, [&](const nlohmann::json& j) {
        return j["calibration"] == "stale" && j["corrections"] == corrected(true, true);
    });
    ASSERT_TRUE(stale.is_object());
    EXPECT_TRUE(stale["values"].is_null());
    // Set back: the blank fits again.
    ASSERT_EQ(post(s.port, "/api/settings", R"({"stray_light": false})", "", "application/json", &reply), 200);
    EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "valid");
    ASSERT_TRUE(waitForSpectrum(s.port, validWith(corrected(true, false))).is_object());
    // Off, and a new blank without it.
    ASSERT_EQ(post(s.port, "/api/settings", R"({"nonlinearity": false})", "", "application/json", &reply), 200);
    EXPECT_EQ(nlohmann::json::parse(reply)["message"],
              "Nonlinearity correction changed since the blank: calibrate again");
    ASSERT_EQ(post(s.port, "/api/calibrate", "{}"), 200);
    const nlohmann::json fresh = waitForSpectrum(s.port, validWith(corrected(false, false)));
    ASSERT_TRUE(fresh.is_object());
    double band = 0.0;
    for (const auto& v : fresh["values"])
        if (v.is_number()) band = std::max(band, v.get<double>());
    EXPECT_NEAR(band, 0.8, 0.12);
    EXPECT_EQ(post(s.port, "/api/settings", R"({"nonlinearity": 1})", "", "application/json", &reply), 400);
    EXPECT_EQ(nlohmann::json::parse(reply)["error"], "nonlinearity must be true or false");
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();

    Served hid = serve();
    ASSERT_GT(hid.port, 0) << hid.process->describe();
    EXPECT_EQ(getJson(hid.port, "/api/instrument")["corrections_available"], false);
    const nlohmann::json before = getJson(hid.port, "/api/status")["settings"];
    EXPECT_EQ(before["nonlinearity"], false);
    EXPECT_EQ(post(hid.port, "/api/settings", R"({"nonlinearity": true, "scans": 2})", "", "application/json",
                   &reply), 400);
    EXPECT_EQ(nlohmann::json::parse(reply)["error"],
              "the Prismora Plus has no detector corrections (nonlinearity, stray light): only Ocean "
              "Optics instruments store them");
    EXPECT_EQ(getJson(hid.port, "/api/status")["settings"], before) << "nothing of the request applied";
    EXPECT_EQ(post(hid.port, "/api/settings", R"({"stray_light": false})"), 200);
    hid.process->signal(SIGTERM);
    EXPECT_EQ(hid.process->wait(), 0) << hid.process->describe();
}

// serve and publish refuse a calibrated mode on a model without its
// channel before they start: one line naming the model's channels.
TEST(Serve, AModelWithoutTheChannelIsRefusedAtStart) {
    const std::vector<std::vector<std::string>> commands = {
        {"serve", "--port", "0", "--mode", "absorbance"},
        {"serve", "--port", "0", "--mode", "transmittance"},
        {"publish", "--broker", "mqtt://127.0.0.1:9", "--mode", "absorbance"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0] + " " + command.back());
        std::vector<std::string> args = command;
        args.insert(args.end(), {"--simulate", "1c6b:000d", "--time-scale", "0.01", "-y"});
        const auto child = startPrismora(args);
        EXPECT_EQ(child->wait(), 19) << child->describe();
        EXPECT_EQ(child->err(), std::string("prismora: the Emissions Spec has no ") +
                                    (command.back() == "absorbance" ? "absorbance" : "%T") +
                                    " channel; its channels: raw, intensity\n");
        EXPECT_EQ(child->out(), "");
    }
}

TEST(Serve, ChangesNeedTheTokenAndOtherAddressesNeedFlagAndToken) {
    Child::Options env;
    env.env["PRISMORA_SERVE_TOKEN"] = kToken;
    Served s = serve({}, env);
    ASSERT_GT(s.port, 0) << s.process->describe();
    EXPECT_EQ(getJson(s.port, "/api/instrument")["token_required"], true);
    const std::string body = R"({"scans": 3})";
    EXPECT_EQ(post(s.port, "/api/settings", body), 401);
    EXPECT_EQ(post(s.port, "/api/settings", body, std::string(kToken) + "x"), 401);
    EXPECT_EQ(post(s.port, "/api/settings", body, std::string(kToken).substr(1)), 401);
    EXPECT_EQ(post(s.port, "/api/calibrate", "{}"), 401);
    EXPECT_NE(getJson(s.port, "/api/status")["settings"]["scans"], 3);
    EXPECT_EQ(post(s.port, "/api/settings", body, kToken), 200);
    EXPECT_EQ(getJson(s.port, "/api/status")["settings"]["scans"], 3);
    s.process->signal(SIGINT);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();

    // Refused before anything listens.
    struct Refusal {
        std::vector<std::string> args;
        std::map<std::string, std::optional<std::string>> env;
        const char* message;
    };
    const Refusal refusals[] = {
        {{"--bind", "0.0.0.0"}, {}, "--allow-remote"},
        {{"--bind", "0.0.0.0", "--allow-remote"}, {}, "needs a token"},
        {{"--token", "short"}, {}, "at least 16"},
        {{"--token", std::string(16, ' ')}, {}, "blank"},
        {{}, {{"PRISMORA_SERVE_TOKEN", std::string(kToken) + " "}}, "begin or end"},
        {{"--token", std::string(kToken) + "\x01"}, {}, "printable"},
    };
    for (const Refusal& r : refusals) {
        Child::Options o;
        o.env = r.env;
        std::vector<std::string> args = {"serve", "--simulate", "1c6b:0009", "--port", "0"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        auto p = startPrismora(args, o);
        EXPECT_EQ(p->wait(), 2) << p->describe();
        EXPECT_NE(p->err().find(r.message), std::string::npos) << p->describe();
    }
}

TEST(Serve, StreamsToManyClientsAndOutlivesClientsThatLeave) {
    // The viewers all come from one address here (each that leaves holds
    // its stream until the server's next write finds it gone).
    Served s = serve({"--max-streams-per-client", "32"});
    ASSERT_GT(s.port, 0) << s.process->describe();
    // Clients that leave in the middle of the stream.
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint64_t> ids = streamSpectra(s.port, 2);
        ASSERT_EQ(ids.size(), 2u) << s.process->describe();
        EXPECT_LT(ids[0], ids[1]);
    }
    // Twenty at once, each seeing new spectra one after the other.
    constexpr int kClients = 20;
    std::vector<std::vector<uint64_t>> seen(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) threads.emplace_back([&, i] { seen[i] = streamSpectra(s.port, 4); });
    for (auto& t : threads) t.join();
    for (const auto& ids : seen) {
        ASSERT_EQ(ids.size(), 4u);
        for (size_t k = 1; k < ids.size(); ++k) EXPECT_LT(ids[k - 1], ids[k]);
    }
    EXPECT_TRUE(getJson(s.port, "/api/instrument").is_object());
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

TEST(Serve, PageShowsTheInstrumentItsPlotAndAnUnplug) {
    TempFolder folder;
    Served s = serve({"--sample", "550,40,0.8"});
    ASSERT_GT(s.port, 0) << s.process->describe();
    Browser browser(folder.path());
    ASSERT_TRUE(browser.started()) << browser.why();
    const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/";
    ASSERT_TRUE(browser.open(url));
    EXPECT_TRUE(browser.waitUntil("document.getElementById('serial').textContent === 'SP_00900001'"));
    EXPECT_EQ(browser.evaluate("document.getElementById('model').textContent"), "Prismora Plus");
    EXPECT_NE(browser.evaluate("document.getElementById('model').title").get<std::string>().find(
                  "shown by the library as Olvanth Prismora Plus"),
              std::string::npos);
    // Drawn: the trace covers a good part of the plot, spectrum after spectrum.
    ASSERT_TRUE(browser.waitUntil("Number(document.getElementById('plot').dataset.tracePixels) > 500"));
    const nlohmann::json first = browser.evaluate("Number(document.getElementById('plot').dataset.sequence)");
    EXPECT_TRUE(browser.waitUntil("Number(document.getElementById('plot').dataset.sequence) > " + first.dump()));
    EXPECT_TRUE(browser.waitUntil("document.getElementById('integration').textContent.endsWith(' ms')"));
    EXPECT_TRUE(browser.waitUntil("document.getElementById('saturation').textContent === 'none'"));
    const char* const shot = PRISMORA_SCREENSHOT_DIR;
    if (shot) browser.screenshot(std::filesystem::path(shot) / "serve-live.png");

    // The page's own controls change the settings.
    browser.evaluate("document.getElementById('in-scans').value = 3;"
                     "document.getElementById('settings').requestSubmit(); true");
    EXPECT_TRUE(waitForStatus(s.port, [](const nlohmann::json& j) { return j["settings"]["scans"] == 3; }).is_object());

    // Unplugged: the page says so.  Replugged: spectra again.
    ASSERT_EQ(post(s.port, "/api/simulator", R"({"fault": "unplug"})"), 200);
    EXPECT_TRUE(browser.waitUntil("document.getElementById('state').dataset.state === 'disconnected'"));
    EXPECT_EQ(browser.evaluate("document.getElementById('state').textContent"), "instrument disconnected");
    if (shot) browser.screenshot(std::filesystem::path(shot) / "serve-unplugged.png");
    EXPECT_EQ(getJson(s.port, "/api/instrument")["status"]["connected"], false);
    const uint64_t lastSeen = getJson(s.port, "/api/status")["sequence"];
    ASSERT_EQ(post(s.port, "/api/simulator", R"({"fault": "none"})"), 200);
    EXPECT_TRUE(browser.waitUntil("document.getElementById('state').dataset.state === 'collecting'"));
    const nlohmann::json back = waitForStatus(s.port, [&](const nlohmann::json& j) {
        return j["state"] == "collecting" && j["sequence"].get<uint64_t>() > lastSeen;
    });
    ASSERT_TRUE(back.is_object());
    EXPECT_GE(back["reconnects"].get<int>(), 1);
    EXPECT_EQ(back["settings"]["scans"], 3);  // applied again after the replug
    EXPECT_TRUE(browser.waitUntil("Number(document.getElementById('plot').dataset.sequence) > " +
                                  std::to_string(lastSeen)));
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

TEST(Serve, TriggerModeShownAndSettableAtStartAndThroughTheApi) {
    Served s = serveWith({"serve", "--simulate", "2457:1022", "--time-scale", "0.1", "--port", "0",
                          "--trigger", "external-edge", "--trigger-timeout", "2000",
                          "--sim-trigger-period", "100"});
    ASSERT_GT(s.port, 0) << s.process->describe();

    const nlohmann::json id = getJson(s.port, "/api/instrument");
    EXPECT_EQ(id["trigger_modes"],
              nlohmann::json({"normal", "software", "external-sync", "external-edge"}));
    nlohmann::json status = getJson(s.port, "/api/status");
    EXPECT_EQ(status["settings"]["trigger_mode"], "external-edge");
    EXPECT_EQ(status["settings"]["trigger_timeout_ms"], 2000);
    // Spectra come on the triggers, and the wait between them is no stall.
    const nlohmann::json first = waitForSpectrum(s.port);
    ASSERT_TRUE(first.is_object());
    const nlohmann::json later = waitForSpectrum(s.port, [&](const nlohmann::json& j) {
        return j["sequence"].get<int64_t>() > first["sequence"].get<int64_t>() + 3;
    });
    ASSERT_TRUE(later.is_object());
    EXPECT_EQ(getJson(s.port, "/api/status")["state"], "collecting");

    std::string reply;
    EXPECT_EQ(post(s.port, "/api/settings", R"({"trigger_mode": "sideways"})", "", "application/json", &reply), 400);
    EXPECT_NE(reply.find("trigger_mode must be"), std::string::npos) << reply;
    EXPECT_EQ(post(s.port, "/api/settings", R"({"trigger_mode": "software", "trigger_timeout_ms": 0})", "",
                   "application/json", &reply),
              400);
    EXPECT_NE(reply.find("trigger_timeout_ms must be between 1 and 3600000"), std::string::npos) << reply;
    EXPECT_EQ(getJson(s.port, "/api/status")["settings"]["trigger_mode"], "external-edge")
        << "a refused change changes nothing";
    ASSERT_EQ(post(s.port, "/api/settings", R"({"trigger_mode": "normal", "trigger_timeout_ms": 0})"), 200);
    status = getJson(s.port, "/api/status");
    EXPECT_EQ(status["settings"]["trigger_mode"], "normal");
    EXPECT_EQ(status["settings"]["trigger_timeout_ms"], 0);
    EXPECT_TRUE(waitForSpectrum(s.port, [&](const nlohmann::json& j) {
                    return j["sequence"].get<int64_t>() > later["sequence"].get<int64_t>() + 3;
                }).is_object());

    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();

    // The maker's instruments: refused at start in one line, and in the API.
    const auto refused = startPrismora({"serve", "--simulate", "1c6b:0009", "--time-scale", "0.01",
                                        "--port", "0", "--trigger", "software"});
    EXPECT_EQ(refused->wait(), 9) << refused->describe();
    EXPECT_NE(refused->err().find("has no trigger modes"), std::string::npos) << refused->err();
    Served hid = serve();
    ASSERT_GT(hid.port, 0) << hid.process->describe();
    EXPECT_EQ(getJson(hid.port, "/api/instrument")["trigger_modes"], nlohmann::json::array());
    EXPECT_EQ(getJson(hid.port, "/api/status")["settings"]["trigger_mode"], "normal");
    EXPECT_EQ(post(hid.port, "/api/settings", R"({"trigger_mode": "software", "trigger_timeout_ms": 500})", "",
                   "application/json", &reply),
              400);
    EXPECT_NE(reply.find("has no trigger modes"), std::string::npos) << reply;
    hid.process->signal(SIGTERM);
    EXPECT_EQ(hid.process->wait(), 0) << hid.process->describe();
}

// The mode changes without a restart: raw counts until the first blank,
// the calibrated modes on it, each channel with its own integration time;
// a blank made stale by a setting gives no values (nor files), and a mode
// without its channel is refused with the model's channels named.  An
// emission model's intensity needs no blank, and its files are written by
// the CLI's writers under the intensity names.
TEST(Serve, SwitchesModesWithoutARestartAndKeepsTheBlanksRules) {
    Served s = serve({"--sample", "550,40,0.8"});
    ASSERT_GT(s.port, 0) << s.process->describe();
    EXPECT_EQ(getJson(s.port, "/api/instrument")["modes"],
              nlohmann::json({"raw", "absorbance", "transmittance", "intensity"}));
    const int rawTime = getJson(s.port, "/api/status")["settings"]["integration_time_us"];
    const struct {
        const char* body;
        int status;
        const char* error;
    } refused[] = {
        {R"({"mode": "fluorescence"})", 400,
         "mode must be raw, absorbance, transmittance or intensity, not \"fluorescence\""},
        {R"({"mode": 1})", 400, "expected {\"mode\""},
        {R"({})", 400, "expected {\"mode\""},
        {R"({"mode": "raw", "scans": 2})", 400, "expected {\"mode\""},
        {R"(["raw"])", 400, "the body must be a JSON object"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.body);
        std::string reply;
        EXPECT_EQ(post(s.port, "/api/mode", r.body, "", "application/json", &reply), r.status);
        EXPECT_NE(nlohmann::json::parse(reply)["error"].get<std::string>().find(r.error), std::string::npos) << reply;
    }
    EXPECT_EQ(getJson(s.port, "/api/status")["mode"], "raw");
    EXPECT_EQ(getJson(s.port, "/api/calibration")["held"], false);

    // No blank yet: raw counts go on, and the status says what is missing.
    std::string reply;
    ASSERT_EQ(post(s.port, "/api/mode", R"({"mode": "absorbance"})", "", "application/json", &reply), 200) << reply;
    EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "none");
    EXPECT_EQ(nlohmann::json::parse(reply)["mode"], "absorbance");
    const nlohmann::json counts = waitForSpectrum(s.port, [](const nlohmann::json& j) {
        return j["mode"] == "raw" && j["values"].is_array();
    });
    ASSERT_TRUE(counts.is_object());
    EXPECT_EQ(counts["unit"], "counts");
    EXPECT_EQ(getJson(s.port, "/api/status")["calibration"], "none");

    ASSERT_EQ(post(s.port, "/api/calibrate", "{}", "", "application/json", &reply), 200) << reply;
    const nlohmann::json calibrated = nlohmann::json::parse(reply);
    EXPECT_EQ(calibrated["calibration"], "valid");
    const nlohmann::json blank = getJson(s.port, "/api/calibration");
    ASSERT_EQ(blank["held"], true);
    EXPECT_EQ(blank["integration_time_us"], calibrated["settings"]["integration_time_us"]);
    const size_t pixels = getJson(s.port, "/api/instrument")["pixels"];
    ASSERT_EQ(blank["dark"].size(), pixels);
    ASSERT_EQ(blank["reference"].size(), pixels);
    double darkMax = 0, referenceMax = 0;
    for (size_t i = 0; i < pixels; ++i) {
        if (blank["dark"][i].is_number()) darkMax = std::max(darkMax, blank["dark"][i].get<double>());
        if (blank["reference"][i].is_number()) referenceMax = std::max(referenceMax, blank["reference"][i].get<double>());
    }
    // The search fills the detector through the blank; the dark is far below.
    EXPECT_GT(referenceMax, 0.5 * getJson(s.port, "/api/instrument")["full_scale_counts"].get<double>());
    EXPECT_LT(darkMax, 0.2 * referenceMax);

    const auto band = [](const nlohmann::json& j, bool lowest) {
        double best = lowest ? 1e9 : -1e9;
        for (const auto& v : j["values"])
            if (v.is_number()) best = lowest ? std::min(best, v.get<double>()) : std::max(best, v.get<double>());
        return best;
    };
    const struct {
        const char* mode;
        bool lowest;
        double expected;
    } modes[] = {{"absorbance", false, 0.8}, {"transmittance", true, 100.0 * std::pow(10.0, -0.8)}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        ASSERT_EQ(post(s.port, "/api/mode", nlohmann::json{{"mode", m.mode}}.dump()), 200);
        const nlohmann::json j = waitForSpectrum(s.port, [&](const nlohmann::json& f) {
            return f["mode"] == m.mode && f["calibration"] == "valid" && f["values"].is_array();
        });
        ASSERT_TRUE(j.is_object());
        EXPECT_NEAR(band(j, m.lowest), m.expected, 0.15 * m.expected);
        EXPECT_EQ(j["integration_time_us"], blank["integration_time_us"]);
    }
    // Raw keeps its own integration time.
    ASSERT_EQ(post(s.port, "/api/mode", R"({"mode": "raw"})", "", "application/json", &reply), 200);
    EXPECT_EQ(nlohmann::json::parse(reply)["settings"]["integration_time_us"], rawTime);
    EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "not needed");
    ASSERT_TRUE(waitForSpectrum(s.port, [&](const nlohmann::json& f) {
                    return f["mode"] == "raw" && f["integration_time_us"] == rawTime;
                }).is_object());

    // Scans changed in raw belong to the blank too: back in absorbance it is stale.
    const int scans = getJson(s.port, "/api/status")["settings"]["scans"];
    ASSERT_EQ(post(s.port, "/api/settings", nlohmann::json{{"scans", scans + 1}}.dump()), 200);
    ASSERT_EQ(post(s.port, "/api/mode", R"({"mode": "absorbance"})", "", "application/json", &reply), 200);
    EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "stale");
    EXPECT_EQ(nlohmann::json::parse(reply)["message"], "Scans changed since the blank: calibrate again");
    const nlohmann::json stale = waitForSpectrum(s.port, [](const nlohmann::json& f) {
        return f["mode"] == "absorbance" && f["calibration"] == "stale";
    });
    ASSERT_TRUE(stale.is_object());
    EXPECT_TRUE(stale["values"].is_null());
    auto c = client(s.port);
    const auto file = c.Get("/api/export?format=csv&sequence=" + std::to_string(stale["sequence"].get<uint64_t>()));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 409) << file->body;
    const struct {
        const char* path;
        int status;
    } exports[] = {
        {"/api/export?format=pdf", 400},
        {"/api/export?format=csv&sequence=x1", 400},
        {"/api/export?format=csv&sequence=99999999999999999999", 400},
        {"/api/export?format=jcamp&sequence=0", 404},
    };
    for (const auto& e : exports) {
        const auto r = c.Get(e.path);
        ASSERT_TRUE(r) << e.path;
        EXPECT_EQ(r->status, e.status) << e.path << " " << r->body;
    }
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();

    // A model without the calibrated channels: raw and intensity, and no
    // blank to take.
    Served e;
    e.process = startPrismora({"serve", "--simulate", "1c6b:000d", "--time-scale", "0.01", "--port", "0"});
    e.port = servedPort(*e.process);
    ASSERT_GT(e.port, 0) << e.process->describe();
    EXPECT_EQ(getJson(e.port, "/api/instrument")["modes"], nlohmann::json({"raw", "intensity"}));
    ASSERT_EQ(post(e.port, "/api/mode", R"({"mode": "absorbance"})", "", "application/json", &reply), 409);
    EXPECT_EQ(nlohmann::json::parse(reply)["error"], "the Emissions Spec has no absorbance channel; its channels: raw, intensity");
    ASSERT_EQ(post(e.port, "/api/calibrate", "{}", "", "application/json", &reply), 409);
    EXPECT_NE(reply.find("takes no blank"), std::string::npos) << reply;
    EXPECT_EQ(getJson(e.port, "/api/status")["mode"], "raw");
    ASSERT_EQ(post(e.port, "/api/mode", R"({"mode": "intensity"})", "", "application/json", &reply), 200) << reply;
    EXPECT_EQ(nlohmann::json::parse(reply)["mode"], "intensity");
    EXPECT_EQ(nlohmann::json::parse(reply)["calibration"], "not needed");
    EXPECT_EQ(nlohmann::json::parse(reply)["state"], "collecting");
    const nlohmann::json intensity = waitForSpectrum(e.port, [](const nlohmann::json& f) {
        return f["mode"] == "intensity" && f["values"].is_array();
    });
    ASSERT_TRUE(intensity.is_object());
    EXPECT_EQ(intensity["unit"], "");
    EXPECT_EQ(intensity["calibration"], "not needed");
    // A fraction of the detector's full scale.
    double highest = -1.0;
    for (const auto& v : intensity["values"]) {
        if (!v.is_number()) continue;
        EXPECT_GE(v.get<double>(), -0.05);
        EXPECT_LE(v.get<double>(), 1.0);
        highest = std::max(highest, v.get<double>());
    }
    EXPECT_GT(highest, 0.0);
    ASSERT_EQ(post(e.port, "/api/calibrate", "{}", "", "application/json", &reply), 409);
    EXPECT_NE(reply.find("takes no blank"), std::string::npos) << reply;
    const std::string seq = std::to_string(intensity["sequence"].get<uint64_t>());
    auto ec = client(e.port);
    const auto csv = ec.Get("/api/export?format=csv&sequence=" + seq);
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200) << csv->body;
    EXPECT_EQ(csv->body.rfind("wavelength_nm,relative_intensity\n", 0), 0u) << csv->body.substr(0, 80);
    const auto jcamp = ec.Get("/api/export?format=jcamp&sequence=" + seq);
    ASSERT_TRUE(jcamp);
    ASSERT_EQ(jcamp->status, 200) << jcamp->body;
    EXPECT_NE(jcamp->body.find("##YUNITS=RELATIVE INTENSITY\n"), std::string::npos) << jcamp->body.substr(0, 400);
    EXPECT_NE(jcamp->body.find("##TITLE="), std::string::npos);
    e.process->signal(SIGTERM);
    EXPECT_EQ(e.process->wait(), 0) << e.process->describe();
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Waits until the folder holds `name` complete (the browser writes a
// .crdownload first).
bool waitForFile(const std::filesystem::path& folder, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(folder / name) && !std::filesystem::exists(folder / (name + ".crdownload")))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The page as a user drives it: the mode switch, raw counts before the
// blank, the guided calibration and the integration time it chose, the
// cursor readout, zoom and reset, the band and saturated pixels marked, the
// blank's traces, a fixed Y scale, the stale state, and the shown spectrum
// saved as CSV (with its metadata) and JCAMP-DX and read back with numpy,
// pandas and jcampconverter.  A screenshot of each state.
TEST(Serve, PageSwitchesModesCalibratesZoomsReadsOutAndSaves) {
    TempFolder folder;
    Served s = serve({"--sample", "550,40,0.8"});
    ASSERT_GT(s.port, 0) << s.process->describe();
    Browser browser(folder.path());
    ASSERT_TRUE(browser.started()) << browser.why();
    const std::filesystem::path downloads = folder.path() / "downloads";
    std::filesystem::create_directories(downloads);
    ASSERT_TRUE(browser.allowDownloads(downloads));
    ASSERT_TRUE(browser.open("http://127.0.0.1:" + std::to_string(s.port) + "/"));
    const std::filesystem::path shots = PRISMORA_SCREENSHOT_DIR;
    auto shot = [&](const char* name) { browser.screenshot(shots / (std::string("serve-") + name + ".png")); };
    auto el = [](const std::string& id) { return "document.getElementById('" + id + "')"; };
    auto plot = [&](const std::string& key) { return browser.evaluate(el("plot") + ".dataset." + key); };
    auto chooseMode = [&](const std::string& mode) {
        browser.evaluate(el("in-mode") + ".value = '" + mode + "'; " + el("in-mode") +
                         ".dispatchEvent(new Event('change')); true");
    };
    ASSERT_TRUE(browser.waitUntil(el("in-mode") + ".options.length === 4"));
    ASSERT_TRUE(browser.waitUntil("Number(" + el("plot") + ".dataset.points) > 100"));
    shot("raw");

    // Absorbance before the blank: raw counts stay in view.
    chooseMode("absorbance");
    ASSERT_TRUE(browser.waitUntil(el("calibration") + ".dataset.calibration === 'none'"));
    EXPECT_TRUE(browser.waitUntil("Number(" + el("plot") + ".dataset.points) > 100 && " + el("plot") +
                                  ".dataset.mode === 'raw'"));
    EXPECT_EQ(browser.evaluate(el("calibrate") + ".classList.contains('needed')"), true);
    shot("absorbance-no-blank");

    // 100 ms set, then the calibration: its steps, then the time it chose.
    browser.evaluate(el("in-integration") + ".value = 100; " + el("settings") + ".requestSubmit(); true");
    ASSERT_TRUE(waitForStatus(s.port, [](const nlohmann::json& j) {
                    return j["settings"]["integration_time_us"] == 100000;
                }).is_object());
    ASSERT_TRUE(browser.waitUntil("view.status.settings.integration_time_us === 100000"));
    browser.evaluate("window.steps = new Set(); new MutationObserver(() => { for (const li of " + el("cal-steps") +
                     ".children) if (li.classList.contains('active')) steps.add(li.dataset.step); })"
                     ".observe(" + el("cal-steps") + ", {subtree: true, attributes: true}); true");
    browser.evaluate(el("calibrate") + ".click(); true");
    ASSERT_TRUE(browser.waitUntil(el("message") + ".textContent === 'calibrated'"));
    const nlohmann::json status = getJson(s.port, "/api/status");
    const int chosen = status["settings"]["integration_time_us"];
    EXPECT_NE(chosen, 100000);
    EXPECT_EQ(browser.evaluate("Number(" + el("in-integration") + ".value) * 1000"), chosen);
    const std::string result = browser.evaluate(el("cal-result") + ".textContent");
    EXPECT_NE(result.find("the search chose it; 100 ms before"), std::string::npos) << result;
    EXPECT_EQ(browser.evaluate(el("cal-result") + ".dataset.integrationUs"), std::to_string(chosen));
    // The stream showed the steps it ran (a step may pass between two
    // status events, but the search takes several spectra).
    EXPECT_EQ(browser.evaluate("steps.has('search')"), true);
    ASSERT_TRUE(browser.waitUntil(el("plot") + ".dataset.mode === 'absorbance' && Number(" + el("plot") +
                                  ".dataset.points) > 100"));
    EXPECT_EQ(browser.evaluate(el("calibration") + ".dataset.calibration"), "valid");
    // Every tick label of the Y axis with the same decimals.
    const std::string yTicks = plot("yTicks");
    std::istringstream tickList(yTicks);
    std::set<size_t> decimals;
    for (std::string t; tickList >> t;) decimals.insert(t.find('.') == std::string::npos ? 0 : t.size() - t.find('.') - 1);
    EXPECT_EQ(decimals.size(), 1u) << yTicks;
    EXPECT_NEAR(std::stod(plot("peakNm").get<std::string>()), 550.0, 5.0);
    shot("absorbance-calibrated");
    browser.evaluate(el("cal-result") + ".scrollIntoView(); true");
    shot("calibration-result");
    browser.evaluate("window.scrollTo(0, 0); true");

    // The plot area on the page, in CSS pixels.
    const nlohmann::json box = browser.evaluate(
        "(() => { const c = " + el("plot") + ", r = c.getBoundingClientRect(), k = r.width / c.width, a = view.area;"
        " return {left: r.left + a.left * k, top: r.top + a.top * k, width: a.pw * k, height: a.ph * k,"
        " x0: a.x0, x1: a.x1}; })()");
    ASSERT_TRUE(box.is_object()) << box;
    const double left = box["left"], top = box["top"], width = box["width"], height = box["height"];
    const double x0 = box["x0"], x1 = box["x1"];
    // The cursor reads the point under it, from the spectrum drawn.
    ASSERT_TRUE(browser.mouse("mouseMoved", left + 0.5 * width, top + 0.5 * height, 0));
    ASSERT_TRUE(browser.waitUntil(el("cursor") + ".textContent.includes(' nm: ')"));
    const double cursorNm = std::stod(plot("cursorNm").get<std::string>());
    EXPECT_NEAR(cursorNm, x0 + 0.5 * (x1 - x0), 1.0);
    EXPECT_EQ(browser.evaluate("(() => { const f = view.frame, i = f.wavelengths.indexOf(Number(" + el("plot") +
                               ".dataset.cursorNm)); return i >= 0 && f.values[i] === Number(" + el("plot") +
                               ".dataset.cursorValue); })()"),
              true);
    EXPECT_NE(browser.evaluate(el("cursor") + ".textContent").get<std::string>().find(" AU"), std::string::npos);
    shot("cursor");

    // Drag from 30 % to 60 % of the width: that range; a double click: all of it.
    ASSERT_TRUE(browser.mouse("mousePressed", left + 0.3 * width, top + 0.5 * height));
    ASSERT_TRUE(browser.mouse("mouseMoved", left + 0.45 * width, top + 0.5 * height));
    ASSERT_TRUE(browser.mouse("mouseMoved", left + 0.6 * width, top + 0.5 * height));
    ASSERT_TRUE(browser.mouse("mouseReleased", left + 0.6 * width, top + 0.5 * height));
    ASSERT_TRUE(browser.waitUntil(el("plot") + ".dataset.zoomed === '1'"));
    EXPECT_NEAR(std::stod(plot("x0").get<std::string>()), x0 + 0.3 * (x1 - x0), 1.0);
    EXPECT_NEAR(std::stod(plot("x1").get<std::string>()), x0 + 0.6 * (x1 - x0), 1.0);
    shot("zoomed");
    ASSERT_TRUE(browser.mouse("mousePressed", left + 0.5 * width, top + 0.5 * height, 1));
    ASSERT_TRUE(browser.mouse("mouseReleased", left + 0.5 * width, top + 0.5 * height, 1));
    ASSERT_TRUE(browser.mouse("mousePressed", left + 0.5 * width, top + 0.5 * height, 2));
    ASSERT_TRUE(browser.mouse("mouseReleased", left + 0.5 * width, top + 0.5 * height, 2));
    ASSERT_TRUE(browser.waitUntil(el("plot") + ".dataset.zoomed === '0'"));
    EXPECT_NEAR(std::stod(plot("x0").get<std::string>()), x0, 1e-6);
    EXPECT_NEAR(std::stod(plot("x1").get<std::string>()), x1, 1e-6);

    // A fixed Y scale holds whatever the values do.
    browser.evaluate(el("in-yscale") + ".value = 'fixed'; " + el("in-ymin") + ".value = -0.5; " + el("in-ymax") +
                     ".value = 1.5; " + el("in-ymax") + ".dispatchEvent(new Event('input')); true");
    ASSERT_TRUE(browser.waitUntil(el("plot") + ".dataset.y0 === '-0.5' && " + el("plot") + ".dataset.y1 === '1.5'"));
    shot("fixed-scale");
    browser.evaluate(el("in-yscale") + ".value = 'auto'; " + el("in-yscale") + ".dispatchEvent(new Event('input')); true");

    // The spectrum shown, saved in three files, read back by other readers.
    const nlohmann::json shown = browser.evaluate(
        "(() => { const f = view.frame; for (const id of ['save-csv', 'save-meta', 'save-jcamp'])"
        " document.getElementById(id).click(); return f; })()");
    ASSERT_TRUE(shown.is_object() && shown["values"].is_array()) << shown.dump().substr(0, 200);
    const std::string stem = "prismora-" + std::to_string(shown["sequence"].get<uint64_t>());
    ASSERT_TRUE(waitForFile(downloads, stem + ".csv")) << [&] {
        std::string names;
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) names += entry.path().string() + " ";
        return names + browser.why() + browser.evaluate(el("message") + ".textContent").dump();
    }();
    ASSERT_TRUE(waitForFile(downloads, stem + ".csv.json"));
    ASSERT_TRUE(waitForFile(downloads, stem + ".jdx"));
    std::vector<double> wavelengths, values;
    for (size_t i = 0; i < shown["values"].size(); ++i)
        if (shown["values"][i].is_number()) {
            wavelengths.push_back(shown["wavelengths"][i]);
            values.push_back(shown["values"][i]);
        }
    const nlohmann::json meta = nlohmann::json::parse(readText(downloads / (stem + ".csv.json")));
    EXPECT_EQ(meta["format"], "prismora csv metadata 1");
    EXPECT_EQ(meta["mode"], "absorbance");
    EXPECT_EQ(meta["integration_time_us"], chosen);
    EXPECT_EQ(meta["timestamp"], shown["timestamp"]);
    EXPECT_EQ(meta["points"], values.size());
    EXPECT_EQ(meta["instrument"]["serial"], "SP_00900001");
    const std::string csvCheck =
        "import json, numpy, pandas, sys\n"
        "a = numpy.genfromtxt(sys.argv[1], delimiter=',', names=True)\n"
        "d = pandas.read_csv(sys.argv[1])\n"
        "assert list(d.columns) == list(a.dtype.names)\n"
        "print(json.dumps({'columns': list(d.columns), 'x': a[a.dtype.names[0]].tolist(),"
        " 'y': d[d.columns[1]].tolist()}))\n";
    std::ofstream(folder.path() / "check.py") << csvCheck;
    Child python(std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3",
                 {(folder.path() / "check.py").string(), (downloads / (stem + ".csv")).string()});
    ASSERT_EQ(python.wait(), 0) << python.describe();
    const nlohmann::json csv = nlohmann::json::parse(python.out());
    EXPECT_EQ(csv["columns"], nlohmann::json({"wavelength_nm", "absorbance"}));
    ASSERT_EQ(csv["y"].size(), values.size());
    for (size_t i = 0; i < values.size(); i += 97) {
        EXPECT_NEAR(csv["x"][i].get<double>(), wavelengths[i], 1e-3);
        EXPECT_NEAR(csv["y"][i].get<double>(), values[i], 1e-5);
    }
    const std::string js = std::string(PRISMORA_SOURCE_DIR) + "/tools/tests/js";
    if (std::filesystem::exists(js + "/node_modules/jcampconverter")) {
        Child node("node", {js + "/read_jcamp.mjs", (downloads / (stem + ".jdx")).string()});
        ASSERT_EQ(node.wait(), 0) << node.describe();
        const nlohmann::json jdx = nlohmann::json::parse(node.out());
        EXPECT_EQ(jdx["table"], "PEAK TABLE");
        ASSERT_EQ(jdx["y"].size(), values.size());
        for (size_t i = 0; i < values.size(); i += 97) {
            EXPECT_NEAR(jdx["x"][i].get<double>(), wavelengths[i], 1e-3);
            EXPECT_NEAR(jdx["y"][i].get<double>(), values[i], 1e-4);
        }
    } else {
        ADD_FAILURE() << "jcampconverter is not installed: npm ci --prefix tools/tests/js (scripts/install-deps.sh)";
    }

    // Raw counts with the blank's traces, then saturated by a long time.
    chooseMode("raw");
    ASSERT_TRUE(browser.waitUntil(el("plot") + ".dataset.mode === 'raw'"));
    browser.evaluate(el("in-traces") + ".click(); true");
    ASSERT_TRUE(browser.waitUntil(el("plot") + ".dataset.traces === '1'"));
    shot("raw-traces");
    const int longTime = chosen * 4 / 1000 * 1000;
    browser.evaluate(el("in-integration") + ".value = " + std::to_string(longTime / 1000) + "; " + el("settings") +
                     ".requestSubmit(); true");
    ASSERT_TRUE(browser.waitUntil("view.frame.integration_time_us === " + std::to_string(longTime) + " && Number(" +
                                  el("plot") + ".dataset.saturatedPixels) > 10"));
    EXPECT_EQ(browser.evaluate(el("saturation") + ".textContent"), "SATURATED");
    shot("saturated");

    // Back in absorbance, the scans changed: stale, no values, nothing to save.
    chooseMode("absorbance");
    ASSERT_TRUE(browser.waitUntil(el("calibration") + ".dataset.calibration === 'valid' && " + el("plot") +
                                  ".dataset.mode === 'absorbance'"));
    browser.evaluate(el("in-scans") + ".value = Number(" + el("in-scans") + ".value) + 1; " + el("settings") +
                     ".requestSubmit(); true");
    ASSERT_TRUE(waitForStatus(s.port, [](const nlohmann::json& j) { return j["calibration"] == "stale"; }).is_object())
        << browser.evaluate(el("message") + ".textContent");
    ASSERT_TRUE(browser.waitUntil(el("calibration") + ".dataset.calibration === 'stale'"))
        << browser.evaluate("JSON.stringify(view.status)") << " " << browser.evaluate(el("message") + ".textContent");
    EXPECT_TRUE(browser.waitUntil(el("plot") + ".dataset.points === '0' && " + el("save-csv") + ".disabled"));
    EXPECT_EQ(browser.evaluate(el("message") + ".textContent"), "Scans changed since the blank: calibrate again");
    shot("stale");

    // Relative intensity takes no blank: values again, stale blank or not.
    chooseMode("intensity");
    ASSERT_TRUE(browser.waitUntil(el("calibration") + ".dataset.calibration === 'not needed' && " + el("plot") +
                                  ".dataset.mode === 'intensity' && Number(" + el("plot") + ".dataset.points) > 100"));
    EXPECT_EQ(browser.evaluate(el("mode") + ".textContent"), "relative intensity");
    EXPECT_EQ(browser.evaluate(el("save-csv") + ".disabled"), false);
    shot("intensity");
    s.process->signal(SIGTERM);
    EXPECT_EQ(s.process->wait(), 0) << s.process->describe();
}

}  // namespace
}  // namespace prismora::cli::testing
