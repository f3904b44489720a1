// The optimal sample time search: measures at a trial time, looks at the
// peak inside the caller's window and moves the time by a halving step until
// the peak lies in the target band.
#pragma once

#include "PrismoraSDK.h"
#include "2_device/device_record.h"

namespace prismora {

// Logs the parameter lines, takes SpecDeviceLock itself (the lines come
// before the lock), pauses the collection and searches.  On success
// *pnSampleTime holds milliseconds, on a failure inside the loop the last
// trial time in microseconds.
int SpecMW_FindOptimalSampleTime(SpecDeviceRecord& record, void* device,
                                 const SpecHLSampleParams* params, int* pnSampleTime,
                                 SpecHLSampleTimeCallback callback);

// The first step: the smallest power of two at least half the span (1 when
// that half is 1 or less).
int initialSearchStep(int span);

}  // namespace prismora
