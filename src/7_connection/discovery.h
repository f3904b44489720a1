// Finding an instrument and making it the current device.
// SpecMW_Getdevices runs under SpecDeviceLock, SpecMW_FindDevices under
// SpecDiscoveryLock (it reads no device state).
#pragma once

#include "PrismoraSDK.h"

#include <cstddef>

namespace prismora {

// The access code that enables the Ocean Optics search (a build setting).
int oceanAccessCode();

int SpecMW_Getdevices(int accessCode, const char* name, int connectionType, void** handles,
                      int* count);
int SpecMW_FindDevices(char* paths, int connectionType, int* count);

// Lists every attached instrument of both kinds (Ocean Optics only with the
// access code): each is opened, identified and closed again; none stays
// open and the current record is left as it was.  Writes at most
// `capacity` entries and sets *count to the number found.  -2 while a
// device is current; -6 for a null count, a negative capacity, or a null
// list with a capacity above 0.  Instruments that do not answer the
// identification are left out.
int listInstruments(int accessCode, SpecExtInstrument* list, int capacity, int* count);

// Later discoveries accept only an instrument with this serial number
// (exact text); null or "" accepts any again.  -6 for a text of 64 or more
// characters.  Unused, discovery behaves as it always did.
inline constexpr size_t kSelectableSerialSize = 64;
int selectSerialNumber(const char* serial);

// Product id of a wireless model named by `name` (the first of the four
// model designations it contains; 17 when it contains none).
int wirelessProductId(const char* name);

}  // namespace prismora
