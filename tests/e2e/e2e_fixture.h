// The pieces of an end-to-end run: throw-away certificates, the local API server with a bearer
// token and a state file, kubectl and tessaly processes against it, and their HTTP endpoints.
// Everything listens on 127.0.0.1 at ports chosen at run time and is stopped by the fixture.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/certs.h"
#include "tests/support/process.h"

namespace tessaly::e2e {

using namespace std::chrono_literals;

// Polls `condition` every 50 ms until it holds; false after `limit`.
// A Provision of the sample Definition named `name` in the namespace "shop", with the setting the
// sample's schema requires.
std::string ProvisionYaml(const std::string& name);

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 30s);

// An HTTP(S) answer fetched with curl; status 0 when nothing answered.
struct Answer {
  int status = 0;
  std::string body;
};
// GET (or POST `body` as JSON when given) through curl; `ca` verifies an HTTPS server.
Answer Curl(const std::string& url, const std::string& ca = "",
            const std::optional<std::string>& body = std::nullopt,
            const std::vector<std::string>& extra = {});

// The value of the sample of `metric` whose labels include every pair of `labels`; nullopt when no
// sample matches. Values of several matching samples are added up.
std::optional<double> MetricValue(const std::string& exposition, const std::string& metric,
                                  const std::map<std::string, std::string>& labels = {});

class Environment {
 public:
  // Makes the certificates (CA, API server, webhook server) and the token in a new directory.
  Environment();

  const std::string& Dir() const { return dir_.path(); }
  const testing::TestCa& Ca() const { return ca_; }
  std::string WebhookCertDir() const { return dir_.path() + "/webhook-certs"; }

  // Starts the local API server (on `port` when > 0, else on a free port) over the state file of
  // this environment and waits until it serves; the kubeconfig for it is KubeconfigPath().
  // `extra_args` go to localapi after the others.
  void StartApi(int port = 0, const std::vector<std::string>& extra_args = {});
  // Ends the API server with `sig` (SIGKILL: as a crash).
  void StopApi(int sig);
  int ApiPort() const { return api_port_; }
  std::string KubeconfigPath() const { return dir_.path() + "/kubeconfig"; }

  // kubectl with the environment's kubeconfig.
  testing::ProcessResult Kubectl(std::vector<std::string> args, const std::string& stdin_data = "");
  // kubectl that must succeed; the test fails otherwise. Returns its standard output.
  std::string MustKubectl(std::vector<std::string> args, const std::string& stdin_data = "");

 private:
  testing::TempDir dir_;
  testing::TestCa ca_;
  std::optional<testing::BackgroundProcess> api_;
  int api_port_ = 0;
  int api_starts_ = 0;
};

// One tessaly process against an environment's API server, with its servers on free ports.
class Tessaly {
 public:
  Tessaly(Environment& env, std::string name, std::vector<std::string> extra_args = {},
          std::map<std::string, std::string> extra_env = {});
  ~Tessaly();

  int MetricsPort() const { return metrics_port_; }
  int HealthPort() const { return health_port_; }
  int WebhookPort() const { return webhook_port_; }
  std::string LogPath() const { return log_path_; }
  std::string Log() const;
  bool Running() { return process_ && process_->Running(); }

  // The /metrics exposition; empty when it does not answer.
  std::string Metrics() const;
  // Successful reconciles of a controller so far (0 when the metrics do not answer).
  double Reconciles(const std::string& controller) const;
  // 1 while this process leads, 0 while it waits; nullopt when the metrics do not answer.
  std::optional<double> Leading() const;
  // Stops the process with `sig`; the result of its ending.
  testing::ProcessResult Stop(int sig = 15);

 private:
  std::optional<testing::BackgroundProcess> process_;
  std::string log_path_;
  int metrics_port_ = 0;
  int health_port_ = 0;
  int webhook_port_ = 0;
};

}  // namespace tessaly::e2e
