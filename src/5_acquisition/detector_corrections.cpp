#include "5_acquisition/detector_corrections.h"

#include "2_device/model_tables.h"
#include "4_protocol/ocean_protocol.h"

#include "PrismoraSDK.h"

#include <algorithm>

namespace prismora {
namespace {

bool isOcean(const SpecDeviceRecord& record) {
    return record.nVendorId != kMakerVendorId && findOceanModel(record.nProductId) != nullptr;
}

int setSwitch(SpecDeviceRecord& record, void* handle, int enable, bool DetectorCorrections::*on) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!isOcean(record)) return SPEC_ERR_NOT_SUPPORTED;
    if (enable == 0) {
        record.corrections.*on = false;
        return SPEC_SUCCESS;
    }
    const int status = loadDetectorCorrections(record, handle);
    if (status != SPEC_SUCCESS) return status;
    record.corrections.*on = true;
    return SPEC_SUCCESS;
}

}  // namespace

int loadDetectorCorrections(SpecDeviceRecord& record, void* handle) {
    if (handle == nullptr) return SPEC_ERR_FAILED;
    if (!isOcean(record)) return SPEC_ERR_NOT_SUPPORTED;
    DetectorCorrections& c = record.corrections;
    if (!c.read) {
        c.readStatus = OOReadDetectorCorrections(
            record, handle, detectorFullScale(record.nVendorId, record.nProductId), c);
        c.read = true;
        if (c.readStatus != SPEC_SUCCESS) {
            c.nonlinearityOn = false;
            c.strayLightOn = false;
        }
    }
    return c.readStatus;
}

int SpecMW_SetNonlinearityCorrection(SpecDeviceRecord& record, void* handle, int enable) {
    return setSwitch(record, handle, enable, &DetectorCorrections::nonlinearityOn);
}

int SpecMW_SetStrayLightCorrection(SpecDeviceRecord& record, void* handle, int enable) {
    return setSwitch(record, handle, enable, &DetectorCorrections::strayLightOn);
}

int SpecMW_GetDetectorCorrections(SpecDeviceRecord& record, void* handle, double* coefficients,
                                  int* order, double* strayLight) {
    if (coefficients) std::fill_n(coefficients, 8, 0.0);
    if (order) *order = -1;
    if (strayLight) *strayLight = 0.0;
    const int status = loadDetectorCorrections(record, handle);
    if (status != SPEC_SUCCESS) return status;
    const DetectorCorrections& c = record.corrections;
    if (coefficients) std::copy(std::begin(c.coefficients), std::end(c.coefficients), coefficients);
    if (order) *order = c.order;
    if (strayLight) *strayLight = c.strayLight;
    return SPEC_SUCCESS;
}

void applyDetectorCorrections(const DetectorCorrections& corrections, uint8_t active,
                              std::span<double> values) {
    if (active == 0 || corrections.order < 0) return;
    if ((active & kCorrectionNonlinearity) != 0) {
        for (double& v : values) {
            double p = 0.0;
            for (int32_t k = corrections.order; k >= 0; --k)
                p = p * v + corrections.coefficients[k];
            // The read admitted only polynomials within 0.5..1.5 over the
            // detector's range; a value outside it is left as it is.
            if (p >= 0.5 && p <= 1.5) v /= p;
        }
    }
    if ((active & kCorrectionStrayLight) != 0 && !values.empty()) {
        // The bench scatters the stored fraction of the mean light per pixel
        // onto every pixel: that level comes off each value.
        double sum = 0.0;
        for (double v : values) sum += v;
        const double scattered =
            corrections.strayLight * sum / static_cast<double>(values.size());
        for (double& v : values) v -= scattered;
    }
}

}  // namespace prismora
