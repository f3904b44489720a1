// Finding an instrument and making it the current device.
// SpecMW_Getdevices runs under SpecDeviceLock, SpecMW_FindDevices under
// SpecDiscoveryLock (it reads no device state).
#pragma once

namespace prismora {

// The access code that enables the Ocean Optics search (a build setting).
int oceanAccessCode();

int SpecMW_Getdevices(int accessCode, const char* name, int connectionType, void** handles,
                      int* count);
int SpecMW_FindDevices(char* paths, int connectionType, int* count);

// Product id of a wireless model named by `name` (the first of the four
// model designations it contains; 17 when it contains none).
int wirelessProductId(const char* name);

}  // namespace prismora
