// Helpers of the network command tests: a program running in the
// background, a Mosquitto broker of the test's own, an MQTT subscriber, and
// headless Chromium driven through the DevTools protocol on a pipe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace prismora::cli::testing {

// Generous limits: conditions are waited for, never timed.
inline constexpr std::chrono::seconds kPatience{90};

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A program in the background with its standard output and error collected.
class Child {
public:
    struct Options {
        std::map<std::string, std::optional<std::string>> env;  // as RunOptions
        // Extra descriptors: child fd -> parent fd (dup2'd in the child).
        std::map<int, int> fds;
    };
    Child(const std::string& program, const std::vector<std::string>& args, Options options);
    Child(const std::string& program, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until `done(out)` holds or the process ends; false then.
    bool waitForOut(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = kPatience);
    bool waitForErr(const std::function<bool(const std::string&)>& done,
                    std::chrono::milliseconds limit = kPatience);
    void signal(int sig);
    // Exit code, or -1 when killed by a signal or still running at the limit
    // (it is then killed).
    int wait(std::chrono::milliseconds limit = kPatience);
    std::string describe() const;

private:
    void readLoop(int outFd, int errFd);
    int pid_ = -1;
    bool reaped_ = false;
    int exitCode_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool closed_ = false;
    std::thread reader_;
};

// The prismora binary in the background.
std::unique_ptr<Child> startPrismora(const std::vector<std::string>& args, Child::Options options = {});

// `prismora serve ... --port 0`: the port it printed, or 0.
int servedPort(Child& serve);

// A free loopback TCP port (bound and released; good enough for a test).
int freePort();

// mosquitto on 127.0.0.1, anonymous or with one user; persistence keeps
// sessions over a restart.  `settings`: more lines of its configuration.
class Broker {
public:
    explicit Broker(const std::filesystem::path& folder, std::optional<std::pair<std::string, std::string>> user = {},
                    const std::string& settings = "");
    ~Broker();
    bool start();  // false when it did not come up
    void stop();   // SIGTERM; saves the sessions
    int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;

private:
    std::filesystem::path folder_;
    int port_ = 0;
    std::unique_ptr<Child> process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// Subscribes to one filter at QoS 1 and keeps every message.  With a client
// id and clean = false the broker keeps the session while it is away.
class Subscriber {
public:
    Subscriber(int port, const std::string& filter, const std::string& clientId = "", bool clean = true,
               std::optional<std::pair<std::string, std::string>> user = {});
    ~Subscriber();
    bool waitSubscribed(std::chrono::milliseconds limit = kPatience);
    bool waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                 std::chrono::milliseconds limit = kPatience);
    std::vector<Message> messages() const;

private:
    static void onConnect(struct mosquitto*, void*, int);
    static void onSubscribe(struct mosquitto*, void*, int, int, const int*);
    static void onMessage(struct mosquitto*, void*, const struct mosquitto_message*);
    std::string filter_;
    struct mosquitto* mosq_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
    bool subscribed_ = false;
};

// Headless Chromium with a fresh profile, driven over --remote-debugging-pipe.
class Browser {
public:
    explicit Browser(const std::filesystem::path& folder);
    ~Browser();
    bool started() const { return ok_; }
    std::string why() const { return why_; }
    bool open(const std::string& url);
    // Runs an expression in the page and returns its value (JSON).
    nlohmann::json evaluate(const std::string& expression);
    // Waits until the expression is true in the page.
    bool waitUntil(const std::string& expression, std::chrono::milliseconds limit = kPatience);
    // PNG of the page.
    bool screenshot(const std::filesystem::path& file);
    // A real mouse event at page coordinates (CSS pixels): "mousePressed",
    // "mouseMoved" or "mouseReleased", with the left button.
    bool mouse(const std::string& type, double x, double y, int clickCount = 1);
    // Downloads go to `folder` under the names the server gives them.
    bool allowDownloads(const std::filesystem::path& folder);

private:
    nlohmann::json call(const std::string& method, nlohmann::json params, bool onPage = true);
    bool ok_ = false;
    std::string why_;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string buffer_;
    int nextId_ = 1;
    std::string session_;
    std::unique_ptr<Child> process_;
};

}  // namespace prismora::cli::testing
