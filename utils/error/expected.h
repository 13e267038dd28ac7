// `Result<T>` for compilers whose standard library does not offer std::expected.
//
// libstdc++ 12 declares std::expected only for compilers with conditionally trivial special members
// (the C++20 form of concepts); clang 14, which builds the tests and fuzz targets, lacks them. This
// stand-in has the part of std::expected's interface that the code uses, with the same meaning: a
// value or an Error, built from a value or from Fail(err). Included by error.h only when
// std::expected is missing.
#pragma once

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessaly {

class Error;

namespace detail {

// What Fail(err) returns: converts to a Result<T> of any T that holds the error.
template <class E>
class Unexpected {
 public:
  explicit Unexpected(E err) : err_(std::move(err)) {}
  E& error() & noexcept { return err_; }
  const E& error() const& noexcept { return err_; }
  E&& error() && noexcept { return std::move(err_); }

 private:
  E err_;
};

// [[nodiscard]] like Error: a result that is dropped hides its error.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected() : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> &&
           !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>> && std::is_constructible_v<T, U>)
      Expected(U&& value)  // NOLINT(google-explicit-constructor): as std::expected
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  Expected(const Unexpected<G>& u)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  Expected(Unexpected<G>&& u)  // NOLINT(google-explicit-constructor)
      : v_(std::in_place_index<1>, std::move(u).error()) {}
  template <class U>
  requires(!std::is_same_v<U, T> && std::is_constructible_v<T, const U&>)
      Expected(const Expected<U, E>& other)  // NOLINT(google-explicit-constructor)
      : v_(other.has_value() ? V(std::in_place_index<0>, *other)
                             : V(std::in_place_index<1>, other.error())) {}
  template <class U>
  requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>)
      Expected(Expected<U, E>&& other)  // NOLINT(google-explicit-constructor)
      : v_(other.has_value() ? V(std::in_place_index<0>, std::move(*other))
                             : V(std::in_place_index<1>, std::move(other).error())) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& operator*() & noexcept { return *std::get_if<0>(&v_); }
  const T& operator*() const& noexcept { return *std::get_if<0>(&v_); }
  T&& operator*() && noexcept { return std::move(*std::get_if<0>(&v_)); }
  T* operator->() noexcept { return std::get_if<0>(&v_); }
  const T* operator->() const noexcept { return std::get_if<0>(&v_); }

  // Exceptions are not used: asking for the value of an error ends the process.
  T& value() & { return *Checked(); }
  const T& value() const& { return *Checked(); }
  T&& value() && { return std::move(*Checked()); }

  E& error() & noexcept { return *std::get_if<1>(&v_); }
  const E& error() const& noexcept { return *std::get_if<1>(&v_); }
  E&& error() && noexcept { return std::move(*std::get_if<1>(&v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  using V = std::variant<T, E>;
  T* Checked() {
    if (!has_value()) std::abort();
    return std::get_if<0>(&v_);
  }
  const T* Checked() const {
    if (!has_value()) std::abort();
    return std::get_if<0>(&v_);
  }

  V v_;
};

}  // namespace detail
}  // namespace tessaly
