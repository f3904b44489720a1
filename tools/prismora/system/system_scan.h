// What `prismora doctor` looks at on a Linux system: USB devices of the two
// vendors in sysfs, their device nodes, the udev rules and group membership.
// Every path is taken below `root` ("/" normally; a test passes a fake tree).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace prismora::cli {

inline constexpr uint16_t kMakerVendorId = 0x1C6B;
inline constexpr uint16_t kOceanVendorId = 0x2457;

struct ModelInfo {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    bool ocean = false;  // an Ocean Optics instrument (bulk USB), else the maker's (HID)
    std::string name;    // the model its USB ids stand for
};
// The instruments this library serves, as the library lists them
// (SpecExt_GetModels).
const std::vector<ModelInfo>& supportedModels();
const ModelInfo* findModel(uint16_t vendorId, uint16_t productId);
// The model of a product id of either vendor (their ids do not overlap).
const ModelInfo* findModelByProductId(uint16_t productId);

struct NodeAccess {
    std::string path;
    bool exists = false;
    bool readable = false;
    bool writable = false;
    std::string group;  // group owning the node
    unsigned mode = 0;  // permission bits
};

struct UsbDevice {
    std::string sysName;  // "1-4"
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    std::string manufacturer;
    std::string product;
    std::string serial;
    NodeAccess node;                 // /dev/bus/usb/BBB/DDD
    std::vector<NodeAccess> hidraw;  // /dev/hidrawN of this device
};

// USB devices with vendor 1c6b or 2457.
std::vector<UsbDevice> scanUsbDevices(const std::filesystem::path& root);

struct UdevRuleFile {
    std::string path;
    bool coversMaker = false;  // mentions vendor 1c6b
    bool coversOcean = false;  // mentions vendor 2457
    bool uaccess = false;      // TAG+="uaccess"
    std::vector<std::string> groups;  // GROUP="..." values
};

// Rule files in /etc/udev/rules.d, /run/udev/rules.d, /lib/udev/rules.d and
// /usr/lib/udev/rules.d that mention either vendor id.
std::vector<UdevRuleFile> findUdevRules(const std::filesystem::path& root);

NodeAccess checkNode(const std::filesystem::path& node);

// Whether the calling user is in the named group (primary or supplementary).
bool userInGroup(const std::string& group);

}  // namespace prismora::cli
