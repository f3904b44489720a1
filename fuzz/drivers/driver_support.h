// What the drivers share: a clean library around each run and the ways
// discovery makes an instrument the current device.
#pragma once

#include "2_device/device_record.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace prismora::fuzz {

inline constexpr uint16_t kMakerVendor = 0x1C6B;
inline constexpr uint16_t kOceanVendor = 0x2457;
inline constexpr uint16_t kOceanProducts[] = {0x1002, 0x1012, 0x1014, 0x101E, 0x1022, 0x1024};

// Terminates whatever is current and resets the record and the two
// process-wide flags.  The constructor and the destructor of Session do it.
void resetLibrary();

struct Session {
    Session() { resetLibrary(); }
    ~Session() { resetLibrary(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// Opens the maker's instrument of this product id as discovery does and
// makes it current (reset record, handle, vendor, product, path): the
// handle, or null when none could be opened.
void* openMakerInstrument(uint16_t productId);

// Opens Ocean Optics candidate 0 and makes it current as discovery does
// before the descriptors are read: both handles, bPresent, the model's ids
// and the pipes of its row of the model table.  The handle, or null.
void* openOceanInstrument(uint16_t productId);

// Runs InitializeDevice on the current record with the device lock held and
// stops the collection thread it starts before letting the lock go, so that
// no collection step runs beside the driver.
int initialiseWithoutCollection(void* handle);

// True when a fixed text field holds its terminator.
template <size_t N>
bool terminated(const char (&field)[N]) {
    return std::memchr(field, '\0', N) != nullptr;
}

}  // namespace prismora::fuzz
