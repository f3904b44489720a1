#include "2_device/background_collection.h"

#include "1_common/module.h"
#include "1_common/platform.h"
#include "2_device/device_record.h"

#include <cstdlib>

namespace prismora {
namespace {

// At exit a host that never terminated its device may leave the collection
// thread running; it must end before the clock and the simulator it uses
// are destroyed (the locks never are).  Handlers registered after those
// objects were built run before their destructors.  When the Windows DLL
// is unloaded at process exit the system has ended the thread already (and
// holds the loader lock): the thread is only let go.
void stopCollectionAtExit() {
    const auto unit = currentRecord().pCollectionThread;
    if (!unit) return;
    if (module::processExiting()) {
        unit->abandonAtExit();
        return;
    }
    unit->stop();
}

}  // namespace

BackgroundCollection::BackgroundCollection(std::shared_ptr<SpecDataCollectionStore> store)
    : store_(std::move(store)), process_(platform::currentProcessId()) {}

std::shared_ptr<BackgroundCollection> BackgroundCollection::start(
    std::shared_ptr<SpecDataCollectionStore> store, Body body) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(stopCollectionAtExit); });
    std::shared_ptr<BackgroundCollection> unit(new BackgroundCollection(std::move(store)));
    unit->store_->setCollectionState(kCollectionOn);
    unit->thread_ = std::thread([store = unit->store_, body = std::move(body)] { body(store); });
    return unit;
}

BackgroundCollection::State BackgroundCollection::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void BackgroundCollection::stop() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ != State::Running) return;
    state_ = State::Stopping;
    if (!thread_.joinable()) {
        state_ = State::Ended;
        return;
    }
    if (process_ != platform::currentProcessId()) {
        // A thread of the parent process; the store it follows may have been
        // left locked by it at the fork.
        thread_.detach();
        state_ = State::Ended;
        return;
    }
    store_->requestStop();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the thread dropping its own last reference
        pin_.leak();       // releasing it here could unmap the code running
    } else {
        thread_.join();
        // Joined: the thread has ended, whether it saw the request or had
        // stopped on its own before it came.
        store_->setThreadState(kThreadEnded);
    }
    state_ = State::Ended;
}

void BackgroundCollection::abandonAtExit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) thread_.detach();
    pin_.leak();
    state_ = State::Ended;
}

BackgroundCollection::~BackgroundCollection() { stop(); }

}  // namespace prismora
