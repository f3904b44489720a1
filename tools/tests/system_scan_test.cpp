// What doctor reads from a system, on a fake /sys, /dev and /etc tree.
#include "prismora/system/system_scan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <grp.h>
#include <unistd.h>

namespace prismora::cli {
namespace {

namespace fs = std::filesystem;

class FakeRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "prismora-scan-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root_ / relative).parent_path());
        std::ofstream(root_ / relative) << text;
    }
    void device(const std::string& name, const std::string& vid, const std::string& pid, int bus,
                int dev) {
        const fs::path real = fs::path("sys/devices/usb1") / name;
        write(real / "idVendor", vid + "\n");
        write(real / "idProduct", pid + "\n");
        write(real / "busnum", std::to_string(bus) + "\n");
        write(real / "devnum", std::to_string(dev) + "\n");
        write(real / "serial", "S" + name + "\n");
        fs::create_directories(root_ / "sys/bus/usb/devices");
        fs::create_symlink(root_ / real, root_ / "sys/bus/usb/devices" / name);
    }
    void hidraw(const std::string& usbName, const std::string& node) {
        const fs::path dir = root_ / "sys/devices/usb1" / usbName / (usbName + ":1.0/0003:1C6B:0009.0001/hidraw") / node;
        fs::create_directories(dir);
        fs::create_directories(root_ / "sys/class/hidraw");
        fs::create_symlink(dir, root_ / "sys/class/hidraw" / node);
        write(fs::path("dev") / node, "");
    }
    fs::path root_;
};

TEST_F(FakeRoot, FindsTheTwoVendorsDevicesAndTheirNodes) {
    device("1-4", "1c6b", "0009", 1, 5);
    hidraw("1-4", "hidraw3");
    device("1-5", "2457", "1022", 1, 7);
    write("dev/bus/usb/001/007", "");
    device("2-1", "046d", "c52b", 2, 2);  // a mouse: not listed
    device("1-6", "1c6b", "0063", 1, 9);  // the maker's, but no model of this library
    const auto found = scanUsbDevices(root_);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].sysName, "1-4");
    EXPECT_EQ(found[0].vendorId, 0x1c6b);
    EXPECT_EQ(found[0].productId, 9);
    EXPECT_EQ(found[0].serial, "S1-4");
    ASSERT_EQ(found[0].hidraw.size(), 1u);
    EXPECT_EQ(found[0].hidraw[0].path, (root_ / "dev/hidraw3").string());
    EXPECT_TRUE(found[0].hidraw[0].exists);
    EXPECT_FALSE(found[0].node.exists);  // no /dev/bus/usb node was made for it
    EXPECT_EQ(found[1].sysName, "1-5");
    EXPECT_EQ(found[1].node.path, (root_ / "dev/bus/usb/001/007").string());
    EXPECT_TRUE(found[1].node.exists);
    EXPECT_TRUE(found[1].hidraw.empty());
    EXPECT_EQ(found[2].productId, 0x63);

    EXPECT_EQ(findModel(0x1c6b, 9)->name, "Prismora Plus");
    EXPECT_EQ(findModel(0x2457, 0x1022)->name, "Ocean Optics USB4000");
    EXPECT_TRUE(findModel(0x2457, 0x1022)->ocean);
    EXPECT_FALSE(findModelByProductId(26)->ocean);
    EXPECT_EQ(findModelByProductId(0x1012)->name, "Ocean Optics HR4000");
    EXPECT_EQ(findModel(0x1c6b, 0x63), nullptr);
    EXPECT_EQ(findModel(0x1c6b, 0x1022), nullptr) << "the vendor is part of the model";
    EXPECT_EQ(supportedModels().size(), 13u);
    EXPECT_TRUE(scanUsbDevices(root_ / "missing").empty());
}

TEST_F(FakeRoot, ReadsTheRulesThatMentionTheVendors) {
    write("etc/udev/rules.d/69-prismora.rules",
          "# vendor 2457 in a comment does not count\n"
          "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"1c6b\", TAG+=\"uaccess\"\n");
    write("etc/udev/rules.d/70-lab.rules",
          "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"2457\", GROUP=\"lab\", MODE=\"0660\"\n"
          "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"2457\", GROUP:=\"plugdev\"\n");
    write("lib/udev/rules.d/60-other.rules", "SUBSYSTEM==\"usb\", ATTRS{idVendor}==\"046d\", TAG+=\"uaccess\"\n");
    write("usr/lib/udev/rules.d/README", "1c6b");
    const auto rules = findUdevRules(root_);
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].path, (root_ / "etc/udev/rules.d/69-prismora.rules").string());
    EXPECT_TRUE(rules[0].coversMaker);
    EXPECT_FALSE(rules[0].coversOcean);
    EXPECT_TRUE(rules[0].uaccess);
    EXPECT_TRUE(rules[0].groups.empty());
    EXPECT_FALSE(rules[1].coversMaker);
    EXPECT_TRUE(rules[1].coversOcean);
    EXPECT_FALSE(rules[1].uaccess);
    EXPECT_EQ(rules[1].groups, (std::vector<std::string>{"lab", "plugdev"}));
}

TEST(Groups, MembershipOfTheCallingUser) {
    const group* own = ::getgrgid(::getegid());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(userInGroup(own->gr_name));
    EXPECT_FALSE(userInGroup("no-such-group-prismora"));
}

}  // namespace
}  // namespace prismora::cli
