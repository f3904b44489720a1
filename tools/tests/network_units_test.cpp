// The pieces of serve and publish that need no instrument: addresses, the
// token comparison and its refusals, media types, broker URLs, topic names
// and levels, and the JSON of a spectrum.
#include "prismora/net/mqtt_publisher.h"
#include "prismora/net/spectrum_json.h"
#include "prismora/net/web_server.h"
#include "prismora/system/status.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace prismora::cli {
namespace {

TEST(NetworkUnits, LoopbackAddressesAndTokens) {
    for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) EXPECT_TRUE(isLoopbackAddress(a)) << a;
    for (const char* a : {"0.0.0.0", "10.0.0.1", "::", "192.168.1.20", "128.0.0.1", "localhost.example", ""})
        EXPECT_FALSE(isLoopbackAddress(a)) << a;
    const std::string token = "0123456789abcdef";
    EXPECT_TRUE(tokensEqual(token, token));
    // Each wrong token breaks one shortcut: nothing at all, the first character missing, one
    // character too many, a difference only at the start, and one only in the case of the last
    // letter.
    for (const std::string& other : {std::string(""), token.substr(1), token + "0", std::string("1123456789abcdef"),
                                     std::string("0123456789abcdeF")})
        EXPECT_FALSE(tokensEqual(other, token)) << other;
    EXPECT_FALSE(tokensEqual("", ""));  // no token is never a match

    // Tokens that can never match a header value, refused at start.
    struct Token {
        // A std::string and not a const char*, so that an entry can hold a NUL byte.
        std::string token;
        const char* problem;  // part of the message, "" usable
    };
    // Sixteen characters is the shortest usable length, and the last entry has fifteen. Sixteen
    // blanks also begin and end with a blank but must be reported as blank, so that check takes
    // precedence. The NUL entry passes its length, 17, because the literal would otherwise end
    // after ten characters and fail for being short instead.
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
        // Usable tokens need the exact comparison: find("") succeeds in any string, so the
        // substring check would let every message through.
        if (!*t.problem)
            EXPECT_EQ(problem, "") << t.token;
        else
            EXPECT_NE(problem.find(t.problem), std::string::npos) << t.token << " -> " << problem;
    }
}

TEST(NetworkUnits, OnlyTheJsonMediaTypeIsJson) {
    // Letter case, blanks around the type and parameters after the semicolon make no difference.
    for (const char* type : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                             " application/json ;charset=UTF-8", "application/json\t"})
        EXPECT_TRUE(isJsonMediaType(type)) << type;
    // Near misses: a prefix or suffix match, a list of types, or blanks around the slash must not
    // be enough.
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
    // Without a port the result is 1883. An IPv6 host comes back without its brackets, which in
    // the URL only keep its colons apart from the port's.
    for (const Good& g : {Good{"mqtt://127.0.0.1:1884", "127.0.0.1", 1884}, Good{"mqtt://broker.lab", "broker.lab", 1883},
                          Good{"mqtt://[::1]:1990/", "::1", 1990}, Good{"mqtt://[fe80::1]", "fe80::1", 1883}}) {
        const BrokerAddress a = parseBrokerUrl(g.url);
        EXPECT_EQ(a.host, g.host) << g.url;
        EXPECT_EQ(a.port, g.port) << g.url;
    }
    // Ports 0 and 65536 sit just outside the valid range, and 12a checks that digits followed by
    // something else are not read as 12. User names in the URL are refused too.
    for (const char* bad : {"", "127.0.0.1:1883", "tcp://h:1", "mqtts://h:8883", "mqtt://", "mqtt://:1883",
                            "mqtt://h:", "mqtt://h:0", "mqtt://h:65536", "mqtt://h:12a", "mqtt://u@h:1", "mqtt://[::1",
                            "mqtt://[::1]x"}) {
        // ADD_FAILURE is reached only when the parser returns normally. An exception of another
        // type is not caught here and fails the test through GoogleTest.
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
    // MQTT stores a string's length in 16 bits, hence the pair at 65535 and 65536 bytes. Literals
    // such as "a\xff" "b" are split because a hex escape would otherwise take the following b as
    // another digit.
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
    // Each separator, wildcard or control character becomes one underscore, so the text stays a
    // single level and cannot add levels or act as a filter.
    EXPECT_EQ(topicLevel("a/b+c#d\n"), "a_b_c_d_");
    // An empty text still yields a character, so the topic gets no empty level.
    EXPECT_EQ(topicLevel(""), "_");
}

TEST(NetworkUnits, SpectrumJsonHasEqualArraysAndNullForMissingValues) {
    Frame f;
    f.sequence = 7;
    f.timestampMs = 1700000000123;
    f.mode = LiveMode::Absorbance;
    f.serial = "SP_1";
    f.wavelengths = {400.0, 401.0, 402.0};
    // JSON has no NaN. The middle value must become null rather than be left out, or 0.25 would
    // move to the wavelength 401.
    f.values = {0.5, std::numeric_limits<double>::quiet_NaN(), 0.25};
    f.integrationTimeUs = 30000;
    const nlohmann::json j = nlohmann::json::parse(spectrumJson(f));
    EXPECT_EQ(j["timestamp"], "2023-11-14T22:13:20.123Z");
    EXPECT_EQ(j["timestamp_ms"], 1700000000123);
    EXPECT_EQ(j["mode"], "absorbance");
    EXPECT_EQ(j["unit"], "AU");
    EXPECT_EQ(j["values"].size(), j["wavelengths"].size());
    EXPECT_TRUE(j["values"][1].is_null());
    // Three states: null while the frame does not say, then true or false once it is set.
    EXPECT_TRUE(j["saturated"].is_null());
    f.saturated = true;
    EXPECT_EQ(nlohmann::json::parse(spectrumJson(f))["saturated"], true);
    // Times before 1970 must round down: -1 ms is second -1 plus 999 ms. Division that truncates
    // toward zero would give second 0 and a negative remainder.
    EXPECT_EQ(utcMilliseconds(-1), "1969-12-31T23:59:59.999Z");
}

// Each number with the digits it carries, and text escaped as JSON wants.
TEST(NetworkUnits, SpectrumJsonWritesTheDigitsTheMeasurementCarries) {
    struct Case {
        LiveMode mode;
        int scans, boxcar;
        double value;
        const char* text;
    };
    // Raw decimals follow the number of readings averaged, scans x (2 x boxcar + 1): 1 gives none,
    // 3 to 10 give one, 11 and 20 give two. Trailing zeros go, so 99.96 with 6 scans rounds to
    // 100.0 and prints 100. Halves round away from zero (2.5 to 3), and -0.2 prints 0, not -0. The
    // other modes carry six significant digits.
    const Case cases[] = {
        {LiveMode::Raw, 1, 0, 1234.0, "1234"},
        {LiveMode::Raw, 1, 0, 1234.4, "1234"},
        {LiveMode::Raw, 3, 0, 1234.0 + 1.0 / 3.0, "1234.3"},
        {LiveMode::Raw, 10, 0, 1234.5, "1234.5"},
        {LiveMode::Raw, 11, 0, 1234.0 + 1.0 / 11.0, "1234.09"},
        {LiveMode::Raw, 4, 2, 1234.0 + 7.0 / 20.0, "1234.35"},  // 4 x 5 averaged
        {LiveMode::Raw, 1, 0, -0.2, "0"},
        {LiveMode::Raw, 11, 0, 0.05, "0.05"},
        {LiveMode::Raw, 11, 0, 0.5, "0.5"},
        {LiveMode::Raw, 4, 2, -1234.35, "-1234.35"},
        {LiveMode::Raw, 6, 0, 65535.0, "65535"},
        {LiveMode::Raw, 6, 0, 99.96, "100"},
        {LiveMode::Raw, 1, 0, 2.5, "3"},
        {LiveMode::Raw, 1, 0, -2.5, "-3"},
        {LiveMode::Raw, 1, 0, 1e13, "10000000000000"},
        {LiveMode::Absorbance, 1, 0, 0.123456789, "0.123457"},
        {LiveMode::Absorbance, 1, 0, -0.5, "-0.5"},
        {LiveMode::Transmittance, 1, 0, 99.9999999, "100"},
        {LiveMode::Transmittance, 1, 0, 1.0e-7, "1e-07"},
        {LiveMode::Absorbance, 1, 0, std::numeric_limits<double>::infinity(), "null"},
    };
    for (const Case& c : cases) {
        Frame f;
        f.mode = c.mode;
        f.scans = c.scans;
        f.boxcar = c.boxcar;
        // A quote, a backslash and a newline all need escaping; parsing the text back below must
        // return the same serial.
        f.serial = "S\"1\\\n";
        f.wavelengths = {400.123456789};
        f.values = {c.value};
        const std::string text = spectrumJson(f);
        // The raw text is searched because parsing would hide surplus digits and the way a number
        // is written.
        const std::string expected = std::string("\"values\":[") + c.text + "]";
        EXPECT_NE(text.find(expected), std::string::npos) << c.value << " -> " << text;
        EXPECT_NE(text.find("\"wavelengths\":[400.1235]"), std::string::npos) << text;
        const nlohmann::json j = nlohmann::json::parse(text);
        EXPECT_EQ(j["serial"], "S\"1\\\n");
    }
}

// The wavelengths' text is kept between messages: a frame with other
// wavelengths (another window, another instrument) gets its own.
TEST(NetworkUnits, SpectrumJsonWavelengthsFollowEachFrame) {
    // The second grid repeats the first, so kept text may serve again. The third has the same
    // length and first wavelength but another last one, which a check of only those two would
    // miss. The last returns to the first grid after a shorter and an empty one.
    const std::vector<std::vector<double>> grids = {
        {400.0, 400.5}, {400.0, 400.5}, {400.0, 400.25}, {500.0}, {}, {400.0, 400.5}};
    for (const auto& grid : grids) {
        Frame f;
        f.wavelengths = grid;
        f.values.assign(grid.size(), 1.0);
        const nlohmann::json j = nlohmann::json::parse(spectrumJson(f));
        EXPECT_EQ(j["wavelengths"].get<std::vector<double>>(), grid);
    }
}

TEST(NetworkUnits, SpectrumBinaryIsLittleEndianFloat32BehindItsHeader) {
    // Assembles the number byte by byte, so the result does not depend on the host's byte order.
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the higher
    // ones.
    auto u = [](const std::string& b, size_t at, size_t bytes) {
        uint64_t v = 0;
        for (size_t i = 0; i < bytes; ++i) v |= uint64_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
        return v;
    };
    // Copies the bit pattern; a plain cast would convert the integer's value instead.
    auto f32 = [&](const std::string& b, size_t at) {
        const uint32_t bits = static_cast<uint32_t>(u(b, at, 4));
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    Frame f;
    // Eight different bytes, so any swapped order shows in the sequence check.
    f.sequence = 0x0102030405060708ull;
    f.timestampMs = 1700000000123;
    f.mode = LiveMode::Transmittance;
    f.calibration = FrameCalibration::Valid;
    f.firstPixel = 17;
    f.integrationTimeUs = 30000;
    f.scans = 3;
    f.boxcar = 2;
    f.values = {12.5, std::numeric_limits<double>::quiet_NaN(), -1.0e30};
    std::string b = spectrumBinary(f);
    // Must be an ASSERT: the readers above index without a bounds check. Three values take 12
    // bytes after the header.
    ASSERT_EQ(b.size(), kBinaryHeaderBytes + 4 * f.values.size());
    EXPECT_EQ(b.substr(0, 4), "PRSP");
    EXPECT_EQ(u(b, 4, 2), 1u);
    EXPECT_EQ(u(b, 6, 2), kBinaryHeaderBytes);
    EXPECT_EQ(u(b, 8, 8), f.sequence);
    EXPECT_EQ(u(b, 16, 8), 1700000000123u);
    EXPECT_EQ(u(b, 24, 4), 3u);
    EXPECT_EQ(u(b, 28, 4), 17u);
    EXPECT_EQ(u(b, 32, 1), 2u);  // transmittance
    EXPECT_EQ(u(b, 33, 1), 2u);  // %
    EXPECT_EQ(u(b, 34, 1), 1u);  // valid
    // 255 stands for a saturation that is not set, the counterpart of null in the JSON.
    EXPECT_EQ(u(b, 35, 1), 255u);
    EXPECT_EQ(u(b, 36, 4), 30000u);
    EXPECT_EQ(u(b, 40, 2), 3u);
    EXPECT_EQ(u(b, 42, 2), 2u);
    EXPECT_EQ(f32(b, 48), 12.5f);
    // A missing value stays NaN here, where the JSON writes null.
    EXPECT_TRUE(std::isnan(f32(b, 52)));
    EXPECT_EQ(f32(b, 56), -1.0e30f);
    // Without a blank that fits the settings: the header, no values.
    f.calibration = FrameCalibration::Stale;
    f.saturated = false;
    b = spectrumBinary(f);
    // The frame still holds its three values, yet none may be written: the count at 24 drops to 0
    // and the message ends with the header.
    ASSERT_EQ(b.size(), kBinaryHeaderBytes);
    EXPECT_EQ(u(b, 24, 4), 0u);
    EXPECT_EQ(u(b, 34, 1), 2u);
    EXPECT_EQ(u(b, 35, 1), 0u);
}

}  // namespace
}  // namespace prismora::cli
