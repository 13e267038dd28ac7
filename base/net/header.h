// The small text rules of HTTP header fields, shared by the server and the client: names and
// tokens compared without ASCII case, values without their optional blanks.
#pragma once

#include <string>
#include <string_view>

namespace tessaly::net {

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `a` and `b` are the same text but for ASCII case.
bool EqualFold(std::string_view a, std::string_view b);

// `s` in ASCII lower case.
std::string ToLower(std::string_view s);

// `s` without the spaces and tabs around it.
std::string_view TrimBlanks(std::string_view s);

// The value of a hexadecimal digit; -1 for any other character.
constexpr int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace tessaly::net
