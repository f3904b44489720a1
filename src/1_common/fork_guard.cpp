#include "1_common/fork_guard.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "1_common/platform.h"

namespace prismora::forkguard {
namespace {

constexpr size_t kMaxHooks = 32;

struct Slot {
    std::atomic<bool> ready{false};
    int rank = 0;
    Hooks hooks{};
};

struct Table {
    std::array<Slot, kMaxHooks> slots;
    std::atomic<size_t> used{0};
};

// Never destroyed: a fork may come while exit() runs the static destructors.
Table& table() {
    static Table* t = new Table;
    return *t;
}

// The slots that were ready when the fork began, in rank order.  Filled in
// prepare and read by the after-fork hooks of the same fork (the forking
// thread runs all three, in the child as the child's only thread).
struct Order {
    std::array<const Slot*, kMaxHooks> slots{};
    size_t count = 0;
};

// Per thread: two threads may fork at once.
Order& order() {
    thread_local Order o;
    return o;
}

void prepareAll() {
    Table& t = table();
    Order& o = order();
    o.count = 0;
    const size_t used = std::min(t.used.load(std::memory_order_acquire), kMaxHooks);
    for (size_t i = 0; i < used; ++i)
        if (t.slots[i].ready.load(std::memory_order_acquire)) o.slots[o.count++] = &t.slots[i];
    std::stable_sort(o.slots.begin(), o.slots.begin() + static_cast<std::ptrdiff_t>(o.count),
                     [](const Slot* a, const Slot* b) { return a->rank < b->rank; });
    for (size_t i = 0; i < o.count; ++i) o.slots[i]->hooks.prepare();
}

void parentAll() {
    Order& o = order();
    for (size_t i = o.count; i > 0; --i) o.slots[i - 1]->hooks.parent();
}

void childAll() {
    Order& o = order();
    for (size_t i = o.count; i > 0; --i) o.slots[i - 1]->hooks.child();
}

}  // namespace

void add(int rank, Hooks hooks) {
    if (!hooks.prepare || !hooks.parent || !hooks.child) return;
    static std::once_flag installed;
    std::call_once(installed, [] { platform::atFork(&prepareAll, &parentAll, &childAll); });
    Table& t = table();
    const size_t index = t.used.fetch_add(1);
    if (index >= kMaxHooks) return;  // more owners than the table holds: a build fault
    t.slots[index].rank = rank;
    t.slots[index].hooks = hooks;
    t.slots[index].ready.store(true, std::memory_order_release);
}

Hooks registered(int rank) {
    Table& t = table();
    const size_t used = std::min(t.used.load(std::memory_order_acquire), kMaxHooks);
    for (size_t i = 0; i < used; ++i)
        if (t.slots[i].ready.load(std::memory_order_acquire) && t.slots[i].rank == rank)
            return t.slots[i].hooks;
    return Hooks{};
}

}  // namespace prismora::forkguard
