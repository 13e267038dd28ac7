/*
 * Runs getResolver against an in-memory settings store and resolv.conf files written to a
 * temporary directory. Fixture supplies the callbacks of DnsSetup and keeps what they write, so a
 * test can look at the returned resolver, the written-back options and the info records together.
 * The failure tests are tables that build a new Fixture per case, and the last test also sends
 * queries to a local responder.
 */
#include "resolver/get_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <variant>

#include "resolver/test_files.h"
#include "resolver/test_responder.h"

namespace tessaly::resolver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Shared by the fixtures so that the failure cases can ask with Is whether this error is in the
// chain.
const Error kUsage = Error::New("usage error");

// A settings store of the four options, with the records written.
struct Fixture {
  // The transparent comparator lets find take a string_view key without building a string first.
  std::map<std::string, std::string, std::less<>> strings;
  std::map<std::string, std::uint64_t, std::less<>> uints;
  std::vector<std::pair<std::string, std::string>> records;  // message, "key=value"
  std::string resolv_conf;

  // The callbacks capture this, so the Fixture must outlive the returned setup and must not be
  // moved or copied in its place.
  DnsSetup Setup() {
    DnsSetup s;
    s.get_string = [this](std::string_view k) {
      auto it = strings.find(k);
      // An unset key reads as empty, which is what getResolver takes as the signal to guess.
      return it == strings.end() ? std::string() : it->second;
    };
    s.get_uint = [this](std::string_view k) {
      auto it = uints.find(k);
      return it == uints.end() ? std::uint64_t{0} : it->second;
    };
    s.set_string = [this](std::string_view k, std::string v) { strings[std::string(k)] = v; };
    s.set_uint = [this](std::string_view k, std::uint64_t v) { uints[std::string(k)] = v; };
    s.usage_error = kUsage;
    s.info = [this](std::string_view m, std::string_view k, std::string_view v) {
      records.emplace_back(std::string(m), std::string(k) + "=" + std::string(v));
    };
    s.resolv_conf_path = resolv_conf;
    // Keeps a query that gets no reply from holding up the test for long.
    s.client_options.read_timeout = std::chrono::milliseconds(300);
    return s;
  }
};

class GetResolverTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Fixture f_;
  // The default path names a file that is not created, so a test that reaches resolv.conf without
  // calling Conf gets a read failure.
  void SetUp() override { f_.resolv_conf = (dir_.path() / "absent-resolv.conf").string(); }
  void Conf(const std::string& text) { f_.resolv_conf = dir_.Write("resolv.conf", text); }
  // Casting to a reference throws std::bad_cast for another resolver type instead of giving a null
  // pointer. The result refers into the shared object, so the caller has to keep the pointer
  // alive.
  const internalResolver& Built(const std::shared_ptr<Resolver>& r) {
    return dynamic_cast<const internalResolver&>(*r);
  }
};

TEST_F(GetResolverTest, GivenOptionsDoNotReadResolvConf) {
  // Upper case and a redundant zero group make the canonical form differ from the given text, so
  // the checks below can tell which of the two was stored and which was logged.
  f_.strings = {{"domain", "cluster.example"},
                {"nameserver-address", "2001:DB8::0:1"},
                {"nameserver-proto", "tcp"}};
  f_.uints = {{"nameserver-port", 5353}};
  auto r = getResolver(f_.Setup());  // resolv.conf does not exist
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Built(*r).address(), "[2001:db8::1]:5353");
  EXPECT_EQ(Built(*r).client().net(), "tcp");
  EXPECT_EQ(f_.strings["nameserver-address"], "2001:db8::1") << "canonical form written back";
  EXPECT_EQ(f_.uints["nameserver-port"], 5353u);
  EXPECT_THAT(f_.records, ElementsAre(Pair("Using domain for fqdns", "domain=cluster.example"),
                                      Pair("Using nameserver to check for fqdns",
                                           "nameserver=tcp:2001:DB8::0:1:5353")));
}

TEST_F(GetResolverTest, GuessesFromResolvConfAndWritesTheGuessesBack) {
  // The domain expected below is the shortest of the three search entries.
  Conf("nameserver 10.96.0.10\nsearch ns.svc.cluster.local svc.cluster.local cluster.local\n");
  f_.uints = {{"nameserver-port", 5353}};  // used only together with nameserver-address
  auto r = getResolver(f_.Setup());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Built(*r).address(), "10.96.0.10:53");
  EXPECT_EQ(f_.strings["domain"], "cluster.local");
  EXPECT_EQ(f_.strings["nameserver-address"], "10.96.0.10");
  EXPECT_EQ(f_.uints["nameserver-port"], 53u);
  // No protocol is set, so the logged nameserver starts with a bare colon.
  EXPECT_THAT(f_.records, ElementsAre(Pair("Using domain for fqdns", "domain=cluster.local"),
                                      Pair("Using nameserver to check for fqdns",
                                           "nameserver=:10.96.0.10:53")));
}

TEST_F(GetResolverTest, DomainGivenNameserverGuessed) {
  // An IPv4-mapped address is folded to IPv4, hence the expected address without brackets.
  Conf("nameserver ::FFFF:10.0.0.53\n");
  f_.strings = {{"domain", "given.example"}, {"nameserver-proto", "tcp-tls"}};
  auto r = getResolver(f_.Setup());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Built(*r).address(), "10.0.0.53:53");
  EXPECT_EQ(f_.strings["domain"], "given.example");
  EXPECT_EQ(f_.records.back().second, "nameserver=tcp-tls:10.0.0.53:53");
}

TEST_F(GetResolverTest, FailuresCarryTheirMessages) {
  struct Case {
    std::string what;
    std::optional<std::string> conf;  // nullopt: no file
    std::map<std::string, std::string, std::less<>> strings;
    std::string text;
    // Whether the usage error must be found in the chain; false just for the configured address
    // that does not parse.
    bool usage;
  };
  const std::string absent = (dir_.path() / "absent-resolv.conf").string();
  // In the kube-dns case a valid nameserver follows the bad one, which pins down that a bad first
  // entry is an error and is not skipped.
  const Case cases[] = {
      {"resolv.conf unreadable for the domain",
       std::nullopt,
       {},
       "usage error: could not read resolv.conf: open " + absent +
           ": no such file or directory: --domain is required",
       true},
      {"no domain in resolv.conf",
       "nameserver 10.0.0.1\n",
       {},
       "usage error: could not find a domain in resolv.conf: --domain is required",
       true},
      {"nameserver-address is no IP",
       std::nullopt,
       {{"domain", "d.example"}, {"nameserver-address", "dns.local"}},
       "invalid IP address: dns.local",
       false},
      {"resolv.conf unreadable for the nameserver",
       std::nullopt,
       {{"domain", "d.example"}},
       "usage error: could not read resolv.conf: open " + absent +
           ": no such file or directory: --nameserver-address is required",
       true},
      {"first nameserver is no IP",
       "nameserver kube-dns\nnameserver 10.0.0.1\nsearch d.example\n",
       {},
       "usage error: invalid IP address: kube-dns: --nameserver-address is required",
       true},
      {"no nameserver line",
       "search d.example\n",
       {},
       "usage error: no nameserver line in resolv.conf: --nameserver-address is required",
       true},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.strings = c.strings;
    // The same file name is rewritten from case to case, while cases without text point at the
    // absent path.
    f.resolv_conf = c.conf ? dir_.Write("resolv.conf", *c.conf) : absent;
    auto r = getResolver(f.Setup());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Message(), c.text) << c.what;
    EXPECT_EQ(Is(r.error(), kUsage), c.usage) << c.what;
    const Error outer = Errorf("unable to prepare resolver: %w", r.error());
    EXPECT_EQ(Is(outer, kUsage), c.usage) << c.what << ": recognisable through further wrapping";
  }
}

TEST_F(GetResolverTest, UnknownProtocolAndPortZeroFailAtQueryTime) {
  testing::TestResponder server([](std::span<const std::uint8_t> q, bool) {
    return testing::Reply{testing::PackOrDie(testing::AnswerTo(q))};
  });
  struct Case {
    std::string proto;
    std::uint64_t port;
    std::string logged;
    std::string text;
  };
  // Port 70000 does not fit in 16 bits. Its log text and error show that the value travels
  // unreduced from the store to the dial step; cut to 16 bits it would have become 4464.
  const Case cases[] = {
      {"foo", server.port(), Sprintf("nameserver=foo:127.0.0.1:%d", server.port()),
       "dial foo: unknown network foo"},
      {"udp", 0, "nameserver=udp:127.0.0.1:0",
       "dial udp: address 127.0.0.1: missing port in address"},
      {"tcp", 70000, "nameserver=tcp:127.0.0.1:70000",
       "dial tcp: address 127.0.0.1:70000: invalid port"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.strings = {{"domain", "d.example"},
                 {"nameserver-address", "127.0.0.1"},
                 {"nameserver-proto", c.proto}};
    f.uints = {{"nameserver-port", c.port}};
    // With domain and address both given this path is not read, so a missing file does no harm.
    f.resolv_conf = "/nonexistent";
    auto r = getResolver(f.Setup());
    ASSERT_TRUE(r) << c.proto << ": the protocol and port are not checked up front";
    EXPECT_EQ(f.records.back().second, c.logged);
    auto records = (*r)->Query("x.d.example", kTypeA);
    ASSERT_FALSE(records) << c.proto;
    EXPECT_EQ(records.error().Message(), c.text);
  }
  // The three failures happen before a query gets to the responder.
  EXPECT_EQ(server.queries(), 0);
  // The same settings with a good protocol and port reach the server.
  Fixture f;
  // The protocol is left unset, so this also covers an empty protocol.
  f.strings = {{"domain", "d.example"}, {"nameserver-address", "127.0.0.1"}};
  f.uints = {{"nameserver-port", server.port()}};
  auto r = getResolver(f.Setup());
  ASSERT_TRUE(r);
  auto records = (*r)->Query("x.d.example", kTypeA);
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_EQ(server.queries(), 1);
}

}  // namespace
}  // namespace tessaly::resolver
