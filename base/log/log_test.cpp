/*
 * Follows a log call from its arguments to the bytes written and, for Fatal, to the exit status.
 * The LoggerTest cases read records that a RecordingHandler keeps in memory, so they leave the
 * process default alone. The default is shared by the whole process, so fixtures built on
 * DefaultLoggerTest save it before each test and put it back afterwards. Fatal never returns, so
 * its cases run in child processes whose exit status and standard error are matched against a
 * pattern.
 */
#include "base/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/log/log_testing.h"
#include "base/log/output.h"
#include "base/log/setup.h"
#include "base/log/text.h"

namespace tessaly::log {
namespace {

using testing::CaptureFd;
using testing::DefaultLoggerTest;
using testing::Lines;
using testing::RecordingHandler;

std::string Text(const Value& v) {
  std::string out;
  text::AppendValueText(out, v);
  return out;
}

// Keeps order and repeated keys, which a map would lose: one record below carries "!BADKEY" twice.
std::vector<std::pair<std::string, std::string>> Pairs(const Record& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Attr& a : r.attrs) out.emplace_back(a.key, Text(a.value));
  return out;
}

using PairList = std::vector<std::pair<std::string, std::string>>;

TEST(LoggerTest, ArgumentsBecomeAttributes) {
  auto handler = std::make_shared<RecordingHandler>(LevelTrace);
  const Logger logger(handler);
  const std::string key = "s";
  // Read left to right: "k" takes 1, the ready-made Attr stands alone, 42 is not text and so has
  // no key, the variable `key` takes "v", and "dangling" has nothing after it.
  logger.Info("m", "k", 1, MakeAttr("ready", true), 42, key, std::string("v"), "dangling");
  logger.Info("m", "only-key");
  // "x" takes the text "y" as its value, which leaves the error without a key.
  logger.Info("m", "x", "y", Error::New("loose"));
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(
      Pairs(records[0]),
      (PairList{
          {"k", "1"}, {"ready", "true"}, {"!BADKEY", "42"}, {"s", "v"}, {"!BADKEY", "dangling"}}));
  EXPECT_EQ(Pairs(records[1]), (PairList{{"!BADKEY", "only-key"}}));
  EXPECT_EQ(Pairs(records[2]), (PairList{{"x", "y"}, {"!BADKEY", "loose"}}));
  // Pairs turns values into text, so only this check tells an integer 1 from the text "1".
  EXPECT_EQ(records[0].attrs[0].value.kind(), Value::Kind::kInt);
}

// The source comes from a default argument of Message's constructors, evaluated where the message
// is converted. Each call therefore shares its line with the __LINE__ it is compared to, and the
// formatter is kept from splitting them. The four calls also pass the message as a literal, a
// std::string and a std::string_view, covering all three constructors.
TEST(LoggerTest, RecordsTheCallersSourceAndLevel) {
  auto handler = std::make_shared<RecordingHandler>(LevelTrace);
  const Logger logger(handler);
  // clang-format off
  logger.Warn("w"); const unsigned warn_line = __LINE__;
  logger.Log(Level{2}, std::string("l")); const unsigned log_line = __LINE__;
  Trace("t", logger, "k", "v"); const unsigned trace_line = __LINE__;
  logWrapped(LevelError, std::string_view("e"), logger); const unsigned wrapped_line = __LINE__;
  // clang-format on
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 4u);
  const std::pair<Level, unsigned> want[] = {{LevelWarn, warn_line},
                                             {Level{2}, log_line},
                                             {LevelTrace, trace_line},
                                             {LevelError, wrapped_line}};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, want[i].first) << i;
    EXPECT_EQ(records[i].source.line(), want[i].second) << i;
    EXPECT_STREQ(records[i].source.file_name(), __FILE__);
  }
  EXPECT_EQ(records[0].message, "w");
  EXPECT_EQ(Pairs(records[2]), (PairList{{"k", "v"}}));
  EXPECT_GT(records[0].time, std::chrono::system_clock::now() - std::chrono::minutes(1));
}

// An argument whose plain text is counted, to see whether a record was built.
struct Counted {
  // A pointer, so that the const String() can count and copies of the argument share one counter.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST(LoggerTest, DisabledLevelsBuildNothing) {
  auto handler = std::make_shared<RecordingHandler>(LevelInfo);
  const Logger logger(handler);
  int calls = 0;
  logger.Debug("d", "k", Counted{&calls});
  Trace("t", logger, "k", Counted{&calls});
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(logger.Enabled(LevelDebug));
  logger.Info("i", "k", Counted{&calls});
  // Checked before Pairs reads the record, so the one conversion happened while the record was
  // being built.
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(handler->Records().size(), 1u);
  EXPECT_EQ(Pairs(handler->Records()[0]), (PairList{{"k", "counted"}}));
}

TEST(LoggerTest, WithCarriesAttributesInOrder) {
  auto handler = std::make_shared<RecordingHandler>(LevelInfo);
  const Logger base(handler);
  // Each With derives a new handler and leaves `base` as it was, which is why the second record
  // below has no attributes.
  const Logger derived = base.With("a", 1).With(MakeAttr("b", 2), "c", 3);
  derived.Info("m", "d", 4);
  base.Info("m");
  const auto records = handler->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(Pairs(records[0]), (PairList{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
  EXPECT_TRUE(records[1].attrs.empty());
  // With nothing to add, the same handler is shared instead of a new one being derived.
  EXPECT_EQ(base.With().GetHandler(), base.GetHandler());
  EXPECT_EQ(base.WithGroup("").GetHandler(), base.GetHandler());
}

// Offers a JSON logger on a file of its own, so record counts start at zero in each test. The
// member order matters: `path_` is built from `dir_`, and both must exist before the constructor
// body opens the file.
class DefaultTest : public DefaultLoggerTest {
 protected:
  DefaultTest() {
    auto out = Output::OpenFile(path_);
    EXPECT_TRUE(out.has_value());
    json_ = Logger(NewJsonHandler(
        *out, HandlerOptions{.level = LevelTrace, .replace_attr = ReplaceLevelNames}));
  }
  // Parsing throws on a malformed line, so a broken record fails the test instead of being
  // skipped.
  std::vector<nlohmann::json> FileRecords() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : Lines(tessaly::testing::ReadWholeFile(path_))) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  tessaly::testing::TempDir dir_;
  std::string path_ = dir_.path() + "/log.json";
  Logger json_;
};

TEST_F(DefaultTest, PlainDefaultWritesInfoAndAboveToStderr) {
  // Installed explicitly, so the result does not depend on a default left by an earlier test.
  SetDefault(Logger(NewPlainHandler(Output::Stderr())));
  // The output writes to descriptor 2 by number, so redirecting that descriptor also captures
  // handlers created earlier.
  CaptureFd err(2);
  PackageLogger().Info("hello world", "k", "a b");
  PackageLogger().Debug("dropped");
  Trace("dropped too");
  // Logging at LevelFatal only writes a record; ending the process is left to Fatal. The plain
  // form shows the level as its distance from LevelError.
  PackageLogger().Log(LevelFatal, "fatal level");
  const auto lines = Lines(err.Take());
  ASSERT_EQ(lines.size(), 2u);
  // "2006/01/02 15:04:05 "
  const std::string layout = "dddd/dd/dd dd:dd:dd ";
  ASSERT_GT(lines[0].size(), layout.size());
  // A 'd' in the layout stands for one digit and other characters for themselves. The comparison
  // works both ways, so a digit in a separator's place fails too.
  for (std::size_t i = 0; i < layout.size(); ++i) {
    EXPECT_EQ(layout[i] == 'd', std::isdigit(static_cast<unsigned char>(lines[0][i])) != 0)
        << lines[0];
    if (layout[i] != 'd') {
      EXPECT_EQ(lines[0][i], layout[i]) << lines[0];
    }
  }
  EXPECT_TRUE(lines[0].ends_with(" INFO hello world k=\"a b\"")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" ERROR+4 fatal level")) << lines[1];
}

// A logger derived from the package logger stays with the handler that was the default when it
// was derived; the package logger itself always follows the current default.
TEST_F(DefaultTest, DerivedLoggersBindToTheDefaultOfTheirTime) {
  SetDefault(Logger(NewPlainHandler(Output::Stderr())));
  const Logger before = PackageLogger().With("phase", "before");
  const Logger before_group = PackageLogger().WithGroup("g");
  // The two loggers above already hold handlers derived from the plain one, so this change reaches
  // only later lookups of the default.
  SetDefault(json_);
  const Logger after = PackageLogger().With("phase", "after");

  CaptureFd err(2);
  before.Info("from before");
  before_group.Info("grouped", "k", 1);
  after.Info("from after");
  PackageLogger().Info("package");
  Logger().Warn("default constructed");
  Trace("traced");
  const auto stderr_lines = Lines(err.Take());

  ASSERT_EQ(stderr_lines.size(), 2u);
  EXPECT_TRUE(stderr_lines[0].ends_with(" INFO from before phase=before")) << stderr_lines[0];
  EXPECT_TRUE(stderr_lines[1].ends_with(" INFO grouped g.k=1")) << stderr_lines[1];
  const auto records = FileRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0]["msg"], "from after");
  EXPECT_EQ(records[0]["phase"], "after");
  EXPECT_EQ(records[1]["msg"], "package");
  EXPECT_EQ(records[2]["msg"], "default constructed");
  EXPECT_EQ(records[3]["msg"], "traced");
  EXPECT_EQ(records[3]["level"], "TRACE");
  EXPECT_EQ(Default().GetHandler(), json_.GetHandler());
}

TEST_F(DefaultTest, PackageLoggerCannotBecomeTheDefault) {
  SetDefault(json_);
  SetDefault(PackageLogger());  // would forward to itself forever
  // A null handler falls back to the same forwarding handler as the package logger, so this call
  // is refused as well.
  SetDefault(Logger(nullptr));
  PackageLogger().Info("still written");
  ASSERT_EQ(FileRecords().size(), 1u);
  EXPECT_EQ(Default().GetHandler(), json_.GetHandler());
}

// Lines longer than a pipe holds are written in several pieces; they still never interleave.
// The pipe is shrunk to one page so that a line of a few pages takes several writes (at the
// default 64 KiB the lines had to be ten times longer, and the test ran for most of a minute
// under the sanitizers).
TEST(ConcurrencyTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 40;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The kernel may grant more than was asked for, so the payload below is sized from the returned
  // value.
  const int pipe_size = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(pipe_size, 0);
  std::string received;
  // Must drain the pipe while the writers run, or they would block once it is full. The read loop
  // ends when the write end is closed.
  std::jthread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
    ::close(fds[0]);
  });
  // For a granted size of 4096 this is 10240 bytes, more than two full pipes.
  const std::string big(static_cast<std::size_t>(pipe_size) * 5 / 2, 'x');
  const std::string small(100, 'y');
  {
    Logger logger(NewJsonHandler(Output::Adopt(fds[1], "pipe"), {.level = LevelTrace}));
    // Declared after `logger`, so it is destroyed first: the threads are joined before the logger
    // lets go of the pipe.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        const Logger mine = logger.With("thread", t);
        for (int i = 0; i < kRecords; ++i) {
          if (i % 2 == 0) {
            mine.Info("record", "seq", i, "payload", big);
          } else {
            Trace("record", mine, "seq", i, "payload", small);
          }
        }
      });
    }
  }  // the last logger closes the pipe
  // `received` belongs to the reader until this join.
  reader.join();
  std::map<int, int> next;
  const auto lines = Lines(received);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kRecords));
  for (const auto& line : lines) {
    ASSERT_TRUE(nlohmann::json::accept(line)) << line.substr(0, 200);
    const auto r = nlohmann::json::parse(line);
    const int t = r["thread"];
    // Threads may mix freely, but each one's records must arrive in the order it wrote them.
    EXPECT_EQ(r["seq"], next[t]);
    EXPECT_EQ(r["payload"], next[t] % 2 == 0 ? big : small);
    ++next[t];
  }
}

// ---- Fatal ----

constexpr int kFatalLine = __LINE__ + 1;
[[noreturn]] void FatalAtKnownLine() { Fatal("fatal here", 3, "k", "v"); }

class FatalTest : public DefaultLoggerTest {};

TEST_F(FatalTest, ExitCodeFromTheFirstArgument) {
  struct Case {
    std::function<void()> call;
    int status;
    std::string output;  // expected at the end of the plain default's line
  };
  const Logger named = Logger(NewPlainHandler(Output::Stderr())).With("who", "named");
  // An integer in first place is used up as the status and not logged: 3 and 255 are kept, while
  // 0, -2 and 256 become 1. The text "3" is no integer, so it is logged, without a key.
  const Case cases[] = {
      {[] { Fatal("boom", 3, "k", "v"); }, 3, "ERROR\\+4 boom k=v"},
      {[] { Fatal("boom", 0, "k", "v"); }, 1, "ERROR\\+4 boom k=v"},
      {[] { Fatal("boom", -2); }, 1, "ERROR\\+4 boom"},
      {[] { Fatal("boom", 256); }, 1, "ERROR\\+4 boom"},
      {[] { Fatal("boom", 255u); }, 255, "ERROR\\+4 boom"},
      {[] { Fatal("boom", "3"); }, 1, "ERROR\\+4 boom !BADKEY=3"},
      {[] { Fatal("boom"); }, 1, "ERROR\\+4 boom"},
      {[] { Fatal("boom", "error", Error::New("bad thing")); }, 1,
       "ERROR\\+4 boom error=\"bad thing\""},
      {[&named] { Fatal("boom", 4, named, "k", 1); }, 4, "ERROR\\+4 boom who=named k=1"},
      {[&named] { Fatal("boom", named); }, 1, "ERROR\\+4 boom who=named"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so the parent's default stays untouched. The
    // pattern's end allows no output after the record.
    EXPECT_EXIT(
        {
          SetDefault(Logger(NewPlainHandler(Output::Stderr())));
          c.call();
        },
        ::testing::ExitedWithCode(c.status), c.output + "\n$");
  }
}

TEST_F(FatalTest, WritesFatalNameAndTheCallersLine) {
  // kFatalLine is computed as the line after its own, so FatalAtKnownLine must directly follow
  // that constant.
  const std::string want =
      "\"level\":\"FATAL\",\"source\":\\{.*\"line\":" + std::to_string(kFatalLine) +
      "\\},\"msg\":\"fatal here\",\"k\":\"v\"";
  // Status 100 sets a failed setup apart from the 3 that Fatal gives.
  EXPECT_EXIT(
      {
        if (SetupLogger("info", "stderr", "json", "")) std::_Exit(100);
        FatalAtKnownLine();
      },
      ::testing::ExitedWithCode(3), want);
}

// The pattern spans the whole of standard error as one line, so text from the exit hook would
// break the match.
TEST_F(FatalTest, NoCleanUpRuns) {
  EXPECT_EXIT(
      {
        std::atexit([] { std::fputs("clean-up ran\n", stderr); });
        Fatal("boom", 2);
      },
      ::testing::ExitedWithCode(2), "^[^\n]*boom\n$");
}

}  // namespace
}  // namespace tessaly::log
