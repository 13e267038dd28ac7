#include "resolver/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace tessaly::resolver {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;
using namespace std::string_literals;

Bytes Wire(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A header with the given counts, followed by `body`.
Bytes WithHeader(std::uint16_t qd, std::uint16_t an, const Bytes& body, std::uint16_t id = 0x1234) {
  Bytes out = {static_cast<std::uint8_t>(id >> 8),
               static_cast<std::uint8_t>(id),
               0x81,
               0x80,
               0,
               static_cast<std::uint8_t>(qd),
               0,
               static_cast<std::uint8_t>(an),
               0,
               0,
               0,
               0};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(NameToWire, WritesLabelsAndEscapes) {
  struct Case {
    std::string name;
    Bytes wire;
  };
  const Case cases[] = {
      {".", {0}},
      {"example.com.", Wire("\7example\3com\0"s)},
      {"a\\.b.c.", Wire("\3a.b\1c\0"s)},
      {"\\065b.", Wire("\2Ab\0"s)},
      {"a\\ b\\\\.", Wire("\4a b\\\0"s)},
      {"\\000\\255.", Bytes{2, 0, 255, 0}},
  };
  for (const Case& c : cases) {
    auto wire = NameToWire(c.name);
    ASSERT_TRUE(wire) << c.name << ": " << wire.error().Message();
    EXPECT_EQ(*wire, c.wire) << c.name;
  }
}

TEST(NameToWire, RefusesBadNames) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Four labels of 63 bytes take 4 * 64 + 1 = 257 bytes on the wire; three of 63 and one of 61,
  // 255.
  const std::string longest =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b') + ".";
  ASSERT_TRUE(NameToWire(longest));
  EXPECT_EQ(NameToWire(longest)->size(), 255u);
  ASSERT_TRUE(NameToWire(label63 + "."));

  struct Case {
    std::string name;
    std::string why;
  };
  const Case cases[] = {
      {"a..b.", "empty label"},
      {".a.", "empty label"},
      {"..", "empty label"},
      {"a", "not fully qualified"},
      {"", "not fully qualified"},
      {"a\\.", "not fully qualified"},
      {"a\\", "backslash at the end"},
      {"\\25.", "three digits"},
      {"\\256.", "above 255"},
      {label64 + ".", "longer than 63"},
      {longest + "a.", "longer than 255"},
  };
  for (const Case& c : cases) {
    auto wire = NameToWire(c.name);
    ASSERT_FALSE(wire) << c.name;
    EXPECT_TRUE(Is(wire.error(), ErrBadName)) << c.name;
    EXPECT_THAT(wire.error().Message(), HasSubstr(c.why)) << c.name;
  }
}

TEST(ReadName, FollowsPointersAndEscapesOutput) {
  // offset 12: "foo.example." ; offset 25: "www" + pointer to 16 ("example.")
  Bytes msg = WithHeader(0, 0, Wire("\3foo\7example\0\3www\xc0\x10"s));
  std::size_t offset = 12;
  auto first = ReadName(msg, offset);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "foo.example.");
  EXPECT_EQ(offset, 25u);
  auto second = ReadName(msg, offset);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "www.example.");
  EXPECT_EQ(offset, msg.size()) << "offset moves past the pointer, not past its target";

  Bytes odd = WithHeader(0, 0, Bytes{6, 'a', '.', ' ', 0, 0xff, '\\', 1, '@', 0});
  offset = 12;
  auto name = ReadName(odd, offset);
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(*name, "a\\.\\ \\000\\255\\\\.\\@.");
  auto back = NameToWire(*name);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Bytes(odd.begin() + 12, odd.end()))
      << "the output form reads back to the same bytes";
}

TEST(ReadName, BadNamesAreErrorsNotHangs) {
  // A chain of forward pointers each pointing at the next, 127 long, ending in the root.
  Bytes chain;
  for (int i = 0; i < 127; ++i) {
    const std::size_t next = 12 + 2 * (i + 1);
    chain.push_back(static_cast<std::uint8_t>(0xc0 | next >> 8));
    chain.push_back(static_cast<std::uint8_t>(next));
  }
  chain.push_back(0);
  // 30 labels of 10 bytes, each followed by a pointer to the next: over 255 bytes without a loop.
  Bytes long_name;
  for (int i = 0; i < 30; ++i) {
    const std::size_t next = 12 + 13 * (i + 1);
    long_name.push_back(10);
    long_name.insert(long_name.end(), 10, 'a');
    long_name.push_back(static_cast<std::uint8_t>(0xc0 | next >> 8));
    long_name.push_back(static_cast<std::uint8_t>(next));
  }
  long_name.push_back(0);

  struct Case {
    std::string what;
    Bytes body;
    std::string why;
  };
  const Case cases[] = {
      {"self pointer", Bytes{0xc0, 12}, "compression pointer loop"},
      {"two-step loop", Bytes{1, 'a', 0xc0, 16, 0xc0, 12}, "compression pointer loop"},
      {"pointer out of bounds", Bytes{0xc0, 0xff}, "beyond the end of the message"},
      {"forward chain too long", chain, "more than 126 compression pointers"},
      {"name over 255 bytes", long_name, "longer than 255 bytes"},
      {"label cut short", Bytes{5, 'a', 'b'}, "inside a label"},
      {"no root label", Bytes{1, 'a'}, "inside a name"},
      {"pointer cut short", Bytes{1, 'a', 0xc0}, "inside a compression pointer"},
      {"extended label type", Bytes{0x41, 0}, "unsupported label type"},
      {"reserved label type", Bytes{0x80, 0}, "unsupported label type"},
  };
  for (const Case& c : cases) {
    Bytes msg = WithHeader(0, 0, c.body);
    std::size_t offset = 12;
    auto name = ReadName(msg, offset);
    ASSERT_FALSE(name) << c.what << " read as " << *name;
    EXPECT_TRUE(Is(name.error(), ErrBadMessage)) << c.what;
    EXPECT_THAT(name.error().Message(), HasSubstr(c.why)) << c.what;
  }
}

// Question "a.example." A IN; answers in the body given.
Bytes Question() { return Wire("\1a\7example\0\0\1\0\1"s); }

Bytes AnswerMessage(std::uint16_t an, const Bytes& records) {
  Bytes body = Question();
  body.insert(body.end(), records.begin(), records.end());
  return WithHeader(1, an, body);
}

TEST(Unpack, ReadsHeaderQuestionAndRecords) {
  Bytes records = {
      0xc0, 12, 0, 1,  0, 1, 0, 0, 0, 30, 0, 4,  10,   0,    0,    1,   // A 10.0.0.1
      0xc0, 12, 0, 5,  0, 1, 0, 0, 1, 0,  0, 4,  1,    'b',  0xc0, 14,  // CNAME b.example.
      0xc0, 12, 0, 99, 0, 1, 0, 0, 0, 0,  0, 3,  0xde, 0xad, 0x01,      // TYPE99 raw
      0xc0, 12, 0, 28, 0, 1, 0, 0, 0, 5,  0, 16, 0xfd, 0,    0,    0,
      0,    0,  0, 0,  0, 0, 0, 0, 0, 0,  0, 1};
  auto msg = Unpack(AnswerMessage(4, records));
  ASSERT_TRUE(msg) << msg.error().Message();
  EXPECT_EQ(msg->header.id, 0x1234);
  EXPECT_TRUE(msg->header.response);
  EXPECT_TRUE(msg->header.recursion_desired);
  EXPECT_TRUE(msg->header.recursion_available);
  EXPECT_FALSE(msg->header.truncated);
  ASSERT_EQ(msg->question.size(), 1u);
  EXPECT_EQ(msg->question[0].name, "a.example.");
  EXPECT_EQ(msg->question[0].type, kTypeA);
  ASSERT_EQ(msg->answer.size(), 4u);
  EXPECT_EQ(msg->answer[0].String(), "a.example.\t30\tIN\tA\t10.0.0.1");
  EXPECT_EQ(msg->answer[1].String(), "a.example.\t256\tIN\tCNAME\tb.example.");
  EXPECT_EQ(msg->answer[1].rdata, Wire("\1b\7example\0"s))
      << "names in data are stored uncompressed";
  EXPECT_EQ(msg->answer[2].String(), "a.example.\t0\tIN\tTYPE99\t\\# 3 dead01");
  EXPECT_EQ(msg->answer[3].data, "fd00::1");
}

TEST(Unpack, BadMessagesAreErrors) {
  struct Case {
    std::string what;
    Bytes wire;
    std::string why;
  };
  const Case cases[] = {
      {"empty", Bytes{}, "0 bytes, shorter than a header"},
      {"short header", Bytes{0x12, 0x34, 0x81}, "shorter than a header"},
      {"question missing", WithHeader(1, 0, {}), "inside a name"},
      {"question type cut", WithHeader(1, 0, Wire("\1a\0\0"s)), "inside question type"},
      {"answer count too high", AnswerMessage(1, {}), "inside a name"},
      {"record data past the end", AnswerMessage(1, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 10}),
       "inside record data"},
      {"A of 5 bytes", AnswerMessage(1, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}),
       "A record with 5 bytes"},
      {"AAAA of 4 bytes", AnswerMessage(1, {0xc0, 12, 0, 28, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}),
       "AAAA record with 4 bytes"},
      {"CNAME name past its data",
       AnswerMessage(1, {0xc0, 12, 0, 5, 0, 1, 0, 0, 0, 0, 0, 2, 1, 'b', 0}), "holds a name"},
      {"answer name loops", AnswerMessage(1, {0xc0, 27, 0, 1}), "compression pointer loop"},
  };
  for (const Case& c : cases) {
    auto msg = Unpack(c.wire);
    ASSERT_FALSE(msg) << c.what;
    EXPECT_TRUE(Is(msg.error(), ErrBadMessage)) << c.what;
    EXPECT_THAT(msg.error().Message(), HasSubstr(c.why)) << c.what;
  }
}

TEST(Unpack, EveryCutOfAnAnswerIsAnErrorAndNoiseNeverCrashes) {
  Bytes full = AnswerMessage(2, {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 10, 0,   0,    1,
                                 0xc0, 12, 0, 5, 0, 1, 0, 0, 1, 0,  0, 4, 1,  'b', 0xc0, 14});
  ASSERT_TRUE(Unpack(full));
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(Unpack(std::span(full).first(n))) << "cut at " << n;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 5000; ++round) {
    Bytes noise = full;
    for (int k = 0; k < 4; ++k) noise[rng() % noise.size()] = static_cast<std::uint8_t>(rng());
    (void)Unpack(noise);  // must return, with or without an error
  }
}

TEST(Pack, RoundTripsEverySection) {
  Message msg;
  msg.header = {.id = 0xbeef,
                .response = true,
                .opcode = 2,
                .authoritative = true,
                .truncated = true,
                .recursion_desired = true,
                .recursion_available = true,
                .zero = false,
                .authenticated_data = true,
                .checking_disabled = true,
                .rcode = 3};
  msg.question.push_back({"x\\.y.example.", kTypeAAAA, kClassIN});
  Record a{.name = "x\\.y.example.",
           .type = kTypeA,
           .rclass = kClassIN,
           .ttl = 0x01020304,
           .rdata = {192, 0, 2, 1},
           .data = "192.0.2.1"};
  Record ns{.name = "example.",
            .type = kTypeNS,
            .rclass = kClassIN,
            .ttl = 9,
            .rdata = Wire("\2ns\7example\0"s),
            .data = "ns.example."};
  Record raw{.name = ".", .type = 65280, .rclass = 4, .ttl = 0, .rdata = {}, .data = "\\# 0"};
  msg.answer = {a};
  msg.authority = {ns};
  msg.additional = {raw};
  auto wire = Pack(msg);
  ASSERT_TRUE(wire) << wire.error().Message();
  auto back = Unpack(*wire);
  ASSERT_TRUE(back) << back.error().Message();
  auto again = Pack(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *wire);
  EXPECT_EQ(back->header.opcode, 2);
  EXPECT_EQ(back->header.rcode, 3);
  EXPECT_TRUE(back->header.truncated);
  EXPECT_TRUE(back->header.checking_disabled);
  EXPECT_FALSE(back->header.zero);
  EXPECT_EQ(back->answer[0].String(), "x\\.y.example.\t16909060\tIN\tA\t192.0.2.1");
  EXPECT_EQ(back->authority[0].data, "ns.example.");
  EXPECT_EQ(back->additional[0].String(), ".\t0\tCLASS4\tTYPE65280\t\\# 0");

  msg.question[0].name = "no-dot";
  EXPECT_FALSE(Pack(msg));
}

TEST(NewQuery, OneQuestionRecursionDesiredRandomId) {
  std::set<std::uint16_t> ids;
  for (int i = 0; i < 32; ++i) {
    auto q = NewQuery("svc.cluster.local.", kTypeA);
    ASSERT_TRUE(q);
    ids.insert(q->header.id);
    EXPECT_TRUE(q->header.recursion_desired);
    EXPECT_FALSE(q->header.response);
    ASSERT_EQ(q->question.size(), 1u);
    EXPECT_EQ(q->question[0].qclass, kClassIN);
    EXPECT_EQ(q->question[0].type, kTypeA);
    auto wire = Pack(*q);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->size(), 12u + 19u + 4u);
    EXPECT_EQ((*wire)[2], 0x01) << "only RD among the flags";
  }
  EXPECT_GT(ids.size(), 1u) << "ids come from a random source";
}

}  // namespace
}  // namespace tessaly::resolver
