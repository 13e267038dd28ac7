// The one join of texts: the elements of a list of texts (std::string, std::string_view or C
// strings) with `sep` between each two of them, empty elements included.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::conv {

template <class Texts>
std::string Join(const Texts& texts, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& text : texts) {
    if (!first) out += sep;
    first = false;
    out += text;
  }
  return out;
}

}  // namespace tessaly::conv
