// Opt<T>: an optional record held in a box of its own.
//
// Copying an Opt copies the record it holds (a deep copy), so two records never share a nested
// record. Because the record lives on the heap, a record may hold Opt<itself> (directly or through
// a map or a list), which a plain std::optional cannot. An absent Opt is the "null" of the JSON and
// protobuf forms; a present Opt holding an empty record is a different value and survives both
// forms.
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace tessaly::record {

template <class T>
class Opt {
 public:
  using value_type = T;

  Opt() noexcept = default;
  Opt(std::nullopt_t) noexcept {}  // NOLINT(google-explicit-constructor): reads like optional
  Opt(T value)
      : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT(google-explicit-constructor)
  Opt(const Opt& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Opt(Opt&&) noexcept = default;
  Opt& operator=(const Opt& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Opt& operator=(Opt&&) noexcept = default;
  Opt& operator=(std::nullopt_t) noexcept {
    p_.reset();
    return *this;
  }
  ~Opt() = default;

  bool has_value() const noexcept { return p_ != nullptr; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Access requires a present value (check has_value() first).
  T& operator*() noexcept { return *p_; }
  const T& operator*() const noexcept { return *p_; }
  T* operator->() noexcept { return p_.get(); }
  const T* operator->() const noexcept { return p_.get(); }
  // The record or nullptr.
  T* get() noexcept { return p_.get(); }
  const T* get() const noexcept { return p_.get(); }

  // Replaces the value with a new record built from `args`.
  template <class... Args>
  T& emplace(Args&&... args) {
    p_ = std::make_unique<T>(std::forward<Args>(args)...);
    return *p_;
  }
  // The record, created empty first when absent (how decoders merge into an optional field).
  T& Ensure() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() noexcept { p_.reset(); }

  // Deep equality: both absent, or both present with equal records.
  friend bool operator==(const Opt& a, const Opt& b) requires requires(const T& x) { x == x; }
  {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace tessaly::record
