/*
 * Exercises the logger setup from option text to the bytes that reach a file or a standard stream.
 * The parsing tests call ParseLogLevel alone. The others install a real default logger with
 * SetupLogger, write through PackageLogger or Trace, and then read back the file or the captured
 * descriptor. Since the logger is process-wide, those tests share a fixture, and the log calls
 * must come after the setup whose effect they check.
 */
#include "base/log/setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "base/log/log_testing.h"

namespace tessaly::log {
namespace {

using testing::CaptureFd;
using testing::Lines;

TEST(ParseLogLevelTest, AcceptedNamesInAnyCase) {
  const std::pair<std::string, Level> cases[] = {
      {"trace", LevelTrace}, {"TRACE", LevelTrace}, {"debug", LevelDebug},  {"Info", LevelInfo},
      {"warn", LevelWarn},   {"Warn", LevelWarn},   {"warning", LevelWarn}, {"WARNING", LevelWarn},
      {"error", LevelError}, {"ERROR", LevelError},
  };
  for (const auto& [text, level] : cases) {
    const auto parsed = ParseLogLevel(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  // Ties the list shown in the option's help to the parser: a name added to LogLevels but not to
  // ParseLogLevel fails here.
  for (const auto name : LogLevels) EXPECT_TRUE(ParseLogLevel(name).has_value()) << name;
}

TEST(ParseLogLevelTest, OtherTextsFail) {
  // Text is matched whole and without trimming, so a leading blank fails and is kept in the
  // message, giving two blanks after the colon. "fatal" fails too, although LevelFatal exists: it
  // is a level for records, not an accepted minimum.
  const std::pair<std::string, std::string> cases[] = {
      {"fatal", "unknown log level: fatal"},
      {"", "unknown log level: "},
      {" info", "unknown log level:  info"},
      {"inf", "unknown log level: inf"},
  };
  for (const auto& [text, message] : cases) {
    const auto parsed = ParseLogLevel(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_EQ(parsed.error().Message(), message);
    EXPECT_TRUE(Is(parsed.error(), ErrUnknownLogLevel));
  }
}

class SetupLoggerTest : public testing::DefaultLoggerTest {
 protected:
  tessaly::testing::TempDir dir_;
};

TEST_F(SetupLoggerTest, FailuresLeaveTheDefaultInPlace) {
  const std::string missing = dir_.path() + "/no/such/dir/x.log";
  const std::string created = dir_.path() + "/created.log";
  struct Case {
    std::string level, target, format, path;
    std::string message;
    Error sentinel;  // empty when the error wraps none
  };
  // Most rows break one option and keep the ones checked before it valid, so the message shows
  // which check fired. The rows with several bad options pin the order of the checks. The missing
  // directory row has an empty sentinel, so for it the message alone is compared.
  const Case cases[] = {
      {"fatal", "stderr", "json", "", "unknown log level: fatal", ErrUnknownLogLevel},
      {"", "stderr", "json", "", "unknown log level: ", ErrUnknownLogLevel},
      {"info", "file", "json", "", "log file path required, but was: ", ErrLogFilePathRequired},
      {"info", "file", "json", missing, "open " + missing + ": no such file or directory", {}},
      {"info", "File", "json", "", "unknown log target defined", ErrUnknownLogTargetDefined},
      {"info", "", "json", "", "unknown log target defined", ErrUnknownLogTargetDefined},
      {"info", "stderr", "JSON", "", "unknown log format: JSON", ErrUnknownLogFormat},
      {"info", "stderr", "xml", "", "unknown log format: xml", ErrUnknownLogFormat},
      {"info", "file", "xml", created, "unknown log format: xml", ErrUnknownLogFormat},
      // The level is checked first, the target before the format.
      {"bad", "nowhere", "xml", "", "unknown log level: bad", ErrUnknownLogLevel},
      {"info", "nowhere", "xml", "", "unknown log target defined", ErrUnknownLogTargetDefined},
  };
  // Taken before the loop and compared after each failure, so a setup that replaced the handler
  // and then reported an error would be noticed.
  const auto before = Default().GetHandler();
  for (const auto& c : cases) {
    const Error err = SetupLogger(c.level, c.target, c.format, c.path);
    ASSERT_TRUE(err) << c.message;
    EXPECT_EQ(err.Message(), c.message);
    if (c.sentinel) {
      EXPECT_TRUE(Is(err, c.sentinel)) << c.message;
    }
    EXPECT_EQ(Default().GetHandler(), before) << c.message;
  }
  // The row with format "xml" and a valid path gets past the target step, which creates the file,
  // and fails at the format. The file is expected to remain.
  struct stat st {};
  EXPECT_EQ(::stat(created.c_str(), &st), 0) << "a file opened before the format check stays";
}

TEST_F(SetupLoggerTest, FileIsCreatedGroupWritableAndAppendedTo) {
  const std::string path = dir_.path() + "/tessaly.log";
  // The mask is set explicitly so that the expected mode does not depend on the environment: 0660
  // with the bits of 027 cleared is 0640. The old mask is put back right after the file is
  // created.
  const mode_t old_mask = ::umask(027);
  ASSERT_FALSE(SetupLogger("info", "file", "json", path));
  ::umask(old_mask);
  PackageLogger().Info("first run");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // rw-rw---- less the mask 027

  ::umask(0);
  // With a mask of 0 a newly created file would get 0660, so finding 0640 afterwards shows that
  // reopening leaves the mode alone. The format also changes to text, which lets the two lines be
  // told apart by the setup that wrote them.
  ASSERT_FALSE(SetupLogger("info", "file", "text", path));
  ::umask(old_mask);
  PackageLogger().Info("second run");
  PackageLogger().Debug("below the level");
  // Two lines prove both appending and filtering: the first run's record survived the second open,
  // and the debug record (-4) fell below the info minimum (0).
  const auto lines = Lines(tessaly::testing::ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "first run");
  EXPECT_NE(lines[1].find(" msg=\"second run\""), std::string::npos) << lines[1];
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // an existing file keeps its mode
}

TEST_F(SetupLoggerTest, DefaultsWriteWarnAsPrettyToStderr) {
  CaptureFd err(2);
  ASSERT_FALSE(SetupLogger("warning", "stderr", "pretty", ""));
  PackageLogger().Info("not shown");
  PackageLogger().Warn("starting daemon", "version", "1.0.0");
  // The log call must stay on the line directly above this one, because the expected source
  // location is computed as the current line minus one.
  const auto line = __LINE__ - 1;
  const auto lines = Lines(err.Take());
  ASSERT_EQ(lines.size(), 1u);
  // The source is expected as the last directory and the file name, not the full path, and the
  // version value stands without quotes.
  EXPECT_NE(lines[0].find(" \x1b[93mWRN\x1b[0m \x1b[2mlog/setup_test.cpp:" + std::to_string(line) +
                          "\x1b[0m starting daemon \x1b[2mversion=\x1b[0m"
                          "1.0.0"),
            std::string::npos)
      << lines[0];
}

TEST_F(SetupLoggerTest, StdoutTarget) {
  CaptureFd out(1);
  ASSERT_FALSE(SetupLogger("debug", "stdout", "keyvalue", ""));
  PackageLogger().Debug("to stdout");
  // Trace is -8 and the minimum here is debug, -4, so this record must not add a second line.
  PackageLogger().Log(LevelTrace, "dropped");
  const auto lines = Lines(out.Take());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" level=DEBUG source="), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" msg=\"to stdout\"")) << lines[0];
}

TEST_F(SetupLoggerTest, TraceAndFatalNamesPerFormat) {
  const std::pair<std::string, std::pair<std::string, std::string>> cases[] = {
      {"json", {"\"level\":\"TRACE\"", "\"level\":\"FATAL\""}},
      {"text", {" level=TRACE ", " level=FATAL "}},
      {"keyvalue", {" level=TRACE ", " level=FATAL "}},
      {"pretty", {" \x1b[38;5;13mTRC\x1b[0m ", " \x1b[38;5;9mFTL\x1b[0m "}},
  };
  // Each format gets its own file, so exactly two lines are expected per round even though files
  // are opened for appending. Logging at LevelFatal writes a record and returns, which is why the
  // test can go on to read the file.
  for (const auto& [format, names] : cases) {
    const std::string path = dir_.path() + "/" + format + ".log";
    ASSERT_FALSE(SetupLogger("trace", "file", format, path));
    Trace("traced");
    PackageLogger().Log(LevelFatal, "fatal");
    const auto lines = Lines(tessaly::testing::ReadWholeFile(path));
    ASSERT_EQ(lines.size(), 2u) << format;
    EXPECT_NE(lines[0].find(names.first), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(names.second), std::string::npos) << lines[1];
  }
}

}  // namespace
}  // namespace tessaly::log
