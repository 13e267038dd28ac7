// Errors as values.
//
// An `Error` is either empty (no error) or a shared, immutable node with a message and the errors
// it wraps. Copies share the node, so a sentinel defined once (`inline const Error ErrNotFound =
// ...`) keeps its identity wherever it travels: `Is(err, ErrNotFound)` walks every wrapped cause,
// at any depth, and compares nodes. A node can also carry a typed payload (an API status, a list of
// member errors, the kind of a step's failure, ...) that `As<T>` finds the same way.
//
// `Error` is [[nodiscard]]: an error is returned, handled or joined, and one that is dropped on
// purpose goes through `IgnoreError` with a comment saying why.
//
// `Errorf` formats like the system's messages: "%v" and "%s" print a value's plain text form, "%d"
// an integer, "%w" the text of an error which stays attached as a cause, "%%" a percent sign.
#pragma once

#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#if !defined(__cpp_lib_expected)
#include "utils/error/expected.h"  // compilers without std::expected (clang 14)
#endif

namespace tessaly {

class [[nodiscard]] Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity and no causes.
  static Error New(std::string message);
  // A new error with a message and the causes it wraps (empty causes are dropped).
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A new error that carries `payload`, found again with `As<T>`.
  template <class T>
  static Error WithPayload(std::string message, T payload, std::vector<Error> causes = {}) {
    auto holder = std::make_shared<const T>(std::move(payload));
    return Make(std::move(message), std::move(causes), holder, &typeid(T));
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The full text; empty for no error.
  const std::string& Message() const noexcept;
  // The errors this one wraps directly, in the order they were given.
  std::span<const Error> Causes() const noexcept;
  // The payload of this node (not of its causes) when it is of type T.
  template <class T>
  const T* Payload() const noexcept {
    if (node_ == nullptr || node_->payload_type == nullptr || *node_->payload_type != typeid(T)) {
      return nullptr;
    }
    return static_cast<const T*>(node_->payload.get());
  }

  // Identity: two errors are equal when they are the same node (or both empty).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  static Error Make(std::string message, std::vector<Error> causes,
                    std::shared_ptr<const void> payload, const std::type_info* type);

  std::shared_ptr<const Node> node_;
};

// A function's result or the error that kept it from one.
#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;

// Lets `return Fail(err);` read naturally in functions returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
#else
template <class T>
using Result = detail::Expected<T, Error>;

inline detail::Unexpected<Error> Fail(Error err) {
  return detail::Unexpected<Error>(std::move(err));
}
#endif

// Drops an error on purpose; the call site says why it does not matter there.
inline void IgnoreError(const Error& /*err*/) noexcept {}

// True when `target` is `err` itself or any error it wraps, at any depth. An empty target matches
// only an empty error.
bool Is(const Error& err, const Error& target) noexcept;

// The first payload of type T found in `err` or the errors it wraps (depth first, in order).
template <class T>
const T* As(const Error& err) noexcept {
  if (!err) return nullptr;
  if (const T* p = err.Payload<T>()) return p;
  for (const Error& cause : err.Causes()) {
    if (const T* p = As<T>(cause)) return p;
  }
  return nullptr;
}

}  // namespace tessaly

#include "utils/error/format.h"  // IWYU pragma: export
