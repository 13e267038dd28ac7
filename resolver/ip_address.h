// IP addresses of nameservers: parsing of the IPv4 and IPv6 text forms and the canonical text form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly::resolver {

struct IpAddress {
  enum class Family : std::uint8_t { kV4, kV6 };

  Family family = Family::kV4;
  // The address in network order; an IPv4 address uses the first 4 bytes.
  std::array<std::uint8_t, 16> bytes{};

  // Dotted IPv4 ("10.0.0.10") or IPv6 ("fd00::a", "::ffff:10.0.0.10"); nothing else (no zones, no
  // names). An IPv4-mapped IPv6 address is taken as the IPv4 address it maps.
  static std::optional<IpAddress> Parse(std::string_view text);

  // The canonical text form: dotted decimal, or RFC 5952 lower-case IPv6 with "::" compression.
  std::string String() const;

  bool is_v6() const { return family == Family::kV6; }
  std::size_t size() const { return is_v6() ? 16 : 4; }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

}  // namespace tessaly::resolver
