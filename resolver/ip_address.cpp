/*
 * Converts nameserver addresses between text and bytes with inet_pton and inet_ntop. Parse tries
 * IPv4 first, then IPv6, and folds IPv4-mapped addresses to IPv4, so one address has one
 * representation however it was written.
 */
#include "resolver/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tessaly::resolver {

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated string; nothing longer than the longest IPv6 text can be valid.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  char buf[INET6_ADDRSTRLEN];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';

  IpAddress ip;
  // The family is already kV4 by default, so it needs setting just on the IPv6 path.
  if (inet_pton(AF_INET, buf, ip.bytes.data()) == 1) return ip;
  if (inet_pton(AF_INET6, buf, ip.bytes.data()) != 1) return std::nullopt;
  static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMappedPrefix), std::end(kMappedPrefix), ip.bytes.begin())) {
    std::copy_n(ip.bytes.begin() + 12, 4, ip.bytes.begin());
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    return ip;
  }
  ip.family = Family::kV6;
  return ip;
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  const char* text = inet_ntop(is_v6() ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace tessaly::resolver
