// The transfer timing model measured right after discovery: the read time
// of one spectrum at two integration times, fitted to a scale factor (ms of
// read time per ms of integration) and a fixed overhead (ms).
#pragma once

#include "2_device/device_record.h"

namespace prismora {

// Measures on the record's device and stores the scale factor in
// fSpecOverhead and the overhead in fTransportTime.  Restores the active
// channel's integration time and the scans to average.  Returns the status
// of the second acquisition.  Caller holds SpecDeviceLock.
int MeasureTransferTiming(SpecDeviceRecord& record);

}  // namespace prismora
