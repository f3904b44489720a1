// publish/: spectra published to an MQTT broker per second against spectra
// collected per second, with the instrument's background collection at its
// own full rate.  Runs the tool's publisher in this process against a
// Mosquitto broker it starts on a free loopback port, with one subscriber
// that counts what arrives.  Not a test; bench/run.py does not run it (it
// needs mosquitto): run build/bench/prismora_publish_bench by hand.
#include "PrismoraSim.h"
#include "prismora/live/live_instrument.h"
#include "prismora/net/mqtt_publisher.h"
#include "prismora/net/spectrum_json.h"
#include "prismora/system/console.h"
#include "net_support.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace prismora::cli;

// mosquitto on a free loopback port for the whole run (the network tests'
// own broker).
// With set_tcp_nodelay the broker sends each message on at once, as the
// publisher does (docs/lab-integration.md); PRISMORA_BENCH_BROKER_NAGLE=1
// leaves the broker's default (Nagle's algorithm on) for comparison.
struct BenchBroker {
    BenchBroker() : broker(folder.path()) {
        const char* nagle = std::getenv("PRISMORA_BENCH_BROKER_NAGLE");
        if (!(nagle && std::string(nagle) == "1"))
            std::ofstream(folder.path() / "mosquitto.conf", std::ios::app) << "set_tcp_nodelay true\n";
        running = broker.start();
    }
    testing::TempFolder folder;
    testing::Broker broker;
    bool running = false;
    bool up() const { return running; }
    int port() const { return broker.port(); }
};

BenchBroker& broker() {
    static BenchBroker b;
    return b;
}

// Counts the spectra that reach a subscriber, with the sequences they
// carry and the time from their record's time stamp to their arrival.
class Counter {
public:
    explicit Counter(int port) {
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_connect_callback_set(mosq_, [](struct mosquitto* m, void*, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, "bench/+/spectrum", 1);
        });
        mosquitto_subscribe_callback_set(mosq_, [](struct mosquitto*, void* obj, int, int, const int*) {
            static_cast<Counter*>(obj)->subscribed = true;
        });
        mosquitto_message_callback_set(mosq_, [](struct mosquitto*, void* obj, const struct mosquitto_message* m) {
            static_cast<Counter*>(obj)->arrived(m);
        });
        mosquitto_connect(mosq_, "127.0.0.1", port, 10);
        mosquitto_loop_start(mosq_);
        for (int i = 0; i < 500 && !subscribed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Counter() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, false);  // ends by itself once disconnected
        mosquitto_destroy(mosq_);
    }
    std::atomic<bool> subscribed{false};
    std::atomic<uint64_t> received{0};

    struct Seen {
        std::set<uint64_t> sequences;
        std::vector<double> latencyMs;
        size_t bytes = 0;
    };
    Seen seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }

private:
    void arrived(const struct mosquitto_message* m) {
        const double now = std::chrono::duration<double, std::milli>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
        const std::string_view p(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
        uint64_t sequence = 0;
        int64_t stamp = 0;
        if (p.substr(0, 4) == "PRSP" && p.size() >= kBinaryHeaderBytes) {
            std::memcpy(&sequence, p.data() + 8, 8);  // little-endian, as this machine
            std::memcpy(&stamp, p.data() + 16, 8);
        } else {
            auto number = [&](std::string_view key) {
                const size_t at = p.find(key);
                return at == std::string_view::npos ? 0LL : std::atoll(std::string(p.substr(at + key.size(), 20)).c_str());
            };
            sequence = static_cast<uint64_t>(number("\"sequence\":"));
            stamp = number("\"timestamp_ms\":");
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.sequences.insert(sequence);
            seen_.latencyMs.push_back(now - static_cast<double>(stamp));
            seen_.bytes = p.size();
        }
        received++;
    }
    mutable std::mutex mutex_;
    Seen seen_;
    struct mosquitto* mosq_ = nullptr;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Arguments: time scale x 1000, spectra to publish, QoS, model (0 Prismora
// Plus, 1 USB4000), payload (0 JSON, 1 binary).
void BM_Publish(benchmark::State& state) {
    const double scale = static_cast<double>(state.range(0)) / 1000.0;
    const int count = static_cast<int>(state.range(1));
    const int qos = static_cast<int>(state.range(2));
    const bool usb4000 = state.range(3) == 1;
    const bool binary = state.range(4) == 1;
    if (!broker().up()) {
        state.SkipWithError("mosquitto did not start (install mosquitto)");
        return;
    }
    for (auto _ : state) {
        SpecSim_Reset();
        SpecSim_SetTimeScale(scale);
        if (usb4000)
            SpecSim_Attach(0x2457, 0x1022, nullptr);
        else
            SpecSim_Attach(0x1C6B, 9, nullptr);
        Counter counter(broker().port());
        LiveConfig live;
        live.pollIntervalMs = 1;
        const Context ctx;  // the simulator is set up above
        LiveInstrument instrument(ctx, live, false);
        PublishConfig config;
        config.broker = {"127.0.0.1", broker().port()};
        config.topicPrefix = "bench";
        config.qos = qos;
        config.count = count;
        config.clientId = "prismora-bench";
        config.binary = binary;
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
        // Stored: every record the store numbered from the first spectrum
        // that arrived to the last.
        const Counter::Seen seen = counter.seen();
        const double stored = seen.sequences.empty()
                                  ? 0.0
                                  : static_cast<double>(*seen.sequences.rbegin() - *seen.sequences.begin() + 1);
        state.counters["received_of_stored"] =
            stored > 0 ? static_cast<double>(seen.sequences.size()) / stored : 0.0;
        state.counters["missed"] = static_cast<double>(instrument.status().missed);
        state.counters["latency_p50_ms"] = percentile(seen.latencyMs, 0.5);
        state.counters["latency_p99_ms"] = percentile(seen.latencyMs, 0.99);
        state.counters["payload_bytes"] = static_cast<double>(seen.bytes);
        state.counters["pixels"] = static_cast<double>(instrument.info().pixels);
        double load[3] = {};
        if (::getloadavg(load, 3) > 0) state.counters["load1"] = load[0];
    }
}

}  // namespace

// Real time (scale 1: the collection thread's own period), then ten and a
// hundred times faster, at QoS 1 and 0.
BENCHMARK(BM_Publish)
    ->Name("publish/rate")
    ->ArgNames({"scale_x1000", "spectra", "qos", "usb4000", "binary"})
    ->Args({1000, 30, 1, 0, 0})
    ->Args({1000, 30, 0, 0, 0})
    ->Args({100, 200, 1, 0, 0})
    ->Args({100, 200, 0, 0, 0})
    ->Args({10, 1000, 1, 0, 0})
    ->Args({10, 1000, 0, 0, 0})
    ->Args({10, 1000, 1, 0, 1})
    ->Args({1000, 30, 1, 1, 0})
    ->Args({1000, 30, 0, 1, 0})
    ->Args({100, 300, 1, 1, 0})
    ->Args({100, 300, 0, 1, 0})
    ->Args({10, 2000, 1, 1, 0})
    ->Args({10, 2000, 0, 1, 0})
    ->Args({10, 2000, 1, 1, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// CPU of writing one spectrum message, JSON or binary, for a model's
// pixel count (1579: Prismora Plus, 3648: USB4000), values as raw averages.
void BM_Encode(benchmark::State& state) {
    Frame f;
    const size_t pixels = static_cast<size_t>(state.range(0));
    f.serial = "SP_00900001";
    f.timestampMs = 1798620459552;
    f.scans = 6;
    f.integrationTimeUs = 30000;
    for (size_t i = 0; i < pixels; ++i) {
        f.wavelengths.push_back(380.0 + 0.329 * static_cast<double>(i) + 1e-6 * static_cast<double>(i * i));
        f.values.push_back(static_cast<double>((i * 7919) % 60000) / 6.0);
    }
    const bool binary = state.range(1) == 1;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = binary ? spectrumBinary(f) : spectrumJson(f);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.counters["bytes_per_pixel"] = static_cast<double>(bytes) / static_cast<double>(pixels);
}
BENCHMARK(BM_Encode)->Name("publish/encode")->ArgNames({"pixels", "binary"})
    ->Args({1579, 0})->Args({1579, 1})->Args({3648, 0})->Args({3648, 1})->Unit(benchmark::kMicrosecond);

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
