// An error made of an ordered list of errors, so that a run of checks can report every failure at
// once: "3 errors: a, b, c".
//
// Keep one error variable and replace it after each check by `Append(err, check_result)`. One
// failure stays that failure itself (no count prefix), several become a multiError whose text is
// "%d errors: %s" with the member texts joined by ", ". The multiError travels as the payload of a
// `tessaly::Error`, so `As<multiError>` and `Errors` find it also when it has been wrapped with
// "%w". Its members are not causes of that error: `Is` does not look into them.
#pragma once

#include <span>
#include <type_traits>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::errlist {

// The payload of a multi-error: its members in order, none of them empty. Never changed once made.
class multiError {
 public:
  explicit multiError(std::vector<Error> errors) : errors_(std::move(errors)) {}

  std::span<const Error> Errors() const noexcept { return errors_; }

 private:
  std::vector<Error> errors_;
};

// The members of the first multiError found in `err` or the errors it wraps; empty when there is
// none.
std::vector<Error> Errors(const Error& err);

// `err` followed by `errs`, empty ones skipped, an error that is itself a multiError contributing
// its members (one that is only wrapped inside another error counts as one member). No member gives
// no error, one member that error itself, more a new multiError. The inputs are not changed.
Error Append(const Error& err, std::span<const Error> errs);

template <class... Errs>
requires(std::is_same_v<std::remove_cvref_t<Errs>, Error>&&...) Error
    Append(const Error& err, const Errs&... errs) {
  const Error list[] = {errs..., Error()};
  return Append(err, std::span<const Error>(list, sizeof...(Errs)));
}

}  // namespace tessaly::errlist
