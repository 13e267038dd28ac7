// Settling the cluster DNS domain and nameserver at start-up, and building the process resolver.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "resolver/resolv_conf.h"
#include "resolver/resolver.h"
#include "utils/error/error.h"

namespace tessaly::resolver {

// The option keys read and written.
inline constexpr std::string_view kDomainKey = "domain";
inline constexpr std::string_view kNameserverAddressKey = "nameserver-address";
inline constexpr std::string_view kNameserverPortKey = "nameserver-port";
inline constexpr std::string_view kNameserverProtoKey = "nameserver-proto";

// What the DNS settle step needs of the process: the settings store's values of the four options
// above (with write-back of guessed values), the usage error that the command line recognises, and
// a place for its info records.
struct DnsSetup {
  std::function<std::string(std::string_view key)> get_string;
  std::function<std::uint64_t(std::string_view key)> get_uint;
  std::function<void(std::string_view key, std::string value)> set_string;
  std::function<void(std::string_view key, std::uint64_t value)> set_uint;
  // Named in front of the guessing failures and kept as their cause.
  Error usage_error;
  // One info record: its message and its one attribute.
  std::function<void(std::string_view message, std::string_view key, std::string_view value)> info;
  std::string resolv_conf_path = std::string(kResolvConfPath);
  // Time-outs and CA file of the DNS client; the protocol comes from `nameserver-proto`.
  ClientOptions client_options;
};

// Settles `domain` and the nameserver (guessing from resolv.conf what is not set, and writing the
// guesses back), logs "Using domain for fqdns" and "Using nameserver to check for fqdns", and
// returns the resolver for the nameserver.
Result<std::shared_ptr<Resolver>> getResolver(const DnsSetup& setup);

}  // namespace tessaly::resolver
