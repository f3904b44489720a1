// The pieces of serve and publish that need no instrument: addresses, the
// token comparison and its refusals, media types, broker URLs, topic names
// and levels, and the JSON of a spectrum.
#include "prismora/net/mqtt_publisher.h"
#include "prismora/net/spectrum_json.h"
#include "prismora/net/web_server.h"
#include "prismora/system/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace prismora::cli {
namespace {

TEST(NetworkUnits, LoopbackAddressesAndTokens) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"0.0.0.0", "10.0.0.1", "::", "192.168.1.20", "128.0.0.1", "localhost.example", ""})
        EXPECT_FALSE(isLoopbackAddress(a)) << a;
    const std::string token = "0123456789abcdef";
    EXPECT_TRUE(tokensEqual(token, token));
    for (const std::string& other : {std::string(""), token.substr(1), token + "0", std::string("1123456789abcdef"),
                                     std::string("0123456789abcdeF")})
        EXPECT_FALSE(tokensEqual(other, token)) << other;
    EXPECT_FALSE(tokensEqual("", ""));  // no token is never a match

    // Tokens that can never match a header value, refused at start.
    struct Token {
        std::string token;
        const char* problem;  // part of the message, "" usable
    };
    const Token tokens[] = {
        {"0123456789abcdef", ""},
        {"lab token with spaces inside", ""},
        {"~!@#$%^&*()_+{}|:<>?0123456789", ""},
        {std::string(16, ' '), "blank"},
        {std::string(16, '\t'), "blank"},
        {" 0123456789abcdef", "begin or end"},
        {"0123456789abcdef ", "begin or end"},
        {"0123456789abcdef\t", "begin or end"},
        {"0123456789\nabcdef", "printable"},
        {std::string("0123456789\0abcdef", 17), "printable"},
        {"0123456789abcdef\x7f", "printable"},
        {"0123456789abcd\xc3\xa9" "f", "printable"},
        {"0123456789abcde", "at least 16"},
    };
    for (const Token& t : tokens) {
        const std::string problem = tokenProblem(t.token);
        if (!*t.problem)
            EXPECT_EQ(problem, "") << t.token;
        else
            EXPECT_NE(problem.find(t.problem), std::string::npos) << t.token << " -> " << problem;
    }
}

TEST(NetworkUnits, OnlyTheJsonMediaTypeIsJson) {
    for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             " application/json ;charset=UTF-8", "application/json\t"})
        EXPECT_TRUE(isJsonMediaType(type)) << type;
    for (const char* type : {"", "application/jsonx", "application/json-seq", "application/json5", "text/json",
                             "application/ld+json", "application/json,text/plain", "application / json",
                             "xapplication/json", ";application/json"})
        EXPECT_FALSE(isJsonMediaType(type)) << type;
}

TEST(NetworkUnits, BrokerUrlsTopicNamesAndLevels) {
    struct Good {
        const char* url;
        const char* host;
        int port;
    };
    for (const Good& g : {Good{"mqtt://127.0.0.1:1884", "127.0.0.1", 1884}, Good{"mqtt://broker.lab", "broker.lab", 1883},
                          Good{"mqtt://[::1]:1990/", "::1", 1990}, Good{"mqtt://[fe80::1]", "fe80::1", 1883}}) {
        const BrokerAddress a = parseBrokerUrl(g.url);
        EXPECT_EQ(a.host, g.host) << g.url;
        EXPECT_EQ(a.port, g.port) << g.url;
    }
    for (const char* bad : {"", "127.0.0.1:1883", "tcp://h:1", "mqtts://h:8883", "mqtt://", "mqtt://:1883",
                            "mqtt://h:", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:12a", "mqtt://u@h:1", "mqtt://[::1",
                            "mqtt://[::1]x"}) {
        try {
            parseBrokerUrl(bad);
            ADD_FAILURE() << bad << " was accepted";
        } catch (const CliError& e) {
            EXPECT_EQ(e.exitCode(), kExitUsage) << bad;
        }
    }
    // Topic names as MQTT defines them.
    struct Topic {
        std::string topic;
        const char* problem;  // part of the message; "" for a good one
    };
    const Topic topics[] = {
        {"prismora/SP_1/spectrum", ""},
        {"labor/Pr\xc3\xbc" "fstand/a b", ""},
        {"a/\xe6\xb8\xac/b", ""},
        {std::string(65535, 'a'), ""},
        {std::string(65536, 'a'), "65535"},
        {"", "empty"},
        {"a/+/b", "wildcards"},
        {"a/#", "wildcards"},
        {"$SYS/x", "$"},
        {"$share/x", "$"},
        {std::string("a\0b", 3), "NUL"},
        {"a\xff" "b", "UTF-8"},
        {"a\xc0\xaf" "b", "UTF-8"},        // overlong /
        {"a\xed\xa0\x80" "b", "UTF-8"},    // a surrogate
        {"a\xc3", "UTF-8"},                // cut short
        {"a\x01" "b", "UTF-8"},            // a control character
        {"a\x7f" "b", "UTF-8"},
        {"a\xc2\x85" "b", "UTF-8"},        // a C1 control
    };
    for (const Topic& t : topics) {
        const std::string problem = topicProblem(t.topic);
        if (!*t.problem)
            EXPECT_EQ(problem, "") << t.topic.substr(0, 40);
        else
            EXPECT_NE(problem.find(t.problem), std::string::npos) << t.topic.substr(0, 40) << " -> " << problem;
    }

    EXPECT_EQ(topicLevel("SP_00012345"), "SP_00012345");
    EXPECT_EQ(topicLevel("a/b+c#d\n"), "a_b_c_d_");
    EXPECT_EQ(topicLevel(""), "_");
}

TEST(NetworkUnits, SpectrumJsonHasEqualArraysAndNullForMissingValues) {
    Frame f;
    f.sequence = 7;
    f.timestampMs = 1700000000123;
    f.mode = LiveMode::Absorbance;
    f.serial = "SP_1";
    f.wavelengths = {400.0, 401.0, 402.0};
    f.values = {0.5, std::numeric_limits<double>::quiet_NaN(), 0.25};
    f.integrationTimeUs = 30000;
    const nlohmann::json j = spectrumJson(f);
    EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(j["timestamp_ms"], 1700000000123);
    EXPECT_EQ(j["mode"], "absorbance");
    EXPECT_EQ(j["unit"], "AU");
    EXPECT_EQ(j["values"].size(), j["wavelengths"].size());
    EXPECT_TRUE(j["values"][1].is_null());
    EXPECT_TRUE(j["saturated"].is_null());
    f.saturated = true;
    EXPECT_EQ(spectrumJson(f)["saturated"], true);
    EXPECT_EQ(utcMilliseconds(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace prismora::cli
