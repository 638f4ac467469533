#pragma once

#include <mutex>
#include <utility>

namespace galvony::core {

// A value that can only be reached with its mutex held, so "the mutex over X" is visible in the type.
template <class T>
class Guarded {
public:
    class Access {
    public:
        Access(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Access lock() { return Access(mutex_, value_); }

private:
    std::mutex mutex_;
    T value_{};
};

}  // namespace galvony::core
