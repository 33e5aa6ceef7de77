/*
 * Holds either a T or an error E in one variant, with index 0 the value and index 1 the error. A
 * Result is built implicitly from a T or from unexpected(e), so a function can return either
 * directly.
 */
#pragma once
// A value or an error, for C++20 code that cannot use std::expected yet.
#include <type_traits>
#include <utility>
#include <variant>

namespace dedu {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // value() and error() on the wrong alternative throw std::bad_variant_access, as std::get
    // does; check has_value first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// Result<void, E>.
struct Ok {};

template <class E>
using Status = Result<Ok, E>;

}  // namespace dedu
