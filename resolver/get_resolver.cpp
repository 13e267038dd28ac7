/*
 * Settles the domain first and the nameserver second, taking each from the settings store when set
 * and from resolv.conf otherwise. A failed guess wraps both the usage error and its cause, while a
 * configured address that does not parse fails without the usage error. Protocol and port are
 * passed on unchecked, so a bad one shows at query time.
 */
#include "resolver/get_resolver.h"

namespace tessaly::resolver {

Result<std::shared_ptr<Resolver>> getResolver(const DnsSetup& setup) {
  std::string domain = setup.get_string(kDomainKey);
  if (domain.empty()) {
    auto found = findDomainInResolv(setup.resolv_conf_path);
    if (!found) {
      return Fail(Errorf("%w: %w: --domain is required", setup.usage_error, found.error()));
    }
    domain = std::move(*found);
    setup.set_string(kDomainKey, domain);
  }
  setup.info("Using domain for fqdns", "domain", domain);

  const std::string address = setup.get_string(kNameserverAddressKey);
  std::uint64_t port = setup.get_uint(kNameserverPortKey);
  const std::string proto = setup.get_string(kNameserverProtoKey);

  std::shared_ptr<Resolver> resolver;
  std::string logged_address;
  if (!address.empty()) {
    auto ip = IpAddress::Parse(address);
    if (!ip) return Fail(Errorf("invalid IP address: %v", address));
    resolver = WithConfig(*ip, port, Client(proto, setup.client_options));
    // The store gets the canonical text but the log keeps the configured one: 2001:DB8::0:1 is
    // stored as 2001:db8::1.
    setup.set_string(kNameserverAddressKey, ip->String());
    logged_address = address;
  } else {
    auto found = findNameserverInResolv(setup.resolv_conf_path);
    if (!found) {
      return Fail(
          Errorf("%w: %w: --nameserver-address is required", setup.usage_error, found.error()));
    }
    // A configured port counts only with a configured address, so the port found with the guess
    // replaces it.
    port = found->port;
    resolver = WithConfig(found->ip, port, Client(proto, setup.client_options));
    logged_address = found->ip.String();
    setup.set_string(kNameserverAddressKey, logged_address);
    setup.set_uint(kNameserverPortKey, port);
  }
  setup.info("Using nameserver to check for fqdns", "nameserver",
             Sprintf("%v:%v:%v", proto, logged_address, port));
  return resolver;
}

}  // namespace tessaly::resolver
