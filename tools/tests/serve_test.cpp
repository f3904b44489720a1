// prismora serve, run as a user runs it: the JSON API, the token, the event
// stream under many clients and clients that leave, an unplugged and
// replugged instrument, and the live page in headless Chromium.
#include "net_support.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <set>

namespace prismora::cli::testing {
namespace {

const char* const kToken = "0123456789abcdef-test-token";

struct Served {
    std::unique_ptr<Child> process;
    int port = 0;
};

Served serve(const std::vector<std::string>& more = {}, Child::Options options = {}) {
    std::vector<std::string> args = {"serve", "--simulate", "1c6b:0009", "--time-scale", "0.01", "--port", "0"};
    args.insert(args.end(), more.begin(), more.end());
    Served s;
    s.process = startPrismora(args, std::move(options));
    s.port = servedPort(*s.process);
    return s;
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

// Reads the event stream until `events` spectrum events arrived (or the
// stream ends); returns their ids.  Leaving the receiver closes the
// connection mid-stream.
std::vector<uint64_t> streamSpectra(int port, size_t events) {
    auto c = client(port);
    std::vector<uint64_t> ids;
    std::string buffer;
    c.Get("/api/stream", [&](const char* data, size_t length) {
        buffer.append(data, length);
        size_t end;
        while ((end = buffer.find("\n\n")) != std::string::npos) {
            const std::string event = buffer.substr(0, end);
            buffer.erase(0, end + 2);
            if (event.find("event: spectrum") == std::string::npos) continue;
            const size_t id = event.find("\nid: ");
            if (id != std::string::npos) ids.push_back(std::stoull(event.substr(id + 5)));
        }
        return ids.size() < events;
    });
    return ids;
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
    Served s = serve();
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
    EXPECT_EQ(browser.evaluate("document.getElementById('model').textContent"), "Olvanth Prismora Plus");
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

}  // namespace
}  // namespace prismora::cli::testing
