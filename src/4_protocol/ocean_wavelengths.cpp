#include "4_protocol/ocean_wavelengths.h"

#include "2_device/device_record.h"
#include "2_device/model_tables.h"
#include "4_protocol/ocean_protocol.h"

#include <algorithm>
#include <memory>

namespace prismora {
namespace {

// Loads the coefficients when they are not loaded yet.  They reach the
// record only when all four were read, so a failed query leaves the record
// as "not loaded" and the next call asks again.
int loadCoefficients(void* handle, SpecDeviceRecord& record) {
    if (record.nWavelengthCoefficientCount != 0) return SPEC_SUCCESS;
    if (record.fWavelengthCoefficients[0] != 0.0 || record.nVendorId == kMakerVendorId) {
        record.nWavelengthCoefficientCount = 4;
        return SPEC_SUCCESS;
    }
    double coefficients[4] = {0.0, 0.0, 0.0, 0.0};
    const int status = OOReadWavelengthCoefficients(record, handle, coefficients);
    if (status != SPEC_SUCCESS) {
        std::fill(std::begin(record.fWavelengthCoefficients),
                  std::end(record.fWavelengthCoefficients), 0.0);
        return status;
    }
    std::copy(std::begin(coefficients), std::end(coefficients),
              std::begin(record.fWavelengthCoefficients));
    record.nWavelengthCoefficientCount = 4;
    return SPEC_SUCCESS;
}

}  // namespace

double oceanPolynomialWavelength(const double (&c)[4], int32_t pixel) {
    const double x = pixel;
    return c[0] + c[1] * x + c[2] * x * x + c[3] * x * x * x;
}

int OOGetWavelengths(SpecDeviceRecord& record, void* handle, double* out) {
    if (handle == nullptr || out == nullptr) return SPEC_ERR_FAILED;
    int32_t n = 0;
    SpecMW_GetNumberOfPixels(record, handle, &n);

    if (!record.pWavelengths) {
        const int status = loadCoefficients(handle, record);
        if (status != SPEC_SUCCESS) return status;
        const int32_t m = oceanRawPixelCount(record.nProductId);
        auto table = std::make_shared<double[]>(static_cast<size_t>(std::max(m, int32_t{0})));
        for (int32_t i = 0; i < m; ++i)
            table[i] = oceanPolynomialWavelength(record.fWavelengthCoefficients, i);
        record.pWavelengths = std::move(table);
        record.nWavelengthEntries = std::max(m, int32_t{0});
    }

    const double* table = record.pWavelengths.get();
    const int32_t entries = record.nWavelengthEntries;
    // The USB2000+ (no pixel layout) and unknown models have no wavelengths.
    const DeviceModel* model = findOceanModel(record.nProductId);
    if (model == nullptr || model->rawPixelCount <= 0) return SPEC_SUCCESS;
    if (model->wavelengthGridStep <= 0.0) {
        std::copy(table, table + std::clamp(n, int32_t{0}, entries), out);
    } else if (entries > 0) {
        const double base =
            table[0] <= kOceanGridStartLimit ? kOceanGridLowStart : kOceanGridHighStart;
        for (int32_t i = 0; i < n; ++i) out[i] = base + model->wavelengthGridStep * i;
    }
    return SPEC_SUCCESS;
}

}  // namespace prismora
