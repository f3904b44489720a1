// Background collection: one collection step (acquire, calibrate over the
// settings' collection window, store the record) and the thread body that
// runs it about every 200 ms while collection is on.
#pragma once

#include "2_device/device_record.h"

#include <cstdint>

namespace prismora {

inline constexpr int kCollectionPollMs = 100;

// One collection step; the caller holds SpecDeviceLock.  0 (also when the
// active channel is not calibrated and nothing is stored), the acquisition's
// status, or SPEC_ERR_INVALID_ARGUMENT when samples are missing (a record
// of one value is still stored).
int CollectCalibratedSpectrum(SpecDeviceRecord& record, void* device, bool useDarkAndReference,
                              int* pnCount);

// The thread body (2_device/background_collection.h starts it): follows
// `store`, the store the record held when the collection was started, until
// its nThreadState is no longer 1; each step stores into the store the
// record holds at that moment.
void CollectionThreadMain(SpecDeviceRecord& record, void* device,
                          const std::shared_ptr<SpecDataCollectionStore>& store);

}  // namespace prismora
