// The one cut of a text to a bound of bytes that never splits a UTF-8 sequence.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessaly::conv {

// The longest prefix of `text` of at most `max` bytes that does not end inside a UTF-8 sequence:
// `text` itself when it fits. Bytes that are no UTF-8 are kept as they are.
inline std::string_view CutUtf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t end = max;
  // Back over the continuation bytes (10xxxxxx) of the sequence the bound falls in, to its lead.
  std::size_t back = 0;
  while (end > 0 && back < 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (back == 3 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end = max;
  return text.substr(0, end);
}

}  // namespace tessaly::conv
