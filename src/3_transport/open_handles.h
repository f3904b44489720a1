// The handles a backend gives the layers above for what it opened.
//
// A handle is a value of its own, not the address of the opened object:
// an address is freed on close and may be handed out again by the allocator
// (or by hidapi and libusb, which allocate their device objects the same
// way) for the very next connection, and a host that kept the handle of a
// closed connection would then find it naming the current one.  Handle
// values come from one process-wide counter and are never given out twice,
// by any backend, during the process's life; a value a backend did not give
// out, or has closed, finds nothing.
#pragma once

#include <mutex>
#include <unordered_map>

namespace prismora::transport {

// A handle value never given out before in this process (never null).
void* freshHandleValue();

// The open objects of one backend by handle.  Opened is a pointer type;
// what it points to stays owned by the backend, which takes it back with
// take() on close.
template <typename Opened>
class OpenHandles {
public:
    // A new handle naming `opened`.
    void* add(Opened opened) {
        void* handle = freshHandleValue();
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.emplace(handle, opened);
        return handle;
    }

    // What the handle names, or null when it is not open here.
    Opened find(const void* handle) const {
        if (handle == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(handle);
        return it == entries_.end() ? nullptr : it->second;
    }

    // Ends the handle: what it named (for the backend to close), or null
    // when it was not open here.
    Opened take(const void* handle) {
        if (handle == nullptr) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(handle);
        if (it == entries_.end()) return nullptr;
        Opened opened = it->second;
        entries_.erase(it);
        return opened;
    }

    // Around fork() (1_common/fork_guard.h).
    void lockForFork() { mutex_.lock(); }
    void unlockAfterFork() { mutex_.unlock(); }

private:
    mutable std::mutex mutex_;
    std::unordered_map<const void*, Opened> entries_;
};

}  // namespace prismora::transport
