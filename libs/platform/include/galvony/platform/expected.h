/*
 * Carries the outcome of a fallible call, to be tested before either side is read. The general
 * form keeps result and error in one variant and tells them apart by position. The void form has
 * no result to keep, so a flag stands beside the error.
 */
#pragma once

#include <utility>
#include <variant>

namespace galvony {

// The value of a fallible operation: its result or its error, never both. (std::expected is C++23.)
template <class T, class E>
class Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // On a failed outcome std::get throws std::bad_variant_access, and so do * and ->, which go
    // through here.
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, E> state_;
};

template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(E error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }

    E& error() & { return error_; }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

private:
    // A default error also stands here on success, so E must be default-constructible; `failed_`
    // alone tells the outcome.
    E error_{};
    bool failed_ = false;
};

}  // namespace galvony
