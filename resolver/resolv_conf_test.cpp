#include "resolver/resolv_conf.h"

#include <gtest/gtest.h>

#include "resolver/test_files.h"

namespace tessaly::resolver {
namespace {

using testing::TempDir;

TEST(FindDomainInResolv, PicksTheClusterDomain) {
  struct Case {
    std::string what;
    std::string conf;
    std::string domain;
  };
  const Case cases[] = {
      {"pod search list: the svc. entry wins over the first",
       "nameserver 10.96.0.10\nsearch team-a.svc.cluster.local svc.cluster.local cluster.local\n"
       "options ndots:5\n",
       "cluster.local"},
      {"two svc. entries: the later one", "search svc.one.example svc.two.example\n",
       "two.example"},
      {"no svc. entry: the first entry whole", "search corp.example lab.example\n", "corp.example"},
      {"entry exactly svc.: the first entry whole", "search svc. other.example\n", "svc."},
      {"domain line", "domain corp.example\n", "corp.example"},
      {"the last of search and domain wins", "search a.example svc.b.example\ndomain c.example\n",
       "c.example"},
      {"search after domain", "domain c.example\nsearch svc.d.example\n", "d.example"},
      {"tabs, blanks and carriage returns split fields",
       "  search\tns.svc.x.local \t svc.x.local\r\n", "x.local"},
      {"unparseable and foreign lines are ignored",
       "#search svc.commented.example\n; comment\n%%garbage%% \x01\xff\noptions ndots:x timeout\n"
       "nameserver\nsortlist 10.0.0.0\nsearch svc.kept.example",
       "kept.example"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto domain = findDomainInResolv(dir.Write("resolv.conf", c.conf));
    ASSERT_TRUE(domain) << c.what << ": " << domain.error().Message();
    EXPECT_EQ(*domain, c.domain) << c.what;
  }
}

TEST(FindDomainInResolv, FailsWithoutADomain) {
  TempDir dir;
  for (const std::string conf : {"nameserver 10.96.0.10\n", "", "search\n",
                                 "search svc.a.example\ndomain\n", "searchx a.example\n"}) {
    auto domain = findDomainInResolv(dir.Write("resolv.conf", conf));
    ASSERT_FALSE(domain) << conf;
    EXPECT_EQ(domain.error().Message(), "could not find a domain in resolv.conf") << conf;
  }
  const std::string missing = (dir.path() / "absent.conf").string();
  auto domain = findDomainInResolv(missing);
  ASSERT_FALSE(domain);
  EXPECT_EQ(domain.error().Message(),
            "could not read resolv.conf: open " + missing + ": no such file or directory");
  auto from_dir = findDomainInResolv(dir.path().string());
  ASSERT_FALSE(from_dir);
  EXPECT_EQ(from_dir.error().Message(),
            "could not read resolv.conf: read " + dir.path().string() + ": is a directory");
}

TEST(FindNameserverInResolv, TakesTheFirstEntry) {
  TempDir dir;
  struct Case {
    std::string conf;
    std::string ip;
  };
  const Case cases[] = {
      {"search x\nnameserver 10.96.0.10\nnameserver 10.96.0.11\n", "10.96.0.10"},
      {"nameserver  FD00::0:A  # the cluster DNS\n", "fd00::a"},
  };
  for (const Case& c : cases) {
    auto ns = findNameserverInResolv(dir.Write("resolv.conf", c.conf));
    ASSERT_TRUE(ns) << c.conf << ": " << ns.error().Message();
    EXPECT_EQ(ns->ip.String(), c.ip);
    EXPECT_EQ(ns->port, 53);
  }
}

TEST(FindNameserverInResolv, Failures) {
  TempDir dir;
  struct Case {
    std::string conf;
    std::string text;
  };
  const Case cases[] = {
      {"nameserver dns.local\nnameserver 10.0.0.1\n", "invalid IP address: dns.local"},
      {"nameserver fe80::1%eth0\n", "invalid IP address: fe80::1%eth0"},
      {"search svc.cluster.local\n", "no nameserver line in resolv.conf"},
  };
  for (const Case& c : cases) {
    auto ns = findNameserverInResolv(dir.Write("resolv.conf", c.conf));
    ASSERT_FALSE(ns) << c.conf;
    EXPECT_EQ(ns.error().Message(), c.text);
  }
  auto ns = findNameserverInResolv((dir.path() / "absent").string());
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Message(), "could not read resolv.conf: open " +
                                      (dir.path() / "absent").string() +
                                      ": no such file or directory");
}

}  // namespace
}  // namespace tessaly::resolver
