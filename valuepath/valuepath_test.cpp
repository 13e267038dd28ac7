/*
 * Tries reads, text reads and writes on small literal JSON roots, mostly through tables of paths
 * and expected results that print the path when a case fails. Writes are judged by the whole root
 * afterwards, so a change outside the path shows up too. Separate tests cover roots shared between
 * copies, a Context stored in itself and the limit on segments.
 */
#include "valuepath/valuepath.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaly::valuepath {
namespace {

using json = nlohmann::json;

TEST(GetValueE, EmptyPathAndPointNameTheRoot) {
  const Context null_root;
  // A braced list made up of pairs that start with a text becomes an object, here {"a": 1}.
  const Context object_root(json{{"a", 1}});
  for (const Context* ctx : {&null_root, &object_root}) {
    for (const auto& got : {ctx->GetValueE(), ctx->GetValueE("."), ctx->GetValueE("")}) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, ctx->data());
    }
  }
  EXPECT_TRUE(null_root.GetValueE()->is_null());
}

TEST(GetValueE, WalksObjectsListsAndLengths) {
  const Context ctx(json::parse(R"({"a": [10, 20]})"));
  struct Case {
    std::string path;
    json want;
  };
  // In "a.1." the walk already stands on the number 20 when the last, empty segment arrives. That
  // segment is skipped before the check for scalars, so the read succeeds. "a.0x1" converts to
  // index 1 and gives 20 as well.
  const Case cases[] = {
      {"a.1", 20},
      {".a.0", 10},
      {"a..1", 20},  // empty segments are skipped
      {"a.1.", 20},
      {"a.0x1", 20},  // indexes are read like any integer text
      {"a.length()", 2},
      {"length()", 1},  // the root has one member
      {"a", json::array({10, 20})},
  };
  for (const auto& c : cases) {
    auto got = ctx.GetValueE(c.path);
    ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
}

TEST(GetValueE, JoinsItsPartsWithPoints) {
  const Context ctx(json::parse(R"({"a": {"b": ["x", "y"]}})"));
  EXPECT_EQ(ctx.GetValueE("a", "b", "1").value(), "y");
  // A part may itself contain points, since splitting happens only after the join.
  EXPECT_EQ(ctx.GetValueE("a.b", "0").value(), "x");
  // The empty first part makes the path ".a.b.length()", whose leading empty segment is skipped.
  EXPECT_EQ(ctx.GetValueE("", "a", "b", "length()").value(), 2);
}

TEST(GetValueE, FailsWithSentinelsOrTheIntegerConversionError) {
  const Context ctx(json::parse(R"({"a": [10, 20], "s": "t", "n": null})"));
  struct Case {
    std::string path;
    Error sentinel;
  };
  // "-1" converts to an integer without trouble and fails only at the range check. The count from
  // "a.length()" is a number, so ".x" cannot step into it. Null and text are no containers either,
  // which is why "n.x" and "s.length()" fail in the same way.
  const Case sentinels[] = {
      {"a.2", ErrIndexOutOfRange},    {"a.-1", ErrIndexOutOfRange},
      {"a.1.b", ErrPathDoesNotExist}, {"a.length().x", ErrPathDoesNotExist},
      {"b", ErrPathDoesNotExist},     {"s.x", ErrPathDoesNotExist},
      {"n.x", ErrPathDoesNotExist},   {"s.length()", ErrPathDoesNotExist},
  };
  for (const auto& c : sentinels) {
    auto got = ctx.GetValueE(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error(), c.sentinel) << c.path << ": " << got.error().Message();
  }
  EXPECT_EQ(ErrPathDoesNotExist.Message(), "Path does not exist");
  EXPECT_EQ(ErrIndexOutOfRange.Message(), "Index out of range");

  // The list is found, but "x" does not convert, so the caller gets the conversion's message
  // instead of a sentinel.
  auto not_an_index = ctx.GetValueE("a.x");
  ASSERT_FALSE(not_an_index.has_value());
  EXPECT_EQ(not_an_index.error().Message(), R"(unable to cast "x" of type string to int)");
}

TEST(GetValueE, LengthIsACountEvenWhereAMemberHasThatName) {
  // The root has two members, so the answer is 2 and not the stored 5. The raw string needs its
  // delimiter j because the key's closing parenthesis and quote would end a plain one.
  const Context ctx(json::parse(R"j({"length()": 5, "b": 1})j"));
  EXPECT_EQ(ctx.GetValueE("length()").value(), 2);
}

TEST(String, GivesTheTextOrNothing) {
  const Context ctx(json::parse(R"({"a": [10], "s": "t", "b": true, "n": null, "o": {},
                                   "big": 1000000, "half": 0.5})"));
  struct Case {
    std::string path;
    std::string want;
  };
  // Failed paths, null, lists and objects all give the empty text. The integer 1000000 comes out
  // as "1e+06", the form of a double, while 10 stays "10".
  const Case cases[] = {
      {".a.0", "10"}, {".a", ""}, {"missing", ""}, {"a.5", ""},      {"s", "t"},
      {"b", "true"},  {"n", ""},  {"o", ""},       {"big", "1e+06"}, {"half", "0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctx.String(c.path), c.want) << c.path;
  EXPECT_EQ(Context(json("root")).String("."), "root");
}

TEST(SetValue, CreatesObjectsAlongThePath) {
  struct Case {
    json root;
    std::string path;
    json value;
    json want;
  };
  // Writes do not index into lists: "a.0" on {"a": [1]} replaces the list with an object that has
  // the key "0", although reading "a.0" would select the element. A list or text at the root is
  // likewise discarded when a member is written.
  const Case cases[] = {
      {json::parse(R"({"x": 3, "z": 1})"), "x.y", 5, json::parse(R"({"x": {"y": 5}, "z": 1})")},
      {json::array({1, 2}), "x.y", 5, json::parse(R"({"x": {"y": 5}})")},
      {nullptr, "x.y", 5, json::parse(R"({"x": {"y": 5}})")},
      {"text", "a", 1, json::parse(R"({"a": 1})")},
      {json::parse(R"({"a": {"b": 1, "c": 2}})"), "a.b", 9,
       json::parse(R"({"a": {"b": 9, "c": 2}})")},
      {json::parse(R"({"a": [1]})"), "a.0", 9, json::parse(R"({"a": {"0": 9}})")},
      // Empty segments name the member "" when writing.
      {json::parse(R"({"a": 1})"), ".a", 2, json::parse(R"({"": {"a": 2}, "a": 1})")},
      {json::parse(R"({"a": 1})"), "a.", 2, json::parse(R"({"a": {"": 2}})")},
      {json::object(), "a..b", 1, json::parse(R"({"a": {"": {"b": 1}}})")},
      // The root itself.
      {json::parse(R"({"a": 1})"), "", json::array({1, 2}), json::array({1, 2})},
      {json::parse(R"({"a": 1})"), ".", 7, 7},
      {nullptr, ".", "s", "s"},
  };
  for (const auto& c : cases) {
    Context ctx(c.root);
    // An Error tests true when it holds a failure, so ASSERT_FALSE means that the write succeeded.
    ASSERT_FALSE(ctx.SetValue(c.path, c.value)) << c.path;
    EXPECT_EQ(ctx.data(), c.want) << c.root.dump() << " " << c.path;
  }
}

TEST(SetValue, LeavesTheRootOfOtherHoldersAlone) {
  const json old_root = json::parse(R"({"a": {"b": 1, "c": 2}, "k": [1]})");
  Context ctx(old_root);
  const Context holder = ctx;  // shares the root
  const json read_before = ctx.GetValueE("a").value();

  // The root has two holders here, so the write first gives ctx its own copy. Then b changes from
  // 1 to 2 in that copy alone, and its neighbour c is carried over.
  ASSERT_FALSE(ctx.SetValue("a.b", 2));
  EXPECT_EQ(ctx.GetValueE("a.b").value(), 2);
  EXPECT_EQ(ctx.GetValueE("a.c").value(), 2);
  EXPECT_EQ(holder.data(), old_root);
  EXPECT_EQ(holder.GetValueE("a.b").value(), 1);
  // A read returns a value of its own, so the later write does not reach it.
  EXPECT_EQ(read_before, old_root["a"]);

  // A second write, now on a root that nobody else holds, still leaves the holder alone.
  ASSERT_FALSE(ctx.SetValue("k", "x"));
  EXPECT_EQ(holder.data(), old_root);
  EXPECT_EQ(ctx.data(), json::parse(R"({"a": {"b": 2, "c": 2}, "k": "x"})"));
}

TEST(SetValue, StoresTheRootOfAContext) {
  Context ctx(json{{"a", 1}});
  ASSERT_FALSE(ctx.SetValue("v", Context(json{{"q", 1}})));
  // Storing a null root still creates the member, with null as its value.
  ASSERT_FALSE(ctx.SetValue("n", Context()));
  // The stored copy dates from before this write, so "self" holds a, v and n but no "self" of its
  // own.
  ASSERT_FALSE(ctx.SetValue("self", ctx));
  EXPECT_EQ(ctx.data(), json::parse(R"({"a": 1, "v": {"q": 1}, "n": null,
                                       "self": {"a": 1, "v": {"q": 1}, "n": null}})"));
}

TEST(SetValue, RefusesPathsDeeperThanDecodingAccepts) {
  // Builds a path of the given number of segments: 3 gives "a.a.a".
  auto path = [](std::size_t segments) {
    std::string p = "a";
    for (std::size_t i = 1; i < segments; ++i) p += ".a";
    return p;
  };
  Context ctx(json{{"keep", true}});
  // 513 segments are one too many. The refusal comes before the first change, so the root must
  // still hold only "keep".
  const Error err = ctx.SetValue(path(kMaxSetSegments + 1), 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unable to set value: path has more than 512 segments");
  EXPECT_EQ(ctx.data(), (json{{"keep", true}}));

  // Exactly 512 segments are accepted. Reading the same path back shows that the value landed at
  // the deepest level.
  ASSERT_FALSE(ctx.SetValue(path(kMaxSetSegments), 1));
  EXPECT_EQ(ctx.GetValueE(path(kMaxSetSegments)).value(), 1);
}

}  // namespace
}  // namespace tessaly::valuepath
