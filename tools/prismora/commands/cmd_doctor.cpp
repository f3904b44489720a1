// prismora doctor: why no instrument is found, each problem with its fix.
#include "prismora/commands/command.h"
#include "prismora/device/instrument.h"
#include "prismora/system/console.h"
#include "prismora/system/status.h"
#include "prismora/system/system_scan.h"
#include "prismora/system/udev_rules.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

namespace prismora::cli {
namespace {

bool libraryMapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

std::string accessText(const NodeAccess& n) {
    if (!n.exists) return n.path + " (missing)";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", n.mode);
    return n.path + " (mode " + mode + ", group " + n.group + "): " +
           (n.readable && n.writable ? "read and write allowed" : "NOT accessible to you");
}

class DoctorCommand : public Command {
public:
    void addOptions(CLI::App& cmd) override {
        cmd.add_option("--system-root", systemRoot_, "Root of /sys, /dev and /etc")->group("");
        cmd.add_flag("--print-rules", printRules_,
                     "Print the udev rules that let you open the instruments without root, for "
                     "prismora doctor --print-rules | sudo tee /etc/udev/rules.d/69-prismora.rules");
    }

    int run(const Context& ctx) override;

private:
    std::string systemRoot_ = "/";
    bool printRules_ = false;
};

const char* const kInstallRules =
    "prismora doctor --print-rules | sudo tee /etc/udev/rules.d/69-prismora.rules >/dev/null && "
    "sudo udevadm control --reload-rules && sudo udevadm trigger, then unplug and replug the "
    "instrument";

int DoctorCommand::run(const Context& ctx) {
    std::ostream& out = Console::out();
    if (printRules_) {
        out << kUdevRules;
        if (!Console::flushOut()) throw CliError(kExitOutput, "cannot write to standard output");
        return kExitOk;
    }
    // As root every device node opens: the rules matter for the other users.
    const bool asRoot = ::geteuid() == 0;
    struct Problem {
        std::string what;
        std::string fix;
    };
    std::vector<Problem> problems;
    std::vector<std::string> notes;
    const std::filesystem::path root = systemRoot_;

    int major = 0, minor = 0;
    Spec_GetDLLVersion(&major, &minor);
    Dl_info info{};
    std::string libraryPath = "?";
    if (dladdr(reinterpret_cast<void*>(&Spec_Init), &info) && info.dli_fname) libraryPath = info.dli_fname;
    out << "Library: PrismoraSDK " << major << "." << minor << " (" << libraryPath << ")\n";

    const bool hid = libraryMapped("libhidapi-hidraw");
    const bool usb = libraryMapped("libusb-1.0");
    out << "Backends:\n"
        << "  HID (hidapi-hidraw), the maker's instruments: " << (hid ? "available" : "not built in")
        << "\n"
        << "  bulk USB (libusb-1.0), Ocean Optics instruments: " << (usb ? "available" : "not built in")
        << "\n";
    if (!hid)
        problems.push_back({"the library was built without hidapi, so the maker's HID instruments "
                            "cannot be found",
                            "sudo apt-get install libhidapi-dev, then rebuild the library"});
    if (!usb)
        problems.push_back({"the library was built without libusb, so Ocean Optics instruments "
                            "cannot be found",
                            "sudo apt-get install libusb-1.0-0-dev, then rebuild the library"});
    if (std::getenv("PRISMORA_SIMULATE") || ctx.simulation)
        out << "Simulation: on (" << (ctx.simulation ? "--simulate " + ctx.common.simulate
                                                     : std::string("PRISMORA_SIMULATE is set"))
            << "); the system's USB devices are not used\n";

    out << "USB devices of the two vendors (1c6b, 2457):\n";
    const std::vector<UsbDevice> devices = scanUsbDevices(root);
    if (devices.empty()) out << "  none\n";
    bool inaccessible = false;
    for (const UsbDevice& dev : devices) {
        const ModelInfo* model = findModel(dev.vendorId, dev.productId);
        out << "  " << dev.sysName << "  " << hex4(dev.vendorId) << ":" << hex4(dev.productId) << "  "
            << (model ? model->name : "not a model this library serves");
        if (!dev.product.empty()) out << "  \"" << dev.product << "\"";
        if (!dev.serial.empty()) out << "  serial " << printableText(dev.serial);
        out << "\n";
        std::vector<NodeAccess> nodes;
        if (dev.vendorId == kMakerVendorId) {
            nodes = dev.hidraw;
            if (nodes.empty()) {
                out << "    no hidraw node\n";
                problems.push_back({dev.sysName + " has no hidraw device node",
                                    "sudo modprobe hid_generic usbhid, then unplug and replug the "
                                    "instrument"});
            }
        } else if (!dev.node.path.empty()) {
            nodes.push_back(dev.node);
        }
        for (const NodeAccess& n : nodes) {
            out << "    " << accessText(n) << "\n";
            if (n.exists && (!n.readable || !n.writable)) inaccessible = true;
        }
    }

    out << "udev rules:\n";
    const std::vector<UdevRuleFile> rules = findUdevRules(root);
    bool makerRule = false, oceanRule = false;
    for (const UdevRuleFile& r : rules) {
        out << "  " << r.path << ":" << (r.coversMaker ? " 1c6b" : "") << (r.coversOcean ? " 2457" : "")
            << (r.uaccess ? ", uaccess" : "");
        for (const std::string& g : r.groups) out << ", group " << g;
        out << "\n";
        const bool grants = r.uaccess || !r.groups.empty();
        if (!grants) {
            problems.push_back({r.path + " matches the instruments but grants no access "
                                "(no TAG+=\"uaccess\" and no GROUP)",
                                "replace it with the rules of prismora doctor --print-rules"});
            continue;
        }
        makerRule |= r.coversMaker;
        oceanRule |= r.coversOcean;
        for (const std::string& g : r.groups) {
            if (!asRoot && !userInGroup(g))
                problems.push_back({"the rules give the instruments to group " + g +
                                        ", and you are not in it",
                                    "sudo usermod -aG " + g + " $USER, then log out and in again"});
        }
    }
    if (rules.empty()) out << "  none for these vendors\n";
    const std::string installRules = kInstallRules;
    // A missing rule stands in the way only when the instrument does not
    // open (decided after discovery).
    std::optional<Problem> missingRule;
    if (!makerRule || !oceanRule)
        missingRule = Problem{std::string("no udev rule lets you open ") +
                                  (!makerRule && !oceanRule ? "the instruments of either vendor"
                                   : !makerRule             ? "the maker's instruments (1c6b)"
                                                            : "Ocean Optics instruments (2457)") +
                                  " without root",
                              installRules};
    if (inaccessible) {
        const bool seat = std::getenv("XDG_SEAT") != nullptr;
        problems.push_back(
            {"an instrument's device node is not accessible to you",
             makerRule && oceanRule
                 ? (seat ? "unplug and replug the instrument (or sudo udevadm trigger) so the rules apply"
                         : "TAG+=\"uaccess\" only serves a local desktop session; for a remote "
                           "session add GROUP=\"plugdev\", MODE=\"0660\" to the rules and "
                           "sudo usermod -aG plugdev $USER")
                 : installRules});
    }

    out << "Discovery:\n";
    bool opened = false;
    try {
        auto dev = Instrument::open();
        const Identity id = dev->identity();
        opened = true;
        out << "  opened " << (id.usbModel.empty() ? id.model : id.usbModel) << " (product id 0x" << hex4(id.productId) << ", serial "
            << id.serial << ")\n";
    } catch (const CliError& e) {
        out << "  " << e.what() << "\n";
        if (e.exitCode() != kExitNoInstrument) {
            problems.push_back({std::string("discovery failed: ") + e.what(),
                                "run again with --log FILE and look at the last lines"});
        } else if (!devices.empty()) {
            problems.push_back({"an instrument is visible to the system but the library could not "
                                "open it",
                                inaccessible ? installRules
                                             : "check that it is a model this library serves and that "
                                               "no other program holds it open"});
        } else {
            problems.push_back({"no instrument is visible to the system",
                                "check the cable and the instrument's power; `lsusb` should list "
                                "vendor 1c6b or 2457"});
        }
    }

    if (missingRule && !opened) {
        problems.push_back(*missingRule);
    } else if (missingRule) {
        notes.push_back(missingRule->what + (asRoot ? " (you run as root, so it opened for you; "
                                                       "other users need the rules)"
                                                     : " (it opened with the access you have)") +
                        "; to install them: " + installRules);
    }
    if (!notes.empty()) {
        out << "Notes:\n";
        for (const std::string& n : notes) out << "  - " << n << "\n";
    }
    if (problems.empty()) {
        out << "No problems found.\n";
        return kExitOk;
    }
    out << "Problems:\n";
    for (size_t i = 0; i < problems.size(); ++i)
        out << "  " << i + 1 << ". " << problems[i].what << "\n     fix: " << problems[i].fix << "\n";
    out.flush();
    throw CliError(kExitProblemsFound, "doctor found " + std::to_string(problems.size()) +
                                           (problems.size() == 1 ? " problem" : " problems"));
}

}  // namespace

extern const CommandInfo kDoctorCommand = {
    "doctor",
    "Find out why no instrument is found: backends, USB devices, device-node permissions, udev "
    "rules and groups, each with its fix",
    &makeCommand<DoctorCommand>};

}  // namespace prismora::cli
