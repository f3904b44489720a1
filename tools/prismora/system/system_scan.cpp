#include "prismora/system/system_scan.h"

#include "PrismoraSDK.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace prismora::cli {
namespace fs = std::filesystem;
namespace {

std::string readFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    return line;
}

bool parseHex(const std::string& text, uint16_t* value) {
    if (text.empty() || text.size() > 4 ||
        text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return false;
    *value = static_cast<uint16_t>(std::strtoul(text.c_str(), nullptr, 16));
    return true;
}

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The values of GROUP="x" and GROUP:="x" assignments in one rule line.
std::vector<std::string> groupsAssigned(const std::string& line) {
    std::vector<std::string> groups;
    for (size_t at = line.find("GROUP"); at != std::string::npos; at = line.find("GROUP", at + 5)) {
        size_t p = at + 5;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        if (p < line.size() && line[p] == ':') ++p;
        if (p >= line.size() || line[p] != '=' || (p + 1 < line.size() && line[p + 1] == '='))
            continue;  // GROUP=="x" is a match, not an assignment
        ++p;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        if (p >= line.size() || line[p] != '"') continue;
        const size_t end = line.find('"', p + 1);
        if (end == std::string::npos) continue;
        groups.push_back(line.substr(p + 1, end - p - 1));
    }
    return groups;
}

fs::path under(const fs::path& root, const char* absolute) {
    return root / fs::path(absolute).relative_path();
}

}  // namespace

const std::vector<ModelInfo>& supportedModels() {
    static const std::vector<ModelInfo> models = [] {
        std::vector<ModelInfo> list;
        int count = 0;
        if (SpecExt_GetModels(nullptr, 0, &count) != SPEC_SUCCESS || count <= 0) return list;
        std::vector<SpecExtModel> entries(static_cast<size_t>(count));
        if (SpecExt_GetModels(entries.data(), count, &count) != SPEC_SUCCESS) return list;
        entries.resize(std::min(entries.size(), static_cast<size_t>(count)));
        for (const SpecExtModel& e : entries) {
            ModelInfo m;
            m.vendorId = e.nVendorId;
            m.productId = e.nProductId;
            m.ocean = e.nKind == SPEC_MODEL_KIND_OCEAN;
            m.name.assign(e.szModelName, strnlen(e.szModelName, sizeof e.szModelName));
            list.push_back(std::move(m));
        }
        return list;
    }();
    return models;
}

const ModelInfo* findModel(uint16_t vendorId, uint16_t productId) {
    for (const ModelInfo& m : supportedModels())
        if (m.vendorId == vendorId && m.productId == productId) return &m;
    return nullptr;
}

const ModelInfo* findModelByProductId(uint16_t productId) {
    for (const ModelInfo& m : supportedModels())
        if (m.productId == productId) return &m;
    return nullptr;
}

NodeAccess checkNode(const fs::path& node) {
    NodeAccess access;
    access.path = node.string();
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return access;
    access.exists = true;
    access.mode = st.st_mode & 07777;
    access.readable = ::access(node.c_str(), R_OK) == 0;
    access.writable = ::access(node.c_str(), W_OK) == 0;
    if (const group* g = ::getgrgid(st.st_gid)) access.group = g->gr_name;
    else access.group = std::to_string(st.st_gid);
    return access;
}

std::vector<UsbDevice> scanUsbDevices(const fs::path& root) {
    std::vector<UsbDevice> devices;
    const fs::path usb = under(root, "/sys/bus/usb/devices");
    std::error_code ec;
    if (!fs::is_directory(usb, ec)) return devices;

    // hidraw nodes and the sysfs folder each one lives in.
    std::vector<std::pair<fs::path, std::string>> hidraw;  // (resolved sysfs path, name)
    const fs::path hidClass = under(root, "/sys/class/hidraw");
    if (fs::is_directory(hidClass, ec)) {
        for (const auto& entry : fs::directory_iterator(hidClass, ec)) {
            const fs::path resolved = fs::weakly_canonical(entry.path(), ec);
            hidraw.emplace_back(resolved, entry.path().filename().string());
        }
    }

    for (const auto& entry : fs::directory_iterator(usb, ec)) {
        const fs::path dir = entry.path();
        UsbDevice d;
        if (!parseHex(readFirstLine(dir / "idVendor"), &d.vendorId)) continue;
        if (d.vendorId != kMakerVendorId && d.vendorId != kOceanVendorId) continue;
        if (!parseHex(readFirstLine(dir / "idProduct"), &d.productId)) continue;
        d.sysName = dir.filename().string();
        d.manufacturer = readFirstLine(dir / "manufacturer");
        d.product = readFirstLine(dir / "product");
        d.serial = readFirstLine(dir / "serial");
        const std::string bus = readFirstLine(dir / "busnum");
        const std::string address = readFirstLine(dir / "devnum");
        if (!bus.empty() && !address.empty()) {
            char node[64];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", std::atoi(bus.c_str()),
                          std::atoi(address.c_str()));
            d.node = checkNode(under(root, node));
        }
        const fs::path resolved = fs::weakly_canonical(dir, ec);
        const std::string prefix = resolved.string() + "/";
        for (const auto& [path, name] : hidraw) {
            if (path.string().rfind(prefix, 0) == 0)
                d.hidraw.push_back(checkNode(under(root, ("/dev/" + name).c_str())));
        }
        std::sort(d.hidraw.begin(), d.hidraw.end(),
                  [](const NodeAccess& a, const NodeAccess& b) { return a.path < b.path; });
        devices.push_back(std::move(d));
    }
    std::sort(devices.begin(), devices.end(),
              [](const UsbDevice& a, const UsbDevice& b) { return a.sysName < b.sysName; });
    return devices;
}

std::vector<UdevRuleFile> findUdevRules(const fs::path& root) {
    static const char* const kFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                           "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
    std::vector<UdevRuleFile> rules;
    std::vector<fs::path> seen;
    for (const char* folder : kFolders) {
        const fs::path dir = under(root, folder);
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.path().extension() == ".rules") files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            const fs::path real = fs::weakly_canonical(file, ec);
            if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;  // /lib -> /usr/lib
            seen.push_back(real);
            UdevRuleFile rule;
            rule.path = file.string();
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                const auto hash = line.find_first_not_of(" \t");
                if (hash == std::string::npos || line[hash] == '#') continue;
                const std::string l = lower(line);
                const bool maker = l.find("1c6b") != std::string::npos;
                const bool ocean = l.find("2457") != std::string::npos;
                if (!maker && !ocean) continue;
                rule.coversMaker |= maker;
                rule.coversOcean |= ocean;
                if (l.find("uaccess") != std::string::npos) rule.uaccess = true;
                for (const std::string& g : groupsAssigned(line)) {
                    if (std::find(rule.groups.begin(), rule.groups.end(), g) == rule.groups.end())
                        rule.groups.push_back(g);
                }
            }
            if (rule.coversMaker || rule.coversOcean) rules.push_back(std::move(rule));
        }
    }
    return rules;
}

bool userInGroup(const std::string& name) {
    const group* g = ::getgrnam(name.c_str());
    if (!g) return false;
    if (::getegid() == g->gr_gid) return true;
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    const int m = ::getgroups(n, groups.data());
    return std::find(groups.begin(), groups.begin() + std::max(m, 0), g->gr_gid) !=
           groups.begin() + std::max(m, 0);
}

}  // namespace prismora::cli
