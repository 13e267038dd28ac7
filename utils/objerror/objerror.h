// The two error shapes the controllers share: a list that should have held one object, and a failed
// read or write of one object.
#pragma once

#include <string_view>

#include "kube/object/object.h"
#include "utils/error/error.h"

namespace tessaly::objerror {

inline const Error ErrExpectedExactlyOneResult = Error::New("expected exactly one result");

// Sentinels recognised by identity.
inline const Error ErrUnableToLookup = Error::New("unable to lookup");
inline const Error ErrNotFound = Error::New("not found");
inline const Error ErrInconsistent = Error::New("inconsistent");

// Both errors attached for classification; the text is theirs joined by a line break.
Error JoinErrors(const Error& first, const Error& second);

// "expected exactly one result: too many <Kind> found: [a b]" wrapping ErrExpectedExactlyOneResult:
// the kind of the last item and the item names sorted by byte value. Meant for lists of two or more
// items. When the list cannot be read back from its JSON form, that error is the result, unchanged.
Error NotSingleResult(const kube::List& list);

// `<verb> <Kind> "<namespace>/<name>": <cause>`, the cause attached for classification (the "/"
// stands also without a namespace; an object without a name shows its generate-name and "...").
Error NewObjectError(std::string_view verb, const kube::Object& object, const Error& cause);

}  // namespace tessaly::objerror
