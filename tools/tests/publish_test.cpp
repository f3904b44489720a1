// prismora publish against a real Mosquitto broker started here on a free
// loopback port: topics and payloads, the retained identity, the status and
// its last will, a broker restart in the middle of a run, credentials, and
// the bounded queue while no broker is there.
#include "net_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <atomic>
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
    std::vector<long> missed;  // as each run's last line says
    for (const char* qos : {"1", "0"}) {
        auto p = startPrismora(publishArgs(broker.url(), {"--count", std::to_string(kCount), "--qos", qos}));
        ASSERT_EQ(p->wait(), 0) << p->describe();
        EXPECT_NE(p->err().find("published " + std::to_string(kCount) + " of " + std::to_string(kCount)),
                  std::string::npos)
            << p->describe();
        const std::string err = p->err();
        const size_t at = err.find(" missed (overwritten in the store before they were read)");
        ASSERT_NE(at, std::string::npos) << err;
        missed.push_back(std::stol(err.substr(err.rfind(' ', at - 1) + 1)));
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
        uint64_t last = 0;
        long gaps = 0;
        for (int i = 0; i < kCount; ++i) {
            const nlohmann::json& j = spectra[run * kCount + static_cast<size_t>(i)];
            ASSERT_TRUE(j.is_object());
            // The store's numbering: in order, none twice, and a gap only
            // where a record was never read (and then counted).
            const uint64_t sequence = j["sequence"].get<uint64_t>();
            EXPECT_GT(sequence, last);
            if (i > 0) gaps += static_cast<long>(sequence - last - 1);
            last = sequence;
            EXPECT_EQ(j["serial"], kSerial);
            EXPECT_EQ(j["mode"], "raw");
            EXPECT_GT(j["values"].size(), 100u);
            EXPECT_EQ(j["values"].size(), j["wavelengths"].size());
            EXPECT_TRUE(j["integration_time_us"].is_number_integer());
        }
        EXPECT_LE(gaps, missed[run]);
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
    // Everything from the first spectrum to well past the restart arrives
    // (a spectrum in flight at the restart may come twice).  The sequence is
    // the store's record number: a gap is a record the reader never saw,
    // which the tool counts as missed; the broker's restart adds none.
    const uint64_t until = *seen.rbegin() + 30;
    Subscriber sub(broker.port(), kBase + "/spectrum", "restart-watcher", false);
    std::set<uint64_t> all;
    auto pastTheRestart = [&](const std::vector<Message>& m) {
        all = seen;
        for (uint64_t s : sequences(m, kBase + "/spectrum")) all.insert(s);
        return *all.rbegin() >= until;
    };
    EXPECT_TRUE(sub.waitFor(pastTheRestart)) << p->describe();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(), 0) << p->describe();
    EXPECT_NE(p->err().find(", 0 dropped"), std::string::npos) << p->describe();
    std::smatch missedText;
    const std::string err = p->err();
    ASSERT_TRUE(std::regex_search(err, missedText, std::regex(R"(, (\d+) missed)"))) << p->describe();
    const uint64_t missed = std::stoull(missedText[1].str());
    uint64_t gaps = 0;
    for (uint64_t k = *all.begin(); k <= until; ++k)
        if (!all.count(k)) ++gaps;
    EXPECT_LE(gaps, missed) << "spectra lost beyond those the reader never saw: " << p->describe();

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

    // Bounded in memory too: 1 MiB holds about 40 spectra of 1579 pixels
    // (wavelength and value, 8 bytes each), whatever --queue allows.
    auto small = startPrismora(
        publishArgs("mqtt://127.0.0.1:" + std::to_string(freePort()), {"--queue", "1000000", "--queue-mb", "1"}));
    EXPECT_TRUE(small->waitForErr([](const std::string& e) { return e.find("1 MiB): dropped the oldest") != std::string::npos; }))
        << small->describe();
    small->signal(SIGTERM);
    EXPECT_EQ(small->wait(), 0) << small->describe();
    const std::string err = small->err();
    const size_t notSent = err.find(" not sent");
    ASSERT_NE(notSent, std::string::npos) << err;
    const size_t from = err.rfind(' ', notSent - 1);
    const long queued = std::stol(err.substr(from + 1, notSent - from - 1));
    EXPECT_GE(queued, 30) << err;
    EXPECT_LE(queued * 1579 * 16, 1 << 20) << err;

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

// The binary payload, decoded by the Python program of the lab integration
// guide exactly as it stands there, against the same messages decoded here.
TEST(Publish, BinaryPayloadDecodesWithTheGuidesPythonProgram) {
    const std::string python = PRISMORA_PAHO_PYTHON;
    if (python.empty()) GTEST_SKIP() << "needs python3 with paho-mqtt (python3-paho-mqtt)";
    std::ifstream guideFile(std::string(PRISMORA_SOURCE_DIR) + "/docs/lab-integration.md");
    const std::string guide((std::istreambuf_iterator<char>(guideFile)), std::istreambuf_iterator<char>());
    const std::string open = "<!-- binary decoder -->\n```python\n";
    const size_t from = guide.find(open);
    ASSERT_NE(from, std::string::npos);
    const size_t to = guide.find("```\n", from + open.size());
    ASSERT_NE(to, std::string::npos);
    TempFolder folder;
    const auto script = folder.path() / "decoder.py";
    std::ofstream(script) << guide.substr(from + open.size(), to - from - open.size());

    Broker broker(folder.path());
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(broker.port(), "prismora/#");
    ASSERT_TRUE(sub.waitSubscribed());
    constexpr int kShown = 8;
    Child decoder(python, {script.string(), "127.0.0.1", std::to_string(broker.port()), std::to_string(kShown)});
    auto p = startPrismora(publishArgs(broker.url(), {"--payload", "binary"}));
    EXPECT_EQ(decoder.wait(), 0) << decoder.describe();
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(), 0) << p->describe();

    nlohmann::json identity;
    std::map<uint64_t, std::string> sent;  // sequence -> payload
    for (const Message& m : sub.messages()) {
        if (m.topic == kBase + "/instrument") identity = nlohmann::json::parse(m.payload, nullptr, false);
        if (m.topic != kBase + "/spectrum") continue;
        ASSERT_GE(m.payload.size(), 48u);
        uint64_t sequence = 0;
        for (int i = 0; i < 8; ++i) sequence |= uint64_t(static_cast<unsigned char>(m.payload[8 + i])) << (8 * i);
        sent[sequence] = m.payload;
    }
    ASSERT_TRUE(identity.is_object());
    const std::vector<double> nm = identity.at("wavelengths_nm").get<std::vector<double>>();
    ASSERT_EQ(nm.size(), identity.at("pixels").get<size_t>());

    const std::regex line(R"(^(\S+) #(\d+) (\d+) (\w+) (\d+) values from pixel (\d+): peak ([0-9.]+) (\S+) at ([0-9.]+) nm)");
    std::istringstream out(decoder.out());
    std::string text;
    int lines = 0;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    while (std::getline(out, text)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, line)) << text;
        ++lines;
        EXPECT_EQ(m[1], kSerial);
        EXPECT_EQ(m[4], "raw");
        EXPECT_EQ(m[8], "counts");
        const uint64_t sequence = std::stoull(m[2]);
        ASSERT_TRUE(sent.count(sequence)) << text;
        const std::string& b = sent[sequence];
        const size_t count = std::stoul(m[5]), first = std::stoul(m[6]);
        ASSERT_EQ(b.size(), 48 + 4 * count);
        EXPECT_GT(count, 100u);
        EXPECT_LE(first + count, nm.size());
        EXPECT_NEAR(static_cast<double>(std::stoll(m[3])), static_cast<double>(now), 600000.0);
        // The peak found here from the same bytes.
        float peak = -1.0f;
        size_t at = 0;
        for (size_t k = 0; k < count; ++k) {
            float v;
            std::memcpy(&v, b.data() + 48 + 4 * k, 4);
            if (v > peak) peak = v, at = k;
        }
        EXPECT_NEAR(std::stod(m[7]), peak, 0.051) << text;
        EXPECT_NEAR(std::stod(m[9]), nm[first + at], 0.051) << text;
        EXPECT_GT(peak, 0.0f);
    }
    EXPECT_EQ(lines, kShown) << decoder.describe();
}

// The corrections asked for at the start: named in the instrument message
// and in every spectrum (JSON, and byte 44 of the binary payload).
TEST(Publish, TheDetectorCorrectionsInForceAreInEveryMessage) {
    TempFolder folder;
    Broker broker(folder.path());
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(broker.port(), "prismora/#");
    ASSERT_TRUE(sub.waitSubscribed());
    const std::string base = "prismora/CORR0001";
    for (const char* payload : {"json", "binary"}) {
        SCOPED_TRACE(payload);
        auto p = startPrismora({"publish", "--simulate", "2457:1022@CORR0001", "--time-scale", "0.01",
                                "--broker", broker.url(), "--count", "3", "--payload", payload,
                                "--nonlinearity", "--stray-light"});
        ASSERT_EQ(p->wait(), 0) << p->describe();
    }
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        size_t spectra = 0;
        for (const Message& x : m) spectra += x.topic == base + "/spectrum";
        return spectra >= 6;
    }));
    const nlohmann::json both = {{"nonlinearity", true}, {"stray_light", true}};
    int instruments = 0, json = 0, binary = 0;
    for (const Message& m : sub.messages()) {
        if (m.topic == base + "/instrument") {
            const nlohmann::json j = nlohmann::json::parse(m.payload, nullptr, false);
            EXPECT_EQ(j["corrections_available"], true);
            EXPECT_EQ(j["corrections"], both);
            ++instruments;
        } else if (m.topic == base + "/spectrum" && m.payload.rfind("PRSP", 0) == 0) {
            ASSERT_GE(m.payload.size(), 48u);
            EXPECT_EQ(static_cast<unsigned char>(m.payload[44]), 3u);
            ++binary;
        } else if (m.topic == base + "/spectrum") {
            EXPECT_EQ(nlohmann::json::parse(m.payload, nullptr, false)["corrections"], both);
            ++json;
        }
    }
    EXPECT_GE(instruments, 2);
    EXPECT_EQ(json, 3);
    EXPECT_EQ(binary, 3);
    // On the maker's instruments the flag is refused before anything is published.
    auto refused = startPrismora(publishArgs(broker.url(), {"--count", "1", "--nonlinearity"}));
    EXPECT_EQ(refused->wait(), 9) << refused->describe();
    EXPECT_NE(refused->err().find("only Ocean Optics instruments store correction values"), std::string::npos)
        << refused->describe();
}

// A prefix no broker takes was once accepted, and then nothing was ever
// published and nothing said.  Refused before anything starts, with why.
TEST(Publish, RefusesTopicPrefixesThatAreNoTopicNames) {
    struct Bad {
        std::string prefix;
        const char* message;
    };
    const Bad prefixes[] = {
        {"lab\xff" "bench", "UTF-8"},
        {"lab\xc3", "UTF-8"},
        {"lab\x01" "bench", "UTF-8"},
        {"$SYS/prismora", "$"},
        {"$lab", "$"},
        {"lab/+", "wildcards"},
        {"lab#", "wildcards"},
        {"/lab", "leading or trailing /"},
        {"lab//bench", "leading or trailing /"},
        {std::string(65530, 'a'), "65535"},
    };
    for (const Bad& b : prefixes) {
        auto p = startPrismora(publishArgs("mqtt://127.0.0.1:1", {"--topic-prefix", b.prefix}));
        EXPECT_EQ(p->wait(), 2) << p->describe();
        EXPECT_NE(p->err().find(b.message), std::string::npos) << p->describe().substr(0, 400);
        EXPECT_EQ(p->err().find("connected"), std::string::npos);
    }
    // UTF-8 beyond ASCII is a topic name like any other.
    TempFolder folder;
    Broker broker(folder.path());
    ASSERT_TRUE(broker.start()) << broker.log();
    const std::string prefix = "labor/Pr\xc3\xbc" "fstand";
    Subscriber sub(broker.port(), prefix + "/#");
    ASSERT_TRUE(sub.waitSubscribed());
    auto p = startPrismora(publishArgs(broker.url(), {"--count", "3", "--topic-prefix", prefix}));
    ASSERT_EQ(p->wait(), 0) << p->describe();
    EXPECT_TRUE(sub.waitFor([&](const std::vector<Message>& m) {
        return sequences(m, prefix + "/" + kSerial + "/spectrum").size() == 3;
    }));
}

// A broker whose largest packet is smaller than a spectrum (but takes the
// instrument's identity): no retry can clear that.  Over MQTT 5 the broker
// says its limit in its CONNACK, so the tool ends with why and exit 1 at
// once, where it used to be dropped and reconnect and send the same
// spectrum again for ever.
TEST(Publish, ASpectrumLargerThanTheBrokerTakesEndsTheToolWithWhy) {
    TempFolder folder;
    // The USB325's identity is about 2.4 kB, one spectrum in JSON 3.1 kB.
    Broker broker(folder.path(), {}, "max_packet_size 2800\n");
    ASSERT_TRUE(broker.start()) << broker.log();
    Subscriber sub(broker.port(), "prismora/#");
    ASSERT_TRUE(sub.waitSubscribed());
    auto p = startPrismora({"publish", "--simulate", "2457:1024", "--time-scale", "0.01", "--broker", broker.url(),
                            "--count", "3"});
    EXPECT_EQ(p->wait(), 1) << p->describe();
    EXPECT_NE(p->err().find("prismora: cannot publish to prismora/USB3B0001/spectrum: "), std::string::npos)
        << p->describe();
    EXPECT_EQ(p->err().find("reconnecting"), std::string::npos) << p->describe();
    EXPECT_NE(p->err().find("published 0 of "), std::string::npos) << p->describe();
    // The link itself was fine: the identity arrived.
    EXPECT_TRUE(sub.waitFor([](const std::vector<Message>& m) {
        return std::any_of(m.begin(), m.end(),
                           [](const Message& x) { return x.topic == "prismora/USB3B0001/instrument"; });
    }));
}

// A TCP listener on a free loopback port, closed with its object.
struct LoopbackListener {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    LoopbackListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        socklen_t len = sizeof(a);
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 16) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    bool listening() const { return port > 0; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port); }
};

// n bytes from fd within the patience, else false.
bool readBytes(int fd, unsigned char* buffer, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (size_t got = 0; got < n;) {
        pollfd p{fd, POLLIN, 0};
        if (std::chrono::steady_clock::now() > deadline || ::poll(&p, 1, 100) < 0) return false;
        if (!(p.revents & POLLIN)) continue;
        const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The protocol level of the MQTT CONNECT a client sends first (4: 3.1.1,
// 5: MQTT 5), or -1.
int connectProtocolLevel(int fd) {
    unsigned char byte = 0;
    if (!readBytes(fd, &byte, 1) || (byte & 0xf0) != 0x10) return -1;
    do {  // the remaining length, 7 bits a byte
        if (!readBytes(fd, &byte, 1)) return -1;
    } while (byte & 0x80);
    unsigned char header[7];  // the name's length, "MQTT", the level
    if (!readBytes(fd, header, sizeof header) || std::memcmp(header + 2, "MQTT", 4) != 0) return -1;
    return header[6];
}

// A broker that takes the TCP connection and never answers: the log says
// so once, not once per attempt, and sums the drops up instead of a line
// for each.
TEST(Publish, ABrokerThatNeverAnswersIsReportedOnceAndDropsAreSummedUp) {
    const LoopbackListener tcp;
    ASSERT_TRUE(tcp.listening());
    const int listener = tcp.fd;
    const std::string url = tcp.url();
    // Takes every connection and keeps it, silent.
    std::atomic<int> attempts{0};
    std::vector<int> held;
    std::atomic<bool> done{false};
    std::thread silent([&] {
        while (!done) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd >= 0) {
                    held.push_back(fd);
                    ++attempts;
                }
            }
        }
    });
    const auto started = std::chrono::steady_clock::now();
    auto p = startPrismora(publishArgs(url, {"--queue", "5", "--connect-timeout", "300"}));
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (attempts < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(attempts.load(), 4);
    EXPECT_TRUE(p->waitForErr([](const std::string& e) { return e.find("no answer from the broker") != std::string::npos; }))
        << p->describe();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->describe();
    done = true;
    silent.join();
    for (int fd : held) ::close(fd);

    const std::string err = p->err();
    auto lines = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(lines("no answer from the broker"), 1u) << err;
    // Many spectra dropped (the queue holds 5), few lines saying so; the end
    // line's figures add up whatever the machine's speed let be collected.
    long published = -1, collected = -1, dropped = -1, missed = -1, unsent = -1;
    const size_t end = err.find("published ");
    ASSERT_NE(end, std::string::npos) << err;
    ASSERT_EQ(std::sscanf(err.c_str() + end,
                          "published %ld of %ld spectra collected, %ld dropped, %ld missed (overwritten in the "
                          "store before they were read), %ld not sent",
                          &published, &collected, &dropped, &missed, &unsent),
              5)
        << err;
    EXPECT_EQ(published, 0) << err;
    EXPECT_EQ(dropped + unsent, collected) << err;
    EXPECT_GE(lines("dropped the oldest"), 1u) << err;
    EXPECT_GT(dropped, 5 * static_cast<long>(lines("dropped the oldest"))) << err;
    // The first at once, then a summary every 10 s at most.
    const auto ran = std::chrono::steady_clock::now() - started;
    EXPECT_LE(lines("dropped the oldest"), 1 + static_cast<size_t>(ran / std::chrono::seconds(10))) << err;
    EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 12) << err;
}

// A broker of MQTT 3.1.1 only refuses an MQTT 5 connect ("unacceptable
// protocol version", CONNACK code 1); the tool says so and speaks 3.1.1.
TEST(Publish, ABrokerOfMqtt311OnlyIsSpokenToInMqtt311) {
    const LoopbackListener tcp;
    ASSERT_TRUE(tcp.listening());
    std::vector<int> levels;
    std::vector<int> held;
    std::thread broker([&] {
        while (levels.size() < 2) {
            pollfd p{tcp.fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) <= 0) return;
            const int fd = ::accept(tcp.fd, nullptr, nullptr);
            if (fd < 0) return;
            const int level = connectProtocolLevel(fd);
            levels.push_back(level);
            const unsigned char connack[] = {0x20, 0x02, 0x00, static_cast<unsigned char>(level == 4 ? 0 : 1)};
            if (::send(fd, connack, sizeof connack, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof connack)) return;
            if (level == 4)
                held.push_back(fd);
            else
                ::close(fd);
        }
    });
    auto p = startPrismora(publishArgs(tcp.url(), {}));
    EXPECT_TRUE(p->waitForErr([](const std::string& e) { return e.find("connected to ") != std::string::npos; }))
        << p->describe();
    broker.join();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(), 0) << p->describe();
    for (int fd : held) ::close(fd);
    EXPECT_EQ(levels, (std::vector<int>{5, 4}));
    EXPECT_NE(p->err().find("the broker does not speak MQTT 5; connecting with MQTT 3.1.1"), std::string::npos)
        << p->describe();
    EXPECT_EQ(p->err().find("refused"), std::string::npos) << p->describe();
}

}  // namespace
}  // namespace prismora::cli::testing
