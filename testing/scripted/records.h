// The current record as discovery leaves it before the first query of an
// instrument, for cases and fuzz drivers that open a scripted (or
// simulated) instrument themselves.
#pragma once

#include <cstdint>
#include <string>

namespace prismora::scripted {

// Resets the current record and makes it a USB instrument of vendor 0x1C6B
// with this product id, handle and path.
void makeCurrentHidRecord(void* handle, uint16_t productId, const std::string& path = "");

// Resets the current record and fills what discovery sets before the
// descriptors are read: both handles, bPresent, vendor and product id and
// the endpoints of the model table row (all bits set without a row).
void makeCurrentOceanRecord(void* handle, uint16_t vendorId, uint16_t productId);

}  // namespace prismora::scripted
