// localapi: the in-memory API server as a process, for running the controller manager and kubectl
// on a machine without a cluster.
//
//   localapi [--listen 127.0.0.1:0] [--state-file F] [--address-file F]
//            [--tls-cert-file F --tls-key-file F] [--tls-ca-file F] [--token-file F]
//            [--kubeconfig F] [--log-level debug|info|...] [--bookmark-interval 30s]
//            [--token-auth-file F] [--audit-log F]
//            [--fail-ratio 0.1] [--fail-codes 429,500] [--fail-seed 1] [--fail-users a,b]
//            [--cut-watches-after 2s] [--fail-after-write true|false] [--collector-delay 300ms]
//   localapi --help | -h
//
// --token-auth-file gives more clients tokens of their own, one "token,user" line each (further
// columns are ignored; blank lines and lines starting with # too); the audit log names the user
// of every write. The --fail-* options and --cut-watches-after set the faults of the server from
// the start (kube/localapi/faults.h); the admin (the token of --token-file) changes them at
// /localapi/faults.
//
// --collector-delay is how long after a deletion the garbage collector takes up its dependents (and
// a deleted namespace's objects), as a loaded cluster's collector lags behind; 0s: inside the
// request, before it is answered.
//
// It serves until SIGTERM or SIGINT and then exits 0. Once it serves, the address file gets
// "https://127.0.0.1:PORT" (http:// without TLS) and the kubeconfig file a configuration that
// reaches it (the CA is --tls-ca-file, else the serving certificate; the token of --token-file).
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/log/setup.h"
#include "kube/apistore/store.h"
#include "kube/localapi/admission.h"
#include "kube/localapi/server.h"
#include "utils/conv/duration.h"
#include "utils/file/file.h"

namespace {

using namespace tessaly;

constexpr std::size_t kMaxTokenBytes = 64 * 1024;

struct Flag {
  std::string_view name;
  std::string_view value;  // the default
  std::string_view help;
};

constexpr Flag kFlags[] = {
    {"listen", "127.0.0.1:0", "host:port to serve on (port 0: any free port)"},
    {"state-file", "", "file the store is loaded from and kept in"},
    {"address-file", "", "file that gets the server's URL once it serves"},
    {"tls-cert-file", "", "serving certificate (PEM); with --tls-key-file, HTTPS only"},
    {"tls-key-file", "", "private key of the serving certificate (PEM)"},
    {"tls-ca-file", "", "CA named in the written kubeconfig (default: the serving certificate)"},
    {"token-file", "", "bearer token of the admin; requests without a known token are refused"},
    {"kubeconfig", "", "file that gets a kubeconfig reaching the server"},
    {"log-level", "info", "trace, debug, info, warn, error or fatal"},
    {"bookmark-interval", "30s", "how often watches asking for bookmarks get one"},
    {"token-auth-file", "", "more clients' tokens, one \"token,user\" line each"},
    {"audit-log", "", "file that gets a line for every write, naming its user"},
    {"fail-ratio", "0", "share of resource requests refused (0 to 1)"},
    {"fail-codes", "429,500", "statuses of the refusals"},
    {"fail-seed", "1", "seed of the refusals' choice"},
    {"fail-users", "", "users whose requests may be refused (default: every user)"},
    {"cut-watches-after", "0s", "cut every watch in the middle of a line after this long"},
    {"fail-after-write", "false", "refuse some requests after their write is done"},
    {"collector-delay", "300ms", "how long after a deletion the collector takes up its dependents"},
};

const std::map<std::string, std::string, std::less<>>& Defaults() {
  static const std::map<std::string, std::string, std::less<>> kDefaults = [] {
    std::map<std::string, std::string, std::less<>> out;
    for (const Flag& flag : kFlags) out.emplace(flag.name, flag.value);
    return out;
  }();
  return kDefaults;
}

void PrintUsage() {
  std::string text =
      "Usage: localapi [flags]\n\n"
      "Serves an in-memory API store as an API server until SIGTERM or SIGINT.\n\nFlags:\n";
  for (const Flag& flag : kFlags) {
    std::string name = "--" + std::string(flag.name);
    name.resize(std::max<std::size_t>(name.size() + 1, 24), ' ');
    text += "  " + name + std::string(flag.help);
    if (!flag.value.empty()) text += Sprintf(" (default %s)", flag.value);
    text += "\n";
  }
  text += "  -h, --help              this text\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The options given over their defaults; `help` is set by --help or -h (the rest is not read then).
Result<std::map<std::string, std::string, std::less<>>> ParseArgs(int argc, char** argv,
                                                                  bool& help) {
  auto options = Defaults();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
      return options;
    }
    if (!arg.starts_with("--")) return Fail(Errorf("unexpected argument %v", QuoteText(arg)));
    arg.remove_prefix(2);
    std::string value;
    if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
    } else {
      if (i + 1 >= argc) return Fail(Errorf("flag needs an argument: --%v", arg));
      value = argv[++i];
    }
    auto it = options.find(arg);
    if (it == options.end()) return Fail(Errorf("unknown flag: --%v", arg));
    it->second = std::move(value);
  }
  return options;
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::absolute(path, ec);
  return ec ? path : p.string();
}

// A kubeconfig (written as JSON, which every YAML reader takes) that reaches the server.
std::string Kubeconfig(const std::string& server, const std::string& ca_file,
                       const std::string& token) {
  using nlohmann::json;
  json cluster = {{"server", server}};
  if (!ca_file.empty()) cluster["certificate-authority"] = Absolute(ca_file);
  json user = json::object();
  if (!token.empty()) user["token"] = token;
  return json{{"apiVersion", "v1"},
              {"kind", "Config"},
              {"clusters", {{{"name", "localapi"}, {"cluster", cluster}}}},
              {"users", {{{"name", "localapi"}, {"user", user}}}},
              {"contexts",
               {{{"name", "localapi"},
                 {"context",
                  {{"cluster", "localapi"}, {"user", "localapi"}, {"namespace", "default"}}}}}},
              {"current-context", "localapi"}}
             .dump(2) +
         "\n";
}

// The "token,user" lines of a token file; a line without a user is an error naming its number.
Result<std::map<std::string, std::string>> ParseTokenUsers(std::string_view text) {
  std::map<std::string, std::string> out;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t comma = line.find(',');
    const std::string_view token = line.substr(0, comma);
    std::string_view user =
        comma == std::string_view::npos ? std::string_view() : line.substr(comma + 1);
    user = user.substr(0, user.find(','));
    if (token.empty() || user.empty()) {
      return Fail(Errorf("line %d: want \"token,user\"", number));
    }
    out[std::string(token)] = std::string(user);
  }
  return out;
}

Result<kube::localapi::Faults> FaultOptions(std::map<std::string, std::string, std::less<>>& opt) {
  kube::localapi::Faults faults;
  char* end = nullptr;
  const std::string& ratio = opt["fail-ratio"];
  faults.fail_ratio = std::strtod(ratio.c_str(), &end);
  if (ratio.empty() || *end != '\0' || !(faults.fail_ratio >= 0 && faults.fail_ratio <= 1)) {
    return Fail(Errorf("--fail-ratio: %v is not a number from 0 to 1", QuoteText(ratio)));
  }
  Result<std::vector<int>> codes = kube::localapi::ParseFailCodes(opt["fail-codes"]);
  if (!codes) return Fail(Errorf("--fail-codes: %w", codes.error()));
  faults.fail_codes = std::move(*codes);
  const std::string& seed = opt["fail-seed"];
  faults.seed = std::strtoull(seed.c_str(), &end, 10);
  if (seed.empty() || *end != '\0' || seed.front() == '-') {
    return Fail(Errorf("--fail-seed: %v is not a whole number", QuoteText(seed)));
  }
  for (std::string_view users = opt["fail-users"]; !users.empty();) {
    const std::size_t comma = users.find(',');
    if (comma != 0) faults.users.emplace_back(users.substr(0, comma));
    users = comma == std::string_view::npos ? std::string_view() : users.substr(comma + 1);
  }
  Result<conv::Duration> cut = conv::ParseDuration(opt["cut-watches-after"]);
  if (!cut || cut->count() < 0) {
    return Fail(
        Errorf("--cut-watches-after: %v is not a duration", QuoteText(opt["cut-watches-after"])));
  }
  faults.cut_watches_after = std::chrono::duration_cast<std::chrono::milliseconds>(*cut);
  const std::string& after = opt["fail-after-write"];
  if (after != "true" && after != "false") {
    return Fail(Errorf("--fail-after-write: %v is neither true nor false", QuoteText(after)));
  }
  faults.fail_after_write = after == "true";
  return faults;
}

int Fatal(const Error& err) {
  std::fprintf(stderr, "localapi: %s\n", err.Message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

namespace {

// The token of --token-file, without the line end and blanks after it.
Result<std::string> ReadToken(const std::string& path) {
  Result<std::string> text = file::ReadFile(path, kMaxTokenBytes);
  if (!text) return Fail(Errorf("unable to read the token file: %w", text.error()));
  std::string token = std::move(*text);
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  if (token.empty()) return Fail(Errorf("the token file %v is empty", path));
  return token;
}

// The store the server serves, over its state file when one is given, with the kinds served
// from the start.
Result<std::unique_ptr<kube::testing::Store>> OpenStore(const std::string& state_file,
                                                        std::chrono::milliseconds collector_delay) {
  kube::testing::StoreOptions store_options;
  store_options.state_file = state_file;
  store_options.collector_delay = collector_delay;
  store_options.namespaces = true;
  store_options.collect_dangling = true;
  Result<std::unique_ptr<kube::testing::Store>> store = kube::testing::Store::Open(store_options);
  if (!store) return Fail(store.error());
  for (const kube::testing::ResourceType& type : kube::localapi::DefaultKinds()) {
    if (Error err = (*store)->Serve(type)) return Fail(std::move(err));
  }
  // Webhooks registered as in a cluster judge the writes (admission.h).
  if (Error err = (*store)->Serve(kube::localapi::ValidatingWebhookConfigurationType())) {
    return Fail(std::move(err));
  }
  return store;
}

}  // namespace

int main(int argc, char** argv) {
  // The signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  bool help = false;
  Result<std::map<std::string, std::string, std::less<>>> parsed = ParseArgs(argc, argv, help);
  if (!parsed) {
    std::fprintf(stderr, "localapi: %s\n", parsed.error().Message().c_str());
    std::_Exit(2);
  }
  if (help) {
    PrintUsage();
    std::_Exit(0);
  }
  auto& opt = *parsed;
  if (Error err = log::SetupLogger(opt["log-level"], "stderr", "text", "")) return Fatal(err);
  const log::Logger& logger = log::PackageLogger();

  std::string token;
  if (!opt["token-file"].empty()) {
    Result<std::string> read = ReadToken(opt["token-file"]);
    if (!read) return Fatal(read.error());
    token = std::move(*read);
  }

  std::map<std::string, std::string> users;
  if (!opt["token-auth-file"].empty()) {
    Result<std::string> text = file::ReadFile(opt["token-auth-file"], kMaxTokenBytes);
    if (!text) return Fatal(Errorf("unable to read the token auth file: %w", text.error()));
    Result<std::map<std::string, std::string>> listed = ParseTokenUsers(*text);
    if (!listed)
      return Fatal(Errorf("token auth file %v: %w", opt["token-auth-file"], listed.error()));
    users = std::move(*listed);
  }
  Result<kube::localapi::Faults> faults = FaultOptions(opt);
  if (!faults) return Fatal(faults.error());

  Result<conv::Duration> collector_delay = conv::ParseDuration(opt["collector-delay"]);
  if (!collector_delay || collector_delay->count() < 0) {
    return Fatal(
        Errorf("--collector-delay: %v is not a duration", QuoteText(opt["collector-delay"])));
  }
  Result<std::unique_ptr<kube::testing::Store>> store = OpenStore(
      opt["state-file"], std::chrono::duration_cast<std::chrono::milliseconds>(*collector_delay));
  if (!store) return Fatal(store.error());

  kube::localapi::ServerOptions server_options;
  // How often a quiet watch that asked for bookmarks gets one (shorter in tests that hold
  // watches to a short idle limit).
  Result<conv::Duration> bookmarks = conv::ParseDuration(opt["bookmark-interval"]);
  if (!bookmarks) return Fatal(Errorf("--bookmark-interval: %w", bookmarks.error()));
  if (*bookmarks < std::chrono::milliseconds(10)) {
    return Fatal(Errorf("--bookmark-interval: %s is shorter than 10ms", opt["bookmark-interval"]));
  }
  server_options.bookmark_interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(*bookmarks);
  server_options.listen = opt["listen"];
  server_options.tls_cert_file = opt["tls-cert-file"];
  server_options.tls_key_file = opt["tls-key-file"];
  server_options.token = token;
  server_options.users = std::move(users);
  server_options.audit_log = opt["audit-log"];
  server_options.faults = std::move(*faults);
  server_options.logger = logger;
  Result<std::unique_ptr<kube::localapi::Server>> server =
      kube::localapi::Server::Start(**store, std::move(server_options));
  if (!server) return Fatal(server.error());
  const std::string address = (*server)->Address();

  if (!opt["kubeconfig"].empty()) {
    const std::string ca = !opt["tls-ca-file"].empty() ? opt["tls-ca-file"] : opt["tls-cert-file"];
    if (Error err = file::WriteFileAtomic(opt["kubeconfig"], Kubeconfig(address, ca, token),
                                          S_IRUSR | S_IWUSR)) {
      return Fatal(Errorf("unable to write the kubeconfig: %w", err));
    }
  }
  if (!opt["address-file"].empty()) {
    if (Error err = file::WriteFileAtomic(opt["address-file"], address + "\n",
                                          S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)) {
      return Fatal(Errorf("unable to write the address file: %w", err));
    }
  }
  logger.Info("serving", "address", address);

  int sig = 0;
  sigwait(&signals, &sig);
  logger.Info("stopping", "signal", sig == SIGTERM ? "terminated" : "interrupt");
  (*server)->Stop();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}
