// Errors of the REST client that callers may test for with Is.
#pragma once

#include "utils/error/error.h"

namespace tessaly::kube::rest {

// A request given up because its stop token was requested or its transfer was ended.
inline const Error ErrRequestCancelled = Error::New("request cancelled");

// A watch ended by the client because its stream stayed silent past the idle limit.
inline const Error ErrWatchIdle = Error::New("the watch stream went silent");

}  // namespace tessaly::kube::rest
