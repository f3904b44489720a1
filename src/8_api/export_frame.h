// The frame every export puts around its worker: log the export's name,
// take the lock with the 20 000 ms limit (SPEC_ERR_LOCK_TIMEOUT when it is
// not obtained, with nothing examined or written), call the worker, release
// the lock, return the worker's status unchanged.  A worker that throws
// (out of memory, for instance) yields SPEC_ERR_FAILED; the lock is still
// released and nothing crosses the C boundary.
#pragma once

#include "PrismoraSDK.h"
#include "1_common/guard.h"
#include "1_common/log.h"
#include "1_common/olx_mutex.h"

#include <utility>

namespace prismora {

// The common wrapper: name, SpecDeviceLock, worker, unlock.
template <typename Fn>
int deviceExport(const char* name, Fn&& worker) noexcept {
    guarded(0, [&] {
        SpecLogWrite(name);
        return 0;
    });
    return lockedCall(SpecDeviceLock(), SPEC_ERR_LOCK_TIMEOUT, std::forward<Fn>(worker));
}

}  // namespace prismora
