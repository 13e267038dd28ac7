/*
 * Text helpers that build their results as new strings, plus a stream writer that reports failure
 * as an Error value.
 */
#include "base/gen/output.h"

#include <ostream>

#include "base/gen/config.h"

namespace tessaly::gen::detail {

Error WriteAll(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the check lets errors from buffered output show up in the stream state.
  out.flush();
  if (!out) return ErrOutputPrint;
  return {};
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(from, start);
    if (at == std::string_view::npos) break;
    out += text.substr(start, at - start);
    out += to;
    // Resuming past the match keeps inserted text from being searched again: "aab" with "a" to
    // "aa" gives "aaaab". `from` must not be empty, or `start` would stay put.
    start = at + from.size();
  }
  out += text.substr(start);
  return out;
}

std::string OneLine(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the test for
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? ' ' : c;
  }
  // Blanks made from trailing line breaks go too: "a\nb\n" gives "a b", and text of blanks alone
  // gives an empty string.
  const std::size_t end = out.find_last_not_of(' ');
  return end == std::string::npos ? std::string{} : out.substr(0, end + 1);
}

}  // namespace tessaly::gen::detail
