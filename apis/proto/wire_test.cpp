/*
 * Checks the wire helpers against hand-written bytes and lengths, and the error values by
 * identity. The error tests share one process-wide table that keeps what earlier calls put there,
 * so each relies on file names whose state it knows. The writer and skip tests work on local
 * buffers.
 */
#include "apis/proto/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tessaly::proto {
namespace {

TEST(ProtoWire, VarintSize) {
  // The pairs sit on both sides of a size step: 127 fills seven bits, 128 needs an eighth and so a
  // second byte.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1},           {127, 1},        {128, 2}, {16383, 2}, {16384, 3}, {(1ULL << 63) - 1, 9},
      {1ULL << 63, 10}, {UINT64_MAX, 10}};
  for (const auto& [v, n] : cases) EXPECT_EQ(VarintSize(v), n) << v;
}

TEST(ProtoWire, WriterWritesBackwardsAndStopsAtTheFront) {
  char buf[6];
  Writer w(buf, buf + sizeof buf);
  ASSERT_TRUE(w.PutDelimited(1, "ab"));  // 0a 02 61 62
  // Written later, so it lands in front: 300 is 2 * 128 + 44, giving ac 02 in the two bytes left
  // of the six.
  ASSERT_TRUE(w.PutVarint(300));         // ac 02
  EXPECT_EQ(w.Written(), 6U);
  EXPECT_EQ(std::string(buf, 6), std::string("\xac\x02\x0a\x02"
                                             "ab",
                                             6));
  // The buffer is full, so even the one-byte key 08 fails, and Written() stays at 6.
  EXPECT_FALSE(w.PutKey(1, kWireVarint));
  EXPECT_TRUE(w.overflow());
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(w.Written(), 6U);
}

TEST(ProtoWire, ErrorValuesPerFile) {
  const FileErrors& a = ErrorsOf("x/a.proto");
  const FileErrors& b = ErrorsOf("x/b.proto");
  EXPECT_EQ(&a, &ErrorsOf("x/a.proto"));
  EXPECT_NE(a.negative_length, b.negative_length);
  EXPECT_NE(a.integer_overflow, b.integer_overflow);
  EXPECT_NE(a.unexpected_group_end, b.unexpected_group_end);
  EXPECT_FALSE(Is(a.integer_overflow, b.integer_overflow));
  EXPECT_EQ(a.negative_length.Message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(a.integer_overflow.Message(), "proto: integer overflow");
  EXPECT_EQ(a.unexpected_group_end.Message(), "proto: unexpected end of group");
  EXPECT_EQ(ErrUnexpectedEOF.Message(), "unexpected EOF");
}

TEST(ProtoWire, AdoptedErrorValues) {
  const FileErrors mine{Error::New("proto: negative length found during unmarshaling"),
                        Error::New("proto: integer overflow"),
                        Error::New("proto: unexpected end of group")};
  // Needs a file name no earlier call has used, since ErrorsOf would have created other values for
  // it.
  ASSERT_FALSE(AdoptErrors("x/adopted.proto", mine));
  EXPECT_EQ(ErrorsOf("x/adopted.proto").integer_overflow, mine.integer_overflow);
  EXPECT_FALSE(AdoptErrors("x/adopted.proto", mine));  // the same values again: fine
  (void)ErrorsOf("x/made.proto");
  EXPECT_EQ(AdoptErrors("x/made.proto", mine).Message(),
            "proto: the error values of x/made.proto exist already");
  EXPECT_NE(ErrorsOf("x/made.proto").integer_overflow, mine.integer_overflow);
}

TEST(ProtoWire, SkipReturnsTheFieldLength) {
  // Splitting a literal ends its hex escape before the digits or letters that follow; \x09 joined
  // to 12345678 would read as one long escape.
  const std::pair<std::string, std::size_t> cases[] = {
      {std::string("\x08\x96\x01", 3), 3},
      {std::string("\x09"
                   "12345678",
                   9),
       9},
      {std::string("\x0a\x02"
                   "ab"
                   "zz",
                   6),
       4},
      {std::string("\x0d"
                   "1234",
                   5),
       5},
      {std::string("\x0b\x13\x08\x01\x14\x0c"
                   "zz",
                   8),
       6},  // a group holding a group
  };
  for (const auto& [bytes, n] : cases) {
    std::size_t length = 0;
    ASSERT_FALSE(Skip(bytes, length, "x/a.proto")) << bytes.size();
    EXPECT_EQ(length, n);
  }
  // Skip reports a fixed-size field that overruns; SkipField checks it against the holder.
  std::size_t length = 0;
  // Key 09 is field 1 with wire type 1, so the length is 1 + 8 = 9 although the input has two
  // bytes.
  ASSERT_FALSE(Skip(std::string("\x09\x01", 2), length, "x/a.proto"));
  EXPECT_EQ(length, 9U);
  std::size_t pos = 0;
  EXPECT_EQ(SkipField(std::string("\x09\x01", 2), pos, "x/a.proto"), ErrUnexpectedEOF);
  EXPECT_EQ(pos, 0U);
}

}  // namespace
}  // namespace tessaly::proto
