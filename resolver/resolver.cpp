#include "resolver/resolver.h"

namespace tessaly::resolver {

std::string ServerAddress(const IpAddress& ip, std::uint64_t port) {
  std::string host = ip.String();
  if (port == 0) return host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return Sprintf("%v:%d", host, port);
}

Result<std::vector<Record>> internalResolver::Query(std::string_view name, RecordType type,
                                                    std::stop_token stop) const {
  auto query = NewQuery(Sprintf("%s.", name), type);
  if (!query) return Fail(query.error());
  auto reply = client_.Exchange(*query, address_, std::move(stop));
  if (!reply) return Fail(reply.error());
  return AnswersTo(query->question.front(), std::move(reply->answer));
}

std::shared_ptr<Resolver> WithConfig(const IpAddress& ip, std::uint64_t port, Client client) {
  return std::make_shared<internalResolver>(std::move(client), ServerAddress(ip, port));
}

}  // namespace tessaly::resolver
