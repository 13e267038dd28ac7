// The checks of a DNS record object before its names go onto the labels of the object serving it.
#include "controllers/service/common_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "apis/service/v1/group.h"
#include "reconciler/reconciler.h"

namespace tessaly::controllers::service {
namespace {

namespace v1 = ::tessaly::service::v1;
using kubefed::v1alpha1::DNSEndpoint;

// A record object named `name` with one record per entry of `records` (dnsName, targets); an
// entry of nullopt is a null record.
DNSEndpoint Record(
    std::string name,
    std::vector<std::optional<std::pair<std::string, std::vector<std::string>>>> records) {
  DNSEndpoint dns;
  dns.name = std::move(name);
  for (auto& r : records) {
    auto& e = dns.spec.endpoints.emplace_back();
    if (!r) continue;
    e.emplace();
    e->dns_name = r->first;
    for (auto& t : r->second) e->targets.push_back(t);
  }
  return dns;
}

TEST(MustSetDNSLabels, ChecksInOrderAndLeavesTheLabelsAloneOnFailure) {
  const DNSEndpoint two_records = Record("n1", {{{"a.x", {}}}, {{"b.x", {}}}});
  struct Case {
    const char* what;
    std::optional<DNSEndpoint> dns;
    const Error* sentinel;  // nullptr: success
    std::string text;
  };
  const std::vector<Case> cases = {
      {"absent object", std::nullopt, &ErrIncomplete, "incomplete dns: missing dns endpoint"},
      {"empty object", DNSEndpoint{}, &ErrIncomplete, "incomplete dns: no hostname found"},
      {"no name, broken records", Record("", {{{"a.x", {"1", "2"}}}, std::nullopt}), &ErrIncomplete,
       "incomplete dns: no hostname found"},
      {"no record", Record("n1", {}), &ErrIncomplete, "incomplete dns: no records found for n1"},
      {"two records", two_records, &ErrInvalid, "invalid dns: multiple addresses found for n1"},
      {"two empty records", Record("n1", {std::nullopt, std::nullopt}), &ErrInvalid,
       "invalid dns: multiple addresses found for n1"},
      {"null record", Record("n1", {std::nullopt}), &ErrIncomplete,
       "incomplete dns: no fqdn found for n1"},
      {"no dnsName", Record("n1", {{{"", {"10.0.0.1"}}}}), &ErrIncomplete,
       "incomplete dns: no fqdn found for n1"},
      {"two targets", Record("n1", {{{"n1.cluster.local", {"10.0.0.1", "10.0.0.2"}}}}), &ErrInvalid,
       "invalid dns: multiple targets found for n1"},
      {"no target", Record("n1", {{{"n1.cluster.local", {}}}}), nullptr, ""},
      {"one target", Record("n1", {{{"n1.cluster.local", {"10.0.0.1"}}}}), nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record::Map<std::string> labels{{"keep", "me"}, {v1::LabelDNSName, "old"}};
    const Error err = mustSetDNSLabels(c.dns ? &*c.dns : nullptr, labels);
    if (c.sentinel == nullptr) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(labels, (record::Map<std::string>{{"keep", "me"},
                                                  {v1::LabelDNSName, "n1"},
                                                  {v1::LabelDNSFQDN, "n1.cluster.local"}}));
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.text);
    EXPECT_TRUE(Is(err, *c.sentinel));
    EXPECT_FALSE(Is(err, c.sentinel == &ErrInvalid ? ErrIncomplete : ErrInvalid));
    EXPECT_EQ(labels, (record::Map<std::string>{{"keep", "me"}, {v1::LabelDNSName, "old"}}));
  }
}

// The operator reference ("<namespace>_<name>") is the longest label a reconciler computes: a
// value the server would refuse is a permanent error naming key and value, at the server's limit
// of 63 characters and for every character it does not take.
TEST(CheckObjectLabels, OperatorReferencesAtTheServersLimits) {
  const auto reference = [](std::size_t length) { return "opns_" + std::string(length - 5, 'o'); };
  struct Case {
    std::string value;
    std::string fault;  // empty: taken
  };
  const std::vector<Case> cases = {
      {reference(62), ""},
      {reference(63), ""},
      {reference(64), "must be no more than 63 characters"},
      {"opns_op.1-x", ""},
      {"opns_op.", "a valid label must be an empty string or consist of"},
      {"_opns_op", "a valid label must be an empty string or consist of"},
      {"opns_o/p", "a valid label must be an empty string or consist of"},
      {"opns_op x", "a valid label must be an empty string or consist of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Error err = checkObjectLabels({}, {{v1::LabelOperatorReference, c.value}});
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(reconciler::IsPermanent(err));
    EXPECT_TRUE(err.Message().starts_with("invalid value \"" + c.value +
                                          "\" of label service.qel.vorn/operatorreference: "))
        << err.Message();
    EXPECT_NE(err.Message().find(c.fault), std::string::npos) << err.Message();
  }
}

// The labels the server holds for an object were accepted: an entry it still has with the same
// value is passed over, every other one is checked, and the answer is the one of a check of all:
// the first fault in key order named.
TEST(CheckObjectLabels, PassesOverWhatTheServerHolds) {
  const std::map<std::string, std::string> stored = {{"b", "held"}, {"d", "x"}};
  struct Case {
    std::map<std::string, std::string> labels;
    std::string fault;  // the start of the message; empty: taken
  };
  const std::vector<Case> cases = {
      {{{"a", "ok"}, {"b", "held"}, {"d", "x"}}, ""},
      {{{"b", "held"}, {"c", "bad value"}}, "node ns/n: invalid value \"bad value\" of label c"},
      {{{"b", "other value"}}, "node ns/n: invalid value \"other value\" of label b"},
      {{{"a b", "v"}, {"d", "bad value"}}, "node ns/n: invalid label key a b (value \"v\")"},
      {{{"d", "bad value"}, {"e", "ok"}}, "node ns/n: invalid value \"bad value\" of label d"},
  };
  for (const Case& c : cases) {
    const Error err = checkObjectLabels("node ns/n", c.labels, &stored);
    if (c.fault.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.fault;
    EXPECT_TRUE(reconciler::IsPermanent(err));
    EXPECT_TRUE(err.Message().starts_with(c.fault)) << err.Message();
    // Without what the server holds, the same first fault.
    EXPECT_EQ(checkObjectLabels("node ns/n", c.labels).Message(), err.Message());
  }
}

}  // namespace
}  // namespace tessaly::controllers::service

namespace tessaly::controllers::service {
namespace {

// The name is the one the server would complete from the same prefix and draws.
TEST(GeneratedName, CompletesThePrefixAsTheServerDoes) {
  const std::string long_prefix(70, 'p');
  struct Case {
    const char* what;
    std::string prefix;
    std::vector<std::uint64_t> draws;
    std::string want;
  } cases[] = {
      {"the first letters", "db-sql-", {0, 1, 2, 3, 4}, "db-sql-bcdfg"},
      {"draws past the alphabet wrap", "db-sql-", {26, 27, 53, 54, 1u << 31}, "db-sql-9b9bp"},
      {"a long prefix is cut to 58 bytes",
       long_prefix,
       {0, 0, 0, 0, 0},
       std::string(58, 'p') + "bbbbb"},
      {"an empty prefix", "", {5, 6, 7, 8, 9}, "hjklm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t next = 0;
    const std::string name = generatedName(c.prefix, [&] { return c.draws.at(next++); });
    EXPECT_EQ(name, c.want);
    EXPECT_EQ(next, 5u);
  }
}

TEST(GeneratedName, WithoutDrawsGivenTheThreadDrawsAtRandom) {
  const std::string a = generatedName("db-", {});
  const std::string b = generatedName("db-", {});
  EXPECT_THAT(a, ::testing::MatchesRegex("db-[bcdfghjklmnpqrstvwxz2456789]{5}"));
  EXPECT_THAT(b, ::testing::MatchesRegex("db-[bcdfghjklmnpqrstvwxz2456789]{5}"));
  EXPECT_NE(a, b);  // one chance in 27^5 of a false alarm
}

}  // namespace
}  // namespace tessaly::controllers::service
