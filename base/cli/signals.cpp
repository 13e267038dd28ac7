/*
 * Turns SIGINT, SIGTERM and SIGUSR2 into ordinary work on two threads. The receiver waits in
 * sigwait and passes each signal through a one-slot mailbox to the task thread, which logs it and
 * then shuts the process down or switches the profiling server. Start must block the signals
 * before it creates either thread, and Stop undoes its steps in a fixed order: receiver, task,
 * server, signal state. The process-wide stop source and the running flag live outside the task
 * object, so they outlast any one task.
 */
#include "base/cli/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/cli/cli.h"
#include "base/log/log.h"
#include "base/profiling/server.h"

namespace tessaly::cli {

namespace {

// Built on first use and shared by the whole process. A stop source cannot be reset: after the
// first SIGINT or SIGTERM, tokens taken later also report a stop.
std::stop_source& ProcessStop() {
  static std::stop_source source;
  return source;
}

std::atomic<bool> task_running{false};

// Must name the same signals as TaskSignals. The index also pairs each signal with its entry in
// `old_actions`, so Start and RestoreSignals have to walk it alike.
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGUSR2};

sigset_t TaskSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

void FlushStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
}

// Holds at most one signal; one more offered while it is full is dropped.
class Mailbox {
 public:
  // The slot is emptied when Take returns, not when the signal has been handled. So while the task
  // works on one signal a second can wait here, and a third is lost.
  void Offer(int sig) {
    {
      const std::lock_guard lock(mu_);
      if (slot_) return;
      slot_ = sig;
    }
    cv_.notify_one();
  }

  // The next signal, or nothing once `stop` is requested and no signal waits.
  std::optional<int> Take(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    // On a stop request the wait returns the predicate's value, so a signal already in the slot is
    // still delivered before the caller sees nullopt.
    if (!cv_.wait(lock, stop, [this] { return slot_.has_value(); })) return std::nullopt;
    const int sig = *slot_;
    slot_.reset();
    return sig;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<int> slot_;
};

}  // namespace

std::stop_token StopToken() { return ProcessStop().get_token(); }

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "signal " + std::to_string(sig);
  }
}

void ExitNow(int code) {
  // _Exit does not flush buffered output, so this has to come first.
  FlushStreams();
  std::_Exit(code);
}

struct SignalTask::Impl {
  SignalTaskOptions options;
  sigset_t old_mask{};
  struct sigaction old_actions[3]{};
  // Set by Stop and read by the receiver after each wake-up.
  std::atomic<bool> stopping{false};
  Mailbox mailbox;
  // The profiling server slot; touched by the task thread only (and by Stop after joining it).
  std::unique_ptr<profiling::Server> server;
  std::jthread task;
  std::jthread receiver;
  bool stopped = false;

  void Receive();
  void Work(const std::stop_token& stop);
  void Handle(int sig);
  void startProfiling();
  void stopProfiling();
  void toggleProfiling();
  void autostartProfiling();

  void RestoreSignals() {
    // The old actions go back before the mask does, so a signal still pending when it is unblocked
    // meets its original action.
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &old_actions[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
};

// The only thread that takes the signals. It also serves the process stop token, which is not
// subject to the task's one-signal queue.
void SignalTask::Impl::Receive() {
  const sigset_t set = TaskSignals();
  int terminations = 0;
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Checked before the signal is looked at, so whichever signal ends the wait during Stop is
    // neither counted nor forwarded.
    if (stopping.load()) return;
    if (sig == SIGINT || sig == SIGTERM) {
      // Counted here and not on the task thread, so a second request works even while the shutdown
      // step hangs. SIGINT then SIGTERM makes the count 2 and exits with status 1.
      if (++terminations > 1) ExitNow(1);
      ProcessStop().request_stop();
    }
    mailbox.Offer(sig);
  }
}

void SignalTask::Impl::Work(const std::stop_token& stop) {
  // Runs on the task thread because `server` belongs to it. A signal that arrives meanwhile waits
  // in the mailbox.
  if (options.service) autostartProfiling();
  while (const std::optional<int> sig = mailbox.Take(stop)) Handle(*sig);
}

void SignalTask::Impl::Handle(int sig) {
  const log::Logger& logger = log::PackageLogger();
  logger.Info("received signal", "signal", SignalName(sig));
  if (sig == SIGINT || sig == SIGTERM) {
    // An empty `shutdown` function counts as success.
    if (Error err = options.shutdown ? options.shutdown() : Error{}) {
      FlushStreams();
      log::Fatal("unable to stop command", "command", options.command_name, "error", err);
    }
    if (options.service) stopProfiling();
    ExitNow(0);
  }
  if (sig == SIGUSR2 && options.service) toggleProfiling();
}

void SignalTask::Impl::startProfiling() {
  const log::Logger& logger = log::PackageLogger();
  if (!options.debug_address) {
    logger.Error("unable to start pprof server", "error", options.debug_address.error());
    return;
  }
  logger.Warn("starting pprof server", "address", *options.debug_address);
  profiling::ServerOptions server_options;
  // Only logs and leaves `server` alone, since that slot belongs to the task thread.
  server_options.on_serve_error = [](const Error& err) {
    log::PackageLogger().Error("unable to start pprof server", "error", err);
  };
  server = profiling::Server::Start(*options.debug_address, std::move(server_options));
}

void SignalTask::Impl::stopProfiling() {
  if (server) {
    if (Error err = server->Close()) {
      log::PackageLogger().Error("unable to stop pprof server", "error", err);
    } else {
      log::PackageLogger().Warn("stopped pprof server");
    }
  }
  // Emptied even when Close failed, so the next SIGUSR2 starts a new server.
  server.reset();
}

void SignalTask::Impl::toggleProfiling() {
  if (server) {
    stopProfiling();
  } else {
    startProfiling();
  }
}

void SignalTask::Impl::autostartProfiling() {
  // Tests whether the setting could be read, not whether it is true; its value is tested below. A
  // bad setting is logged and the task goes on without a server.
  if (!options.debug_autostart) {
    log::PackageLogger().Error("unable to start pprof server", "error",
                               options.debug_autostart.error());
    return;
  }
  if (*options.debug_autostart) startProfiling();
}

Result<std::unique_ptr<SignalTask>> SignalTask::Start(SignalTaskOptions options) {
  bool expected = false;
  if (!task_running.compare_exchange_strong(expected, true)) {
    return Fail(Error::New("the signal task is running already"));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  const sigset_t set = TaskSignals();
  // Blocking precedes the reset to default actions below; otherwise a SIGINT between the two steps
  // would end the process.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, &impl->old_mask); rc != 0) {
    task_running = false;
    return Fail(Errorf("unable to block signals: %s", std::strerror(rc)));
  }
  // A signal that the process inherited as ignored would be discarded instead of waiting for
  // sigwait; the task takes it over like any other.
  for (int i = 0; i < 3; ++i) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(kSignals[i], &dfl, &impl->old_actions[i]);
  }
  // The threads keep this raw pointer. It stays valid when the unique_ptr moves into the
  // SignalTask, because the Impl itself does not move.
  Impl* p = impl.get();
  try {
    p->task = std::jthread([p](const std::stop_token& stop) { p->Work(stop); });
    p->receiver = std::jthread([p] { p->Receive(); });
  } catch (const std::system_error& e) {
    // Joinable here means that the task started and the receiver did not. The task must end before
    // `impl` is destroyed.
    if (p->task.joinable()) {
      p->task.request_stop();
      p->task.join();
    }
    p->RestoreSignals();
    task_running = false;
    return Fail(Errorf("unable to start the signal task: %s", e.what()));
  }
  return std::unique_ptr<SignalTask>(new SignalTask(std::move(impl)));
}

SignalTask::SignalTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SignalTask::~SignalTask() { Stop(); }

void SignalTask::Stop() {
  // Makes the destructor harmless after an explicit Stop.
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The receiver wakes up from sigwait with a signal sent to it alone and sees the stop mark.
  impl_->stopping = true;
  pthread_kill(impl_->receiver.native_handle(), SIGUSR2);
  // The receiver goes first so that nothing is offered to the mailbox after the task ends. Once
  // both threads are joined, `server` can be used here without a lock.
  impl_->receiver.join();
  impl_->task.request_stop();
  impl_->task.join();
  if (impl_->server) {
    (void)impl_->server->Close();
    impl_->server.reset();
  }
  impl_->RestoreSignals();
  task_running = false;
}

}  // namespace tessaly::cli
