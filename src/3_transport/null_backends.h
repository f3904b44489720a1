// Transports that see no instrument at all: the platform backends of a
// build without hidapi or libusb (null_hid_backend.cpp, null_usb_backend.cpp).
#pragma once

#include "3_transport/hid_backend.h"
#include "3_transport/hid_status.h"
#include "3_transport/usb_backend.h"


namespace prismora::transport {

class NullHidBackend final : public HidBackend {
public:
    const char* name() const override { return "none"; }
    std::vector<std::string> enumerate(uint16_t, uint16_t) override { return {}; }
    bool installationPending() override { return false; }
    int open(const std::string&, HidHandle* handle) override {
        if (handle) *handle = nullptr;
        return kHidStatusDeviceGone;
    }
    int writeReport(HidHandle, const uint8_t*, size_t, int) override {
        return kHidStatusInvalidHandle;
    }
    int readReport(HidHandle, uint8_t*, size_t, int, size_t* received) override {
        if (received) *received = 0;
        return kHidStatusInvalidHandle;
    }
    void flushInput(HidHandle) override {}
    void close(HidHandle) override {}
};

class NullUsbBackend final : public UsbBackend {
public:
    const char* name() const override { return "none"; }
    bool openCandidate(int, UsbHandle* handle) override {
        if (handle) *handle = nullptr;
        return false;
    }
    bool getDescriptor(UsbHandle, uint8_t, uint8_t, uint16_t, uint8_t*, size_t,
                       size_t* received) override {
        if (received) *received = 0;
        return false;
    }
    bool writePipe(UsbHandle, uint8_t, const uint8_t*, size_t, size_t* transferred,
                   int) override {
        if (transferred) *transferred = 0;
        return false;
    }
    bool readPipe(UsbHandle, uint8_t, uint8_t*, size_t, size_t* transferred, int) override {
        if (transferred) *transferred = 0;
        return false;
    }
    void close(UsbHandle) override {}
};

}  // namespace prismora::transport
