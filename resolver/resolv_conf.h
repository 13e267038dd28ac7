// The resolver configuration of the machine ("/etc/resolv.conf") and the guesses drawn from it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/ip_address.h"
#include "utils/error/error.h"

namespace tessaly::resolver {

inline constexpr std::string_view kResolvConfPath = "/etc/resolv.conf";

struct ResolvConf {
  std::vector<std::string> servers;  // the "nameserver" entries, in file order
  std::vector<std::string> search;   // the last "search" or "domain" line's domains
  std::uint16_t port = 53;
};

// Reads a resolv.conf: lines split at blanks; "nameserver X" appends X to the servers; "search A B"
// replaces the search list with A B; "domain D" replaces it with D alone (empties it without D);
// lines with any other first word are ignored.
Result<ResolvConf> ReadResolvConf(const std::string& path);

// The cluster domain: the remainder of the last search entry beginning with "svc.", else the first
// search entry.
Result<std::string> findDomainInResolv(const std::string& path = std::string(kResolvConfPath));

struct Nameserver {
  IpAddress ip;
  std::uint16_t port = 53;
};

// The first nameserver entry, which must be an IP address, and the port (53).
Result<Nameserver> findNameserverInResolv(const std::string& path = std::string(kResolvConfPath));

}  // namespace tessaly::resolver
