// publish/: spectra published to an MQTT broker per second against spectra
// collected per second, with the instrument's background collection at its
// own full rate.  Runs the tool's publisher in this process against a
// Mosquitto broker it starts on a free loopback port, with one subscriber
// that counts what arrives.  Not a test; bench/run.py does not run it (it
// needs mosquitto): run build/bench/prismora_publish_bench by hand.
#include "PrismoraSim.h"
#include "prismora/live/live_instrument.h"
#include "prismora/net/mqtt_publisher.h"
#include "prismora/system/console.h"
#include "net_support.h"

#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

using namespace prismora::cli;

// mosquitto on a free loopback port for the whole run (the network tests'
// own broker).
struct BenchBroker {
    BenchBroker() : broker(folder.path()) { running = broker.start(); }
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
        const Context ctx;  // the simulator is set up above
        LiveInstrument instrument(ctx, live, false);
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
