/*
 * Gets credentials by running an external plugin and reading the ExecCredential JSON it prints.
 * Get hands out the kept credential while it is valid and otherwise calls Run, which builds the
 * arguments and environment, has RunProcess start the child and collect its output, and passes
 * that output to Parse. A successful run is numbered and kept, and Refused drops it by that
 * number. The mutex is held during a run, so a slow plugin holds up other callers of Get and
 * Refused.
 */
#include "kube/rest/exec.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "apis/meta/v1/time.h"
#include "utils/file/file.h"

extern char** environ;

namespace tessaly::kube::rest::detail {

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kDefaultExecTimeout = std::chrono::seconds(60);
// A credential this close to its expiry is fetched again before it is sent.
constexpr auto kExpiryMargin = std::chrono::seconds(10);
// Standard output past 1,048,576 bytes ends the run as an error, since cut JSON would be useless;
// standard error past 4,096 bytes is still read but dropped.
constexpr std::size_t kMaxOutputBytes = 1 << 20;
constexpr std::size_t kMaxLoggedErrorBytes = 4 << 10;

// EVP_EncodeBlock writes a closing NUL that its returned length leaves out, hence the extra byte
// and the resize: 5 bytes need 4 * ((5 + 2) / 3) + 1 = 9 bytes of room and give 8 characters.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Finished {
  std::string out, err;
  bool out_too_large = false;
  bool timed_out = false;
  int poll_error = 0;
  int status = 0;  // as waitpid gives it
};

// Runs argv with envp to its end, or until the deadline (then it is killed), collecting what it
// prints.
Result<Finished> RunProcess(const std::vector<std::string>& argv,
                            const std::vector<std::string>& envp,
                            SteadyClock::time_point deadline) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps children that other threads start from inheriting the write ends, which
  // would hold back the end of file this function waits for.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Fail(Error::New(file::ErrnoText(errno)));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(Error::New(file::ErrnoText(errno)));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.fd < 0) return Fail(Error::New(file::ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, null_in.fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  // Actions run in the order they were added, so the pipe ends are copied to 0, 1 and 2 before the
  // originals, and whatever else is open from 3 up, are closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The child starts with every signal at its default and none blocked, whatever this process's
  // threads block or ignore.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : envp) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  // A bare name such as "helper" is looked up in PATH, while one with a slash, such as "./helper",
  // is run as the path it is.
  const bool search = argv[0].find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data())
                        : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::New(file::ErrnoText(rc)));
  // The parent's write ends must go, or the reads would never see end of file and the loop would
  // last until the deadline.
  out_w.Close();
  err_w.Close();
  null_in.Close();

  Finished done;
  std::array<char, 16 << 10> buf{};
  while (out_r.fd >= 0 || err_r.fd >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) {
      done.timed_out = true;
      break;
    }
    // A closed stream has descriptor -1, which poll ignores, leaving its revents at 0.
    std::array<pollfd, 2> fds{pollfd{out_r.fd, POLLIN, 0}, pollfd{err_r.fd, POLLIN, 0}};
    // The cast cut off part of a millisecond, so 1 is added: with 1.7 ms left it waits up to 2 ms.
    // The cap keeps the value within an int; a longer wait takes more turns.
    const int n = ::poll(fds.data(), fds.size(),
                         static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (n < 0 && errno != EINTR) {
      done.poll_error = errno;
      break;
    }
    if (n <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Tests for any event, not just POLLIN, because a hang-up may come alone; the read then
      // returns 0 and the stream is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& from = i == 0 ? out_r : err_r;
      const ssize_t got = ::read(from.fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        from.Close();
        continue;
      }
      std::string& into = i == 0 ? done.out : done.err;
      const std::size_t cap = i == 0 ? kMaxOutputBytes : kMaxLoggedErrorBytes;
      // The inner subtraction is the room left and cannot go below zero. With 4000 bytes of
      // standard error kept and 500 more read, 96 are added and 404 dropped; reading goes on so
      // that the plugin does not block on a full pipe.
      const std::size_t keep = std::min<std::size_t>(cap - std::min(cap, into.size()), got);
      into.append(buf.data(), keep);
      if (i == 0 && keep < static_cast<std::size_t>(got)) {
        done.out_too_large = true;
        break;
      }
    }
    if (done.out_too_large) break;
  }
  // The kill has to come before waitpid, which would otherwise wait for a child that may still be
  // running.
  if (done.timed_out || done.out_too_large || done.poll_error != 0) ::kill(pid, SIGKILL);
  out_r.Close();
  err_r.Close();
  for (;;) {
    if (::waitpid(pid, &done.status, 0) == pid) break;
    if (errno != EINTR)
      return Fail(Errorf("unable to learn how it ended: %s", file::ErrnoText(errno)));
  }
  if (done.poll_error != 0) {
    return Fail(Errorf("unable to read its output: %s", file::ErrnoText(done.poll_error)));
  }
  return done;
}

// The credential in a plugin's output.
Result<ExecCredential> Parse(const std::string& out, const std::string& api_version) {
  const nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return Fail(Error::New("it printed no ExecCredential (not a JSON object)"));
  }
  // A missing or null member gives an empty text, and a member of another type gives nullopt. An
  // empty optional equals no string, so the comparisons of kind and apiVersion below refuse wrong
  // types too.
  const auto text = [](const nlohmann::json& obj, const char* key) -> std::optional<std::string> {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::optional<std::string> kind = text(doc, "kind");
  if (kind != "ExecCredential") {
    return Fail(Error::New("it printed no ExecCredential (kind is not \"ExecCredential\")"));
  }
  const std::optional<std::string> version = text(doc, "apiVersion");
  if (version != api_version) {
    return Fail(Errorf("it printed an ExecCredential of apiVersion \"%s\", not of the asked \"%s\"",
                       version.value_or(""), api_version));
  }
  const auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) {
    return Fail(Error::New("its ExecCredential has no status"));
  }
  ExecCredential cred;
  const std::optional<std::string> token = text(*status, "token");
  const std::optional<std::string> cert = text(*status, "clientCertificateData");
  const std::optional<std::string> key = text(*status, "clientKeyData");
  const std::optional<std::string> expiry = text(*status, "expirationTimestamp");
  if (!token || !cert || !key || !expiry) {
    return Fail(Error::New("its ExecCredential's status holds a member that is not a text"));
  }
  cred.token = *token;
  cred.cert_pem = *cert;
  cred.key_pem = *key;
  // True when just one of the two is empty. After this the pair is either whole or absent, so the
  // next check needs to test only the certificate.
  if (cred.cert_pem.empty() != cred.key_pem.empty()) {
    return Fail(Error::New(
        "its ExecCredential's status holds only one of clientCertificateData and clientKeyData"));
  }
  if (cred.token.empty() && cred.cert_pem.empty()) {
    return Fail(
        Error::New("its ExecCredential's status holds neither a token nor clientCertificateData"));
  }
  if (!expiry->empty()) {
    Result<meta::v1::Time> at = meta::v1::Time::Parse(*expiry);
    if (!at) {
      return Fail(Error::New("its ExecCredential's status.expirationTimestamp is not RFC 3339"));
    }
    cred.expiry = std::chrono::seconds(at->UnixSeconds());
  }
  return cred;
}

}  // namespace

ExecCredentials::ExecCredentials(ExecConfig config, ExecClusterInfo cluster, log::Logger logger)
    : config_(std::move(config)), cluster_(std::move(cluster)), logger_(std::move(logger)) {}

std::string ExecCredentials::Name() const {
  return Sprintf("exec credential plugin %s of user \"%s\"", config_.command, config_.user);
}

std::string ExecCredentials::ExecInfo() const {
  nlohmann::json request = {{"interactive", false}};
  if (config_.provide_cluster_info) {
    nlohmann::json cluster = {{"server", cluster_.server}};
    if (!cluster_.ca_pem.empty()) cluster["certificate-authority-data"] = Base64(cluster_.ca_pem);
    if (!cluster_.tls_server_name.empty()) cluster["tls-server-name"] = cluster_.tls_server_name;
    if (cluster_.insecure) cluster["insecure-skip-tls-verify"] = true;
    request["cluster"] = std::move(cluster);
  }
  const nlohmann::json info = {{"apiVersion", config_.api_version},
                               {"kind", "ExecCredential"},
                               {"spec", std::move(request)}};
  return info.dump();
}

Result<ExecCredential> ExecCredentials::Run() {
  std::vector<std::string> argv{config_.command};
  argv.insert(argv.end(), config_.args.begin(), config_.args.end());
  // The process's environment, with the entry's variables and the exec information in place of
  // any of the same names.
  std::vector<std::string> envp;
  const auto replaced = [this](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name == "KUBERNETES_EXEC_INFO") return true;
    for (const auto& [n, v] : config_.env) {
      if (n == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // Old entries are left out because a name that stands twice in an environment has no sure
    // value for the child.
    if (!replaced(*e)) envp.emplace_back(*e);
  }
  for (const auto& [n, v] : config_.env) envp.push_back(n + "=" + v);
  envp.push_back("KUBERNETES_EXEC_INFO=" + ExecInfo());

  const Duration timeout =
      config_.timeout > Duration::zero() ? config_.timeout : Duration(kDefaultExecTimeout);
  Result<Finished> done = RunProcess(
      argv, envp, SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(timeout));
  if (!done) return Fail(Errorf("unable to run the %s: %w", Name(), done.error()));
  // Standard error goes to the log and not into the returned error. Usable only once done is known
  // to hold a result, since it reads done->err.
  const auto fail = [&](const Error& why) {
    if (!done->err.empty()) {
      logger_.Warn("the exec credential plugin failed", "command", config_.command, "user",
                   config_.user, "stderr", done->err);
    }
    return Fail(Errorf("unable to get a credential from the %s: %w", Name(), why));
  };
  // The two flags are tested before the signal; a plugin killed for its time would otherwise be
  // reported as ended by signal 9.
  if (done->timed_out) {
    return fail(
        Errorf("it did not finish within %s",
               Sprintf("%ds", std::chrono::duration_cast<std::chrono::seconds>(timeout).count())));
  }
  if (done->out_too_large) {
    return fail(Errorf("it printed more than %d bytes", kMaxOutputBytes));
  }
  if (WIFSIGNALED(done->status)) {
    return fail(Errorf("it was ended by signal %d", WTERMSIG(done->status)));
  }
  if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
    return fail(Errorf("it exited with status %d", WEXITSTATUS(done->status)));
  }
  Result<ExecCredential> cred = Parse(done->out, config_.api_version);
  if (!cred) return fail(cred.error());
  if (!done->err.empty()) {
    logger_.Info("the exec credential plugin wrote to its standard error", "command",
                 config_.command, "user", config_.user, "stderr", done->err);
  }
  return cred;
}

// The lock is held over the run, so callers that waited find the new credential and need no run of
// their own. A failed run stores nothing, so the next call tries again.
Result<std::shared_ptr<const ExecCredential>> ExecCredentials::Get() {
  std::lock_guard lock(mu_);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(SystemClock::now().time_since_epoch());
  // With an expiry at 1000 the credential is handed out up to 989, as 989 + 10 < 1000, and fetched
  // anew from 990 on.
  if (current_ && (!current_->expiry || now + kExpiryMargin < *current_->expiry)) {
    return current_;
  }
  Result<ExecCredential> cred = Run();
  if (!cred) return Fail(cred.error());
  cred->generation = ++runs_;
  current_ = std::make_shared<const ExecCredential>(std::move(*cred));
  return current_;
}

void ExecCredentials::Refused(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // If two requests sent with generation 3 are both refused, the first call drops it and Get may
  // bring 4; the second call then finds 4 and leaves it alone, which saves a needless run.
  if (current_ && current_->generation == generation) current_.reset();
}

}  // namespace tessaly::kube::rest::detail
