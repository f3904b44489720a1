#include "4_sim/sim_env.h"

#include "4_sim/sim_models.h"
#include "4_sim/sim_registry.h"
#include "3_transport/backends.h"

#include <cmath>
#include <cstdlib>

namespace prismora::sim {
namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

bool parseHex16(std::string text, uint16_t* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text = text.substr(2);
    if (text.empty() || text.size() > 4) return false;
    if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    *value = static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

}  // namespace

bool parseSimulateList(const std::string& text, std::vector<EnvInstrument>* out,
                       std::string* error) {
    std::vector<EnvInstrument> result;
    auto fail = [&](const std::string& item, const char* why) {
        if (error) *error = "\"" + item + "\": " + why;
        if (out) out->clear();
        return false;
    };
    if (trimmed(text).empty()) {
        if (out) out->clear();
        return true;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item = trimmed(text.substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item.empty()) return fail(item, "empty entry (expected vid:pid)");
        EnvInstrument entry;
        std::string ids = item;
        const size_t at = item.find('@');
        if (at != std::string::npos) {
            ids = trimmed(item.substr(0, at));
            entry.hasSerial = true;
            entry.serial = trimmed(item.substr(at + 1));
        }
        const size_t colon = ids.find(':');
        if (colon == std::string::npos) return fail(item, "expected vid:pid in hexadecimal");
        if (!parseHex16(trimmed(ids.substr(0, colon)), &entry.vendorId) ||
            !parseHex16(trimmed(ids.substr(colon + 1)), &entry.productId))
            return fail(item, "expected vid:pid in hexadecimal");
        const SimModel* model = findModel(entry.vendorId, entry.productId);
        if (!model) return fail(item, "no simulated instrument has this vendor and product id");
        if (entry.hasSerial && !validSerial(*model, entry.serial.c_str()))
            return fail(item, model->hid()
                                  ? "the serial must be a decimal number up to 16777215"
                                  : "the serial must be 1 to 15 characters without blanks");
        result.push_back(std::move(entry));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (out) *out = std::move(result);
    return true;
}

bool parseTimeScale(const std::string& text, double* scale) {
    const std::string t = trimmed(text);
    if (t.empty()) return false;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (!end || *end != '\0' || !std::isfinite(v) || !(v > 0.0)) return false;
    *scale = v;
    return true;
}

int applyEnvironment(const char* simulate, const char* timeScale, std::FILE* messages) {
    int result = 0;
    if (timeScale) {
        double scale = 0.0;
        if (!parseTimeScale(timeScale, &scale) || !transport::setSimulationTimeScale(scale)) {
            if (messages)
                std::fprintf(messages,
                             "PRISMORA_SIM_TIME_SCALE: \"%s\" is not a number from %g to %g; "
                             "ignored, the time scale stays %g\n",
                             timeScale, transport::kMinSimulationTimeScale,
                             transport::kMaxSimulationTimeScale,
                             transport::simulationTimeScale());
            result = -1;
        }
    }
    if (!simulate) return result;
    transport::setSimulationEnabled(true);
    std::vector<EnvInstrument> list;
    std::string error;
    if (!parseSimulateList(simulate, &list, &error)) {
        if (messages)
            std::fprintf(messages,
                         "PRISMORA_SIMULATE: cannot use %s; expected entries like "
                         "1c6b:0009 or 2457:1022@HR4C1234, separated by commas; "
                         "no simulated instrument attached\n",
                         error.c_str());
        return -1;
    }
    int attached = 0;
    for (const EnvInstrument& entry : list) {
        const int id = Registry::instance().attach(entry.vendorId, entry.productId,
                                                   entry.hasSerial ? entry.serial.c_str() : nullptr);
        if (id > 0) ++attached;
    }
    return result < 0 ? -1 : attached;
}

}  // namespace prismora::sim
