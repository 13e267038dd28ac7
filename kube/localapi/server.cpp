/*
 * Serves a cluster-style REST API over HTTP on top of a Store: discovery and OpenAPI documents,
 * and get, list, watch, create, update, patch and delete of stored objects. Start builds the HTTP
 * server on a thread of its own, which passes each request head to Admit and each whole request to
 * Serve. Serve calls Handle, which routes by path segments, and resource paths go on through
 * Resource (faults and audit) to ServeResource, which calls the store. An Impl holds the state
 * requests share: the store, the options, the faults and the audit file. Stop ends the thread and
 * must have run before the Impl is destroyed.
 */
#include "kube/localapi/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>

#include "apis/record/json.h"
#include "kube/client/client.h"
#include "kube/http/http_server.h"
#include "kube/localapi/admission.h"
#include "kube/localapi/discovery.h"
#include "kube/localapi/protobuf.h"
#include "kube/localapi/request.h"
#include "kube/localapi/table.h"
#include "kube/localapi/watch.h"
#include "utils/conv/hostport.h"

namespace tessaly::kube::localapi {

using nlohmann::json;
using testing::ResourceType;
using testing::Store;
using testing::StoreList;

namespace {

// The request body limit of a cluster's API server; what is stored is held to a smaller limit
// (testing::kMaxObjectBytes) by the store.
constexpr std::size_t kMaxBody = std::size_t{3} << 20;

// ---------------------------------------------------------------------------------------------
// Paths

struct Target {
  GroupVersion gv;
  // Empty for a cluster-scoped resource, and for a namespaced one addressed without a namespace.
  std::string namespace_;
  std::string plural;
  // Empty when the path names the collection; the subresource is set only together with a name.
  std::string name;
  std::string subresource;
};

// The segments of a request target's path, split before their escapes are decoded (so "%2F" is
// a character of a segment, never a separator); nullopt when a segment does not decode to one
// name ("." and ".." among them), which no resource is named.
std::optional<std::vector<std::string>> Segments(std::string_view target) {
  // The query is cut off before splitting, so a "/" inside a parameter separates nothing.
  const std::string_view path = target.substr(0, target.find('?'));
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    // Empty segments are skipped: "/api//v1/" gives "api" and "v1", just as "/api/v1" does.
    if (slash > start) {
      std::optional<std::string> segment =
          conv::DecodePathSegment(path.substr(start, slash - start));
      if (!segment) return std::nullopt;
      out.push_back(std::move(*segment));
    }
    start = slash + 1;
  }
  return out;
}

// The resource a path below /api/v1 or /apis/G/V names; `rest` is what follows the version.
std::optional<Target> ParseTarget(GroupVersion gv, const std::vector<std::string>& rest) {
  // The words "namespaces/X" are either the namespace object X or the prefix of a resource within
  // it, and the length and third segment decide. "namespaces/dev" and "namespaces/dev/status" name
  // the object; "namespaces/dev/pods" has a third segment other than "status", so it gives
  // namespace "dev" and plural "pods".
  Target t;
  t.gv = std::move(gv);
  std::size_t i = 0;
  const bool namespace_object = rest.size() <= 3 && !rest.empty() && rest[0] == "namespaces" &&
                                (rest.size() < 3 || rest[2] == "status");
  if (!namespace_object && rest.size() >= 3 && rest[0] == "namespaces") {
    t.namespace_ = rest[1];
    i = 2;
  }
  // At most plural, name and subresource may be left after the prefix:
  // "namespaces/dev/pods/p/status" has five segments, i is 2, and the remaining three fit. An
  // empty `rest` names nothing.
  if (i >= rest.size() || rest.size() - i > 3) return std::nullopt;
  t.plural = rest[i];
  if (i + 1 < rest.size()) t.name = rest[i + 1];
  if (i + 2 < rest.size()) t.subresource = rest[i + 2];
  return t;
}

// Parameters are dropped and the rest trimmed, so "application/json; charset=utf-8" compares equal
// to "application/json". The case of the letters is kept.
std::string MediaType(const HttpRequest& req) {
  std::string type = req.content_type;
  const std::size_t semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  return std::string(Trim(type));
}

// `accepted` only fills the text of the message; callers pass what their method takes, JSON for
// whole objects and the patch types for PATCH.
ApiStatus UnsupportedMediaType(std::string_view accepted) {
  return {415,
          "UnsupportedMediaType",
          Sprintf("the body of the request was in an unknown format - accepted media types "
                  "include: %v",
                  accepted),
          {}};
}

// The JSON document of a request body: JSON as it is, the protobuf form of the kinds kubectl
// sends in it; false when the answer is set to a refusal.
bool ReadBody(const HttpRequest& req, const std::string& body, HttpResponse& res,
              const GroupVersionKind& gvk, std::string& out) {
  // A request without a content type is read as JSON.
  const std::string media = MediaType(req);
  if (media.empty() || media == "application/json") {
    out = body;
    return true;
  }
  if (media == kProtobufMediaType) {
    // Two layers of outcome: an error means the bytes could not be converted and gives 400, while
    // a success holding no document falls through to the 415 below, like any other media type.
    Result<std::optional<std::string>> doc = ProtobufToJson(body, gvk);
    if (!doc) {
      SetError(res, NewBadRequest(doc.error().Message()));
      return false;
    }
    if (*doc) {
      // The first star opens the Result, the second the optional inside it.
      out = std::move(**doc);
      return true;
    }
  }
  SetStatus(res, UnsupportedMediaType("application/json"));
  return false;
}

// Answered without a token.
bool Public(std::string_view path) {
  return path == "/healthz" || path == "/readyz" || path == "/livez" || path == "/version";
}

// The loop runs over the longer length and never leaves early, so the time taken does not show how
// many leading characters agree. The shorter text is padded with zeros, which is why unequal sizes
// must start `diff` at 1: without it "ab" and "ab" followed by a NUL would compare equal.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// The user of the server's own token; the one who may set faults.
constexpr std::string_view kAdmin = "admin";

// The answer of a request a fault refuses, with the texts servers give for the code.
ApiStatus InjectedStatus(int code) {
  // Codes without a case of their own keep an empty reason and get a generic message. Only 429
  // carries a retry delay, of one second.
  ApiStatus status;
  status.code = code;
  switch (code) {
    case 429:
      status.reason = kReasonTooManyRequests;
      status.message =
          "the server has received too many requests and has asked us to try again later";
      status.details.retry_after_seconds = 1;
      break;
    case 500:
      status.reason = kReasonInternalError;
      status.message = "Internal error occurred: injected fault";
      break;
    case 503:
      status.reason = kReasonServiceUnavailable;
      status.message = "the server is currently unable to handle the request";
      break;
    case 504:
      status.reason = kReasonTimeout;
      status.message = "the server was unable to return a response in the time allotted";
      break;
    default:
      status.message = Sprintf("injected fault %d", code);
  }
  return status;
}

// The audit log's verb of a write request; empty for a read.
std::string AuditVerb(const std::string& method, bool status) {
  // The empty verb doubles as the test for a read: Resource uses it to decide whether
  // fail_after_write applies, and Audit to skip the request. A PUT to a subresource gives
  // "update/status".
  std::string verb;
  if (method == "POST") verb = "create";
  if (method == "PUT") verb = "update";
  if (method == "PATCH") verb = "patch";
  if (method == "DELETE") verb = "delete";
  if (!verb.empty() && status) verb += "/status";
  return verb;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The server

struct Server::Impl {
  // `faults` is initialized from `options`, not from the moved-from parameter, so `options` must
  // stay declared before it.
  Impl(Store& s, ServerOptions o) : store(s), options(std::move(o)), faults(options.faults) {}
  ~Impl() {
    // This body runs before the members are destroyed, `serving` among them, so the thread must
    // already be joined or it could write to a closed descriptor. ~Server calls Stop for that, and
    // the failure path of Start joins by hand.
    if (audit_fd >= 0) ::close(audit_fd);
  }

  // Every request: the debug record of it, and a Status answer for a handler that failed.
  HttpResponse Serve(const HttpRequest& req);
  // The token, from the head alone, before a body is read.
  std::optional<HttpResponse> Admit(const HttpRequest& req) const;
  // `body` is passed apart from `req`, and is the body of the same request that Serve hands on.
  void Handle(const HttpRequest& req, HttpResponse& res, const std::string& body);
  // The user a request's token names; nullopt when it names none. Without any token configured
  // every request is the admin's.
  std::optional<std::string> UserOf(const HttpRequest& req) const;
  bool Authorized(const HttpRequest& req) const { return UserOf(req).has_value(); }
  // /localapi/faults: GET shows the faults and what they did, PUT changes them (admin only).
  void FaultsEndpoint(const HttpRequest& req, HttpResponse& res, const std::string& user,
                      const std::string& body);
  // A resource request: refused by a fault or served, then recorded in the audit log.
  void Resource(const HttpRequest& req, HttpResponse& res, const Target& target,
                const std::string& body, const std::string& user);
  // Does the work of one resource request and leaves its outcome in `res`, where Audit then reads
  // the code and the stored object's metadata.
  void ServeResource(const HttpRequest& req, HttpResponse& res, const Target& target,
                     const std::string& body, const std::string& user);
  void Audit(const HttpRequest& req, const HttpResponse& res, const Target& target,
             const ResourceType& type, const std::string& user, bool injected);
  void List(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
            const Target& target);
  // Answers with the table form of `items` when the request asks for it and the kind comes from
  // a definition (whose columns it shows); false otherwise.
  bool AnswerTable(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
                   const std::vector<std::string>& items, const std::string& resource_version,
                   const std::string& continue_token);
  void Watch(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
             const Target& target, const std::string& user);
  void Delete(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
              const Target& target, const std::string& body);

  // Borrowed, not owned: it must outlive the server, whose threads use it until Stop returns.
  Store& store;
  const ServerOptions options;
  FaultInjector faults;
  // Stays -1 when no audit log is configured; Resource checks for that before calling Audit.
  int audit_fd = -1;
  // Held while one line is written, so lines of concurrent requests do not mix.
  std::mutex audit_mu;
  // Declared before `serving`, whose thread runs inside it: members are destroyed in reverse
  // order, so the thread is gone before the HTTP server is.
  std::unique_ptr<HttpServer> http;
  bool tls = false;
  std::string host;  // as clients reach it
  int port = 0;      // noted by Start once bound, for Port() and Address()
  std::jthread serving;
  // Guards `stopped` and makes callers of Stop take turns.
  std::mutex mu;
  bool stopped = false;
};

// A HEAD is run as a GET on a copy, so routing below knows no HEAD and its answer has the status a
// GET would get.
HttpResponse Server::Impl::Serve(const HttpRequest& req) {
  HttpResponse res;
  try {
    if (req.method == "HEAD") {
      HttpRequest get = req;
      get.method = "GET";
      Handle(get, res, get.body);
    } else {
      Handle(req, res, req.body);
    }
  } catch (const std::exception& e) {
    options.logger.Error("request failed", "verb", req.method, "path", req.path, "error",
                         Error::New(e.what()));
    // Whatever the handler had set before it threw is dropped, so the Status does not mix with
    // half an answer.
    res = {};
    SetStatus(
        res,
        {500, std::string(kReasonInternalError), "internal error while serving the request", {}});
  }
  options.logger.Debug("request", "verb", req.method, "path", req.path, "code", res.status);
  return res;
}

// nullopt lets the request go on; a response refuses it. Handle asks UserOf again, because it
// needs the user's name for faults, watches and the audit log, not just a yes.
std::optional<HttpResponse> Server::Impl::Admit(const HttpRequest& req) const {
  if (Public(req.path) || Authorized(req)) return std::nullopt;
  HttpResponse res;
  SetStatus(res, {401, std::string(kReasonUnauthorized), "Unauthorized", {}});
  // The refusal is given before the body is read, so what the client still sends must not be taken
  // for the start of another request.
  res.close = true;
  return res;
}

// The server's own refusals of a request it cannot read, as Status documents.
static HttpResponse Refusal(const HttpResponse& plain) {
  // A body over the limit gets a message naming it, 3 << 20 = 3145728 bytes. Other refusals keep
  // their status and plain text, without the trailing newlines, and only 400 gets a reason.
  HttpResponse res;
  if (plain.status == 413) {
    SetStatus(res, {413,
                    "RequestEntityTooLarge",
                    Sprintf("the request body is larger than the limit of %d bytes", kMaxBody),
                    {}});
  } else {
    std::string message = plain.body;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    SetStatus(
        res,
        {plain.status, plain.status == 400 ? std::string(kReasonBadRequest) : "", message, {}});
  }
  res.close = true;
  return res;
}

std::optional<std::string> Server::Impl::UserOf(const HttpRequest& req) const {
  if (options.token.empty() && options.users.empty()) return std::string(kAdmin);
  const std::string_view header = req.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // The scheme must read "Bearer" with a capital and one space after it; a header in another form
  // names no user.
  if (header.size() < kBearer.size() || header.substr(0, kBearer.size()) != kBearer) {
    return std::nullopt;
  }
  const std::string_view presented = header.substr(kBearer.size());
  std::optional<std::string> user;
  // Every token is compared, whichever matches.
  if (!options.token.empty() && ConstantTimeEqual(presented, options.token)) user = kAdmin;
  // An entry of `users` is compared after the server's own token and overwrites it, so a token
  // present in both names the user of the entry, not the admin.
  for (const auto& [token, name] : options.users) {
    if (ConstantTimeEqual(presented, token)) user = name;
  }
  return user;
}

void Server::Impl::FaultsEndpoint(const HttpRequest& req, HttpResponse& res,
                                  const std::string& user, const std::string& body) {
  // Both reading and changing need the admin. The check is by name, so with no token configured,
  // when UserOf answers "admin" for everyone, every request passes.
  if (user != kAdmin) {
    return SetStatus(res,
                     {403,
                      std::string(kReasonForbidden),
                      Sprintf("user %v may not change the faults of the server", QuoteText(user)),
                      {}});
  }
  if (req.method == "PUT") {
    // A body that does not parse leaves the faults in force untouched, as Set is reached only
    // after the parse succeeded.
    Result<localapi::Faults> parsed = ParseFaults(body, faults.Get());
    if (!parsed) return SetError(res, NewBadRequest(parsed.error().Message()));
    faults.Set(std::move(*parsed));
    options.logger.Info("faults changed", "faults", FaultsDocument(faults.Get(), faults.Counts()));
  } else if (req.method != "GET") {
    return SetMethodNotAllowed(res);
  }
  // A PUT is answered like a GET, with the faults as they are after the change and the counts so
  // far.
  SetJson(res, 200, FaultsDocument(faults.Get(), faults.Counts()));
}

// Order matters: the health and version paths answer before any user is looked up, and every path
// after them needs one. The resource paths are split from the raw target, not from `path`, so that
// an escaped slash stays inside its segment.
void Server::Impl::Handle(const HttpRequest& req, HttpResponse& res, const std::string& body) {
  const std::string& path = req.path;
  if (path == "/healthz" || path == "/readyz" || path == "/livez") {
    res.status = 200;
    res.content_type = "text/plain; charset=utf-8";
    res.body = "ok";
    return;
  }
  if (path == "/version") return SetJson(res, 200, VersionDocument());
  const std::optional<std::string> user = UserOf(req);
  if (!user) {
    return SetStatus(res, {401, std::string(kReasonUnauthorized), "Unauthorized", {}});
  }
  if (path == "/localapi/faults") return FaultsEndpoint(req, res, *user, body);
  const std::optional<std::vector<std::string>> parts = Segments(req.target);
  if (!parts) return SetNotFound(res);
  const std::vector<std::string>& segs = *parts;
  // One copy of the served types is used for the whole request, so a discovery document is built
  // from a single list even if definitions change meanwhile.
  const std::vector<ResourceType> served = store.Served();
  const bool get = req.method == "GET";
  if (segs.empty()) return SetNotFound(res);
  if (segs[0] == "openapi" && get) {
    if (segs.size() == 2 && segs[1] == "v3") {
      return SetJson(res, 200, OpenApiRoot(served, SchemasOf(store, served)));
    }
    if (segs.size() >= 3 && segs[1] == "v3") {
      // The core group has no group segment: "/openapi/v3/api/v1" has four segments and gives
      // group "" and version "v1", while "/openapi/v3/apis/apps/v1" has five and gives "apps" and
      // "v1". Other lengths are not found.
      const bool core = segs[2] == "api";
      GroupVersion gv;
      if (core && segs.size() == 4) {
        gv = {"", segs[3]};
      } else if (!core && segs[2] == "apis" && segs.size() == 5) {
        gv = {segs[3], segs[4]};
      } else {
        return SetNotFound(res);
      }
      std::optional<std::string> doc = OpenApiGroupVersion(served, gv, SchemasOf(store, served));
      if (!doc) return SetNotFound(res);
      return SetJson(res, 200, *doc);
    }
    return SetNotFound(res);
  }
  if (segs[0] == "api") {
    if (segs.size() == 1 && get) {
      // The port as bound: a request can come in before Start has returned and noted it.
      return SetJson(res, 200, CoreVersions(host, http->WaitForPort(std::chrono::milliseconds(0))));
    }
    // Also catches a bare "/api" with a method other than GET.
    if (segs.size() == 1 || segs[1] != "v1") return SetNotFound(res);
    if (segs.size() == 2 && get) {
      return SetJson(res, 200,
                     ResourceListDocument(served, {"", "v1"}, NamesOf(store, served, {"", "v1"})));
    }
    // What follows "/api/v1" is handed on, so "/api/v1/pods/p" leaves "pods" and "p". A non-GET of
    // "/api/v1" itself leaves nothing, for which ParseTarget returns nullopt, and is not found.
    std::optional<Target> t =
        ParseTarget({"", "v1"}, std::vector<std::string>(segs.begin() + 2, segs.end()));
    if (!t) return SetNotFound(res);
    return Resource(req, res, *t, body, *user);
  }
  if (segs[0] == "apis") {
    if (segs.size() == 1 && get) return SetJson(res, 200, GroupListDocument(served));
    if (segs.size() == 2 && get) {
      std::optional<std::string> doc = GroupDocument(served, segs[1]);
      if (!doc) return SetNotFound(res);
      return SetJson(res, 200, *doc);
    }
    // Reached with one or two segments only when the method is not GET.
    if (segs.size() < 3) return SetNotFound(res);
    const GroupVersion gv{segs[1], segs[2]};
    if (segs.size() == 3 && get) {
      // A group version that no served kind belongs to is 404, not an empty resource list.
      const bool known = std::any_of(served.begin(), served.end(), [&](const ResourceType& t) {
        return t.kind.group == gv.group && t.kind.version == gv.version;
      });
      if (!known) return SetNotFound(res);
      return SetJson(res, 200, ResourceListDocument(served, gv, NamesOf(store, served, gv)));
    }
    std::optional<Target> t =
        ParseTarget(gv, std::vector<std::string>(segs.begin() + 3, segs.end()));
    if (!t) return SetNotFound(res);
    return Resource(req, res, *t, body, *user);
  }
  SetNotFound(res);
}

void Server::Impl::Resource(const HttpRequest& req, HttpResponse& res, const Target& target,
                            const std::string& body, const std::string& user) {
  // An unknown resource is refused before a fault is drawn, so it neither uses up a fault nor
  // appears in the audit log.
  std::optional<ResourceType> found = store.FindResource(target.gv, target.plural);
  if (!found) return SetNotFound(res);
  // Drawn once per request; 0 means no fault, any other value is the status code to answer with.
  const int injected = faults.Draw(user);
  const bool write = !AuditVerb(req.method, false).empty();
  if (injected == 0) {
    ServeResource(req, res, target, body, user);
  } else if (write && faults.Get().fail_after_write) {
    // Done, and recorded as done; the client hears only the failure.
    ServeResource(req, res, target, body, user);
    // Must come before `res` is cleared: the line records the code and metadata of the write that
    // really happened, with "injected" true, and the client then gets the fault's code instead.
    if (audit_fd >= 0) Audit(req, res, target, *found, user, true);
    res = {};
    SetStatus(res, InjectedStatus(injected));
    return;
  } else {
    SetStatus(res, InjectedStatus(injected));
  }
  // Covers requests served normally and those refused before any write; for the latter the
  // recorded code is the injected one. Audit itself drops the reads.
  if (audit_fd >= 0) Audit(req, res, target, *found, user, injected != 0);
}

void Server::Impl::Audit(const HttpRequest& req, const HttpResponse& res, const Target& target,
                         const ResourceType& type, const std::string& user, bool injected) {
  // Reads have no verb and leave no line.
  const std::string verb = AuditVerb(req.method, !target.subresource.empty());
  if (verb.empty()) return;
  json line = {{"verb", verb},
               {"group", type.kind.group},
               {"version", type.kind.version},
               {"kind", type.kind.kind},
               {"resource", type.plural},
               {"namespace", target.namespace_},
               {"name", target.name},
               {"code", res.status},
               {"user", user},
               {"userAgent", std::string(req.Header("User-Agent"))},
               {"injected", injected}};
  // The object's metadata comes from the answer itself. A create is posted to the collection, so
  // its target has no name and the name is taken from there, which also covers names the request
  // did not give. Parsing without exceptions yields a non-object for a body that is not JSON, and
  // the line then goes out without these members.
  if (res.status >= 200 && res.status < 300) {
    const json doc = json::parse(res.body, nullptr, false);
    if (doc.is_object() && doc.contains("metadata") && doc["metadata"].is_object()) {
      const json& meta = doc["metadata"];
      if (target.name.empty()) line["name"] = meta.value("name", "");
      line["resourceVersion"] = meta.value("resourceVersion", "");
      line["uid"] = meta.value("uid", "");
    }
  }
  // One JSON document per line; dump() without an indent writes no line breaks of its own.
  const std::string text = line.dump() + "\n";
  std::lock_guard lock(audit_mu);
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text or be interrupted by a signal, so the loop goes on from
    // `done` until the whole line is out. Any other failure is logged and does not change the
    // answer to the client.
    const ssize_t n = ::write(audit_fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      options.logger.Error("unable to write the audit log", "error",
                           Error::New(std::strerror(errno)));
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void Server::Impl::ServeResource(const HttpRequest& req, HttpResponse& res, const Target& target,
                                 const std::string& body_text, const std::string& user) {
  // Looked up afresh, so a type that stopped being served since Resource found it is still
  // answered with 404.
  std::optional<ResourceType> found = store.FindResource(target.gv, target.plural);
  if (!found) return SetNotFound(res);
  const ResourceType& type = *found;
  // A cluster-scoped type under a namespace is not found. The opposite, a namespaced type without
  // a namespace, passes here.
  if (!type.namespaced && !target.namespace_.empty()) return SetNotFound(res);
  // Only "status" is known as a subresource, and only for types that have it.
  if (!target.subresource.empty() && (target.subresource != "status" || !type.status_subresource)) {
    return SetNotFound(res);
  }
  const bool status = !target.subresource.empty();
  const GroupVersionKind& gvk = type.kind;
  const std::string& method = req.method;
  // Members the kind's schema lacks and keys given twice: dropped with a warning, refused, or
  // dropped silently, as the write asks.
  std::vector<std::string> warnings;
  // `write` points at `warnings`, which must therefore live as long as the store call does;
  // `written` reads it afterwards.
  testing::WriteOptions write{.warnings = &warnings};
  std::string manager;
  // These parameters are checked before the body is looked at, so a bad one is refused without
  // touching the store. Delete reads its dryRun itself, since it may come in the body.
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    Result<testing::FieldValidation> validation =
        testing::ParseFieldValidation(req.Param("fieldValidation"));
    if (!validation) return SetError(res, validation.error());
    write.field_validation = *validation;
    Result<std::string> named = FieldManagerOf(req);
    if (!named) return SetError(res, named.error());
    manager = std::move(*named);
    write.field_manager = manager;
    write.force = ParamTrue(req, "force");
    Result<bool> dry_run = ParseDryRun(method, ParamValues(req, "dryRun"));
    if (!dry_run) return SetError(res, dry_run.error());
    write.dry_run = *dry_run;
    // The webhooks judge the object as the store would keep it.
    write.admit = AdmissionCheck(store, write.dry_run);
  }
  // The store call is the argument and has finished when this runs, so `warnings` is filled by
  // then. They are sent only with a success; a refusal carries its Status alone.
  const auto written = [&](const Result<std::string>& result, int code = 200) {
    SetResult(res, result, code);
    if (result) AddWarnings(res, warnings);
  };
  if (target.name.empty()) {
    if (method == "GET") {
      if (ParamTrue(req, "watch")) return Watch(req, res, type, target, user);
      return List(req, res, type, target);
    }
    if (method == "POST") {
      std::string body;
      // On false ReadBody has already put the refusal into `res`.
      if (!ReadBody(req, body_text, res, gvk, body)) return;
      return written(store.Create(gvk, target.namespace_, body, write), 201);
    }
    return SetMethodNotAllowed(res);
  }
  if (method == "GET") {
    Result<std::string> got = store.Get(gvk, target.namespace_, target.name);
    if (got && !status) {
      // The table form carries a resource version of its own, which for a single object is that of
      // the object.
      const json meta = json::parse(*got, nullptr, false).value("metadata", json::object());
      if (AnswerTable(req, res, type, {*got}, meta.value("resourceVersion", ""), "")) return;
    }
    return SetResult(res, got);
  }
  if (method == "PUT") {
    std::string body;
    if (!ReadBody(req, body_text, res, gvk, body)) return;
    return written(status ? store.UpdateStatus(gvk, target.namespace_, target.name, body, write)
                          : store.Update(gvk, target.namespace_, target.name, body, write));
  }
  if (method == "PATCH") {
    // For a patch the media type selects how the body is applied, so the body goes to the store as
    // received and not through ReadBody.
    const std::optional<testing::PatchType> patch = testing::ParsePatchType(MediaType(req));
    if (!patch) {
      return SetStatus(res, UnsupportedMediaType("application/json-patch+json, "
                                                 "application/merge-patch+json, "
                                                 "application/apply-patch+yaml, "
                                                 "application/strategic-merge-patch+json"));
    }
    // An apply names its manager itself: the user agent does not stand in for it.
    if (*patch == testing::PatchType::kApply) {
      // Replaces what FieldManagerOf may have taken from the User-Agent. `write.field_manager` was
      // set from the earlier text and has to be set again along with it.
      manager = Param(req, "fieldManager");
      write.field_manager = manager;
    }
    return written(
        status ? store.PatchStatus(gvk, target.namespace_, target.name, *patch, body_text, write)
               : store.Patch(gvk, target.namespace_, target.name, *patch, body_text, write));
  }
  // Deleting the status subresource falls through to 405.
  if (method == "DELETE" && !status) return Delete(req, res, type, target, body_text);
  SetMethodNotAllowed(res);
}

void Server::Impl::List(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
                        const Target& target) {
  Result<Selector> selector = ParseSelector(req);
  if (!selector) return SetError(res, selector.error());
  ListOptions list_options;
  list_options.namespace_ = target.namespace_;
  list_options.labels = selector->labels;
  testing::ListPage page;
  std::string listed_at;  // of a later page: the version of the list's first
  if (const std::string text = Param(req, "limit"); !text.empty()) {
    // The whole text must be a number in range: for "10x" from_chars stops before the end, and an
    // overflow sets `ec`, so both are refused.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), page.limit);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return SetError(res, NewBadRequest(Sprintf("invalid limit %v", QuoteText(text))));
    }
  }
  if (const std::string token = Param(req, "continue"); !token.empty()) {
    std::optional<ContinueToken> decoded = DecodeContinue(token);
    if (!decoded) return SetError(res, NewBadRequest("invalid continue token"));
    // The page starts behind the item the previous one ended with, found by its namespace and name
    // rather than by a count, so items added or removed earlier in the list do not shift it.
    page.after = std::move(decoded->after);
    listed_at = std::move(decoded->version);
  }
  // The store reads the page alone: what comes before it, and what the field selector leaves
  // out, is never written out.
  if (!selector->fields.empty()) {
    // The filter refers to `selector` without copying it; both are locals of this method and the
    // filter is only needed during the List call below.
    page.filter = [&fields = *selector](const json& doc) { return fields.Matches(doc); };
  }
  Result<StoreList> list = store.List(type.kind, list_options, page);
  if (!list) return SetError(res, list.error());
  if (!listed_at.empty()) {
    // The pages of one list answer with one version, that of the first, as a server's do: a
    // client may watch from the version of any page. What changed between the pages then comes
    // again in the watch, and none of it is missed; once the history no longer reaches back to
    // that version the watch is 410 and the client lists again. A version this store never
    // reached (its state was lost) is 410 at once.
    std::uint64_t at = 0, now = 0;
    const std::string current = list->resource_version;
    // Suppose the first page was read at version 120 and the store is now at 125: this page is
    // answered as 120. A token with version 130 is ahead of 125 and gives the expired error
    // instead.
    const auto [at_end, at_ec] =
        std::from_chars(listed_at.data(), listed_at.data() + listed_at.size(), at);
    std::from_chars(current.data(), current.data() + current.size(), now);
    if (at_ec != std::errc() || at_end != listed_at.data() + listed_at.size()) {
      return SetError(res, NewBadRequest("invalid continue token"));
    }
    if (at > now) {
      return SetError(res, NewResourceExpired(Sprintf(
                               "the list continued was read at version %s, which this server "
                               "never reached: list again from the start",
                               listed_at)));
    }
    list->resource_version = listed_at;
  }
  // Comes after the version was replaced, so each token passes on the version of the first page
  // and not that of the page it was made on.
  if (list->more_after) {
    list->continue_token = EncodeContinue({list->resource_version, *list->more_after});
  }
  if (AnswerTable(req, res, type, list->items, list->resource_version, list->continue_token)) {
    return;
  }
  SetJson(res, 200, Store::ListDocument(type, *list));
}

bool Server::Impl::AnswerTable(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
                               const std::vector<std::string>& items,
                               const std::string& resource_version,
                               const std::string& continue_token) {
  // Two conditions turn the request down here, and the caller then answers with plain JSON: no
  // table wanted, or a kind without a stored definition, whose columns would be unknown.
  if (!WantsTable(req.Header("Accept"))) return false;
  const std::optional<std::string> definition = store.Definition(type.kind);
  if (!definition) return false;
  // A missing or unreadable includeObject falls back to rows carrying the metadata only.
  SetJson(res, 200,
          TableDocument(*definition, type.kind.version, {items, resource_version, continue_token},
                        ParseRowObject(req.Param("includeObject")).value_or(RowObject::kMetadata),
                        std::chrono::system_clock::now()));
  // Set after SetJson, so this type is the one that stands.
  res.content_type = "application/json;as=Table;v=v1;g=meta.k8s.io";
  return true;
}

void Server::Impl::Watch(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
                         const Target& target, const std::string& user) {
  // Opened before anything is answered, so a bad request can still get an ordinary Status with its
  // own code; once the stream has begun the code is fixed at 200.
  Result<std::unique_ptr<WatchStream>> opened =
      WatchStream::Open(req, type, target.namespace_, user,
                        {.store = store,
                         .faults = faults,
                         .bookmark_interval = options.bookmark_interval,
                         .max_duration = options.max_watch_duration});
  if (!opened) return SetError(res, opened.error());
  // Held by shared_ptr because a lambda that captures a unique_ptr cannot be copied.
  std::shared_ptr<WatchStream> stream(std::move(*opened));
  // The stream holds its connection's thread alone (the server serves every connection on a
  // thread of its own) and no lock while it writes: the store queues each watcher's events, and a
  // client that takes no event within the write deadline loses its watch, so one that stops
  // reading holds up no other request.
  res.status = 200;
  res.content_type = "application/json;stream=watch";
  // Captures the stream, the logger and the path by value, since it runs after this method has
  // returned and may not refer to `req`.
  res.stream = [stream, logger = options.logger, path = req.path](HttpStream& out) {
    const std::stop_token stop = out.Stopping();
    // Next is given both reasons to give up waiting, the stop of the server and a client that has
    // gone. The watch ends when it returns nothing.
    while (std::optional<std::string> text =
               stream->Next(stop, [&out] { return out.ClientGone(); })) {
      if (!out.Write(*text)) {
        logger.Debug("watch ended: its client did not take an event", "path", path);
        return;
      }
    }
  };
}

void Server::Impl::Delete(const HttpRequest& req, HttpResponse& res, const ResourceType& type,
                          const Target& target, const std::string& body) {
  // The options come in the body, or in the query when there is no body.
  std::optional<std::string> policy;
  // Unset is kept apart from false, so that PropagationOf can tell an option not given from one
  // given as false.
  std::optional<bool> orphan_dependents;
  std::vector<std::string> dry_run_values;
  // When there is a body the query's options are not read at all.
  if (!body.empty()) {
    // The depth-capped reader: the body comes from outside.
    json delete_options;
    if (record::json::ParseJsonValue(body, delete_options) || !delete_options.is_object()) {
      return SetError(res, NewBadRequest("unable to decode the delete options: not a JSON object"));
    }
    // A null default makes a missing member and an explicit null the same: both leave the option
    // unset.
    const json p = delete_options.value("propagationPolicy", json());
    const json o = delete_options.value("orphanDependents", json());
    if ((!p.is_null() && !p.is_string()) || (!o.is_null() && !o.is_boolean())) {
      return SetError(res, NewBadRequest("unable to decode the delete options: propagationPolicy "
                                         "must be a string and orphanDependents a boolean"));
    }
    if (p.is_string()) policy = p.get<std::string>();
    if (o.is_boolean()) orphan_dependents = o.get<bool>();
    // Elements that are not strings are skipped. A range loop over a JSON string visits the string
    // itself once, so a bare "All" counts like a list holding it.
    for (const json& v : delete_options.value("dryRun", json::array())) {
      if (v.is_string()) dry_run_values.push_back(v.get<std::string>());
    }
    // Preconditions are checked against the stored object before it is deleted.
    const json preconditions = delete_options.value("preconditions", json::object());
    if (preconditions.is_object() && !preconditions.empty()) {
      Result<std::string> current = store.Get(type.kind, target.namespace_, target.name);
      if (!current) return SetError(res, current.error());
      const json meta = json::parse(*current, nullptr, false).value("metadata", json::object());
      // A precondition that is missing, empty or not a string is not checked. If the options ask
      // for resourceVersion "41" and the object has "42", the answer is a conflict and nothing is
      // deleted.
      for (const char* key : {"uid", "resourceVersion"}) {
        const json want = preconditions.value(key, json());
        if (!want.is_string() || want.get<std::string>().empty()) continue;
        if (meta.value(key, "") != want.get<std::string>()) {
          return SetError(res,
                          NewConflict(type.Resource(), target.name,
                                      Sprintf("Precondition failed: %s: %v, object %s: %v", key,
                                              want.get<std::string>(), key, meta.value(key, ""))));
        }
      }
    }
  } else {
    dry_run_values = ParamValues(req, "dryRun");
    if (std::optional<std::string_view> p = req.Param("propagationPolicy"))
      policy = std::string(*p);
    if (std::optional<std::string_view> o = req.Param("orphanDependents")) {
      // ParamTrue returns false both for a false value and for text that is no boolean, so the
      // accepted false texts are listed here and anything else is refused. The transparent
      // comparator lets the set be searched with a string_view.
      static const std::set<std::string, std::less<>> kFalse = {"0",     "f",     "F",
                                                                "false", "FALSE", "False"};
      const bool orphan = ParamTrue(req, "orphanDependents");
      if (!orphan && !kFalse.contains(*o)) {
        return SetError(
            res, NewBadRequest(Sprintf("orphanDependents: invalid boolean %v", QuoteText(*o))));
      }
      orphan_dependents = orphan;
    }
  }
  // From here on body and query options are treated alike.
  Result<testing::Propagation> propagation = testing::PropagationOf(policy, orphan_dependents);
  if (!propagation) return SetError(res, propagation.error());
  Result<bool> dry_run = ParseDryRun("DELETE", dry_run_values);
  if (!dry_run) return SetError(res, dry_run.error());
  // Admission comes after the options proved valid and before the store acts, so a refused delete
  // changes nothing. It is told of a dry run too.
  if (Error err = AdmitDelete(store, type, target.namespace_, target.name, *dry_run)) {
    return SetError(res, err);
  }
  SetResult(res, store.Delete(type.kind, target.namespace_, target.name, *propagation, *dry_run));
}

// ---------------------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Joins the serving thread before `impl_` is destroyed, as ~Impl requires.
Server::~Server() { Stop(); }

// Checks the options, opens the audit log, then starts the thread and waits until the port is
// bound or serving has failed. An early return destroys `impl`, which closes an audit log already
// opened.
Result<std::unique_ptr<Server>> Server::Start(Store& store, ServerOptions options) {
  auto impl = std::make_unique<Impl>(store, std::move(options));
  // `options` has been moved from, so the rest reads the copy kept in the Impl.
  const ServerOptions& o = impl->options;
  Result<std::pair<std::string, std::string>> split = conv::SplitHostPort(o.listen);
  if (!split) return Fail(split.error());
  const std::string host = std::move(split->first);
  const std::string port_text = std::move(split->second);
  int port = 0;  // noted by Start once bound, for Port() and Address()
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a number from 0 to 65535, so "8080x" and "65536" are refused. Port 0 is
  // allowed: the system then picks one, and WaitForPort below tells which.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Fail(Errorf("listen address %v: invalid port", QuoteText(o.listen)));
  }
  // True when exactly one of the two is given; both empty means plain HTTP.
  if (o.tls_cert_file.empty() != o.tls_key_file.empty()) {
    return Fail(Error::New("a TLS certificate needs its key, and the key its certificate"));
  }
  if (!o.audit_log.empty()) {
    // O_APPEND puts each write at the end of the file, so earlier records are kept. O_NOFOLLOW
    // fails if the last part of the path is a symbolic link, O_CLOEXEC keeps the descriptor from
    // programs this process starts, and the mode 0600 applies only when the file is created.
    impl->audit_fd =
        ::open(o.audit_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (impl->audit_fd < 0) {
      return Fail(Errorf("unable to open the audit log %v: %s", QuoteText(o.audit_log),
                         std::strerror(errno)));
    }
  }
  HttpServerOptions http;
  http.name = "local API server";
  http.address = o.listen;
  http.max_body = kMaxBody;
  if (!o.tls_cert_file.empty()) {
    http.tls = TlsFiles{o.tls_cert_file, o.tls_key_file};
    impl->tls = true;
  }
  http.logger = o.logger;
  // The callbacks hold a plain pointer: `impl` is moved into the Server at the end, but the object
  // it points to stays where it is and outlives its own HTTP server.
  Impl* raw = impl.get();
  http.admit = [raw](const HttpRequest& req) { return raw->Admit(req); };
  http.refusal = &Refusal;
  // Segments are split and decoded here (Segments): a path that does not decode is not found.
  http.pass_undecodable_paths = true;
  impl->http = std::make_unique<HttpServer>(
      std::move(http), [raw](const HttpRequest& req) { return raw->Serve(req); });

  // Serve reports a failure to start (an address in use, unusable TLS files) by returning.
  struct Started {
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    Error error;
  };
  // Shared with the thread, because on a normal start serving ends long after this method has
  // returned, and the thread then still writes to it.
  auto started = std::make_shared<Started>();
  // Set before the first request can be served, which reads it.
  impl->host = host.empty() || host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  // An IPv6 address needs brackets before a port can follow: listening on "::" gives "::1" above
  // and "[::1]" here, so Address can append ":8443" without ambiguity.
  if (impl->host.find(':') != std::string::npos) impl->host = "[" + impl->host + "]";
  // The jthread passes its own stop token in, so request_stop in Stop reaches the HTTP server
  // through it.
  impl->serving = std::jthread([raw, started](std::stop_token stop) {
    Error err = raw->http->Serve(stop);
    std::lock_guard lock(started->mu);
    started->ended = true;
    started->error = std::move(err);
    started->cv.notify_all();
  });
  // Takes turns of 20 ms between the two possible outcomes, a bound port and an end of serving,
  // since each is signalled in its own place.
  for (;;) {
    const int bound = impl->http->WaitForPort(std::chrono::milliseconds(20));
    if (bound > 0) {
      port = bound;
      break;
    }
    std::unique_lock lock(started->mu);
    if (started->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return started->ended; })) {
      const Error err = started->error;
      lock.unlock();
      // Joined before returning, because ~Impl closes the audit log before its members are
      // destroyed.
      impl->serving.join();
      // Serving can also end without an error before a port was seen; the general message below
      // covers that.
      if (err) return Fail(err);
      return Fail(Errorf("unable to serve on %v", o.listen));
    }
  }
  impl->port = port;
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

int Server::Port() const { return impl_->port; }

std::string Server::Address() const {
  return Sprintf("%s://%s:%d", impl_->tls ? "https" : "http", impl_->host, impl_->port);
}

// The in-process counterpart of the PUT to /localapi/faults; it works on the same faults, without
// a user to check.
void Server::SetFaults(localapi::Faults faults) { impl_->faults.Set(std::move(faults)); }

Faults Server::GetFaults() const { return impl_->faults.Get(); }

FaultCounts Server::GetFaultCounts() const { return impl_->faults.Counts(); }

// Can be called more than once. A second caller waits for the lock while the first joins, so
// whoever returns from here knows the serving thread has ended.
void Server::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->serving.request_stop();
  if (impl_->serving.joinable()) impl_->serving.join();
}

}  // namespace tessaly::kube::localapi
