// The Kubernetes client as every reconciler and the manager see it.
//
// Objects are typed records (kube::Object, kube::List). The kind of an object or list is taken from
// its type metadata when both kind and apiVersion are set, else from the scheme by its C++ type
// (ResolveKind, ResolveItemKind); a type the scheme does not know is an error before anything is
// sent.
//
//   Client::Get(key, out)        reads one object into `out` (replacing its content).
//   Client::List(out, opts)      reads the objects of a kind into a list of that kind: one
//   namespace or
//                                all (empty namespace_), optionally only those whose labels hold
//                                every entry of `opts.labels` (exact match). Items come sorted by
//                                namespace and name; the list's resourceVersion is set.
//   Client::Create(obj)          stores a new object; a name left empty with generateName set gets
//   the
//                                prefix and five random characters. What the server sets (name,
//                                uid, resourceVersion, creationTimestamp, generation, defaults such
//                                as a Service's clusterIP) is written back into `obj`.
//   Client::Update(obj)          writes the whole object except its status (kinds with a status
//                                subresource); a resourceVersion older than the stored one is a
//                                Conflict. The stored result is written back into `obj`.
//   Client::UpdateStatus(obj)    writes only the status through the status subresource; the result
//   is
//                                written back into `obj`. Kinds without the subresource answer
//                                MethodNotSupported (NotFound on a real server; both mean "no
//                                status endpoint").
//   Client::Delete(obj)          deletes by namespace/name with background propagation: dependents
//                                are collected afterwards. An object with finalizers only gets its
//                                deletionTimestamp; it goes when its last finalizer is removed.
//
// Objects handed out share nothing with the client's own state. Every call takes a stop token; a
// client that talks to a server gives up on a request when it is requested.
//
// Errors: a refusal of the API server is an Error carrying an ApiStatus payload (code, reason,
// message, details), recognisable through any wrapping with IsNotFound, IsConflict, ... (they use
// As<ApiStatus>). A kind that is not served is a NoMatch payload (IsNoMatch).
//
// Informer source: ListWatcher lists a kind (one namespace or all) with the list's resource version
// and watches it from a resource version; WatchStream delivers ADDED, MODIFIED, DELETED, BOOKMARK
// and ERROR events (ERROR carries an ApiStatus, 410 Gone/Expired when the version is too old to
// watch from: list again). Objects in events are typed objects made by the scheme's factories,
// handed over with the document they were decoded from where the source has it (`raw`); an object
// that does not decode is skipped and named (UndecodableObject) rather than failing the list or
// breaking the stream.
//
// Controllers: a Reconciler takes a Request (namespace/name) and returns a ReconcileResult (requeue
// at once with back-off, or after a delay) or an error (retried with back-off). A MapFunc turns a
// watched object into the requests of the objects that care about it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::kube {

// ---------------------------------------------------------------------------------------------
// Keys and options

// Namespace and name of an object; namespace_ is empty for cluster-scoped kinds.
struct ObjectKey {
  std::string namespace_;
  std::string name;

  // "namespace/name", or the name alone without a namespace.
  std::string String() const;
  friend auto operator<=>(const ObjectKey&, const ObjectKey&) = default;
};

// The key of an object.
ObjectKey KeyOf(const Object& object);

struct ListOptions {
  std::string namespace_;                     // empty: all namespaces
  std::map<std::string, std::string> labels;  // every entry must be among the object's labels
  // The parts of each item the caller reads, each as the path of JSON keys to it ({"status"},
  // {"metadata", "labels", "team"}); empty: all of it. Each item carries at least these, its kind
  // and its identity (name, namespace, uid, resourceVersion); a reader may fill in more (the
  // informer cache decodes only these, the API and in-memory clients everything).
  std::vector<std::vector<std::string>> parts;
  // Only objects being deleted (with a deletion timestamp) are asked for. A hint: a reader may
  // leave the others out (the informer cache does, before it decodes them), so the caller still
  // looks at each item.
  bool being_deleted_only = false;
};

// ---------------------------------------------------------------------------------------------
// API status errors

// A resource of an API group: "configmaps" (core group), "provisions" of "service.qel.vorn".
struct GroupResource {
  std::string group;
  std::string resource;
  // "resource.group", or the resource alone for the core group.
  std::string String() const;
  friend auto operator<=>(const GroupResource&, const GroupResource&) = default;
};

// A kind of an API group, as invalid-object messages name it: "Kind.group" or "Kind".
struct GroupKind {
  std::string group;
  std::string kind;
  std::string String() const;
  friend auto operator<=>(const GroupKind&, const GroupKind&) = default;
};

// One reason behind a refusal, for Invalid: the field path and what is wrong with it.
struct StatusCause {
  std::string type;     // "FieldValueInvalid", "FieldValueForbidden", "FieldValueRequired", ...
  std::string message;  // "Invalid value: \"a b\": ..."
  std::string field;    // "metadata.labels"
  friend bool operator==(const StatusCause&, const StatusCause&) = default;
};

struct StatusDetails {
  std::string name;
  std::string group;
  std::string kind;  // the resource (plural) for most reasons, the kind for Invalid, as servers do
  std::string uid;
  std::vector<StatusCause> causes;
  std::int32_t retry_after_seconds = 0;
  friend bool operator==(const StatusDetails&, const StatusDetails&) = default;
};

// The status an API server answers a refused request with.
struct ApiStatus {
  std::int32_t code = 0;  // the HTTP status code
  std::string reason;     // "NotFound", "AlreadyExists", "Conflict", "Invalid", ...
  std::string message;
  StatusDetails details;
  friend bool operator==(const ApiStatus&, const ApiStatus&) = default;
};

// Reasons, with the codes the constructors below use.
inline constexpr std::string_view kReasonNotFound = "NotFound";                      // 404
inline constexpr std::string_view kReasonAlreadyExists = "AlreadyExists";            // 409
inline constexpr std::string_view kReasonConflict = "Conflict";                      // 409
inline constexpr std::string_view kReasonInvalid = "Invalid";                        // 422
inline constexpr std::string_view kReasonMethodNotAllowed = "MethodNotAllowed";      // 405
inline constexpr std::string_view kReasonBadRequest = "BadRequest";                  // 400
inline constexpr std::string_view kReasonInternalError = "InternalError";            // 500
inline constexpr std::string_view kReasonTooManyRequests = "TooManyRequests";        // 429
inline constexpr std::string_view kReasonGone = "Gone";                              // 410
inline constexpr std::string_view kReasonExpired = "Expired";                        // 410
inline constexpr std::string_view kReasonForbidden = "Forbidden";                    // 403
inline constexpr std::string_view kReasonUnauthorized = "Unauthorized";              // 401
inline constexpr std::string_view kReasonServiceUnavailable = "ServiceUnavailable";  // 503
inline constexpr std::string_view kReasonTimeout = "Timeout";                        // 504

// An error whose text is the status message and which carries the status.
Error NewApiError(ApiStatus status);

// `configmaps "x" not found`
Error NewNotFound(const GroupResource& resource, std::string_view name);
// `configmaps "x" already exists`
Error NewAlreadyExists(const GroupResource& resource, std::string_view name);
// `Operation cannot be fulfilled on provisions.service.qel.vorn "x": <message>`; the message a
// server gives for a stale version is kConflictModified.
inline constexpr std::string_view kConflictModified =
    "the object has been modified; please apply your changes to the latest version and try again";
Error NewConflict(const GroupResource& resource, std::string_view name, std::string_view message);
// `ConfigMap "x" is invalid: metadata.labels: Invalid value: ...`; several causes are listed
// between "[" and "]", separated by ", ".
Error NewInvalid(const GroupKind& kind, std::string_view name, std::vector<StatusCause> causes);
// `create is not supported on resources of kind "configmaps"`
Error NewMethodNotSupported(const GroupResource& resource, std::string_view action);
Error NewBadRequest(std::string_view message);
// `Internal error occurred: <message>`
Error NewInternal(std::string_view message);
Error NewTooManyRequests(std::string_view message, std::int32_t retry_after_seconds);
Error NewGone(std::string_view message);
// The 410 a server answers a watch from a version it no longer holds:
// `too old resource version: 3 (12)`.
Error NewResourceExpired(std::string_view message);

// A field cause of an invalid object: `Invalid value: "<value>": <detail>` at `field`.
StatusCause InvalidValue(std::string_view field, std::string_view value, std::string_view detail);

// The status carried by `err` or by an error it wraps; nullptr when there is none.
const ApiStatus* StatusOf(const Error& err) noexcept;
// The reason of the carried status, empty when there is none.
std::string_view ReasonOf(const Error& err) noexcept;

bool IsNotFound(const Error& err) noexcept;
bool IsAlreadyExists(const Error& err) noexcept;
bool IsConflict(const Error& err) noexcept;
bool IsInvalid(const Error& err) noexcept;
bool IsMethodNotSupported(const Error& err) noexcept;
bool IsBadRequest(const Error& err) noexcept;
bool IsInternalError(const Error& err) noexcept;
bool IsTooManyRequests(const Error& err) noexcept;
// Reason Gone or Expired (both 410): the version asked for is no longer held; list again.
bool IsGone(const Error& err) noexcept;

// A kind (or resource) that the server does not serve. Not an API status: the client (or the
// in-memory store) answers it without a request.
struct NoMatch {
  std::string group;
  std::string version;
  std::string kind;      // set for a kind
  std::string resource;  // set for a resource
};
// `no matches for kind "Provision" in version "service.qel.vorn/v1"`
Error NewNoKindMatch(const GroupVersionKind& gvk);
// `no matches for service.qel.vorn/v1, Resource=provisions`
Error NewNoResourceMatch(const GroupVersion& gv, std::string_view resource);
bool IsNoMatch(const Error& err) noexcept;

// ---------------------------------------------------------------------------------------------
// Kinds of objects and lists

// The kind of an object: its type metadata when kind and apiVersion are both set, else the one kind
// the scheme knows for its C++ type.
Result<GroupVersionKind> ResolveKind(const Scheme& scheme, const Object& object);
// The object kind of a list's items: from the list's type metadata when set (the list kind known to
// the scheme, else its kind without the "List" suffix), else from the scheme by the list's C++
// type.
Result<GroupVersionKind> ResolveItemKind(const Scheme& scheme, const List& list);

// An object of a list or of a watch event that does not decode into its typed record (a document
// the record refuses, such as a text where it holds a number). The source leaves it out of what it
// delivers and names it instead, so one bad object holds up neither the others of its kind nor the
// watch; the informer logs it and keeps the last state of the object that did decode.
struct UndecodableObject {
  ObjectKey key;  // from the document's metadata, as far as it can be read
  Error error;    // why it does not decode; the text names the kind and namespace/name
  // The document as received (set by DescribeUndecodable): a reconciler writes the object's status
  // from it, naming the error (WriteStatusDocument).
  std::shared_ptr<const std::string> document;
};

// ---------------------------------------------------------------------------------------------
// Client

class Reader {
 public:
  virtual ~Reader() = default;

  Error Get(const ObjectKey& key, Object& out, std::stop_token stop = {}) {
    return DoGet(key, out, stop);
  }
  // A list of the manager's client may give other controllers' objects of some kinds only as far
  // as the cache keeps them (projections, kube/manager/cache.h); a Get gives the object whole.
  Error List(kube::List& out, const ListOptions& options = {}, std::stop_token stop = {}) {
    return DoList(out, options, stop);
  }
  // The object of the key, of the kind of `of_kind`, when the version the reader holds of it does
  // not decode (Get then serves the last version that did, if any); nothing when it decodes or the
  // reader keeps no such state (only a cache does).
  std::optional<UndecodableObject> Undecodable(const ObjectKey& key, const Object& of_kind) {
    return DoUndecodable(key, of_kind);
  }

 protected:
  Reader() = default;
  virtual Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) = 0;
  virtual Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) = 0;
  virtual std::optional<UndecodableObject> DoUndecodable(const ObjectKey& key,
                                                         const Object& of_kind);
};

class Client : public Reader {
 public:
  Error Create(Object& object, std::stop_token stop = {}) { return DoCreate(object, stop); }
  Error Update(Object& object, std::stop_token stop = {}) { return DoUpdate(object, stop); }
  Error UpdateStatus(Object& object, std::stop_token stop = {}) {
    return DoUpdateStatus(object, stop);
  }
  Error Delete(const Object& object, std::stop_token stop = {}) { return DoDelete(object, stop); }
  // Writes the status of an object whose stored document does not decode into its record:
  // `document` is that document with its status replaced (ReplaceMember), sent to the status
  // subresource as an update, so its resource version guards the write as any update's; the
  // answer is not decoded. Clients that cannot write documents refuse it.
  Error WriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                            std::stop_token stop = {}) {
    return DoWriteStatusDocument(kind, document, stop);
  }
  // Writes an object whose stored document does not decode into its record, as
  // WriteStatusDocument writes its status: `document` is that document with members of its own
  // replaced (its metadata's finalizers, say), sent as an update of the object itself.
  Error WriteDocument(const GroupVersionKind& kind, const std::string& document,
                      std::stop_token stop = {}) {
    return DoWriteDocument(kind, document, stop);
  }

  // The type registry the client decodes with.
  virtual const kube::Scheme& Scheme() const = 0;

 protected:
  virtual Error DoCreate(Object& object, std::stop_token stop) = 0;
  virtual Error DoUpdate(Object& object, std::stop_token stop) = 0;
  virtual Error DoUpdateStatus(Object& object, std::stop_token stop) = 0;
  virtual Error DoDelete(const Object& object, std::stop_token stop) = 0;
  virtual Error DoWriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                                      std::stop_token stop);
  virtual Error DoWriteDocument(const GroupVersionKind& kind, const std::string& document,
                                std::stop_token stop);
};

// ---------------------------------------------------------------------------------------------
// Informer source

enum class EventType : std::uint8_t { kAdded, kModified, kDeleted, kBookmark, kError };

// "ADDED", "MODIFIED", "DELETED", "BOOKMARK", "ERROR".
std::string_view EventTypeName(EventType type) noexcept;
// The inverse of EventTypeName; nullopt for another text.
std::optional<EventType> ParseEventType(std::string_view name) noexcept;

// The depth the readers of envelopes (watch event lines, list pages, the metadata of a document)
// allow. They only check and slice the values they pass over, without recursion, so an object's
// own levels are not counted against the event or list around it: the depth limit of the record
// engine applies to each object when it is decoded on its own, and an object deeper than that is
// skipped by its key instead of failing the whole event or list.
inline constexpr int kEnvelopeDepth = 1 << 24;

// An object of `kind` whose JSON document `text` does not decode, with the key and resource version
// read from the document's metadata as far as it goes (whatever the depth of the rest); the error
// is "unable to decode <Kind> <ns>/<name>: <cause>".
struct UndecodableDocument {
  UndecodableObject object;
  std::string resource_version;
};
UndecodableDocument DescribeUndecodable(std::string_view kind, std::string_view text,
                                        const Error& cause);
// The namespace and name of a JSON document, read from its metadata as far as it goes; its
// resource version into `resource_version` when given.
ObjectKey DocumentKey(std::string_view text, std::string* resource_version = nullptr);

// The members `keys` of the JSON object `document`, in its order, as a JSON object (members that
// are not there are left out; an empty object when `document` is no object).
std::string KeepMembers(std::string_view document, std::initializer_list<std::string_view> keys);
// `document` (a JSON object) with the value of its member `key` replaced by the JSON text `value`,
// or with that member added last when it has none; nullopt when `document` is no JSON object.
std::optional<std::string> ReplaceMember(std::string_view document, std::string_view key,
                                         std::string_view value);

struct WatchEvent {
  EventType type = EventType::kAdded;
  // ADDED and MODIFIED: the object as stored; DELETED: its last state; BOOKMARK: an object of the
  // kind that holds only the resource version; ERROR: nullptr. nullptr as well when the object
  // did not decode: then `undecodable` names it.
  std::unique_ptr<Object> object;
  std::optional<UndecodableObject> undecodable;
  // The resource version the event brings the watcher to (empty for ERROR).
  std::string resource_version;
  // ERROR: the error with its ApiStatus (IsGone: list again).
  Error error;
  // ADDED, MODIFIED and DELETED: the object's JSON document as the source received it (compact, as
  // servers send it), when the source has it. The informer keeps this text rather than the typed
  // object; without it, it writes the typed object's document itself.
  std::shared_ptr<const std::string> raw;
};

// The ending of a watch stream (closed by either side, or the stop token was requested); the
// watcher watches again from the last resource version it saw.
inline const Error ErrWatchClosed = Error::New("watch closed");

class WatchStream {
 public:
  virtual ~WatchStream() = default;
  // Waits for the next event. Fails with ErrWatchClosed when the stream has ended or `stop` is
  // requested, with another error when the stream broke (a malformed event, a lost connection).
  virtual Result<WatchEvent> Next(std::stop_token stop) = 0;
  // Ends the stream and wakes a waiting Next; safe from any thread, more than once.
  virtual void Close() = 0;
};

struct ListResult {
  std::vector<std::unique_ptr<Object>> items;  // sorted by namespace and name
  std::string resource_version;                // watch from here to miss nothing
  std::vector<UndecodableObject> undecodable;  // the objects left out of `items`
  // Empty, or the JSON document of each of `items` as received, at the same index (see
  // WatchEvent::raw).
  std::vector<std::shared_ptr<const std::string>> raw;
  // Empty, or in place of `raw` the text of each of `items` in the page as received, valid only
  // while the page is handed over (ListWatcher::ListKindPages): what keeps one copies it.
  std::vector<std::string_view> texts;
};

class ListWatcher {
 public:
  virtual ~ListWatcher() = default;
  // Every object of a kind in one namespace, or in all when `namespace_` is empty.
  virtual Result<ListResult> ListKind(const GroupVersionKind& gvk, std::string_view namespace_,
                                      std::stop_token stop) = 0;
  // The same list handed over a page at a time, as the pages arrive: `page` is called with the
  // items of each page (`items`, `raw` or `texts`, and `undecodable`; each page sorted by namespace
  // and name, not the pages among themselves) and `restart` true when the list begins again and
  // what the pages before brought is void. The list's resource version, or the error that ended it.
  // Without an override: ListKind's answer as one page.
  using ListPageFn = std::function<void(ListResult& page, bool restart)>;
  virtual Result<std::string> ListKindPages(const GroupVersionKind& gvk,
                                            std::string_view namespace_, const ListPageFn& page,
                                            std::stop_token stop) {
    Result<ListResult> list = ListKind(gvk, namespace_, stop);
    if (!list) return Fail(list.error());
    std::string version = std::move(list->resource_version);
    page(*list, false);
    return version;
  }
  // The changes after `resource_version` (empty: from now). A version older than the server's
  // history gives a stream whose first event is ERROR with 410 (or fails with that error at once).
  virtual Result<std::unique_ptr<WatchStream>> WatchKind(const GroupVersionKind& gvk,
                                                         std::string_view namespace_,
                                                         std::string_view resource_version,
                                                         std::stop_token stop) = 0;
};

// ---------------------------------------------------------------------------------------------
// Reconcilers

// A request to reconcile the object with this namespace and name.
using Request = ObjectKey;

struct ReconcileResult {
  bool requeue = false;                      // run again, with the per-key back-off
  std::chrono::nanoseconds requeue_after{};  // > 0: run again after this delay (wins over requeue)
  friend bool operator==(const ReconcileResult&, const ReconcileResult&) = default;
};

class Reconciler {
 public:
  virtual ~Reconciler() = default;
  // One pass for one object. An error is retried with the growing delay; a result asks for a
  // requeue or a requeue after a delay; an empty result ends the pass for good.
  virtual Result<ReconcileResult> Reconcile(const Request& request, std::stop_token stop) = 0;
};

// Maps a watched object to the requests of the objects that depend on it.
using MapFunc = std::function<std::vector<Request>(const Object& object, std::stop_token stop)>;

}  // namespace tessaly::kube
