// Ending a connection and asking whether the instrument is still there.
// Callers hold SpecDeviceLock.
#pragma once

#include <cstdint>

namespace prismora {

// Stops and joins the collection thread, releases the instrument's handles,
// the record's arrays, and resets the record.  -1 for a null handle.
int SpecMW_TerminateDevice(void* handle);

// Termination of whatever record is current, through the record's own
// handle: for a record that discovery made current but reported not present
// (the host never received its handle).  0 also when nothing is current.
int terminateCurrentRecord();

// 1 connected / 0 not connected into *state.  Once bPresent is cleared the
// state stays 0 without a new test.
int SpecMW_GetConnectionState(void* handle, uint8_t* state);

// Asks the collection thread of the current record to end and waits for
// it.  Safe while holding SpecDeviceLock: the thread never waits longer
// than 100 ms for that lock.
void stopCollectionThread();

// Releases the instrument's handles without any further I/O.
void releaseDeviceHandles();

}  // namespace prismora
