#include "resolver/resolv_conf.h"

#include <cctype>

#include "utils/file/file.h"

namespace tessaly::resolver {

namespace {

// A resolver configuration is a few lines; anything bigger is not one.
constexpr std::size_t kMaxFileSize = 1 << 20;

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [&](std::size_t k) {
    return std::isspace(static_cast<unsigned char>(line[k])) != 0;
  };
  while (i < line.size()) {
    while (i < line.size() && blank(i)) ++i;
    const std::size_t start = i;
    while (i < line.size() && !blank(i)) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

Result<ResolvConf> ReadResolvConf(const std::string& path) {
  auto text = file::ReadFile(path, kMaxFileSize);
  if (!text) return Fail(text.error());
  ResolvConf conf;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    auto f = Fields(line);
    if (f.empty()) continue;
    if (f[0] == "nameserver") {
      if (f.size() > 1) conf.servers.emplace_back(f[1]);
    } else if (f[0] == "domain") {
      conf.search.clear();
      if (f.size() > 1) conf.search.emplace_back(f[1]);
    } else if (f[0] == "search") {
      conf.search.assign(f.begin() + 1, f.end());
    }
  }
  return conf;
}

Result<std::string> findDomainInResolv(const std::string& path) {
  auto conf = ReadResolvConf(path);
  if (!conf) return Fail(Errorf("could not read resolv.conf: %w", conf.error()));
  constexpr std::string_view kPrefix = "svc.";
  std::string candidate;
  for (const std::string& entry : conf->search) {
    if (entry.starts_with(kPrefix)) candidate = entry.substr(kPrefix.size());
  }
  if (candidate.empty() && !conf->search.empty()) candidate = conf->search.front();
  if (candidate.empty()) return Fail(Error::New("could not find a domain in resolv.conf"));
  return candidate;
}

Result<Nameserver> findNameserverInResolv(const std::string& path) {
  auto conf = ReadResolvConf(path);
  if (!conf) return Fail(Errorf("could not read resolv.conf: %w", conf.error()));
  if (conf->servers.empty()) return Fail(Error::New("no nameserver line in resolv.conf"));
  auto ip = IpAddress::Parse(conf->servers.front());
  if (!ip) return Fail(Errorf("invalid IP address: %v", conf->servers.front()));
  return Nameserver{*ip, conf->port};
}

}  // namespace tessaly::resolver
