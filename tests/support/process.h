// Runs a program the way a user or a supervisor would: given arguments, an environment, a working
// directory and standard input, with a time limit; collects its output and how it ended. Tests of
// the built binaries use it.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::testing {

struct ProcessSpec {
  std::string program;            // path of the executable
  std::vector<std::string> args;  // without the program name
  // The environment is exactly this map when `clear_env`; otherwise the current environment with
  // these entries set and those in `unset` removed.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  bool clear_env = false;
  std::string cwd;
  std::string stdin_data;
  std::chrono::milliseconds timeout{20000};
};

struct ProcessResult {
  int exit_code = -1;      // when it exited
  int signal = 0;          // when a signal ended it
  bool timed_out = false;  // killed after the time limit
  std::string out;
  std::string err;
};

Result<ProcessResult> RunProcess(const ProcessSpec& spec);

// A process left running in the background (a server under test). The destructor ends it with
// SIGTERM, then SIGKILL after a grace period.
class BackgroundProcess {
 public:
  static Result<BackgroundProcess> Start(const ProcessSpec& spec, const std::string& log_path);
  BackgroundProcess(BackgroundProcess&& other) noexcept;
  BackgroundProcess& operator=(BackgroundProcess&& other) noexcept;
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  ~BackgroundProcess();

  int pid() const { return pid_; }
  bool Running();
  // Sends `sig` and waits up to `wait` for the process to end; returns the exit status as
  // RunProcess reports it (exit_code / signal).
  ProcessResult Stop(int sig, std::chrono::milliseconds wait);
  void Signal(int sig) const;

 private:
  explicit BackgroundProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  std::optional<ProcessResult> ended_;
};

// A fresh private directory under $TMPDIR (or /tmp), removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago, for a process to listen on: one below the
// range of the local ports of outgoing connections, which no connection takes meanwhile.
int FreeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a port the system chose (set in `port`); -1 when none
// could be had. The caller closes it.
int ListenOnLoopback(int& port, int backlog = 16);

std::string ReadWholeFile(const std::string& path);

}  // namespace tessaly::testing
