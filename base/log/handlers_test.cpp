/*
 * Drives the handlers through real files and compares what they wrote with literal text or parsed
 * JSON. The fixture opens one output file per test and fixes the time zone, while records carry
 * one constant time, so expected lines can be written out in full. A test builds a handler on the
 * shared output, passes it records and then reads the whole file back, which means that several
 * handlers in one test add to the same sequence of lines. Other tests call the path, function name
 * and level helpers directly, and one sends a record into a broken pipe to see the write error
 * come back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <nlohmann/json.hpp>

#include "base/log/handler.h"
#include "base/log/log_testing.h"
#include "base/log/output.h"
#include "base/log/text.h"

namespace tessaly::log {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

// The escape codes are spelt again here because the handlers keep theirs in an unnamed namespace.
// A changed colour therefore fails the layout tests until both places agree.
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

// 2024-06-24T09:43:30.1256789Z, shown as 11:43:30 in the zone XST-2 the fixture sets.
const TimePoint kTime =
    std::chrono::sys_days{std::chrono::year{2024} / 6 / 24} + 9h + 43min + 30s + 125678900ns;

// Handlers writing into a file of a private directory; Written() returns what they wrote.
class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest() : zone_("XST-2") {
    auto out = Output::OpenFile(dir_.path() + "/out.log");
    EXPECT_TRUE(out.has_value());
    out_ = *out;
  }

  // Reads from the start of the file each time while out_ is still open, so the tests rely on a
  // record having reached the file when Handle returns.
  std::string Written() const { return tessaly::testing::ReadWholeFile(dir_.path() + "/out.log"); }

  // A default argument is evaluated where the function is called, so `where` holds the line and
  // function of the test. Calling current() in the body would name MakeRecord for every record.
  static Record MakeRecord(Level level, std::string message, std::vector<Attr> attrs = {},
                           SourceLocation where = SourceLocation::current()) {
    return Record{kTime, level, std::move(message), where, std::move(attrs)};
  }

  // Source and rewrite are on unless a test builds its own HandlerOptions. The level matters only
  // to Enabled: Handle does not check it and writes whatever record it is given.
  HandlerOptions Options(ReplaceAttrFunc replace = ReplaceLevelNames, Level level = LevelTrace) {
    return HandlerOptions{.level = level, .add_source = true, .replace_attr = std::move(replace)};
  }

  // Members are destroyed in reverse order, so this test's hold on the output is dropped before
  // the zone and the directory go.
  tessaly::testing::TempDir dir_;
  testing::ScopedTimeZone zone_;
  std::shared_ptr<Output> out_;
};

TEST_F(HandlerTest, JsonLayoutKeysInOrder) {
  const auto h = NewJsonHandler(out_, Options());
  const Record r = MakeRecord(LevelInfo, "hello \"world\"", {MakeAttr("k", "v"), MakeAttr("n", 3)});
  // Handle returns an Error that tests as true when something failed, so false means the line was
  // written.
  ASSERT_FALSE(h->Handle(r));
  const std::string line = Written();
  ASSERT_EQ(line.back(), '\n');
  ASSERT_EQ(testing::Lines(line).size(), 1u);
  const ordered_json j = ordered_json::parse(line);
  // The function name goes through ShortFunction here too, since compilers spell a test body's
  // name differently. This shows that the handler shortens the name; the shortening itself is
  // checked in LogSource.
  const ordered_json want = {
      {"time", "2024-06-24T11:43:30.1256789+02:00"},
      {"level", "INFO"},
      {"source",
       {{"function", ShortFunction(r.source.function_name())},
        {"file", "base/log/handlers_test.cpp"},
        {"line", r.source.line()}}},
      {"msg", "hello \"world\""},
      {"k", "v"},
      {"n", 3},
  };
  EXPECT_EQ(j, want);
  EXPECT_EQ(j.dump(), want.dump());  // same key order
}

// The source of a record names the file inside the repository, however the compiler spelt its
// path, and the function without return type, parameters or template arguments, in the spellings
// of both compilers.
TEST(LogSource, RepositoryPathAndShortFunction) {
  // The root is what precedes base/log/handlers.cpp in that file's own __FILE__. With
  // "/src/base/log/handlers.cpp" it is "/src/", and the same prefix is cut from this file's path.
  EXPECT_EQ(RepositoryPath(__FILE__), "base/log/handlers_test.cpp");
  // A path that does not begin with the root loses its leading "./" and "../" one at a time, so
  // "../../cmd/tessaly/root.cpp" takes two rounds.
  const std::pair<std::string_view, std::string_view> paths[] = {
      {"../../cmd/tessaly/root.cpp", "cmd/tessaly/root.cpp"},  // relative to the build directory
      {"./kube/rest/client.cpp", "kube/rest/client.cpp"},
      {"kube/rest/client.cpp", "kube/rest/client.cpp"},
  };
  for (const auto& [path, want] : paths) EXPECT_EQ(RepositoryPath(path), want) << path;

  // The name runs from the last blank to the first "(", both outside template arguments. In
  // "std::map<std::string, int> tessaly::F(int) const" the blank after the comma is at depth 1 and
  // is passed over, which leaves "tessaly::F". Operator names are skipped whole: otherwise the "<"
  // of "operator<" would open a template list that hides the "(", and the blank in "operator bool"
  // would pass for the end of a return type.
  const std::pair<std::string_view, std::string_view> functions[] = {
      {"rootCmdRunE", "rootCmdRunE"},
      {"operator()", "operator()"},
      {"tessaly::Error tessaly::cmd::rootCmdRunE(Process&, tessaly::command::Command&, const "
       "ArgList&)",
       "tessaly::cmd::rootCmdRunE"},
      {"std::map<std::string, int> tessaly::F(int) const", "tessaly::F"},
      {"void tessaly::Box<T>::Put(T) [with T = std::pair<int, int>]", "tessaly::Box::Put"},
      {"tessaly::cmd::CompleteRoot(Process&)::<lambda(tessaly::command::Command&)>",
       "tessaly::cmd::CompleteRoot"},
      {"auto (anonymous namespace)::Worker::operator()(int) const",
       "{anonymous}::Worker::operator()"},
      {"bool tessaly::operator<(const A&, const A&)", "tessaly::operator<"},
      {"tessaly::Foo::operator bool() const", "tessaly::Foo::operator bool"},
      {"static void tessaly::log::Logger::Log<int>(int)", "tessaly::log::Logger::Log"},
      {"", ""},
  };
  for (const auto& [function, want] : functions) {
    EXPECT_EQ(ShortFunction(function), want) << function;
  }
}

TEST_F(HandlerTest, TextLayout) {
  const auto h = NewTextHandler(out_, Options());
  const Record r = MakeRecord(LevelWarn, "hello world", {MakeAttr("k", "v"), MakeAttr("e", "")});
  ASSERT_FALSE(h->Handle(r));
  // The fraction .1256789 is cut to .125, not rounded to .126. The empty value is written as ""
  // and the message is quoted for its blank.
  EXPECT_EQ(Written(), "time=2024-06-24T11:43:30.125+02:00 level=WARN source=" +
                           std::string("base/log/handlers_test.cpp:") +
                           std::to_string(r.source.line()) + " msg=\"hello world\" k=v e=\"\"\n");
}

TEST_F(HandlerTest, PlainDefaultLayout) {
  const auto h = NewPlainHandler(out_);
  EXPECT_FALSE(h->Enabled(LevelDebug));
  EXPECT_FALSE(h->Enabled(LevelTrace));
  EXPECT_TRUE(h->Enabled(LevelInfo));
  // The plain form writes the message as it is, blanks included, but still quotes attribute
  // values. It has no rewrite, so LevelFatal shows as ERROR+4.
  ASSERT_FALSE(h->Handle(MakeRecord(LevelInfo, "hello world", {MakeAttr("k", "a b")})));
  ASSERT_FALSE(h->Handle(
      MakeRecord(LevelFatal, "Command execution failed", {MakeAttr("error", Error::New("bad"))})));
  EXPECT_EQ(Written(),
            "2024/06/24 11:43:30 INFO hello world k=\"a b\"\n"
            "2024/06/24 11:43:30 ERROR+4 Command execution failed error=bad\n");
}

TEST_F(HandlerTest, PrettyLayout) {
  const auto h = NewPrettyHandler(out_, Options(ReplacePrettyLevels));
  const Record r = MakeRecord(
      LevelInfo, "hello world",
      {MakeAttr("k", "v"), MakeAttr("q", "a=b"), MakeAttr("error", Error::New("boom x"))});
  ASSERT_FALSE(h->Handle(r));
  // "a=b" is quoted because of its equals sign. An error value is coloured together with its
  // quotes, and its key has a colour and reset of its own. The path is cut to the file and its
  // directory.
  const std::string want =
      std::string(kDim) + "06-24|11:43:30.125" + std::string(kReset) + " \x1b[92mINF\x1b[0m " +
      std::string(kDim) + "log/handlers_test.cpp:" + std::to_string(r.source.line()) +
      std::string(kReset) + " hello world " + std::string(kDim) + "k=" + std::string(kReset) +
      "v " + std::string(kDim) + "q=" + std::string(kReset) +
      "\"a=b\" \x1b[2;38;5;9merror=\x1b[0m\x1b[38;5;9m\"boom x\"\x1b[0m\n";
  EXPECT_EQ(Written(), want);
}

TEST_F(HandlerTest, PrettyLevelLabels) {
  // The rewrite takes levels below -7 and above 11; the rest get a label plus their distance from
  // its base. -6 is 2 below LevelDebug (-4) and gives DBG-2 without colour or reset, while 11 is 3
  // above LevelError (8) and gives ERR+3.
  const std::pair<Level, std::string> cases[] = {
      {LevelTrace, "\x1b[38;5;13mTRC\x1b[0m"},
      {Level{-9}, "\x1b[38;5;13mTRC\x1b[0m"},
      {Level{-6}, "DBG-2"},
      {LevelDebug, "DBG"},
      {LevelInfo, "\x1b[92mINF\x1b[0m"},
      {Level{2}, "\x1b[92mINF+2\x1b[0m"},
      {LevelWarn, "\x1b[93mWRN\x1b[0m"},
      {LevelError, "\x1b[91mERR\x1b[0m"},
      {Level{11}, "\x1b[91mERR+3\x1b[0m"},
      {LevelFatal, "\x1b[38;5;9mFTL\x1b[0m"},
  };
  const auto h = NewPrettyHandler(out_, Options(ReplacePrettyLevels));
  for (const auto& [level, label] : cases) ASSERT_FALSE(h->Handle(MakeRecord(level, "m")));
  const auto lines = testing::Lines(Written());
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::string time = std::string(kDim) + "06-24|11:43:30.125" + std::string(kReset) + " ";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The blank after the label is compared too, so that DBG cannot match a line that says DBG-2.
    EXPECT_EQ(lines[i].substr(0, time.size() + cases[i].second.size() + 1),
              time + cases[i].second + " ")
        << i;
  }
}

// The level names of "json" and "text": TRACE and FATAL from LevelNames, the standard names for the
// rest; a "level" attribute inside a group keeps the standard name.
TEST_F(HandlerTest, LevelNamesInJsonAndText) {
  const std::pair<Level, std::string> cases[] = {
      {LevelTrace, "TRACE"}, {LevelDebug, "DEBUG"}, {LevelInfo, "INFO"},   {Level{2}, "INFO+2"},
      {LevelWarn, "WARN"},   {LevelError, "ERROR"}, {LevelFatal, "FATAL"},
  };
  const auto json = NewJsonHandler(out_, Options());
  const auto text = NewTextHandler(out_, Options());
  for (const auto& [level, name] : cases) {
    ASSERT_FALSE(json->Handle(MakeRecord(level, "m", {Group("g", "level", LevelTrace)})));
    ASSERT_FALSE(text->Handle(MakeRecord(level, "m")));
  }
  const auto lines = testing::Lines(Written());
  ASSERT_EQ(lines.size(), 2 * std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto j = nlohmann::json::parse(lines[2 * i]);
    EXPECT_EQ(j["level"], cases[i].second);
    EXPECT_EQ(j["g"]["level"], "DEBUG-4");
    // The blanks on both sides keep INFO from matching INFO+2.
    EXPECT_NE(lines[2 * i + 1].find(" level=" + cases[i].second + " "), std::string::npos)
        << lines[2 * i + 1];
  }
}

TEST_F(HandlerTest, WithoutRewriteTheStandardNamesShow) {
  // With no replace_attr set, the level attribute reaches the output unchanged and is written by
  // LevelString.
  const auto h = NewJsonHandler(out_, HandlerOptions{.level = LevelTrace});
  ASSERT_FALSE(h->Handle(MakeRecord(LevelTrace, "t")));
  ASSERT_FALSE(h->Handle(MakeRecord(LevelFatal, "f")));
  const auto lines = testing::Lines(Written());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["level"], "DEBUG-4");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "ERROR+4");
  EXPECT_FALSE(nlohmann::json::parse(lines[0]).contains("source"));  // add_source is off
}

TEST_F(HandlerTest, ValueKindsInJsonAndText) {
  // Replaces the fixture's zone so that times end in Z instead of +02:00.
  testing::ScopedTimeZone utc("UTC0");
  const TimePoint t = std::chrono::sys_days{std::chrono::year{2024} / 6 / 24} + 1500ms;
  const std::vector<Attr> attrs = {
      MakeAttr("text", "a b"),
      MakeAttr("int", -3),
      MakeAttr("uint", 18446744073709551615u),
      MakeAttr("double", 1e6),
      MakeAttr("nan", std::nan("")),
      MakeAttr("bool", true),
      MakeAttr("error", Error::New("boom")),
      MakeAttr("nil", Error()),
      MakeAttr("when", t),
      MakeAttr("duration", 1500ms),
      MakeAttr("lvl", Level{2}),
      MakeAttr("json", nlohmann::json::parse(R"({"b":[true,"x"],"a":1.5})")),
      MakeAttr("bytes", "a\xFF"),
      Group("g", "a", 1, Group("h", "b", 2), Group("empty")),
      Group("", "inlined", "yes"),
      Group("empty"),
  };
  ASSERT_FALSE(NewJsonHandler(out_)->Handle(MakeRecord(LevelInfo, "m", attrs)));
  ASSERT_FALSE(NewTextHandler(out_)->Handle(MakeRecord(LevelInfo, "m", attrs)));
  const auto lines = testing::Lines(Written());
  ASSERT_EQ(lines.size(), 2u);

  ordered_json j = ordered_json::parse(lines[0]);
  for (const char* key : {"time", "level", "msg"}) j.erase(key);
  // Both sides are parsed and dumped, so number spelling such as 1e+06 cannot cause a difference,
  // but key order still counts. The "json" value comes out with "a" before "b" because
  // nlohmann::json sorts its keys. The byte 0xFF is not valid UTF-8 and becomes U+FFFD.
  EXPECT_EQ(j.dump(), ordered_json::parse(R"({"text":"a b","int":-3,
      "uint":18446744073709551615,"double":1e+06,"nan":"NaN","bool":true,"error":"boom",
      "nil":null,"when":"2024-06-24T00:00:01.5Z","duration":1500000000,"lvl":"INFO+2",
      "json":{"a":1.5,"b":[true,"x"]},"bytes":"a\ufffd","g":{"a":1,"h":{"b":2}},
      "inlined":"yes"})")
                          .dump());
  const std::string& text = lines[1];
  // 7 is the length of " msg=m ", so the rest of the line is the attributes alone.
  const std::string attrs_text = text.substr(text.find(" msg=m ") + 7);
  // Group names become key prefixes, as in g.h.b, while the unnamed group adds none. Durations and
  // times differ from the JSON form: 1.5s instead of nanoseconds, and .500 with its zeros kept.
  EXPECT_EQ(attrs_text,
            "text=\"a b\" int=-3 uint=18446744073709551615 double=1e+06 nan=NaN bool=true "
            "error=boom nil=<nil> when=2024-06-24T00:00:01.500Z duration=1.5s lvl=INFO+2 "
            "json=\"map[a:1.5 b:[true x]]\" bytes=\"a\\xff\" g.a=1 g.h.b=2 inlined=yes");
}

TEST_F(HandlerTest, CarriedAttributesAndGroups) {
  const auto base = NewJsonHandler(out_);
  // Each call returns a changed copy, leaving base as it was. The result holds three frames: a at
  // the top, b in g, and an empty h that receives the record's own attributes.
  const auto h = base->WithAttrs({MakeAttr("a", 1)})
                     ->WithGroup("g")
                     ->WithAttrs({MakeAttr("b", 2)})
                     ->WithGroup("h");
  ASSERT_FALSE(h->Handle(MakeRecord(LevelInfo, "m", {MakeAttr("c", 3)})));
  ASSERT_FALSE(h->Handle(MakeRecord(LevelInfo, "m")));  // the empty group "h" is left out
  ASSERT_FALSE(base->WithGroup("x")->Handle(MakeRecord(LevelInfo, "m")));
  ASSERT_FALSE(base->Handle(MakeRecord(LevelInfo, "m")));  // the base carries nothing

  const auto text = NewTextHandler(out_)->WithAttrs({MakeAttr("a", 1)})->WithGroup("g");
  // Attributes added after WithGroup and those of the record both get the prefix "g.", while a,
  // added before it, has none.
  ASSERT_FALSE(
      text->WithAttrs({MakeAttr("b", 2)})->Handle(MakeRecord(LevelInfo, "m", {MakeAttr("c", 3)})));

  const auto lines = testing::Lines(Written());
  ASSERT_EQ(lines.size(), 5u);
  const auto attrs_of = [](const std::string& line) {
    ordered_json j = ordered_json::parse(line);
    for (const char* key : {"time", "level", "msg"}) j.erase(key);
    return j.dump();
  };
  EXPECT_EQ(attrs_of(lines[0]), R"({"a":1,"g":{"b":2,"h":{"c":3}}})");
  EXPECT_EQ(attrs_of(lines[1]), R"({"a":1,"g":{"b":2}})");
  EXPECT_EQ(attrs_of(lines[2]), "{}");
  EXPECT_EQ(attrs_of(lines[3]), "{}");
  EXPECT_TRUE(lines[4].ends_with(" msg=m a=1 g.b=2 g.c=3")) << lines[4];
}

TEST_F(HandlerTest, RewriteSeesTheOpenGroups) {
  std::vector<std::string> seen;
  // Captured by reference, because the handlers hold copies of this function and all of them must
  // add to the same list.
  const ReplaceAttrFunc replace = [&seen](std::span<const std::string> groups, Attr a) {
    std::string path;
    for (const auto& g : groups) path += g + ".";
    seen.push_back(path + a.key);
    if (a.key == "secret") a.value = Value("***");
    return a;
  };
  const auto h = NewJsonHandler(out_, HandlerOptions{.replace_attr = replace})
                     ->WithAttrs({MakeAttr("top", 1)})
                     ->WithGroup("g");
  ASSERT_FALSE(
      h->Handle(MakeRecord(LevelInfo, "m", {Group("inner", "secret", "pw"), MakeAttr("x", 2)})));
  // "top" comes first because carried attributes are rewritten once, inside WithAttrs, and not
  // again in Handle. The group "inner" is not passed itself, only its member with the group added
  // to the path. Time and message do not go through the rewrite.
  EXPECT_EQ(seen, (std::vector<std::string>{"top", "level", "g.inner.secret", "g.x"}));
  const auto j = nlohmann::json::parse(Written());
  EXPECT_EQ(j["g"]["inner"]["secret"], "***");
}

TEST_F(HandlerTest, MinimumLevel) {
  const auto h = NewTextHandler(out_, HandlerOptions{.level = LevelWarn});
  EXPECT_FALSE(h->Enabled(LevelInfo));
  // The minimum is inclusive, so 3 is still too low and LevelWarn itself passes. Copies made by
  // WithAttrs keep the same options.
  EXPECT_FALSE(h->Enabled(Level{3}));
  EXPECT_TRUE(h->Enabled(LevelWarn));
  EXPECT_TRUE(h->Enabled(LevelFatal));
  EXPECT_FALSE(h->WithAttrs({MakeAttr("a", 1)})->Enabled(LevelInfo));
}

TEST(OutputTest, WriteErrorIsReported) {
  int fds[2];
  // With the read end closed, a write fails with EPIPE. SIGPIPE has to be ignored first, since its
  // default action would end the test process before the error could be returned.
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  const auto out = Output::Adopt(fds[1], "pipe");
  // An empty record still produces a line, so the write is attempted and its error is what Handle
  // returns. "pipe" in the message is the name given to Adopt.
  const Error err = NewTextHandler(out)->Handle(Record{});
  EXPECT_EQ(err.Message(), "write pipe: broken pipe");
  ::signal(SIGPIPE, SIG_DFL);
}

TEST(LevelTest, StandardNamesWithOffsets) {
  // The offset counts from the nearest named level at or below, so -1 is DEBUG+3. Below LevelDebug
  // there is no such level and the offset turns negative: -5 is DEBUG-1.
  const std::pair<Level, std::string> cases[] = {
      {LevelTrace, "DEBUG-4"}, {Level{-5}, "DEBUG-1"}, {LevelDebug, "DEBUG"},
      {Level{-1}, "DEBUG+3"},  {LevelInfo, "INFO"},    {Level{2}, "INFO+2"},
      {LevelWarn, "WARN"},     {LevelError, "ERROR"},  {LevelFatal, "ERROR+4"},
  };
  for (const auto& [level, name] : cases) EXPECT_EQ(LevelString(level), name);
  // LevelName differs from LevelString for these two levels; in between, as with 2, it gives the
  // same text.
  EXPECT_EQ(LevelName(LevelTrace), "TRACE");
  EXPECT_EQ(LevelName(LevelFatal), "FATAL");
  EXPECT_EQ(LevelName(Level{2}), "INFO+2");
}

}  // namespace
}  // namespace tessaly::log
