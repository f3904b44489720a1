// prismora list: every attached instrument of both kinds with its identity.
#include "prismora/commands/command.h"
#include "prismora/output/writers.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"
#include "prismora/system/system_scan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace prismora::cli {
namespace {

// Instruments the library finds, each opened by its serial number for the
// details that only an open instrument gives (pixels, wavelengths).
std::vector<Identity> findInstruments(const Context& ctx) {
    std::vector<SpecExtInstrument> found(16);
    int count = 0;
    for (;;) {
        check(SpecExt_ListInstruments(kOceanAccessCode, found.data(), static_cast<int>(found.size()),
                                      &count),
              "listing the instruments (SpecExt_ListInstruments)");
        if (count <= static_cast<int>(found.size())) break;
        found.resize(static_cast<size_t>(count));
    }
    found.resize(static_cast<size_t>(std::max(count, 0)));
    const std::string chosen = Instrument::selectedSerial();
    std::vector<Identity> result;
    for (SpecExtInstrument& e : found) {
        e.szDisplayName[sizeof e.szDisplayName - 1] = '\0';
        e.szSerialNumber[sizeof e.szSerialNumber - 1] = '\0';
        e.szFirmwareVersion[sizeof e.szFirmwareVersion - 1] = '\0';
        const std::string serial = e.szSerialNumber;
        if (!chosen.empty() && serial != chosen) continue;
        Identity id;
        id.model = printableText(e.szDisplayName);
        id.serial = printableText(serial);
        id.firmware = printableText(e.szFirmwareVersion);
        id.vendorId = e.nVendorId;
        id.productId = e.nProductId;
        if (const ModelInfo* m = findModel(e.nVendorId, e.nProductId)) id.usbModel = m->name;
        try {
            Instrument::selectSerial(serial);
            const Identity opened = openInstrument(ctx, false)->identity();
            id.pixels = opened.pixels;
            id.wavelengthMin = opened.wavelengthMin;
            id.wavelengthMax = opened.wavelengthMax;
        } catch (const CliError&) {
            // Listed but not opened again (gone, or held by another
            // program): the identity is still worth showing.
        }
        result.push_back(id);
    }
    Instrument::selectSerial(chosen);
    return result;
}

class ListCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        cmd.add_flag("--json", json_,
                     "Print JSON, {\"instruments\": [...]}, an empty list when none is found");
    }

    int run(const Context& ctx) override {
        const std::vector<Identity> instruments = findInstruments(ctx);
        std::ostream& out = Console::out();
        if (json_) {
            nlohmann::json list = nlohmann::json::array();
            for (const Identity& id : instruments) list.push_back(identityJson(id));
            out << jsonText(nlohmann::json{{"instruments", list}}) << "\n";
            return kExitOk;
        }
        if (instruments.empty())
            throw CliError(kExitNoInstrument, Instrument::nothingFoundMessage());
        char row[512];
        std::snprintf(row, sizeof row, "%-22s %-9s %-28s %-12s %-9s %6s  %s\n", "MODEL", "USB ID",
                      "NAME", "SERIAL", "FIRMWARE", "PIXELS", "WAVELENGTHS");
        out << row;
        for (const Identity& id : instruments) {
            const std::string usbId = hex4(id.vendorId) + ":" + hex4(id.productId);
            const std::string range =
                id.pixels > 0 ? fixed(id.wavelengthMin, 1) + "-" + fixed(id.wavelengthMax, 1) + " nm"
                              : "-";
            std::snprintf(row, sizeof row, "%-22s %-9s %-28s %-12s %-9s %6d  %s\n",
                          id.usbModel.empty() ? "?" : id.usbModel.c_str(), usbId.c_str(),
                          id.model.c_str(), id.serial.c_str(), id.firmware.c_str(), id.pixels,
                          range.c_str());
            out << row;
        }
        return kExitOk;
    }

private:
    bool json_ = false;
};

}  // namespace

extern const CommandInfo kListCommand = {
    "list",
    "List every attached instrument: model by USB id, the library's name for it, serial, "
    "firmware, pixels, wavelength range",
    &makeCommand<ListCommand>};

}  // namespace prismora::cli
