// The background collection of one initialisation, as one unit: the thread,
// the store it collects into (whose condition variable wakes the store's
// readers and waiters), and where the unit stands.  The thread's body comes
// from the calibrated layer; starting, stopping and joining are here, once.
#pragma once

#include "1_common/module.h"
#include "2_device/collection_store.h"

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace prismora {

class BackgroundCollection {
public:
    enum class State {
        Running,   // the thread was started and not yet asked to stop
        Stopping,  // asked to stop; being joined
        Ended,     // joined (or let go in a child of fork or at exit)
    };
    using Body = std::function<void(const std::shared_ptr<SpecDataCollectionStore>&)>;

    // Turns the store's collection on and starts `body` on its own thread
    // with that store.  Throws std::system_error when no thread can be
    // started (the store's collection is then on, with no thread).
    static std::shared_ptr<BackgroundCollection> start(std::shared_ptr<SpecDataCollectionStore> store,
                                                       Body body);

    BackgroundCollection(const BackgroundCollection&) = delete;
    BackgroundCollection& operator=(const BackgroundCollection&) = delete;
    // Stops and joins a thread still running.
    ~BackgroundCollection();

    // Asks the thread to stop (the store's collection off and its thread
    // state "stop requested" in one change, which wakes every waiter of the
    // store), waits for it to end, and marks the store's thread ended.
    // Safe while holding SpecDeviceLock: the thread never waits longer than
    // 100 ms for it.  Later calls do nothing.  In the child of a fork the
    // parent's thread does not exist: it is neither asked nor waited for.
    void stop();
    // At process exit, when the system has ended the thread already: lets
    // it go without joining.
    void abandonAtExit();

    const std::shared_ptr<SpecDataCollectionStore>& store() const { return store_; }
    State state() const;

private:
    explicit BackgroundCollection(std::shared_ptr<SpecDataCollectionStore> store);

    mutable std::mutex mutex_;  // guards state_ and the thread object
    State state_ = State::Running;
    // Keeps the Windows DLL loaded while the thread may run (see
    // 1_common/module.h); made before the thread starts, released after it
    // was joined.
    module::ModulePin pin_;
    std::shared_ptr<SpecDataCollectionStore> store_;
    long process_ = 0;  // the process that started the thread
    std::thread thread_;
};

}  // namespace prismora
