// A process-wide object that is built on first use and never destroyed.
// Threads the process does not join (a host thread still waiting for a lock,
// the child of fork, whose other threads are gone) may use such an object
// while exit() runs the static destructors; an object that is never torn
// down cannot be used after its end, and its end cannot block.
#pragma once

#include <utility>

namespace prismora {

template <typename T>
class NoDestructor {
public:
    template <typename... Args>
    explicit NoDestructor(Args&&... args) : value_(std::forward<Args>(args)...) {}
    NoDestructor(const NoDestructor&) = delete;
    NoDestructor& operator=(const NoDestructor&) = delete;
    ~NoDestructor() {}  // deliberately leaves value_ alive

    T& get() { return value_; }

private:
    union {
        T value_;
    };
};

}  // namespace prismora
