// Initialisation of the current device: Ocean Optics start-up with the
// hot-pixel list, a fresh collection store and the collection thread.
// The caller holds SpecDeviceLock.
#pragma once

namespace prismora {

// 0; -1 for a null handle or one that is not the current record's (nothing
// is changed then); -4 when already initialised (the store and the
// thread are set up again); the Ocean Optics initialise status; or
// SPEC_ERR_FAILED when the collection thread could not be started (the
// record is then initialised without collection).
int InitializeDevice(void* handle);

}  // namespace prismora
