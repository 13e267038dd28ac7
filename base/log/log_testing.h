// Helpers shared by the logger's tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/handler.h"
#include "base/log/log.h"
#include "tests/support/process.h"

namespace tessaly::log::testing {

// Sends what the process writes to descriptor `fd` (1 or 2) into a file until Take().
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), path_(dir_.path() + "/captured") {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~CaptureFd() { Take(); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Restores the descriptor and returns what was written to it.
  std::string Take() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      text_ = tessaly::testing::ReadWholeFile(path_);
    }
    return text_;
  }

 private:
  tessaly::testing::TempDir dir_;
  int fd_;
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

// Keeps the process default logger of a test to itself.
class DefaultLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Default(); }
  void TearDown() override { SetDefault(saved_); }

 private:
  Logger saved_;
};

// Sets the local time zone (a POSIX TZ text such as "XST-2" for two hours east) while it lives.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A handler that keeps the records it is given (with the attributes of WithAttrs in front).
class RecordingHandler final : public Handler {
 public:
  struct Store {
    std::mutex mu;
    std::vector<Record> records;
  };

  explicit RecordingHandler(Level level, std::shared_ptr<Store> store = std::make_shared<Store>())
      : level_(level), store_(std::move(store)) {}

  bool Enabled(Level level) const override { return level >= level_; }
  Error Handle(const Record& record) const override {
    Record copy = record;
    copy.attrs.insert(copy.attrs.begin(), carried_.begin(), carried_.end());
    std::lock_guard lock(store_->mu);
    store_->records.push_back(std::move(copy));
    return {};
  }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto copy = std::make_shared<RecordingHandler>(*this);
    copy->carried_.insert(copy->carried_.end(), attrs.begin(), attrs.end());
    return copy;
  }
  std::shared_ptr<const Handler> WithGroup(std::string) const override {
    return std::make_shared<RecordingHandler>(*this);
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(store_->mu);
    return store_->records;
  }

 private:
  Level level_;
  std::shared_ptr<Store> store_;
  std::vector<Attr> carried_;
};

// A logger that keeps its records (trace and above) for the test to look at.
struct RecordingLogger {
  std::shared_ptr<log::testing::RecordingHandler> handler =
      std::make_shared<log::testing::RecordingHandler>(log::LevelTrace);
  log::Logger logger{handler};

  // The messages of the records at `level` or above.
  std::vector<std::string> Messages(log::Level level = log::LevelTrace) const {
    std::vector<std::string> out;
    for (const log::Record& r : handler->Records()) {
      if (r.level >= level) out.push_back(r.message);
    }
    return out;
  }
  // The records with this message.
  std::vector<log::Record> With(std::string_view message) const {
    std::vector<log::Record> out;
    for (const log::Record& r : handler->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  // The text of attribute `key` of a record (an error's message); "<none>" when it has none.
  static std::string Attribute(const log::Record& record, std::string_view key) {
    for (const log::Attr& a : record.attrs) {
      if (a.key != key) continue;
      if (a.value.kind() == log::Value::Kind::kText) return a.value.AsText();
      if (a.value.kind() == log::Value::Kind::kError) return a.value.AsError().Message();
      return "<not text>";
    }
    return "<none>";
  }
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tessaly::log::testing
