// prismora info: identity, limits and settings of the instrument.
#include "prismora/commands/command.h"
#include "prismora/output/writers.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

namespace prismora::cli {
namespace {

class InfoCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        cmd.add_flag("--json", json_, "Print JSON instead of a table");
    }

    int run(const Context& ctx) override {
        auto dev = openInstrument(ctx, false);
        const Identity id = dev->identity();
        Settings s;
        dev->readSettings(s);
        const int integration = dev->integrationTimeUs();
        const int scans = dev->scans();
        const int boxcar = dev->boxcar();
        const int maxIntensity = dev->maxIntensity();
        const int fullScale = dev->detectorFullScale();
        const std::vector<int> channels = dev->channelsSupported();
        const bool connected = dev->connected();
        const Instrument::CorrectionValues corrections = dev->correctionValues();
        int major = 0, minor = 0;
        Spec_GetDLLVersion(&major, &minor);
        std::ostream& out = Console::out();
        if (json_) {
            nlohmann::json j = identityJson(id);
            j.update({
                {"window_nm", {s->fWavelengthWindowMin, s->fWavelengthWindowMax}},
                {"integration_time_us", integration},
                {"scans", scans},
                {"boxcar", boxcar},
                {"limits",
                 {{"integration_time_us", {s->nMinSampleTime, s->nMaxSampleTime}},
                  {"scans", {s->nMinScansToAverage, s->nMaxScansToAverage}},
                  {"boxcar", {s->nMinBoxcarWidth, s->nMaxBoxcarWidth}}}},
                {"full_scale_counts", fullScale > 0 ? nlohmann::json(fullScale) : nlohmann::json()},
                {"max_intensity_counts", maxIntensity},
                {"channels", channels},
                {"led_wavelengths_nm", s.ledWavelengths()},
                {"read_time_ms_per_ms", s->fSpecOverhead},
                {"read_overhead_ms", s->fTransportTime},
                {"connected", connected},
                {"detector_corrections",
                 corrections.status == SPEC_SUCCESS
                     ? nlohmann::json{{"nonlinearity_coefficients", corrections.coefficients},
                                      {"stray_light_fraction", corrections.strayLight}}
                     : nlohmann::json()},
                {"library_version", std::to_string(major) + "." + std::to_string(minor)},
            });
            out << jsonText(j) << "\n";
            return kExitOk;
        }
        auto line = [&](const char* key, const std::string& value) {
            char text[64];
            std::snprintf(text, sizeof text, "%-22s", key);
            out << text << value << "\n";
        };
        line("model", id.usbModel.empty() ? "unknown" : id.usbModel);
        line("name", id.model);
        line("usb id", hex4(id.vendorId) + ":" + hex4(id.productId) +
                           (isOceanProduct(id.productId) ? " (Ocean Optics, bulk USB)" : " (HID)"));
        line("serial", id.serial);
        line("firmware", id.firmware);
        line("pixels", std::to_string(id.pixels) +
                           (id.pixels > 0 ? "" : " (the library gives this model no pixels)"));
        if (id.pixels > 0)
            line("wavelengths",
                 fixed(id.wavelengthMin, 2) + " - " + fixed(id.wavelengthMax, 2) + " nm");
        line("window",
             fixed(s->fWavelengthWindowMin, 1) + " - " + fixed(s->fWavelengthWindowMax, 1) + " nm");
        line("integration time", fixed(integration / 1000.0, 1) + " ms (" +
                                     fixed(s->nMinSampleTime / 1000.0, 1) + " - " +
                                     fixed(s->nMaxSampleTime / 1000.0, 1) + " ms)");
        line("scans to average", std::to_string(scans) + " (" +
                                     std::to_string(s->nMinScansToAverage) + " - " +
                                     std::to_string(s->nMaxScansToAverage) + ")");
        line("boxcar half-width", std::to_string(boxcar) + " (" + std::to_string(s->nMinBoxcarWidth) +
                                      " - " + std::to_string(s->nMaxBoxcarWidth) + ")");
        line("full scale", fullScale > 0 ? std::to_string(fullScale) + " counts (the detector's converter)"
                                         : std::string("unknown"));
        line("search target", std::to_string(maxIntensity) +
                                  " counts (the record's maximum intensity, which the "
                                  "integration-time search works towards)");
        std::string channelText;
        for (int c : channels) {
            if (!channelText.empty()) channelText += ", ";
            channelText += std::to_string(c) + " " + (c >= 0 && c < 5 ? channelName(c) : "?");
        }
        line("channels", channelText.empty() ? "none" : channelText);
        std::string leds;
        for (double w : s.ledWavelengths()) leds += (leds.empty() ? "" : ", ") + fixed(w, 0) + " nm";
        if (!leds.empty()) line("LED wavelengths", leds);
        line("read time", fixed(s->fSpecOverhead, 3) + " ms per ms " +
                              signedTerm(s->fTransportTime, 1) + " ms");
        if (corrections.status == SPEC_SUCCESS) {
            std::string polynomial;
            for (double c : corrections.coefficients)
                polynomial += (polynomial.empty() ? "" : ", ") + exact(c);
            line("detector corrections", "nonlinearity polynomial " + polynomial + " (order " +
                                             std::to_string(corrections.coefficients.size() - 1) +
                                             "), stray light " + exact(corrections.strayLight) +
                                             " of the mean value per pixel");
        } else if (corrections.status != SPEC_ERR_NOT_SUPPORTED) {
            line("detector corrections", "not readable: " + statusMessage(corrections.status));
        }
        line("connected", connected ? "yes" : "no");
        line("library", std::to_string(major) + "." + std::to_string(minor));
        return kExitOk;
    }

private:
    bool json_ = false;
};

}  // namespace

extern const CommandInfo kInfoCommand = {
    "info", "Show the instrument's identity, limits and settings", &makeCommand<InfoCommand>};

}  // namespace prismora::cli
