// The process's DNS client: queries against the cluster nameserver.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "resolver/client.h"
#include "resolver/ip_address.h"
#include "resolver/message.h"
#include "utils/error/error.h"

namespace tessaly::resolver {

class Resolver {
 public:
  virtual ~Resolver() = default;

  // The answer section for `name` (taken in presentation form, "." appended) and `type`, class IN,
  // as the server sent it, less the records of names other than `name` and the CNAME chain from
  // it; the response code is not looked at, so a name that does not exist gives
  // an empty list. Network failures, time-outs and bad answers are errors; `stop` ends a wait
  // early. Safe to call from several threads at once.
  virtual Result<std::vector<Record>> Query(std::string_view name, RecordType type,
                                            std::stop_token stop) const = 0;
  Result<std::vector<Record>> Query(std::string_view name, RecordType type) const {
    return Query(name, type, std::stop_token());
  }
};

// The server address text: "ip:port", "[ipv6]:port", or the address alone when the port is 0.
std::string ServerAddress(const IpAddress& ip, std::uint64_t port);

// Each query opens its own connection to one server with the client's protocol and time-outs.
class internalResolver final : public Resolver {
 public:
  internalResolver(Client client, std::string address)
      : client_(std::move(client)), address_(std::move(address)) {}

  using Resolver::Query;
  Result<std::vector<Record>> Query(std::string_view name, RecordType type,
                                    std::stop_token stop) const override;

  const Client& client() const { return client_; }
  const std::string& address() const { return address_; }

 private:
  Client client_;
  std::string address_;
};

std::shared_ptr<Resolver> WithConfig(const IpAddress& ip, std::uint64_t port, Client client);

}  // namespace tessaly::resolver
