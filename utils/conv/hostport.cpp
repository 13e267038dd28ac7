/*
 * Splits an address text into host and port, and decodes the percent escapes of one path segment,
 * both by looking at characters only. The splitter finds the last colon first, then takes the host
 * from between brackets or from before that colon, and finally refuses brackets left anywhere
 * else. The decoder works in one pass and judges the decoded text, not the text it was given. The
 * two share no state.
 */
#include "utils/conv/hostport.h"

namespace tessaly::conv {

namespace {

Error addrError(std::string_view address, std::string_view why) {
  return Errorf("address %s: %s", address, why);
}

}  // namespace

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail(addrError(address, "missing port in address"));
  std::string_view host;
  // Where a '[' or a ']' may no longer be.
  std::size_t open_from = 0;
  std::size_t close_from = 0;
  // front() needs a non-empty text, which the colon found above guarantees.
  if (address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(addrError(address, "missing ']' in address"));
    // In "[::1]:80" the bracket closes at 4 and the last colon is at 5, so the two must be
    // neighbours.
    if (end + 1 != colon) {
      // Either the ']' is not followed by a colon, or that colon is not the last one.
      if (end + 1 < address.size() && address[end + 1] == ':') {
        return Fail(addrError(address, "too many colons in address"));
      }
      return Fail(addrError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    // A bare "::1" splits at its second colon and leaves the host ":", which the next check
    // refuses.
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return Fail(addrError(address, "too many colons in address"));
    }
  }
  // Both searches run to the end of the address, so a bracket in the port text, as in "a:[1", is
  // refused too.
  if (address.find('[', open_from) != std::string_view::npos) {
    return Fail(addrError(address, "unexpected '[' in address"));
  }
  if (address.find(']', close_from) != std::string_view::npos) {
    return Fail(addrError(address, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> DecodePathSegment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] != '%') {
      out += segment[i];
      continue;
    }
    // A digit past the end counts as a bad one, so "%4" and a lone "%" are refused without reading
    // outside the segment.
    const int hi = i + 1 < segment.size() ? HexValue(segment[i + 1]) : -1;
    const int lo = i + 2 < segment.size() ? HexValue(segment[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding so that "%2e%2e" and "%2F" are caught as well. The explicit length 2
  // keeps the NUL in the searched set; a plain C string would end before it.
  if (out == "." || out == ".." ||
      out.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tessaly::conv
