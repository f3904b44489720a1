// prismora publish against a real Mosquitto broker started here on a free
// loopback port: topics and payloads, the retained identity, the status and
// its last will, a broker restart in the middle of a run, credentials, and
// the bounded queue while no broker is there.
#include "net_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <set>

namespace prismora::cli::testing {
namespace {

const std::string kSerial = "SP_00900001";
const std::string kBase = "prismora/" + kSerial;

std::vector<std::string> publishArgs(const std::string& broker, std::vector<std::string> more) {
    std::vector<std::string> args = {"publish", "--simulate", "1c6b:0009", "--time-scale", "0.01", "--broker", broker};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

std::set<uint64_t> sequences(const std::vector<Message>& messages, const std::string& topic) {
    std::set<uint64_t> seen;
    for (const Message& m : messages) {
        if (m.topic != topic) continue;
        const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
        if (j.is_object() && j.contains("sequence")) seen.insert(j["sequence"].get<uint64_t>());
    }
    return seen;
}

bool hasStatus(const std::vector<Message>& messages, const std::string& value) {
    for (const Message& m : messages)
        if (m.topic == kBase + "/status" && m.payload == value) return true;
    return false;
}

TEST(Publish, EveryMessageArrivesWithItsTopicAndPayload) {
    TempFolder folder;
    Broker broker(folder.path());
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(broker.port(), "prismora/#");
    ASSERT_TRUE(sub.waitSubscribed());
    constexpr int kCount = 25;
    for (const char* qos : {"1", "0"}) {
        auto p = startPrismora(publishArgs(broker.url(), {"--count", std::to_string(kCount), "--qos", qos}));
        ASSERT_EQ(p->wait(), 0) << p->describe();
        EXPECT_NE(p->err().find("published " + std::to_string(kCount) + " of " + std::to_string(kCount)),
                  std::string::npos)
            << p->describe();
    }
    // QoS 1 and QoS 0 on loopback: all 2 x 25 arrive, each once per run.
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        size_t spectra = 0;
        for (const Message& x : m) spectra += x.topic == kBase + "/spectrum";
        return spectra >= 2 * kCount && hasStatus(m, "offline");
    }));
    const std::vector<Message> messages = sub.messages();
    std::vector<nlohmann::json> spectra;
    bool identity = false;
    for (const Message& m : messages) {
        ASSERT_EQ(m.topic.rfind(kBase + "/", 0), 0u) << m.topic;
        if (m.topic == kBase + "/instrument") {
            const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
            ASSERT_TRUE(j.is_object()) << m.payload;
            EXPECT_EQ(j["serial"], kSerial);
            EXPECT_EQ(j["usb_id"], "1c6b:0009");
            identity = true;
        } else if (m.topic == kBase + "/spectrum") {
            spectra.push_back(nlohmann::json::parse(m.payload, nullptr, false));
        } else {
            EXPECT_EQ(m.topic, kBase + "/status");
            EXPECT_TRUE(m.payload == "online" || m.payload == "offline") << m.payload;
        }
    }
    EXPECT_TRUE(identity);
    ASSERT_EQ(spectra.size(), 2u * kCount);
    for (size_t run = 0; run < 2; ++run) {
        for (int i = 0; i < kCount; ++i) {
            const nlohmann::json& j = spectra[run * kCount + static_cast<size_t>(i)];
            ASSERT_TRUE(j.is_object());
            EXPECT_EQ(j["sequence"], i + 1);  // in order, none lost, none twice
            EXPECT_EQ(j["serial"], kSerial);
            EXPECT_EQ(j["mode"], "raw");
            EXPECT_GT(j["values"].size(), 100u);
            EXPECT_EQ(j["values"].size(), j["wavelengths"].size());
            EXPECT_TRUE(j["integration_time_us"].is_number_integer());
        }
    }
    // The identity and the status are retained for subscribers that come later.
    Subscriber late(broker.port(), kBase + "/+");
    ASSERT_TRUE(late.waitFor([](const std::vector<Message>& m) { return m.size() >= 2; }));
    for (const Message& m : late.messages()) {
        EXPECT_TRUE(m.retained);
        if (m.topic == kBase + "/status") {
            EXPECT_EQ(m.payload, "offline");
        }
    }
}

TEST(Publish, SurvivesABrokerRestartAndLeavesItsLastWill) {
    TempFolder folder;
    Broker broker(folder.path());
    ASSERT_TRUE(broker.start()) << broker.log();
    {
        // A session the broker keeps over its restart.
        Subscriber first(broker.port(), kBase + "/spectrum", "restart-watcher", false);
        ASSERT_TRUE(first.waitSubscribed());
    }
    // No --count: the run cannot end before the restart, however fast the
    // collection goes; a queue that no restart fills.
    auto p = startPrismora(publishArgs(broker.url(), {"--queue", "1000000"}));
    std::set<uint64_t> seen;
    {
        Subscriber sub(broker.port(), kBase + "/spectrum", "restart-watcher", false);
        ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& m) { return m.size() >= 10; })) << p->describe();
        broker.stop();
        for (uint64_t s : sequences(sub.messages(), kBase + "/spectrum")) seen.insert(s);
    }
    // While the broker is away the publisher keeps collecting and reconnects.
    ASSERT_TRUE(p->waitForErr([](const std::string& e) { return e.find("reconnecting") != std::string::npos; }))
        << p->describe();
    ASSERT_TRUE(broker.start()) << broker.log();
    ASSERT_FALSE(seen.empty());
    // Everything from the first spectrum to well past the restart arrives,
    // without a gap (a spectrum in flight at the restart may come twice).
    const uint64_t until = *seen.rbegin() + 30;
    Subscriber sub(broker.port(), kBase + "/spectrum", "restart-watcher", false);
    auto complete = [&](const std::vector<Message>& m) {
        std::set<uint64_t> all = seen;
        for (uint64_t s : sequences(m, kBase + "/spectrum")) all.insert(s);
        for (uint64_t k = 1; k <= until; ++k)
            if (!all.count(k)) return false;
        return true;
    };
    EXPECT_TRUE(sub.waitFor(complete)) << p->describe();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(), 0) << p->describe();
    EXPECT_NE(p->err().find(", 0 dropped"), std::string::npos) << p->describe();

    // Killed without a word: the broker tells the others.
    Subscriber status(broker.port(), kBase + "/status");
    ASSERT_TRUE(status.waitSubscribed());
    auto q = startPrismora(publishArgs(broker.url(), {}));
    ASSERT_TRUE(status.waitFor([](const std::vector<Message>& m) { return hasStatus(m, "online"); }));
    q->signal(SIGKILL);
    q->wait();
    EXPECT_TRUE(status.waitFor([](const std::vector<Message>& m) {
        return !m.empty() && m.back().payload == "offline";
    }));
}

TEST(Publish, UsesCredentialsAndQueuesBoundedlyWhileNoBrokerIsThere) {
    TempFolder folder;
    const std::pair<std::string, std::string> user{"lab", "s3cret-pass"};
    Broker broker(folder.path(), user);
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(broker.port(), "prismora/#", "", true, user);
    ASSERT_TRUE(sub.waitSubscribed());
    Child::Options env;
    env.env["PRISMORA_MQTT_USERNAME"] = user.first;
    env.env["PRISMORA_MQTT_PASSWORD"] = user.second;
    auto p = startPrismora(publishArgs(broker.url(), {"--count", "5"}), env);
    ASSERT_EQ(p->wait(), 0) << p->describe();
    EXPECT_EQ(p->err().find(user.second), std::string::npos);
    EXPECT_TRUE(sub.waitFor([](const std::vector<Message>& m) { return sequences(m, kBase + "/spectrum").size() == 5; }));

    // A wrong password: refused, retried, never shown.
    Child::Options wrong;
    wrong.env["PRISMORA_MQTT_USERNAME"] = user.first;
    wrong.env["PRISMORA_MQTT_PASSWORD"] = "wrong-password";
    auto refused = startPrismora(publishArgs(broker.url(), {"--count", "5"}), wrong);
    EXPECT_TRUE(refused->waitForErr([](const std::string& e) { return e.find("refused") != std::string::npos; }))
        << refused->describe();
    refused->signal(SIGTERM);
    EXPECT_EQ(refused->wait(), 0);
    EXPECT_EQ(refused->err().find("wrong-password"), std::string::npos);

    // Nobody listening: the queue keeps the newest 5, drops the rest, and says so.
    auto lonely = startPrismora(publishArgs("mqtt://127.0.0.1:" + std::to_string(freePort()), {"--queue", "5"}));
    EXPECT_TRUE(lonely->waitForErr([](const std::string& e) { return e.find("dropped the oldest") != std::string::npos; }))
        << lonely->describe();
    lonely->signal(SIGTERM);
    EXPECT_EQ(lonely->wait(), 0) << lonely->describe();
    EXPECT_NE(lonely->err().find("5 not sent"), std::string::npos) << lonely->describe();

    // Bad command lines.
    const std::vector<std::vector<std::string>> bad = {
        {"--broker", "tcp://127.0.0.1:1"}, {"--broker", "mqtt://127.0.0.1:99999"},
        {"--broker", "mqtt://127.0.0.1:1", "--topic-prefix", "a/#"}, {"--broker", "mqtt://127.0.0.1:1", "--qos", "2"},
        {"--broker", "mqtt://127.0.0.1:1", "--sim-fault", "no-such-fault"}};
    for (const auto& args : bad) {
        std::vector<std::string> all = {"publish", "--simulate", "1c6b:0009"};
        all.insert(all.end(), args.begin(), args.end());
        auto b = startPrismora(all);
        EXPECT_EQ(b->wait(), 2) << b->describe();
    }
}

}  // namespace
}  // namespace prismora::cli::testing
