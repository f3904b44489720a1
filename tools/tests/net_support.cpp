#include "net_support.h"

#include <mosquitto.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <regex>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace prismora::cli::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "prismora-net-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
}

TempFolder::~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
}

namespace {

std::vector<std::string> environment(const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("PRISMORA_SIMULATE");
    env.erase("PRISMORA_SIM_TIME_SCALE");
    for (const auto& [key, value] : changes) {
        if (value)
            env[key] = *value;
        else
            env.erase(key);
    }
    std::vector<std::string> result;
    for (const auto& [key, value] : env) result.push_back(key + "=" + value);
    return result;
}

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args)
    : Child(program, args, Options{}) {}

Child::Child(const std::string& program, const std::vector<std::string>& args, Options options) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    for (const auto& [childFd, parentFd] : options.fds) posix_spawn_file_actions_adddup2(&actions, parentFd, childFd);
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argvPtr;
    for (std::string& a : argv) argvPtr.push_back(a.data());
    argvPtr.push_back(nullptr);
    std::vector<std::string> env = environment(options.env);
    std::vector<char*> envPtr;
    for (std::string& e : env) envPtr.push_back(e.data());
    envPtr.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argvPtr.data(), envPtr.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        err_ = "cannot start " + program + ": " + std::strerror(rc);
        return;
    }
    pid_ = pid;
    reader_ = std::thread([this, o = out[0], e = err[0]] { readLoop(o, e); });
}

Child::~Child() {
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
    if (reader_.joinable()) reader_.join();
}

void Child::readLoop(int outFd, int errFd) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        const int ready = ::poll(fds, 2, 1000);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
}

std::string Child::out() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Child::err() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Child::waitForOut(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(out_) || closed_; }) && done(out_);
}

bool Child::waitForErr(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(err_) || closed_; }) && done(err_);
}

void Child::signal(int sig) {
    if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

int Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    if (reaped_) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) break;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
            exitCode_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reaped_ = true;
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (reader_.joinable()) reader_.join();
    return exitCode_;
}

std::string Child::describe() const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto tail = [](const std::string& s) { return s.size() > 3000 ? "..." + s.substr(s.size() - 3000) : s; };
    return "stdout:\n" + tail(out_) + "\nstderr:\n" + tail(err_);
}

std::unique_ptr<Child> startPrismora(const std::vector<std::string>& args, Child::Options options) {
    return std::make_unique<Child>(PRISMORA_CLI_PATH, args, std::move(options));
}

int servedPort(Child& serve) {
    static const std::regex kUrl(R"(at http://[^ ]*:([0-9]+)/)");
    std::smatch m;
    if (!serve.waitForOut([&](const std::string& out) { return std::regex_search(out, m, kUrl); })) return 0;
    const std::string out = serve.out();
    if (!std::regex_search(out, m, kUrl)) return 0;
    return std::stoi(m[1]);
}

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

namespace {

bool canConnect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

}  // namespace

Broker::Broker(const fs::path& folder, std::optional<std::pair<std::string, std::string>> user,
               const std::string& settings)
    : folder_(folder), port_(freePort()) {
    std::ofstream conf(folder_ / "mosquitto.conf");
    conf << "listener " << port_ << " 127.0.0.1\n"
         << "persistence true\n"
         << "persistence_location " << (folder_ / "").string() << "\n"
         << "log_dest stderr\n"
         // Run as the test's own user, who owns the folder (as root,
         // mosquitto would otherwise switch to its own user).
         << "user " << (::getpwuid(::geteuid()) ? ::getpwuid(::geteuid())->pw_name : "root") << "\n"
         << "log_type error\nlog_type warning\nlog_type notice\n";
    if (user) {
        Child passwd("mosquitto_passwd", {"-b", "-c", (folder_ / "passwd").string(), user->first, user->second});
        passwd.wait();
        conf << "allow_anonymous false\npassword_file " << (folder_ / "passwd").string() << "\n";
    } else {
        conf << "allow_anonymous true\n";
    }
    conf << settings;
}

Broker::~Broker() { stop(); }

bool Broker::start() {
    process_ = std::make_unique<Child>("mosquitto", std::vector<std::string>{"-c", (folder_ / "mosquitto.conf").string()});
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        if (canConnect(port_)) return true;
        if (::waitpid(process_->pid(), nullptr, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void Broker::stop() {
    if (!process_) return;
    process_->signal(SIGTERM);
    process_->wait();
    process_.reset();
}

std::string Broker::log() const { return process_ ? process_->err() : ""; }

Subscriber::Subscriber(int port, const std::string& filter, const std::string& clientId, bool clean,
                       std::optional<std::pair<std::string, std::string>> user)
    : filter_(filter) {
    mosquitto_lib_init();
    mosq_ = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clean, this);
    if (!mosq_) return;
    if (user) mosquitto_username_pw_set(mosq_, user->first.c_str(), user->second.c_str());
    mosquitto_connect_callback_set(mosq_, &Subscriber::onConnect);
    mosquitto_subscribe_callback_set(mosq_, &Subscriber::onSubscribe);
    mosquitto_message_callback_set(mosq_, &Subscriber::onMessage);
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    mosquitto_connect_async(mosq_, "127.0.0.1", port, 10);
    mosquitto_loop_start(mosq_);
}

Subscriber::~Subscriber() {
    if (mosq_) {
        // The loop thread ends by itself once disconnected; cancelling it
        // could leave one of the client's mutexes locked for destroy().
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);
        mosquitto_destroy(mosq_);
    }
    mosquitto_lib_cleanup();
}

void Subscriber::onConnect(struct mosquitto* m, void* obj, int rc) {
    auto* s = static_cast<Subscriber*>(obj);
    if (rc == 0) mosquitto_subscribe(m, nullptr, s->filter_.c_str(), 1);
}

void Subscriber::onSubscribe(struct mosquitto*, void* obj, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(obj);
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->subscribed_ = true;
    s->changed_.notify_all();
}

void Subscriber::onMessage(struct mosquitto*, void* obj, const struct mosquitto_message* m) {
    auto* s = static_cast<Subscriber*>(obj);
    std::lock_guard<std::mutex> lock(s->mutex_);
    s->messages_.push_back({m->topic, std::string(static_cast<const char*>(m->payload),
                                                  static_cast<size_t>(m->payloadlen)),
                            m->retain});
    s->changed_.notify_all();
}

bool Subscriber::waitSubscribed(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return subscribed_; });
}

bool Subscriber::waitFor(const std::function<bool(const std::vector<Message>&)>& done,
                         std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(messages_); });
}

std::vector<Message> Subscriber::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

// ------------------------------------------------------------------ browser

namespace {

std::string base64Decode(const std::string& in) {
    static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    int bits = 0;
    unsigned value = 0;
    for (char c : in) {
        const size_t p = chars.find(c);
        if (p == std::string::npos) continue;
        value = (value << 6) | static_cast<unsigned>(p);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

Browser::Browser(const fs::path& folder) {
    int toChild[2], fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        why_ = "no pipes";
        return;
    }
    std::vector<std::string> args = {
        "--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--remote-debugging-pipe",
        "--user-data-dir=" + (folder / "chromium-profile").string(), "--window-size=1200,800", "about:blank"};
    if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
    Child::Options o;
    o.fds = {{3, toChild[0]}, {4, fromChild[1]}};
    process_ = std::make_unique<Child>("chromium", args, o);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toBrowser_ = toChild[1];
    fromBrowser_ = fromChild[0];
    if (!process_->started()) {
        why_ = process_->describe();
        return;
    }
    const nlohmann::json target = call("Target.createTarget", {{"url", "about:blank"}}, false);
    if (!target.contains("targetId")) {
        why_ = "no target: " + target.dump() + "\n" + process_->describe();
        return;
    }
    const nlohmann::json attached =
        call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
    if (!attached.contains("sessionId")) {
        why_ = "not attached: " + attached.dump();
        return;
    }
    session_ = attached["sessionId"];
    call("Page.enable", nlohmann::json::object());
    ok_ = true;
}

Browser::~Browser() {
    if (ok_) call("Browser.close", nlohmann::json::object(), false);
    if (toBrowser_ >= 0) ::close(toBrowser_);
    if (fromBrowser_ >= 0) ::close(fromBrowser_);
    if (process_) process_->wait(std::chrono::seconds(20));
}

nlohmann::json Browser::call(const std::string& method, nlohmann::json params, bool onPage) {
    const int id = nextId_++;
    nlohmann::json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (onPage && !session_.empty()) message["sessionId"] = session_;
    std::string text = message.dump();
    text.push_back('\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(toBrowser_, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return {{"error", "write failed"}};
        }
        done += static_cast<size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            const nlohmann::json reply = nlohmann::json::parse(buffer_.substr(0, end), nullptr, false);
            buffer_.erase(0, end + 1);
            if (reply.is_object() && reply.value("id", 0) == id)
                return reply.contains("result") ? reply["result"] : reply;
            continue;  // an event, or an answer to someone else
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {{"error", "no answer to " + method}};
        pollfd p{fromBrowser_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[65536];
        const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return {{"error", "the browser closed the pipe"}};
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

bool Browser::open(const std::string& url) {
    const nlohmann::json r = call("Page.navigate", {{"url", url}});
    return r.contains("frameId") && !r.contains("errorText");
}

nlohmann::json Browser::evaluate(const std::string& expression) {
    const nlohmann::json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
    if (r.contains("result") && r["result"].contains("value")) return r["result"]["value"];
    return nullptr;
}

bool Browser::waitUntil(const std::string& expression, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (evaluate("!!(" + expression + ")") == true) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool Browser::screenshot(const fs::path& file) {
    const nlohmann::json r = call("Page.captureScreenshot", {{"format", "png"}});
    if (!r.contains("data")) return false;
    std::ofstream out(file, std::ios::binary);
    const std::string png = base64Decode(r["data"].get<std::string>());
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return out.good() && png.size() > 8;
}

bool Browser::mouse(const std::string& type, double x, double y, int clickCount) {
    nlohmann::json params = {{"type", type}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", clickCount}};
    params["buttons"] = type == "mouseReleased" ? 0 : 1;
    if (type == "mouseMoved" && clickCount == 0) {
        params["button"] = "none";
        params["buttons"] = 0;
    }
    return !call("Input.dispatchMouseEvent", params).contains("error");
}

bool Browser::allowDownloads(const fs::path& folder) {
    const nlohmann::json r = call("Browser.setDownloadBehavior",
                                  {{"behavior", "allow"}, {"downloadPath", fs::absolute(folder).string()},
                                   {"eventsEnabled", true}},
                                  false);
    if (r.contains("error")) why_ = r.dump();
    return !r.contains("error");
}

}  // namespace prismora::cli::testing
