// Credentials from a kubeconfig user's credential plugin (ExecConfig, config.h).
//
// The plugin runs as a child process (posix_spawn with an argument vector, never a shell), with
// the process's environment, the entry's env added, stdin from /dev/null and KUBERNETES_EXEC_INFO
// holding an ExecCredential of the asked apiVersion with spec.interactive false (and spec.cluster:
// server, certificate-authority-data, tls-server-name, insecure-skip-tls-verify when the entry
// asks for the cluster's information). What it prints must be an ExecCredential of that same
// apiVersion whose status holds a token, or clientCertificateData and clientKeyData (PEM), or
// both, and may hold an expirationTimestamp (RFC 3339). A run that fails to start, exits other
// than 0, outlasts its time limit (ExecConfig::timeout, 60 s when zero; the plugin is then killed)
// or prints anything else fails with an error naming the command and the user, never what it
// printed. Its standard error (up to 4 KiB) goes to the log.
//
// The credential is kept until 10 seconds before its expiry (for ever when it has none); a
// request the server refused as unauthorized, or a client certificate and key that do not make a
// TLS client, marks the credential as used up, so that the next request runs the plugin again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log/log.h"
#include "kube/rest/config.h"
#include "utils/error/error.h"

namespace tessaly::kube::rest::detail {

struct ExecCredential {
  std::string token;
  std::string cert_pem, key_pem;
  std::optional<std::chrono::seconds> expiry;  // since the Unix epoch (far dates do not overflow)
  std::uint64_t generation = 0;                // counts the plugin's successful runs
};

// What a plugin is told of the cluster when it asks for it.
struct ExecClusterInfo {
  std::string server;
  std::string ca_pem;  // the authority's PEM bytes, if any
  std::string tls_server_name;
  bool insecure = false;
};

class ExecCredentials {
 public:
  ExecCredentials(ExecConfig config, ExecClusterInfo cluster, log::Logger logger);

  // The credential to send: the one kept while it is valid, else a new one from the plugin (one
  // run at a time; callers in the meantime wait for it).
  Result<std::shared_ptr<const ExecCredential>> Get();
  // The server refused the credential of `generation`: the next Get runs the plugin again,
  // unless a newer credential came meanwhile.
  void Refused(std::uint64_t generation);

  // "plugin /path/to/cmd of user \"name\"", for messages.
  std::string Name() const;

 private:
  Result<ExecCredential> Run();
  std::string ExecInfo() const;

  const ExecConfig config_;
  const ExecClusterInfo cluster_;
  const log::Logger logger_;
  std::mutex mu_;
  std::shared_ptr<const ExecCredential> current_;
  std::uint64_t runs_ = 0;
};

}  // namespace tessaly::kube::rest::detail
