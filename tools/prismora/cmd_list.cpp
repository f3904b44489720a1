// prismora list: the attached instrument with its identity.
#include "prismora/command.h"
#include "prismora/console.h"
#include "prismora/status.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <vector>

namespace prismora::cli {
namespace {

class ListCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        cmd.add_flag("--json", json_, "Print JSON instead of a table");
    }

    int run(const Context& ctx) override {
        auto dev = openInstrument(ctx, false);
        const Identity id = dev->identity();
        int attached = 1;
        if (!isOceanProduct(id.productId)) {
            std::vector<char> paths(SPEC_MAX_FOUND_DEVICES * SPEC_DEVICE_PATH_SIZE, '\0');
            int count = 0;
            if (Spec_FindDevices(paths.data(), 0, &count) == SPEC_SUCCESS && count > 1) attached = count;
        }
        std::ostream& out = Console::out();
        if (json_) {
            nlohmann::json j;
            j["instruments"] = nlohmann::json::array({{
                {"model", id.model},
                {"kind", isOceanProduct(id.productId) ? "ocean" : "hid"},
                {"product_id", id.productId},
                {"serial", id.serial},
                {"firmware", id.firmware},
                {"pixels", id.pixels},
                {"wavelength_min_nm", id.wavelengthMin},
                {"wavelength_max_nm", id.wavelengthMax},
            }});
            j["same_model_attached"] = attached;
            out << j.dump(2) << "\n";
            return kExitOk;
        }
        char row[256];
        std::snprintf(row, sizeof row, "%-36s %-7s %-12s %-9s %6s  %s\n", "MODEL", "PID", "SERIAL",
                      "FIRMWARE", "PIXELS", "WAVELENGTHS");
        out << row;
        const std::string range = fixed(id.wavelengthMin, 1) + "-" + fixed(id.wavelengthMax, 1) + " nm";
        std::snprintf(row, sizeof row, "%-36s %-7s %-12s %-9s %6d  %s\n", id.model.c_str(),
                      hex4(id.productId).c_str(), id.serial.c_str(), id.firmware.c_str(), id.pixels,
                      range.c_str());
        out << row;
        if (attached > 1)
            out << attached << " instruments of this model are attached; the library opens the "
                << "first one it finds.\n";
        return kExitOk;
    }

private:
    bool json_ = false;
};

}  // namespace

extern const CommandInfo kListCommand = {
    "list", "List the attached instrument: model, serial, firmware, pixels, wavelength range",
    &makeCommand<ListCommand>};

}  // namespace prismora::cli
