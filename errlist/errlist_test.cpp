/*
 * Checks how Append builds a list from no, one or several members, with flattening and wrapping,
 * and how Errors reads it back. Member lists are compared error by error, so the same errors have
 * to come through in order.
 */
#include "errlist/errlist.h"

#include <gtest/gtest.h>

namespace tessaly::errlist {
namespace {

struct Fixture {
  Error a = Error::New("a");
  Error b = Error::New("b");
  Error c = Error::New("c");
  Error d = Error::New("d");
  Error e = Error::New("e");
};

// Sees a list only when err carries it directly, which tells a real list from one that is merely
// wrapped; Errors would find both.
std::vector<Error> Members(const Error& err) {
  const multiError* multi = err.Payload<multiError>();
  if (multi == nullptr) return {};
  return {multi->Errors().begin(), multi->Errors().end()};
}

TEST(Append, NoneOrOneMemberIsNoListAtAll) {
  Fixture f;
  EXPECT_FALSE(Append(Error(), Error()));
  // With no further errors the template's array still holds its trailing Error(), and the span
  // over it has zero elements.
  EXPECT_FALSE(Append(Error()));
  EXPECT_FALSE(Append(Error(), Error(), Error()));
  const Error results[] = {Append(Error(), f.a), Append(f.a, Error()), Append(f.a),
                           Append(Error(), Error(), f.a, Error())};
  for (const Error& got : results) {
    EXPECT_EQ(got, f.a);  // the error itself, same identity
    EXPECT_EQ(got.Message(), "a");
    EXPECT_EQ(got.Payload<multiError>(), nullptr);
  }
}

TEST(Append, FlattensDirectMultiErrorsInOrder) {
  Fixture f;
  const Error two = Append(f.a, f.b);
  const Error three = Append(f.c, f.d, f.e);
  EXPECT_EQ(two.Message(), "2 errors: a, b");
  EXPECT_EQ(three.Message(), "3 errors: c, d, e");

  const Error five = Append(two, three);
  EXPECT_EQ(Members(five), (std::vector<Error>{f.a, f.b, f.c, f.d, f.e}));
  EXPECT_EQ(five.Message(), "5 errors: a, b, c, d, e");

  const Error plain_last = Append(two, f.c);
  EXPECT_EQ(Members(plain_last), (std::vector<Error>{f.a, f.b, f.c}));
  EXPECT_EQ(Members(Append(f.c, two)), (std::vector<Error>{f.c, f.a, f.b}));

  // The inputs keep their members.
  EXPECT_EQ(Members(two), (std::vector<Error>{f.a, f.b}));
  EXPECT_EQ(Members(three), (std::vector<Error>{f.c, f.d, f.e}));
}

TEST(Append, WrappedMultiErrorCountsAsOneMember) {
  Fixture f;
  const Error wrapped = Errorf("pre validation %w", Append(f.a, f.b));
  const Error got = Append(wrapped, f.c);
  EXPECT_EQ(Members(got), (std::vector<Error>{wrapped, f.c}));
  // The text "2 errors: a, b" belongs to the wrapped member; the outer count of 2 stands for
  // `wrapped` and c.
  EXPECT_EQ(got.Message(), "2 errors: pre validation 2 errors: a, b, c");
}

TEST(Append, KeepsEmptyMemberTextsApart) {
  const Error empty_text = Error::New("");
  // An error with an empty text is still an error, unlike Error(), so it counts, and passing it
  // twice gives two members.
  EXPECT_EQ(Append(empty_text, Error::New("x"), empty_text).Message(), "3 errors: , x, ");
}

TEST(Append, AcceptsAListOfFurtherErrors) {
  Fixture f;
  // A vector is no Error, so the span overload takes it; the empty entry is dropped and the nested
  // list adds c and d.
  const std::vector<Error> more = {f.b, Error(), Append(f.c, f.d)};
  EXPECT_EQ(Members(Append(f.a, more)), (std::vector<Error>{f.a, f.b, f.c, f.d}));
}

TEST(Errors, FindsTheMembersThroughWrapping) {
  Fixture f;
  const Error multi = Append(f.a, f.b);
  const Error wrapped = Errorf("outer: %w", Errorf("inner: %w", multi));
  EXPECT_EQ(Errors(multi), (std::vector<Error>{f.a, f.b}));
  EXPECT_EQ(Errors(wrapped), (std::vector<Error>{f.a, f.b}));
  EXPECT_NE(As<multiError>(wrapped), nullptr);
  EXPECT_TRUE(Errors(f.a).empty());
  EXPECT_TRUE(Errors(Error()).empty());
  // Members are not causes: a marker among them is not found on the list itself.
  EXPECT_FALSE(Is(multi, f.a));
}

TEST(Append, AccumulatesTheChecksOfARun) {
  Fixture f;
  const Error results[] = {Error(), f.a, Error(), f.b, f.c};
  Error err;
  // The value goes from none to a, then to the list a, b; adding c flattens that list, so the
  // count is 3 and not a nested 2.
  for (const Error& r : results) err = Append(err, r);
  EXPECT_EQ(err.Message(), "3 errors: a, b, c");
  EXPECT_EQ(Errors(err), (std::vector<Error>{f.a, f.b, f.c}));
}

}  // namespace
}  // namespace tessaly::errlist
