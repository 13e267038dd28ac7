// The local API server: the in-memory Store served over HTTP(S) the way a Kubernetes API server
// answers, so that the real binary and kubectl can run on a machine without a cluster.
//
//   /version, /healthz, /readyz, /livez      (answered without a token)
//   /api, /api/v1, /apis, /apis/G, /apis/G/V  discovery (plain JSON; clients asking for the
//                                             aggregated form fall back to it)
//   /openapi/v3, /openapi/v3/<gv>             a document per group version with the schema of
//                                             each kind (a definition's own, an open object for
//                                             the core kinds) and its operations, the writes
//                                             with the fieldValidation parameter, so kubectl
//                                             explains the kinds and leaves the checking of
//                                             fields to the server
//   .../[namespaces/NS/]PLURAL[/NAME[/status]] GET (one, list, ?watch), POST, PUT, PATCH, DELETE
//
// Kinds from definitions are listed in discovery with the definitions' short names and
// categories; a get, list or watch of one that asks for the table form (Accept: ...;as=Table)
// gets it with the columns the definition declares (table.h).
//
// Writes of kinds with structural schemas are pruned by the store; fieldValidation ("Ignore",
// "Warn" when absent, "Strict") decides whether the fields a write's body held that its schema
// lacks, and its keys given twice, refuse it (400) or come back as Warning headers
// (`299 - "unknown field \"spec.x\""`, one per field).
// Their values are judged by the schema (422 Invalid). dryRun=All (in the query, or in a
// deletion's options) checks a write as a real one and answers it without storing anything; any
// other value is refused (422). Validating webhooks see the object as the store would keep it.
//
// Lists and watches take labelSelector ("k=v", "k==v", joined by ",") and fieldSelector (the
// same form, over any dotted field path: metadata.name, involvedObject.uid); lists also limit
// and continue, every page of a list with the version of its first. A watch streams one JSON event
// per line (with selectors, an object that stops matching is DELETED for the watcher and one that
// starts matching is ADDED): from resourceVersion (410 Expired as an ERROR event when the version
// is too old), BOOKMARK events now and then when allowWatchBookmarks is set, ended after
// timeoutSeconds (30 minutes at most). Refusals are Status documents with the HTTP code of the
// status. The token is checked before a body is read; a body over 3 MiB is refused (413) whatever
// its framing, and so is an object that would be stored larger than the store's limit (a patched
// one included). Paths are split before their escapes are decoded; a segment that decodes to "/",
// ".", ".." is not found.
//
// It is served by kube::HttpServer: a thread per connection, so a watch holds its own connection
// and nothing of other requests; a request's head and body must arrive within 5 s and a
// kept-alive connection is closed after 2 s without a new request; a head with two
// Content-Lengths or with Content-Length and Transfer-Encoding is refused (400); Range headers are
// ignored.
//
// For tests of clients: faults (faults.h) refuse a share of the resource requests with 429 or 5xx
// and cut watch streams; the admin reads and sets them at /localapi/faults (GET, PUT with the
// JSON object of faults.h). Write requests can be recorded in an audit log, each with its user.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "kube/apistore/store.h"
#include "kube/localapi/faults.h"
#include "utils/error/error.h"

namespace tessaly::kube::localapi {

struct ServerOptions {
  // host:port; port 0 picks a free one.
  std::string listen = "127.0.0.1:0";
  // HTTPS with this certificate and key (PEM files), TLS 1.2 or later; plain HTTP when empty.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Every request but the health and version ones must carry "Authorization: Bearer <token>";
  // empty: no check.
  std::string token;
  // How often an idle watch that asked for bookmarks gets one.
  std::chrono::milliseconds bookmark_interval{std::chrono::seconds(30)};
  // Watches without timeoutSeconds end after this long (and none lasts longer).
  std::chrono::seconds max_watch_duration{std::chrono::minutes(30)};
  // More clients, each with a token of its own: token to user name. The user of `token` is
  // "admin"; the users of these tokens are named in the audit log and can be given faults, but
  // only the admin may set faults.
  std::map<std::string, std::string> users;
  // When set, every write request (create, update, patch, delete, their status forms) is appended
  // to this file as one JSON line once it is answered: {"verb", "group", "version", "kind",
  // "resource", "namespace", "name", "code", "user", "userAgent", "resourceVersion", "uid",
  // "injected"} (the name of a created object as the server gave it; "injected" when a fault
  // refused the request; a write a fault answered only after it was done is recorded with the
  // code it was done with).
  std::string audit_log;
  // The faults shown to clients from the start (faults.h); changed with SetFaults or at
  // /localapi/faults.
  Faults faults;
  // Requests are logged at debug level, one line each.
  log::Logger logger;
};

// The kinds the server serves from the start: the core kinds (Namespace, ConfigMap, Secret,
// Service, Endpoints, Pod, Event), coordination.k8s.io/v1 Lease and apiextensions.k8s.io/v1
// CustomResourceDefinition. Every other kind arrives through a CustomResourceDefinition.
std::vector<testing::ResourceType> DefaultKinds();

class Server {
 public:
  // Starts serving `store` (which must outlive the server) on a thread of its own. The store
  // should check namespaces (StoreOptions::namespaces), as a real server does.
  static Result<std::unique_ptr<Server>> Start(testing::Store& store, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port it listens on, and "https://127.0.0.1:PORT" (http:// without TLS).
  int Port() const;
  std::string Address() const;

  // The faults in force (and what they did); Set starts their generator again from the seed.
  void SetFaults(Faults faults);
  Faults GetFaults() const;
  FaultCounts GetFaultCounts() const;

  // Stops listening, ends every watch and waits for the requests in flight. More than once is fine.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::kube::localapi
