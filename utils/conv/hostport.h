// Host and port of a "host:port" text, the one splitting rule of every address the program reads
// (listen addresses, the webhook address, nameserver addresses), and the one decoding rule of the
// path segments its servers are asked for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "utils/error/error.h"

namespace tessaly::conv {

// Splits at the last colon: "[::1]:80" gives the host "::1", ":9443" an empty host; the port text
// is returned as it stands (callers apply their own port rules). No colon, a colon inside an
// unbracketed host, or stray brackets are an error: "address <a>: missing port in address",
// "... too many colons in address", "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address".
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// One segment of a URL path (split at "/" before anything is decoded) with its percent escapes
// decoded; nullopt for a bad escape and for a segment that would not read as one name: "/" or NUL
// once decoded, "." or "..".
std::optional<std::string> DecodePathSegment(std::string_view segment);

}  // namespace tessaly::conv
