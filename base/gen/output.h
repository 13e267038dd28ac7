// Small shared pieces of the generators (internal).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::gen::detail {

// Writes `text` and flushes; a stream that fails gives ErrOutputPrint.
Error WriteAll(std::ostream& out, std::string_view text);

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

// `text` with every control character (line breaks included) turned into a blank, so it can
// stand in a one-line comment or description.
std::string OneLine(std::string_view text);

}  // namespace tessaly::gen::detail
