// Errors of the REST client that callers may test for with Is.
#pragma once

#include "utils/error/error.h"

namespace tessaly::kube::rest {

// A request given up because its stop token was requested or its transfer was ended.
inline const Error ErrRequestCancelled = Error::New("request cancelled");

}  // namespace tessaly::kube::rest
