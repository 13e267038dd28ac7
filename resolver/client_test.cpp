/*
 * Checks the client against a TestResponder on loopback, whose handler builds the reply from the
 * raw query bytes. The ClientTest cases run once over udp and once over tcp, through the Resolver
 * that WithConfig returns. The plain cases pin a network or call Exchange directly, for behaviour
 * or error texts that belong to one transport. Where a handler stores what it saw, the test body
 * reads it under the same mutex. The last test covers address parsing and formatting and needs no
 * responder.
 */
#include "resolver/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "resolver/resolver.h"
#include "resolver/test_responder.h"

namespace tessaly::resolver {
namespace {

using testing::AnswerTo;
using testing::ARecord;
using ::testing::HasSubstr;
using testing::PackOrDie;
using testing::Reply;
using testing::TestResponder;

using Bytes = std::vector<std::uint8_t>;

IpAddress Loopback() { return *IpAddress::Parse("127.0.0.1"); }

// A silent server costs the whole read time-out, so only that one is cut to 300 ms; dialing and
// writing keep their defaults.
ClientOptions Quick() {
  ClientOptions o;
  o.read_timeout = std::chrono::milliseconds(300);
  return o;
}

// A port on which nothing listens (bound and closed again).
std::uint16_t ClosedPort() {
  TestResponder r([](auto, bool) { return std::nullopt; });
  return r.port();
}

// The parameter is the network name handed to Client, where "" exercises the default. Net() gives
// the name as error texts show it, because Exchange replaces "" with "udp" before it builds them.
class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<Resolver> ResolverFor(const TestResponder& r, ClientOptions o = Quick()) {
    return WithConfig(Loopback(), r.port(), Client(GetParam(), std::move(o)));
  }
  std::string Address(const TestResponder& r) const { return Sprintf("127.0.0.1:%d", r.port()); }
  std::string Net() const { return GetParam().empty() ? "udp" : GetParam(); }
};

TEST_P(ClientTest, ReturnsTheAnswerSectionInOrder) {
  std::mutex mu;
  Question seen;
  bool seen_rd = false;
  TestResponder r([&](std::span<const std::uint8_t> q, bool) {
    auto msg = Unpack(q);
    std::lock_guard lock(mu);
    // The higher address goes first, so sorted records would fail the checks below. The TTL of 5
    // on the second shows that each record keeps its own.
    seen = msg->question.at(0);
    seen_rd = msg->header.recursion_desired;
    return Reply{PackOrDie(AnswerTo(
        q, {ARecord("two.example.", "10.0.0.2"), ARecord("two.example.", "10.0.0.1", 5)}))};
  });
  auto records = ResolverFor(r)->Query("two.example", kTypeA);
  ASSERT_TRUE(records) << records.error().Message();
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].data, "10.0.0.2");
  EXPECT_EQ((*records)[1].data, "10.0.0.1");
  EXPECT_EQ((*records)[1].ttl, 5u);
  // The responder is still alive here, so its handler could in principle touch these variables.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.name, "two.example.");
  EXPECT_EQ(seen.type, kTypeA);
  EXPECT_EQ(seen.qclass, kClassIN);
  EXPECT_TRUE(seen_rd);
}

// Records of names that were not asked are dropped, whatever the server adds; the CNAME chain
// from the asked name stays, in the order sent, its names compared without case.
TEST_P(ClientTest, RecordsOfOtherNamesAreDropped) {
  // The address of three.example. comes before the CNAME that leads to it, so one forward pass
  // that learns names as it goes would drop it. "two.example.evil." catches a comparison that
  // looks only at the start of the name.
  TestResponder r([&](std::span<const std::uint8_t> q, bool) {
    Record cname{.name = "Two.Example.", .type = kTypeCNAME, .ttl = 30};
    cname.rdata = *NameToWire("three.example.");
    return Reply{PackOrDie(AnswerTo(
        q, {ARecord("evil.example.", "10.6.6.6"), ARecord("three.example.", "10.0.0.3"), cname,
            ARecord("two.example.evil.", "10.6.6.7"), ARecord("two.example.", "10.0.0.2")}))};
  });
  auto records = ResolverFor(r)->Query("two.example", kTypeA);
  ASSERT_TRUE(records) << records.error().Message();
  std::vector<std::string> kept;
  for (const Record& rr : *records) kept.push_back(rr.name + " " + rr.data);
  EXPECT_THAT(kept, ::testing::ElementsAre("three.example. 10.0.0.3", "Two.Example. three.example.",
                                           "two.example. 10.0.0.2"));
}

// In the query text, "\\." is a dot inside a label and "\\032" is the decimal escape for a space,
// so the first label is the five characters "a.b c".
TEST_P(ClientTest, NameIsSentInItsEscapedForm) {
  std::mutex mu;
  Bytes question_wire;
  TestResponder r([&](std::span<const std::uint8_t> q, bool) {
    std::lock_guard lock(mu);
    // The DNS header takes 12 bytes; the question follows it.
    question_wire.assign(q.begin() + 12, q.end());
    return Reply{PackOrDie(AnswerTo(q))};
  });
  auto records = ResolverFor(r)->Query("a\\.b\\032c.example", kTypeAAAA);
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_TRUE(records->empty());
  std::lock_guard lock(mu);
  // Octal escapes: label length 5, label length 7, the root's 0, then type 28 (AAAA) and class 1.
  // The size is given because the text holds zero bytes: 6 + 8 + 1 + 4 = 19.
  const std::string expected("\5a.b c\7example\0\0\34\0\1", 19);
  EXPECT_EQ(std::string(question_wire.begin(), question_wire.end()), expected);
}

// Query gives an empty list here, as it does for a name without records of the asked type, so the
// result alone does not tell the two apart.
TEST_P(ClientTest, NameThatDoesNotExistGivesNoRecordsAndNoError) {
  TestResponder r([](std::span<const std::uint8_t> q, bool) {
    Message m = AnswerTo(q);
    m.header.rcode = 3;  // NXDOMAIN
    return Reply{PackOrDie(m)};
  });
  auto records = ResolverFor(r)->Query("missing.example", kTypeA);
  ASSERT_TRUE(records) << records.error().Message();
  EXPECT_TRUE(records->empty());
}

// Each reply is damaged in one way. The error must match both the sentinel, so that callers can
// test for it, and part of the text, so that a case cannot pass for another reason.
TEST_P(ClientTest, OddAnswersAreErrors) {
  struct Case {
    std::string what;
    std::function<Reply(std::span<const std::uint8_t>)> reply;
    Error is;
    std::string text;
  };
  const Case cases[] = {
      {"wrong id",
       [](std::span<const std::uint8_t> q) {
         Message m = AnswerTo(q, {ARecord("x.example.", "10.0.0.1")});
         // XOR with a nonzero constant changes the id whatever value the query had.
         m.header.id ^= 0x5a5a;
         return Reply{PackOrDie(m)};
       },
       ErrIdMismatch, "dns: id mismatch: answer"},
      {"truncation flag",
       [](std::span<const std::uint8_t> q) {
         Message m = AnswerTo(q);
         m.header.truncated = true;
         return Reply{PackOrDie(m)};
       },
       ErrTruncated, "dns: response truncated"},
      {"message cut short",
       [](std::span<const std::uint8_t> q) {
         Bytes wire = PackOrDie(AnswerTo(q, {ARecord("x.example.", "10.0.0.1")}));
         // Removes three of the four address bytes, while the record still announces a length of
         // 4.
         wire.erase(wire.end() - 3, wire.end());
         return Reply{wire};
       },
       ErrBadMessage, "inside record data"},
      {"header only",
       [](std::span<const std::uint8_t> q) { return Reply{Bytes(q.begin(), q.begin() + 6)}; },
       ErrBadMessage, "6 bytes, shorter than a header"},
      {"compression loop",
       [](std::span<const std::uint8_t> q) {
         Message m = AnswerTo(q);
         Bytes wire = PackOrDie(m);
         // Bytes 6 and 7 of the header hold the answer count, high byte first.
         wire[7] = 1;  // one answer, whose name points at itself
         // The offset at which the new record will start. With a 12-byte header and a 15-byte
         // question it is 27, so the name bytes 0xc0, 27 point at themselves. The rest of the
         // record is well formed, which leaves the loop as the only error.
         const auto self = static_cast<std::uint8_t>(wire.size());
         wire.insert(wire.end(), {0xc0, self, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4});
         return Reply{wire};
       },
       ErrBadMessage, "compression pointer loop"},
  };
  for (const Case& c : cases) {
    TestResponder r([&](std::span<const std::uint8_t> q, bool) { return c.reply(q); });
    auto records = ResolverFor(r)->Query("x.example", kTypeA);
    ASSERT_FALSE(records) << c.what;
    EXPECT_TRUE(Is(records.error(), c.is)) << c.what << ": " << records.error().Message();
    EXPECT_THAT(records.error().Message(), HasSubstr(c.text)) << c.what;
  }
}

TEST_P(ClientTest, SilentServerTimesOut) {
  TestResponder r([](auto, bool) { return std::nullopt; });
  auto records = ResolverFor(r)->Query("x.example", kTypeA);
  ASSERT_FALSE(records);
  EXPECT_TRUE(Is(records.error(), ErrTimeout));
  // Compares the whole text: the time-out must name the read phase, as dialing and writing succeed
  // against a server that merely stays silent.
  EXPECT_EQ(records.error().Message(), Sprintf("read %v %v: i/o timeout", Net(), Address(r)));
  EXPECT_EQ(r.queries(), 1) << "no retry";
}

TEST_P(ClientTest, StopEndsTheWaitOnASilentServer) {
  TestResponder r([](auto, bool) { return std::nullopt; });
  ClientOptions slow;
  slow.read_timeout = std::chrono::seconds(30);
  auto resolver = ResolverFor(r, slow);
  std::stop_source stop;
  std::jthread stopper([&] {
    // Gives the query time to reach its wait for the answer, so the stop interrupts a wait in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto records = resolver->Query("x.example", kTypeA, stop.get_token());
  ASSERT_FALSE(records);
  EXPECT_TRUE(Is(records.error(), ErrCanceled)) << records.error().Message();
  // The bound of 10 s leaves room for a slow machine and is still far below the 30 s time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
      << "returns on the stop request, not on the 30 s time-out";

  std::stop_source stopped;
  // Here the stop comes before the query: the event is signalled while the Conn is constructed,
  // and the first wait that has to block reports it.
  stopped.request_stop();
  auto again = resolver->Query("x.example", kTypeA, stopped.get_token());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrCanceled));
}

// All workers share one resolver and its client. The answer repeats the asked name, so a reply
// that reached the wrong thread would fail the name check and leave the count below 4 * 5 = 20.
TEST_P(ClientTest, ConcurrentQueriesEachGetTheirOwnAnswer) {
  TestResponder r([](std::span<const std::uint8_t> q, bool) {
    auto msg = Unpack(q);
    return Reply{PackOrDie(AnswerTo(q, {ARecord(msg->question.at(0).name, "10.9.9.9")}))};
  });
  auto resolver = ResolverFor(r, ClientOptions{});
  std::vector<std::jthread> workers;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string name = Sprintf("w%d-%d.example", t, i);
        auto records = resolver->Query(name, kTypeA);
        if (records && records->size() == 1 && (*records)[0].name == name + ".") ++good;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  workers.clear();
  EXPECT_EQ(good.load(), 20);
}

// GoogleTest does not allow an empty name for a parameter, so "" appears as "udp".
INSTANTIATE_TEST_SUITE_P(Protocols, ClientTest, ::testing::Values("", "tcp"), [](const auto& p) {
  return p.param.empty() ? std::string("udp") : p.param;
});

TEST(Client, UdpAnswerOverTheClassicSizeIsAnError) {
  TestResponder r([](std::span<const std::uint8_t> q, bool) {
    std::vector<Record> many;
    // An A record takes at least 16 bytes even with a compressed name, so 40 of them need 640 or
    // more, above the 512 that udp allows.
    for (int i = 0; i < 40; ++i) many.push_back(ARecord("big.example.", Sprintf("10.0.0.%d", i)));
    return Reply{PackOrDie(AnswerTo(q, many))};
  });
  auto udp = WithConfig(Loopback(), r.port(), Client("udp", Quick()))->Query("big.example", kTypeA);
  ASSERT_FALSE(udp);
  EXPECT_THAT(udp.error().Message(), HasSubstr("exceeds the udp size of 512"));
  // The same answer passes over tcp, which shows that the limit belongs to the transport and not
  // to the message.
  auto tcp = WithConfig(Loopback(), r.port(), Client("tcp", Quick()))->Query("big.example", kTypeA);
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_EQ(tcp->size(), 40u);
}

TEST(Client, TcpLengthBeyondTheBytesSentIsAnError) {
  TestResponder r([](std::span<const std::uint8_t> q, bool) {
    Bytes wire = PackOrDie(AnswerTo(q));
    // Announces 10 bytes more than are sent, so the client waits for the rest and meets the end of
    // the stream.
    return Reply{wire, static_cast<std::uint16_t>(wire.size() + 10)};
  });
  auto records =
      WithConfig(Loopback(), r.port(), Client("tcp", Quick()))->Query("x.example", kTypeA);
  ASSERT_FALSE(records);
  EXPECT_EQ(records.error().Message(), Sprintf("read tcp 127.0.0.1:%d: unexpected EOF", r.port()));
}

TEST(Client, DialFailures) {
  const std::uint16_t closed = ClosedPort();
  const std::string at = Sprintf("127.0.0.1:%d", closed);
  auto query = NewQuery("x.example.", kTypeA);
  ASSERT_TRUE(query);
  struct Case {
    std::string net;
    std::string address;
    std::string text;
  };
  // Connecting a udp socket sends nothing, so a refused port shows only in the read phase, whereas
  // tcp fails in the dial. Errors found while parsing name just the network and the faulty
  // address. 65536 is one above the largest port, and "[::1]:53" is valid but does not fit the
  // family pinned by udp4.
  const Case cases[] = {
      {"tcp", at, Sprintf("dial tcp %v: connect: connection refused", at)},
      {"udp", at, Sprintf("read udp %v: connection refused", at)},
      {"foo", at, "dial foo: unknown network foo"},
      {"udp", "127.0.0.1", "dial udp: address 127.0.0.1: missing port in address"},
      {"udp", "127.0.0.1:65536", "dial udp: address 127.0.0.1:65536: invalid port"},
      {"udp", "fd00::1:53", "dial udp: address fd00::1:53: too many colons in address"},
      {"udp", "[fd00::1", "dial udp: address [fd00::1: missing ']' in address"},
      {"tcp", "localhost:53", "dial tcp: address localhost:53: host is not an IP address"},
      {"udp4", "[::1]:53", "dial udp4 [::1]:53: no suitable address"},
  };
  for (const Case& c : cases) {
    auto reply = Client(c.net, Quick()).Exchange(*query, c.address);
    ASSERT_FALSE(reply) << c.net << " " << c.address;
    EXPECT_EQ(reply.error().Message(), c.text);
  }
}

// Constructing the client succeeds; the stored error surfaces in Exchange before any connection is
// tried, so nothing has to listen on the port.
TEST(Client, TlsWithUnreadableCaFileFailsEveryQuery) {
  ClientOptions o;
  o.ca_file = "/nonexistent/ca.pem";
  auto query = NewQuery("x.example.", kTypeA);
  auto reply = Client("tcp-tls", o).Exchange(*query, "127.0.0.1:853");
  ASSERT_FALSE(reply);
  EXPECT_THAT(
      reply.error().Message(),
      HasSubstr("dial tcp-tls 127.0.0.1:853: tls: cannot load CA file /nonexistent/ca.pem"));
}

TEST(ServerAddress, BracketsIpv6AndOmitsPortZero) {
  struct Case {
    std::string ip;
    std::uint64_t port;
    std::string text;
  };
  // The text is canonical: lower case, zeros compressed, and an IPv4-mapped address written as
  // plain IPv4. Without a port the brackets go too, since no colon has to be set apart.
  const Case cases[] = {
      {"10.96.0.10", 53, "10.96.0.10:53"},
      {"2001:DB8::0:1", 5353, "[2001:db8::1]:5353"},
      {"::ffff:10.0.0.1", 53, "10.0.0.1:53"},
      {"10.96.0.10", 0, "10.96.0.10"},
      {"fd00::a", 0, "fd00::a"},
  };
  for (const Case& c : cases) {
    auto ip = IpAddress::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(ServerAddress(*ip, c.port), c.text);
  }
  // Near misses: too few or too many parts, a leading zero, a zone, a name, a leading space.
  // Brackets belong to the form with a port, so the parser of bare addresses refuses them.
  for (std::string_view bad :
       {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "fe80::1%eth0", "dns.local", " 1.2.3.4", "[::1]"}) {
    EXPECT_FALSE(IpAddress::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace tessaly::resolver
