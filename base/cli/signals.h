// The signal task of an operational command, and the profiling server it switches.
//
// No signal handler is ever installed. SIGINT, SIGTERM and SIGUSR2 are blocked in the thread that
// starts the task, before the task's threads exist, so every thread started later inherits the
// mask; one receiving thread takes them with sigwait. It requests the process stop token (see
// cli::StopToken) on SIGINT and SIGTERM and hands every signal to the task through a queue that
// holds one pending signal: a signal that arrives while another still waits there is dropped.
//
// The task, for each signal: the info record "received signal" with "signal" = its descriptive
// name; on SIGINT or SIGTERM the shutdown step (the command's post-run hooks; an error ends the
// process with the fatal record "unable to stop command"), then for a "service" program the
// profiling server is stopped and the process exits with status 0 without running static
// destructors; on SIGUSR2 a "service" program switches the profiling server on or off. A
// "service" program with debug-autostart starts the server when the task starts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "utils/error/error.h"

namespace tessaly::cli {

struct SignalTaskOptions {
  // The executing command's name, for the record "unable to stop command".
  std::string command_name;
  // GracefulShutdown on the executing command.
  std::function<Error()> shutdown;
  // Whether the program is of type "service" (the profiling server exists only there).
  bool service = false;
  // The values of debug-address and debug-autostart. They are read once by the starting thread:
  // the run step may write other keys into the settings store while the task runs, and the store
  // takes no locks.
  Result<std::string> debug_address;
  Result<bool> debug_autostart = false;
};

class SignalTask {
 public:
  // Blocks the three signals in the calling thread and starts the task. Only one task may run in
  // a process at a time.
  static Result<std::unique_ptr<SignalTask>> Start(SignalTaskOptions options);

  SignalTask(const SignalTask&) = delete;
  SignalTask& operator=(const SignalTask&) = delete;
  // Stops the task (see Stop).
  ~SignalTask();

  // Ends both threads, closes the profiling server when it runs (without records) and puts the
  // calling thread's signal mask back as it was. When the task is handling SIGINT or SIGTERM at
  // that moment, the process ends on the task instead and Stop does not return.
  void Stop();

  struct Impl;

 private:
  explicit SignalTask(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The descriptive name of a signal as the records show it: "interrupt", "terminated", "user
// defined signal 2"; "signal <n>" for any other.
std::string SignalName(int sig);

// Flushes the standard streams and ends the process with `code` at once: no static destructors
// and no exit handlers run, so threads that are still running never see torn-down objects.
[[noreturn]] void ExitNow(int code);

}  // namespace tessaly::cli
