// Ending a connection and asking whether the instrument is still there.
// Callers hold SpecDeviceLock.
#pragma once

#include <cstdint>

namespace prismora {

// True when `handle` is the current record's handle (not null).
bool isCurrentHandle(void* handle);

// Stops and joins the collection thread, releases the instrument's handles,
// the record's arrays, and resets the record.  -1 for a null handle, and for
// a handle that is not the current connection's while the host holds that
// connection's handle (nothing is changed then).  With no device current,
// or one whose handle the host never received, any other handle ends it.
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
