// localapi: the in-memory API server as a process, for running the controller manager and kubectl
// on a machine without a cluster.
//
//   localapi [--listen 127.0.0.1:0] [--state-file F] [--address-file F]
//            [--tls-cert-file F --tls-key-file F] [--tls-ca-file F] [--token-file F]
//            [--kubeconfig F] [--log-level debug|info|...] [--bookmark-interval 30s]
//
// It serves until SIGTERM or SIGINT and then exits 0. Once it serves, the address file gets
// "https://127.0.0.1:PORT" (http:// without TLS) and the kubeconfig file a configuration that
// reaches it (the CA is --tls-ca-file, else the serving certificate; the token of --token-file).
#include <pthread.h>
#include <sys/stat.h>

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
#include "kube/localapi/admission.h"
#include "kube/localapi/server.h"
#include "kube/testing/store.h"
#include "utils/conv/duration.h"
#include "utils/file/file.h"

namespace {

using namespace tessaly;

constexpr std::size_t kMaxTokenBytes = 64 * 1024;

const std::map<std::string, std::string, std::less<>>& Defaults() {
  static const std::map<std::string, std::string, std::less<>> kDefaults = {
      {"listen", "127.0.0.1:0"}, {"state-file", ""},   {"address-file", ""},
      {"tls-cert-file", ""},     {"tls-key-file", ""}, {"tls-ca-file", ""},
      {"token-file", ""},        {"kubeconfig", ""},   {"log-level", "info"},
      {"bookmark-interval", "30s"}};
  return kDefaults;
}

Result<std::map<std::string, std::string, std::less<>>> ParseArgs(int argc, char** argv) {
  auto options = Defaults();
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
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
std::string Kubeconfig(const std::string& server, const std::string& ca_file, const std::string& token) {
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
                 {"context", {{"cluster", "localapi"}, {"user", "localapi"}, {"namespace", "default"}}}}}},
              {"current-context", "localapi"}}
             .dump(2) +
         "\n";
}

int Fatal(const Error& err) {
  std::fprintf(stderr, "localapi: %s\n", err.Message().c_str());
  std::fflush(stderr);
  std::_Exit(1);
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

  Result<std::map<std::string, std::string, std::less<>>> parsed = ParseArgs(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "localapi: %s\n", parsed.error().Message().c_str());
    std::_Exit(2);
  }
  auto& opt = *parsed;
  if (Error err = log::SetupLogger(opt["log-level"], "stderr", "text", "")) return Fatal(err);
  const log::Logger& logger = log::PackageLogger();

  std::string token;
  if (!opt["token-file"].empty()) {
    Result<std::string> text = file::ReadFile(opt["token-file"], kMaxTokenBytes);
    if (!text) return Fatal(Errorf("unable to read the token file: %w", text.error()));
    token = *text;
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
      token.pop_back();
    }
    if (token.empty()) return Fatal(Errorf("the token file %v is empty", opt["token-file"]));
  }

  kube::testing::StoreOptions store_options;
  store_options.state_file = opt["state-file"];
  store_options.namespaces = true;
  Result<std::unique_ptr<kube::testing::Store>> store = kube::testing::Store::Open(store_options);
  if (!store) return Fatal(store.error());
  for (const kube::testing::ResourceType& type : kube::localapi::DefaultKinds()) {
    if (Error err = (*store)->Serve(type)) return Fatal(err);
  }
  // Webhooks registered as in a cluster judge the writes (admission.h).
  if (Error err = (*store)->Serve(kube::localapi::ValidatingWebhookConfigurationType())) {
    return Fatal(err);
  }

  kube::localapi::ServerOptions server_options;
  // How often a quiet watch that asked for bookmarks gets one (shorter in tests that hold
  // watches to a short idle limit).
  Result<conv::Duration> bookmarks = conv::ParseDuration(opt["bookmark-interval"]);
  if (!bookmarks) return Fatal(Errorf("--bookmark-interval: %w", bookmarks.error()));
  if (*bookmarks < std::chrono::milliseconds(10)) {
    return Fatal(Errorf("--bookmark-interval: %s is shorter than 10ms", opt["bookmark-interval"]));
  }
  server_options.bookmark_interval = std::chrono::duration_cast<std::chrono::milliseconds>(*bookmarks);
  server_options.listen = opt["listen"];
  server_options.tls_cert_file = opt["tls-cert-file"];
  server_options.tls_key_file = opt["tls-key-file"];
  server_options.token = token;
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
    if (Error err = file::WriteFileAtomic(opt["address-file"], address + "\n", S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH)) {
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
