#include "prismora/net/web_server.h"

#include "prismora/net/http_guard.h"
#include "prismora/net/spectrum_json.h"
#include "prismora/net/web_assets.h"
#include "prismora/run/options.h"
#include "prismora/output/writers.h"
#include "prismora/system/status.h"
#include "prismora/system/wake_latency.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>
#include <sstream>

namespace prismora::cli {

bool isLoopbackAddress(const std::string& address) {
    if (address == "localhost" || address == "::1" || address == "[::1]") return true;
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
    return false;
}

bool tokensEqual(const std::string& given, const std::string& expected) {
    // Every byte of the expected token is looked at whatever the given one
    // holds, so the time taken tells nothing about where they differ.
    unsigned char diff = given.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0 && !expected.empty();
}

bool isJsonMediaType(const std::string& contentType) {
    // The media type is what comes before the parameters ("; charset=..."),
    // without the blanks around it; its case does not matter.
    std::string type = contentType.substr(0, contentType.find(';'));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.back())) type.pop_back();
    size_t start = 0;
    while (start < type.size() && blank(type[start])) ++start;
    type.erase(0, start);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type == "application/json";
}

std::string tokenProblem(const std::string& token) {
    // Header values reach the server without the blanks around them, and
    // browsers send nothing but printable ASCII in them: such tokens could
    // never match.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (std::all_of(token.begin(), token.end(), blank)) return "the token is blank";
    if (blank(token.front()) || blank(token.back())) return "the token must not begin or end with a blank";
    for (const char c : token) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7f)
            return "the token must consist of printable ASCII characters";
    }
    if (token.size() < 16) return "the token must have at least 16 characters";
    return "";
}

namespace {

// Requests one kept-alive connection may carry before the server closes it.
constexpr size_t kKeepAliveRequests = 100000;

void sendJson(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body.dump(), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, {{"error", message}});
}

int httpStatusOf(ChangeResult::Kind kind) {
    switch (kind) {
    case ChangeResult::Ok: return 200;
    case ChangeResult::BadRequest: return 400;
    case ChangeResult::Busy:
    case ChangeResult::Unavailable: return 503;
    case ChangeResult::Failed: return 500;
    case ChangeResult::Unsupported: return 409;
    }
    return 500;
}

// Parses a request body that must be a JSON object.  Returns false with a
// message otherwise.
bool parseObject(const std::string& body, nlohmann::json& out, std::string& error) {
    out = nlohmann::json::parse(body, nullptr, false);
    if (out.is_discarded()) {
        error = "the body is not valid JSON";
        return false;
    }
    if (!out.is_object()) {
        error = "the body must be a JSON object";
        return false;
    }
    return true;
}

bool booleanField(const nlohmann::json& j, const char* key, std::optional<bool>& out,
                  std::string& error) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_boolean()) {
        error = std::string(key) + " must be true or false";
        return false;
    }
    out = it->get<bool>();
    return true;
}

// A body that is {"KEY": "text"} and nothing else: its text, or false
// with `shape` (or why the body is no JSON object) in error.
bool stringBody(const std::string& body, const char* key, const char* shape, std::string& value,
                std::string& error) {
    nlohmann::json j;
    if (!parseObject(body, j, error)) return false;
    const auto it = j.find(key);
    if (j.size() != 1 || it == j.end() || !it->is_string()) {
        error = shape;
        return false;
    }
    value = it->get<std::string>();
    return true;
}

bool integerField(const nlohmann::json& j, const char* key, std::optional<int>& out,
                  std::string& error) {
    const auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) {
        error = std::string(key) + " must be a whole number";
        return false;
    }
    const long long v = it->is_number_unsigned() && it->get<unsigned long long>() > LLONG_MAX
                            ? LLONG_MAX
                            : it->get<long long>();
    if (v < INT_MIN || v > INT_MAX) {
        error = std::string(key) + " is out of range";
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

Quantity quantityOf(LiveMode mode) {
    switch (mode) {
    case LiveMode::Raw: return Quantity::Counts;
    case LiveMode::Absorbance: return Quantity::Absorbance;
    case LiveMode::Transmittance: return Quantity::Transmittance;
    case LiveMode::Intensity: return Quantity::RelativeIntensity;
    }
    return Quantity::Counts;
}

// The frame as the CLI would have measured it: the same writers then give
// the same files.
Measurement measurementOf(const Frame& frame, const InstrumentInfo& info) {
    Measurement m = makeMeasurement(quantityOf(frame.mode), frame.wavelengths, frame.values);
    m.instrument = info.model;
    m.displayName = info.displayName;
    m.usbModel = info.usbModel;
    m.serial = info.serial;
    m.firmware = info.firmware;
    m.integrationTimeUs = frame.integrationTimeUs;
    m.scans = frame.scans;
    m.boxcar = frame.boxcar;
    m.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(frame.timestampMs));
    if (frame.saturated) judgeSaturation(m, info.fullScale, frame.saturationLevel.value_or(HUGE_VAL));
    return m;
}

// Finite values as numbers, the others as null.
nlohmann::json traceJson(const std::vector<double>& values) {
    nlohmann::json a = nlohmann::json::array();
    for (const double v : values) a.push_back(std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr));
    return a;
}

// Spectra kept for the page's downloads: the one shown has usually been
// followed by newer ones when the request comes.
constexpr size_t kKeptFrames = 64;

std::string sseEvent(const char* event, const std::string& data, uint64_t id = 0) {
    std::string text = "event: ";
    text += event;
    text += "\n";
    if (id) text += "id: " + std::to_string(id) + "\n";
    text += "data: " + data + "\n\n";
    return text;
}

}  // namespace

struct WebServer::Impl {
    LiveInstrument& live;
    WebConfig config;
    GuardedServer server;
    int port = 0;
    bool loopback = true;

    std::mutex keptMutex;
    std::deque<std::shared_ptr<const Frame>> kept;
    int listener = 0;

    // The JSON text of the latest frame, made once for every client.
    std::mutex cacheMutex;
    uint64_t cachedSequence = 0;
    std::shared_ptr<const std::string> cachedText;

    static ConnectionLimits limitsOf(const WebConfig& c) {
        ConnectionLimits l;
        l.maxConnections = c.maxConnections;
        l.maxPerClient = std::min(c.maxConnectionsPerClient, c.maxConnections);
        l.maxStreams = c.maxStreams;
        l.maxStreamsPerClient = std::min(c.maxStreamsPerClient, c.maxStreams);
        l.requestTimeout = c.requestTimeout;
        return l;
    }

    Impl(LiveInstrument& l, WebConfig c) : live(l), config(std::move(c)), server(limitsOf(config)) {}

    std::shared_ptr<const std::string> frameText(const std::shared_ptr<const Frame>& frame) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        if (!cachedText || cachedSequence != frame->sequence) {
            cachedText = std::make_shared<const std::string>(spectrumJson(*frame));
            cachedSequence = frame->sequence;
        }
        return cachedText;
    }

    bool hostAllowed(const httplib::Request& req) const {
        if (!loopback) return true;
        // A loopback server answers only to loopback names, so that a web
        // page elsewhere cannot reach it through a name it controls.
        std::string host = req.get_header_value("Host");
        const std::string suffix = ":" + std::to_string(port);
        if (host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0)
            host.resize(host.size() - suffix.size());
        return host == "127.0.0.1" || host == "localhost" || host == "[::1]" ||
               (isLoopbackAddress(host) && host.find(':') == std::string::npos);
    }

    bool authorised(const httplib::Request& req) const {
        if (config.token.empty()) return true;
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        const std::string given = header.compare(0, prefix.size(), prefix) == 0 ? header.substr(prefix.size()) : "";
        return tokensEqual(given, config.token);
    }

    httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Referrer-Policy", "no-referrer");
        if (!hostAllowed(req)) {
            sendError(res, 403, "unexpected Host header");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method == "GET" || req.method == "HEAD") return httplib::Server::HandlerResponse::Unhandled;
        if (req.method != "POST") {
            sendError(res, 405, "only GET and POST are served");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!authorised(req)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendError(res, 401, "this request needs the server's token (Authorization: Bearer TOKEN)");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A JSON content type cannot be sent across sites without the
        // browser asking first, which this server never allows.
        if (!isJsonMediaType(req.get_header_value("Content-Type"))) {
            sendError(res, 415, "the body must be sent as application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    nlohmann::json instrumentBody() const {
        nlohmann::json j = instrumentJson(live.info(), live.mode());
        j["token_required"] = !config.token.empty();
        j["simulated"] = static_cast<bool>(config.simulatorFault);
        j["status"] = statusJson(live.status());
        nlohmann::json modes = nlohmann::json::array();
        for (const LiveMode m : live.info().modes) modes.push_back(liveModeName(m));
        j["modes"] = std::move(modes);
        return j;
    }

    std::shared_ptr<const Frame> keptFrame(uint64_t sequence) {
        std::lock_guard<std::mutex> lock(keptMutex);
        for (const auto& f : kept)
            if (f->sequence == sequence) return f;
        return nullptr;
    }

    // GET /api/export?format=csv|csv-metadata|jcamp[&sequence=N]: the
    // spectrum as the CLI writes it, offered as a download.
    void exportSpectrum(const httplib::Request& req, httplib::Response& res) {
        const std::string format = req.get_param_value("format");
        if (format != "csv" && format != "csv-metadata" && format != "jcamp")
            return sendError(res, 400, "format must be csv, csv-metadata or jcamp");
        std::shared_ptr<const Frame> frame;
        if (req.has_param("sequence")) {
            const std::string text = req.get_param_value("sequence");
            uint64_t sequence = 0;
            const bool digits = !text.empty() && text.size() <= 19 &&
                                std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
            if (!digits) return sendError(res, 400, "sequence must be a whole number");
            sequence = std::stoull(text);
            frame = keptFrame(sequence);
            if (!frame)
                return sendError(res, 404, "spectrum " + text + " is no longer kept (the server keeps the last " +
                                               std::to_string(kKeptFrames) + "); save a newer one");
        } else {
            frame = live.feed().latest();
            if (!frame) return sendError(res, 503, "no spectrum collected yet");
        }
        if (frame->values.empty() || frame->calibration == FrameCalibration::Stale ||
            frame->calibration == FrameCalibration::None)
            return sendError(res, 409, "this spectrum has no values (its blank is " +
                                           std::string(frameCalibrationName(frame->calibration)) + ")");
        const Measurement m = measurementOf(*frame, live.info());
        if (m.values.empty()) return sendError(res, 409, "this spectrum has no values");
        std::ostringstream out;
        std::string name = "prismora-" + std::to_string(frame->sequence);
        const char* type = "text/csv; charset=utf-8";
        if (format == "csv") {
            writeCsv(out, m);
            name += ".csv";
        } else if (format == "csv-metadata") {
            out << jsonText(csvMetadata(m)) << "\n";
            name = csvMetadataPath(name + ".csv");
            type = "application/json";
        } else {
            writeJcamp(out, m, defaultOwner());
            name += ".jdx";
            type = "chemical/x-jcamp-dx";
        }
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        res.set_content(out.str(), type);
    }

    nlohmann::json blankBody() const {
        const BlankTraces b = live.device().blank();
        const LiveStatus s = live.status();
        nlohmann::json j = {{"calibration", frameCalibrationName(s.calibration)}, {"mode", liveModeName(s.mode)},
                            {"held", b.held}};
        if (!b.held) return j;
        j["timestamp"] = utcMilliseconds(b.timestampMs);
        j["integration_time_us"] = b.integrationTimeUs;
        j["scans"] = b.scans;
        j["boxcar"] = b.boxcar;
        j["unit"] = "counts";
        j["wavelengths"] = live.info().wavelengths;
        j["dark"] = traceJson(b.dark);
        j["reference"] = traceJson(b.reference);
        return j;
    }

    void routes() {
        server.set_pre_routing_handler(
            [this](const httplib::Request& req, httplib::Response& res) { return screen(req, res); });

        auto serveAsset = [](const std::string& path, httplib::Response& res) {
            const WebAsset* asset = findWebAsset(path);
            if (!asset) {
                sendError(res, 404, "not found");
                return;
            }
            res.set_header("Cache-Control", "no-cache");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'");
            res.set_content(reinterpret_cast<const char*>(asset->data), asset->size, asset->contentType);
        };
        server.Get("/", [serveAsset](const httplib::Request&, httplib::Response& res) {
            serveAsset("/index.html", res);
        });
        server.Get(R"(/[A-Za-z0-9_.-]+)", [serveAsset](const httplib::Request& req, httplib::Response& res) {
            serveAsset(req.path, res);
        });

        server.Get("/api/instrument", [this](const httplib::Request&, httplib::Response& res) {
            sendJson(res, 200, instrumentBody());
        });
        server.Get("/api/status", [this](const httplib::Request&, httplib::Response& res) {
            sendJson(res, 200, statusJson(live.status()));
        });
        server.Get("/api/spectrum", [this](const httplib::Request&, httplib::Response& res) {
            const auto frame = live.feed().latest();
            if (!frame) {
                sendJson(res, 503, {{"error", "no spectrum collected yet"}, {"status", statusJson(live.status())}});
                return;
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(*frameText(frame), "application/json");
        });
        server.Get("/api/stream", [this](const httplib::Request&, httplib::Response& res) { stream(res); });
        server.Get("/api/export", [this](const httplib::Request& req, httplib::Response& res) {
            exportSpectrum(req, res);
        });
        server.Get("/api/calibration", [this](const httplib::Request&, httplib::Response& res) {
            sendJson(res, 200, blankBody());
        });

        server.Post("/api/mode", [this](const httplib::Request& req, httplib::Response& res) {
            std::string name, error;
            if (!stringBody(req.body, "mode", "expected {\"mode\": \"raw\"}, \"absorbance\", \"transmittance\" or \"intensity\"",
                            name, error))
                return sendError(res, 400, error);
            LiveMode mode;
            try {
                mode = parseLiveMode(name);
            } catch (const CliError&) {
                return sendError(res, 400, "mode must be raw, absorbance, transmittance or intensity, not \"" + name + "\"");
            }
            const ChangeResult r = live.device().setMode(mode);
            if (r.kind != ChangeResult::Ok) return sendError(res, httpStatusOf(r.kind), r.message);
            sendJson(res, 200, statusJson(live.status()));
        });

        server.Post("/api/settings", [this](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json j;
            std::string error;
            if (!parseObject(req.body, j, error)) return sendError(res, 400, error);
            static const char* const kKeys[] = {"integration_time_us", "scans", "boxcar", "light",
                                                "nonlinearity", "stray_light", "trigger_mode",
                                                "trigger_timeout_ms"};
            for (const auto& [key, value] : j.items()) {
                bool known = false;
                for (const char* k : kKeys) known |= key == k;
                if (!known) return sendError(res, 400, "unknown setting \"" + key + "\"");
            }
            SettingsChange change;
            if (!integerField(j, "integration_time_us", change.integrationTimeUs, error) ||
                !integerField(j, "scans", change.scans, error) ||
                !integerField(j, "boxcar", change.boxcar, error) ||
                !integerField(j, "light", change.light, error) ||
                !booleanField(j, "nonlinearity", change.nonlinearity, error) ||
                !booleanField(j, "stray_light", change.strayLight, error) ||
                !integerField(j, "trigger_timeout_ms", change.triggerTimeoutMs, error))
                return sendError(res, 400, error);
            if (const auto it = j.find("trigger_mode"); it != j.end()) {
                const int mode = it->is_string() ? triggerModeValue(it->get<std::string>()) : -1;
                if (mode < 0)
                    return sendError(res, 400, "trigger_mode must be \"normal\", \"software\", "
                                               "\"external-sync\" or \"external-edge\"");
                change.triggerMode = mode;
            }
            if (j.empty()) return sendError(res, 400, "no setting given");
            const ChangeResult r = live.device().changeSettings(change);
            if (r.kind != ChangeResult::Ok) return sendError(res, httpStatusOf(r.kind), r.message);
            sendJson(res, 200, statusJson(live.status()));
        });

        server.Post("/api/calibrate", [this](const httplib::Request& req, httplib::Response& res) {
            nlohmann::json j;
            std::string error;
            if (!parseObject(req.body, j, error)) return sendError(res, 400, error);
            if (!j.empty()) return sendError(res, 400, "calibrate takes no parameters: send {}");
            const ChangeResult r = live.device().calibrate();
            if (r.kind != ChangeResult::Ok) return sendError(res, httpStatusOf(r.kind), r.message);
            sendJson(res, 200, statusJson(live.status()));
        });

        if (config.simulatorFault) {
            server.Post("/api/simulator", [this](const httplib::Request& req, httplib::Response& res) {
                std::string fault, error;
                if (!stringBody(req.body, "fault", "expected {\"fault\": \"unplug\"} or another fault name", fault,
                                error) ||
                    !config.simulatorFault(fault, error))
                    return sendError(res, 400, error);
                sendJson(res, 200, statusJson(live.status()));
            });
        }
    }

    void stream(httplib::Response& res) {
        std::string why;
        if (!server.beginStream(&why)) {
            sendError(res, 503, why);
            return;
        }
        struct StreamState {
            bool started = false;
            uint64_t sequence = 0;
            uint64_t statusVersion = 0;
        };
        auto state = std::make_shared<StreamState>();
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, state](size_t, httplib::DataSink& sink) {
                if (live.stopping()) {
                    sink.done();
                    return true;
                }
                std::string out;
                if (!state->started) {
                    state->started = true;
                    preferPromptWakeUps();  // this worker now waits for each spectrum
                    out = "retry: 1000\n\n";
                    state->statusVersion = live.feed().statusVersion();
                    out += sseEvent("status", statusJson(live.status()).dump());
                    if (const auto frame = live.feed().latest()) {
                        state->sequence = frame->sequence;
                        out += sseEvent("spectrum", *frameText(frame), frame->sequence);
                    }
                } else {
                    const FrameFeed::Update u =
                        live.feed().waitForUpdate(state->sequence, state->statusVersion, std::chrono::seconds(1));
                    if (live.stopping()) {
                        sink.done();
                        return true;
                    }
                    if (u.statusVersion != state->statusVersion) {
                        state->statusVersion = u.statusVersion;
                        out += sseEvent("status", statusJson(live.status()).dump());
                    }
                    if (u.frame && u.frame->sequence != state->sequence) {
                        state->sequence = u.frame->sequence;
                        out += sseEvent("spectrum", *frameText(u.frame), u.frame->sequence);
                    }
                    // A comment line now and then finds clients that left.
                    if (out.empty()) out = ": keep-alive\n\n";
                }
                return sink.write(out.data(), out.size());
            });
    }
};

WebServer::WebServer(LiveInstrument& live, WebConfig config)
    : impl_(std::make_unique<Impl>(live, std::move(config))) {
    impl_->loopback = isLoopbackAddress(impl_->config.bind);
    impl_->server.set_payload_max_length(64 * 1024);
    // Small answers go out at once: without it Nagle's algorithm holds a
    // response's last segment until the client's delayed ACK, some 40 ms
    // per request on a kept-alive connection.
    impl_->server.set_tcp_nodelay(true);
    // A client polling /api/spectrum keeps its connection (the request
    // deadlines and connection caps still apply).
    impl_->server.set_keep_alive_max_count(kKeepAliveRequests);
    impl_->routes();
    Impl* impl = impl_.get();
    impl_->listener = live.feed().addListener([impl](const std::shared_ptr<const Frame>& frame) {
        std::lock_guard<std::mutex> lock(impl->keptMutex);
        impl->kept.push_back(frame);
        if (impl->kept.size() > kKeptFrames) impl->kept.pop_front();
    });
}

WebServer::~WebServer() {
    stop();
    impl_->live.feed().removeListener(impl_->listener);
}

int WebServer::bind() {
    std::string host = impl_->config.bind;
    if (host == "localhost") host = "127.0.0.1";
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    int port = impl_->config.port;
    if (port == 0) {
        port = impl_->server.bind_to_any_port(host);
        if (port <= 0) throw CliError(kExitFailed, "cannot listen on " + impl_->config.bind);
    } else if (!impl_->server.bind_to_port(host, port)) {
        throw CliError(kExitFailed, "cannot listen on " + impl_->config.bind + " port " + std::to_string(port) +
                                        " (in use, or not an address of this machine)");
    }
    impl_->port = port;
    return port;
}

void WebServer::run() { impl_->server.run(); }

void WebServer::stop() { impl_->server.shutdown(); }

}  // namespace prismora::cli
