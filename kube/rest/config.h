// The connection to an API server: where it is, how its certificate is checked, how we log in, and
// how fast we may talk to it.
//
//   Result<rest::Config> config = rest::LoadConfig();
//
// LoadConfig looks in the usual places, in this order:
//   1. the kubeconfig files named by $KUBECONFIG (a ":"-separated list) when it is not empty;
//   2. the in-cluster service account (KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT set);
//   3. $HOME/.kube/config.
//
// Kubeconfig files of a list are merged: for clusters, users and contexts (by name) and for
// current-context the first file that sets an entry wins; files of the list that do not exist are
// passed over. The current context names the cluster (server, certificate-authority[-data],
// insecure-skip-tls-verify, tls-server-name) and the user (client-certificate[-data],
// client-key[-data], token, tokenFile, exec). Paths are relative to the file that names them;
// *-data values are base64. Errors name the file and what is wrong, never the content of a token or
// key.
//
// A user's `exec` names a credential plugin (ExecConfig; run by exec.h): apiVersion
// client.authentication.k8s.io/v1 or v1beta1, command (a relative path with a "/" is resolved
// against the file's directory, a bare name is looked up in PATH when it runs), args, env,
// provideClusterInfo and interactiveMode (Never or IfAvailable; Always is refused, since the
// process has no terminal). Refused at load, by the name of the entry: a user with auth-provider
// or with username/password, and a cluster with proxy-url (connections go to the server directly;
// the proxy environment variables are not read).
// $TESSALY_WATCH_IDLE_TIMEOUT ("3s"; test tooling) sets watch_idle_timeout.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "utils/error/error.h"

namespace tessaly::kube::rest {

using Duration = std::chrono::nanoseconds;

// A credential plugin: a program whose output (an ExecCredential) gives the bearer token or the
// client certificate and key.
struct ExecConfig {
  std::string user;         // the kubeconfig user that names it, for messages
  std::string api_version;  // "client.authentication.k8s.io/v1" or ".../v1beta1"
  std::string command;      // a path, or a name looked up in PATH
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // added to the process's environment
  bool provide_cluster_info = false;  // the cluster's server and authority in KUBERNETES_EXEC_INFO
  Duration timeout{};                 // of one run; zero: 60 seconds
};

struct Config {
  std::string host;  // "https://host:port" or "http://host:port"
  // The certificate authority that signs the server's certificate: a PEM file or PEM bytes;
  // neither: the system's authorities.
  std::string ca_file, ca_data;
  // The client certificate and its key: PEM files or PEM bytes.
  std::string cert_file, cert_data;
  std::string key_file, key_data;
  // A bearer token, or the file holding it (read again when it changes, as a service account
  // token rotates; it wins over bearer_token).
  std::string bearer_token, bearer_token_file;
  // A credential plugin; what it gives wins over the token and client certificate above.
  std::optional<ExecConfig> exec;
  // The name the server's certificate is checked against (and sent in SNI) in place of the host.
  std::string tls_server_name;
  bool insecure = false;  // no check of the server's certificate
  double qps = 20;        // requests per second, on average; 0 or less: no limit
  int burst = 30;         // requests that may go at once
  Duration timeout{};     // per request (watches excepted); zero: 30 seconds
  // Each watch asks the server to end it after a time drawn from [watch_timeout, 2 *
  // watch_timeout) (zero: 5 minutes), and is ended by the client when nothing at all (no event,
  // no bookmark, no keep-alive) arrived for watch_idle_timeout (zero: 90 seconds).
  Duration watch_timeout{};
  Duration watch_idle_timeout{};
};

// The connection of the usual places (see above).
Result<Config> LoadConfig();

// The connection of the current context of these kubeconfig files, merged.
Result<Config> LoadKubeconfig(const std::vector<std::string>& files);

// The connection of the service account the process runs under in a cluster.
Result<Config> InClusterConfig();

// Raised (wrapped) by InClusterConfig when the process does not run in a cluster.
inline const Error ErrNotInCluster = Error::New(
    "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT "
    "must be defined");

// The directory of the service account's files: $TESSALY_SERVICE_ACCOUNT_DIR when set (test
// tooling), else "/var/run/secrets/kubernetes.io/serviceaccount".
std::string ServiceAccountDir();

// The namespace the process runs in: the "namespace" file of ServiceAccountDir().
Result<std::string> InClusterNamespace();

}  // namespace tessaly::kube::rest
