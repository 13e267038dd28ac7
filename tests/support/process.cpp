/*
 * Starts child processes for tests, and provides temporary directories, loopback ports and file
 * reading. RunProcess and BackgroundProcess::Start both prepare arguments and environment, fork,
 * and let ExecChild wire up the standard streams. RunProcess then feeds and drains pipes until the
 * output ends, while a BackgroundProcess writes to a log file and is polled or stopped later. A
 * child's status can be collected just once, so BackgroundProcess keeps it in ended_ for later
 * calls.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace tessaly::testing {

namespace {

Error Errno(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// Later steps win: inherited entries, then removals, then spec.env, so a name in both unset and
// env ends up set. Inherited A=1 and B=2 with unset {B} and env {A=3} give just A=3.
std::vector<std::string> BuildEnv(const ProcessSpec& spec) {
  std::map<std::string, std::string> env;
  if (!spec.clear_env) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : spec.unset) env.erase(name);
  }
  for (const auto& [k, v] : spec.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Runs in the child after fork: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(const ProcessSpec& spec, char** argv, char** envp, int in_fd,
                            int out_fd, int err_fd) {
  // The signal mask survives exec; a signal blocked in the calling thread would otherwise stay
  // blocked in the new program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // The copies dup2 makes lack close-on-exec, so they survive execve while the O_CLOEXEC originals
  // are closed by it.
  dup2(in_fd, 0);
  dup2(out_fd, 1);
  dup2(err_fd, 2);
  if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
  execve(spec.program.c_str(), argv, envp);
  // A failed exec reaches the caller as exit code 127, and a failed chdir as 126, not as an Error.
  // _exit skips the exit handlers and stdio buffers inherited from the parent.
  _exit(127);
}

// The pointers refer to the strings in storage, so this must outlive their use. Moving it keeps
// them valid; a copy would still point into the source.
struct Argv {
  std::vector<std::string> storage;
  std::vector<char*> ptrs;
  char** data() { return ptrs.data(); }
};

Argv MakeArgv(std::vector<std::string> items) {
  Argv a;
  a.storage = std::move(items);
  for (auto& s : a.storage) a.ptrs.push_back(s.data());
  a.ptrs.push_back(nullptr);
  return a;
}

ProcessResult StatusToResult(int status) {
  ProcessResult r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

Result<ProcessResult> RunProcess(const ProcessSpec& spec) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return Fail(Errno("pipe"));
  }
  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  // Built before fork because allocating memory in the child is not async-signal-safe.
  Argv argv = MakeArgv(std::move(args));
  Argv envp = MakeArgv(BuildEnv(spec));

  const pid_t pid = fork();
  if (pid < 0) return Fail(Errno("fork"));
  if (pid == 0) ExecChild(spec, argv.data(), envp.data(), in_pipe[0], out_pipe[1], err_pipe[1]);
  // While the parent held the write ends open, its reads would never see end of file and the loop
  // below would not finish.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);

  ProcessResult result;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  if (spec.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of large input could hang while the child is itself stuck on a full output
    // pipe; non-blocking, it takes what fits.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + spec.timeout;
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd pfd[3];
    int n = 0;
    // Maps a poll slot to its stream: 0 stdout, 1 stderr, 2 stdin. With stdout closed and input
    // pending, slot 0 is stderr (1) and slot 1 is stdin (2).
    int map[3];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfd[n] = {fds[i], POLLIN, 0};
        map[n++] = i;
      }
    }
    if (in_fd >= 0) {
      pfd[n] = {in_fd, POLLOUT, 0};
      map[n++] = 2;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // After the kill the loop goes on, to collect output still in the pipes. The poll limit
    // becomes 1000 ms, since a negative one would wait without end.
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
      result.timed_out = true;
    }
    const int rc =
        poll(pfd, static_cast<nfds_t>(n), killed ? 1000 : static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (pfd[i].revents == 0) continue;
      if (map[i] == 2) {
        const ssize_t w =
            write(in_fd, spec.stdin_data.data() + written, spec.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte gives the child its end of input; a partial write leaves the
        // rest for the next round.
        if (w < 0 || written == spec.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      const ssize_t r = read(fds[map[i]], buf, sizeof buf);
      if (r > 0) {
        sinks[map[i]]->append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        close(fds[map[i]]);
        fds[map[i]] = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult ended = StatusToResult(status);
  // Copied field by field so that the collected output and timed_out are kept.
  result.exit_code = ended.exit_code;
  result.signal = ended.signal;
  return result;
}

// Both output streams share one descriptor and its file offset, so they interleave in the log
// instead of overwriting each other. The timeout and stdin_data of the spec are not used here.
Result<BackgroundProcess> BackgroundProcess::Start(const ProcessSpec& spec,
                                                   const std::string& log_path) {
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (log_fd < 0) return Fail(Errno("open log"));
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::vector<std::string> args{spec.program};
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  Argv argv = MakeArgv(std::move(args));
  Argv envp = MakeArgv(BuildEnv(spec));
  const pid_t pid = fork();
  if (pid < 0) return Fail(Errno("fork"));
  if (pid == 0) ExecChild(spec, argv.data(), envp.data(), null_fd, log_fd, log_fd);
  close(log_fd);
  close(null_fd);
  return BackgroundProcess(pid);
}

BackgroundProcess::BackgroundProcess(BackgroundProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), ended_(std::move(other.ended_)) {}

BackgroundProcess& BackgroundProcess::operator=(BackgroundProcess&& other) noexcept {
  if (this != &other) {
    // The process held so far is ended first, as its pid is about to be overwritten.
    if (pid_ > 0 && !ended_) Stop(SIGTERM, std::chrono::seconds(5));
    pid_ = std::exchange(other.pid_, -1);
    ended_ = std::move(other.ended_);
  }
  return *this;
}

BackgroundProcess::~BackgroundProcess() {
  if (pid_ > 0 && !ended_) Stop(SIGTERM, std::chrono::seconds(5));
}

bool BackgroundProcess::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  // WNOHANG returns 0 at once while the child runs; returning the pid means it was reaped here.
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ended_ = StatusToResult(status);
    return false;
  }
  return true;
}

void BackgroundProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

ProcessResult BackgroundProcess::Stop(int sig, std::chrono::milliseconds wait) {
  // Once reaped, the pid may belong to another process, so no signal is sent. A moved-from object
  // yields a default result.
  if (ended_ || pid_ <= 0) return ended_.value_or(ProcessResult{});
  kill(pid_, sig);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return *ended_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught or ignored, so the wait that follows needs no limit.
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  ended_ = StatusToResult(status);
  ended_->timed_out = true;
  return *ended_;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tessaly-test-XXXXXX";
  // mkdtemp replaces the X's in place, leaving the real name in templ.
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const std::string full = path_ + "/" + name;
  std::filesystem::create_directories(std::filesystem::path(full).parent_path());
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

namespace {

// Binds a TCP socket to 127.0.0.1:`port` (0: a port the system chooses) and listens on it; -1 when
// the port is taken. `port` is set to the port bound.
int BindLoopback(int& port, int backlog) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  // Below the system's range for the local ports of outgoing connections (32768 on): a port the
  // system chose for a listener is soon the local port of some test's connection to a server, and
  // then taken when the process it was meant for binds it. Chosen at random, so that tests running
  // side by side seldom pick the same one.
  static std::mutex mu;
  // Shared by all callers in the process, hence the mutex around each draw.
  static std::mt19937 random(std::random_device{}());
  for (int tries = 0; tries < 100; ++tries) {
    int port = 0;
    {
      std::lock_guard lock(mu);
      port = std::uniform_int_distribution<int>(20000, 32767)(random);
    }
    const int fd = BindLoopback(port, 1);
    if (fd >= 0) {
      close(fd);
      return port;
    }
  }
  // After 100 taken ports the system chooses one, which may lie above the range; 0 is returned if
  // that fails too.
  int port = 0;
  const int fd = BindLoopback(port, 1);
  if (fd >= 0) close(fd);
  return port;
}

int ListenOnLoopback(int& port, int backlog) {
  port = 0;
  return BindLoopback(port, backlog);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tessaly::testing
