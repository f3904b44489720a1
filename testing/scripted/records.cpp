#include "scripted/records.h"

#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/instrument_protocol.h"

#include <cstdio>

namespace prismora::scripted {

void makeCurrentHidRecord(void* handle, uint16_t productId, const std::string& path) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = handle;
    r.nVendorId = kMakerVendorId;
    r.nProductId = productId;
    r.pProtocol = &makerHidProtocol();
    r.nConnectionType = 0;
    std::snprintf(r.szDevicePath, sizeof r.szDevicePath, "%s", path.c_str());
}

void makeCurrentOceanRecord(void* handle, uint16_t vendorId, uint16_t productId) {
    SpecDeviceRecord& r = currentRecord();
    SpecMW_ResetDeviceRecord(r);
    r.hDevice = handle;
    r.hDeviceFile = handle;
    r.bPresent = 1;
    r.nVendorId = vendorId;
    r.nProductId = productId;
    r.pProtocol = &protocolForModel(vendorId, productId);
    r.nCommandEndpoint = r.nReplyEndpoint = r.nSpectrumEndpoint = r.nSpectrumEndpoint2 =
        0xFFFFFFFFu;
    if (const DeviceModel* row = findOceanModel(productId)) {
        r.nCommandEndpoint = row->pipes.command;
        r.nReplyEndpoint = row->pipes.reply;
        r.nSpectrumEndpoint = row->pipes.spectrum;
        r.nSpectrumEndpoint2 = row->pipes.spectrum2;
    }
}

}  // namespace prismora::scripted
