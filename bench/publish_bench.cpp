// publish/: spectra published to an MQTT broker per second against spectra
// collected per second, with the instrument's background collection at its
// own full rate.  Runs the tool's publisher in this process against a
// Mosquitto broker it starts on a free loopback port, with one subscriber
// that counts what arrives.  Not a test; bench/run.py does not run it (it
// needs mosquitto): run build/bench/prismora_publish_bench by hand.
#include "PrismoraSim.h"
#include "prismora/console.h"
#include "prismora/live_instrument.h"
#include "prismora/mqtt_publisher.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace prismora::cli;

int freePort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

bool canConnect(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

// mosquitto on a free loopback port for the whole run.
class Broker {
public:
    Broker() {
        char pattern[] = "/tmp/prismora-bench-XXXXXX";
        if (::mkdtemp(pattern)) folder_ = pattern;
        port_ = freePort();
        const passwd* user = ::getpwuid(::geteuid());
        std::ofstream(folder_ / "mosquitto.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
                                                  << "user " << (user ? user->pw_name : "root") << "\n";
        const std::string conf = (folder_ / "mosquitto.conf").string();
        char* argv[] = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"), const_cast<char*>(conf.c_str()),
                        nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        if (posix_spawnp(&pid_, "mosquitto", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 500 && pid_ > 0 && !canConnect(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Broker() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    bool up() const { return pid_ > 0 && canConnect(port_); }
    int port() const { return port_; }

private:
    fs::path folder_;
    int port_ = 0;
    pid_t pid_ = -1;
};

Broker& broker() {
    static Broker b;
    return b;
}

// Counts the spectra that reach a subscriber.
class Counter {
public:
    explicit Counter(int port) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](struct mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "bench/+/spectrum", 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](struct mosquitto*, void* obj, int, int, const int*) {
            static_cast<Counter*>(obj)->subscribed = true;
        });
        mosquitto_message_callback_set(mosq_, [](struct mosquitto*, void* obj, const struct mosquitto_message*) {
            static_cast<Counter*>(obj)->received++;
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq_);
        for (int i = 0; i < 500 && !subscribed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Counter() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    std::atomic<bool> subscribed{false};
    std::atomic<uint64_t> received{0};

private:
    struct mosquitto* mosq_ = nullptr;
};

// Arguments: time scale x 1000, spectra to publish, QoS.
void BM_Publish(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0)) / 1000.0;
    const int count = static_cast<int>(state.range(1));
    const int qos = static_cast<int>(state.range(2));
    if (!broker().up()) {
        state.SkipWithError("mosquitto did not start (install mosquitto)");
        return;
    }
    for (auto _ : state) {
        SpecSim_Reset();
        SpecSim_SetTimeScale(scale);
        SpecSim_Attach(0x1C6B, 9, nullptr);
        Counter counter(broker().port());
        LiveConfig live;
        live.pollIntervalMs = 1;
        LiveInstrument instrument(live, false);
        PublishConfig config;
        config.broker = {"127.0.0.1", broker().port()};
        config.topicPrefix = "bench";
        config.qos = qos;
        config.count = count;
        config.clientId = "prismora-bench";
        MqttPublisher publisher(instrument, config);
        const auto start = std::chrono::steady_clock::now();
        instrument.start();
        publisher.run();
        // Until the subscriber has them all (or a generous while).
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (counter.received < static_cast<uint64_t>(count) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        instrument.stop();
        const PublishStats s = publisher.stats();
        state.SetIterationTime(seconds);
        state.counters["collected_per_s"] = static_cast<double>(s.collected) / seconds;
        state.counters["published_per_s"] = static_cast<double>(s.published) / seconds;
        state.counters["received_per_s"] = static_cast<double>(counter.received.load()) / seconds;
        state.counters["published_of_collected"] =
            s.collected ? static_cast<double>(s.published) / static_cast<double>(s.collected) : 0.0;
        state.counters["dropped"] = static_cast<double>(s.dropped);
        state.counters["received"] = static_cast<double>(counter.received.load());
    }
}

}  // namespace

// Real time (scale 1: the collection thread's own period), then ten and a
// hundred times faster, at QoS 1 and 0.
BENCHMARK(BM_Publish)
    ->Name("publish/rate")
    ->ArgNames({"scale_x1000", "spectra", "qos"})
    ->Args({1000, 30, 1})
    ->Args({100, 200, 1})
    ->Args({10, 1000, 1})
    ->Args({10, 1000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The library's log goes to /dev/null, the report to the terminal.
    Console::routeLibraryLog("");
    SpecSim_Enable(1);
    mosquitto_lib_init();
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&Console::out());
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    mosquitto_lib_cleanup();
    return 0;
}
