// An in-memory API server core: the objects of the served kinds as JSON documents, with the
// semantics controllers rely on. The in-process FakeClient and the HTTP local API server both serve
// one Store; every operation is thread-safe (one lock for the objects, one per watcher).
//
// What it does, as a real API server does:
//   - Kinds: only the kinds it serves (Serve, ServeScheme) are answered; any other kind is a
//     NoMatch error. A kind is namespaced or cluster-scoped, with or without a status subresource.
//   - Namespaces: a namespaced object needs a namespace. With StoreOptions::namespaces the store
//     serves the Namespace kind ("default" and "kube-system" always present, phase "Active"), a
//     create in a namespace that does not exist is NotFound (`namespaces "x" not found`), and a
//     deleted namespace takes its objects with it; without it no Namespace object has to exist.
//   - CustomResourceDefinitions (when that kind is served): storing a valid one serves the kind it
//     describes (group, names, scope, the storage version when served, else the first served one,
//     and its status subresource) and gives it the Established status; a change of version or kind
//     name moves the objects along; deleting it stops serving the kind and drops its objects
//     (their dependents are collected). Group, plural and scope cannot change.
//   - Pruning: the objects of a kind whose definition's version schema is structural keep only
//     the members the schema specifies (kube/apistore/prune.h) on every create, update, patch and
//     status write; metadata keeps the members of object metadata. What a write's body held that
//     the schema lacks, and the keys it gave twice, are warned about or refuse the write as its
//     WriteOptions ask (the request's fieldValidation). Then the nulls of members that are neither
//     nullable nor defaulted are dropped, the schema's defaults filled in, and the values judged
//     by the schema (kube/apistore/schema_check.h): a write whose values do not fit is Invalid
//     (422) with the server's causes, beside those of its name and labels. An update or patch
//     is not refused for a value it leaves as stored (one stored while the schema allowed it).
//   - Dry run (WriteOptions::dry_run, and Delete's): the write is checked as a real one and
//     answered with the object as it would be stored (a create has a uid and no
//     resourceVersion), but nothing is stored or reserved, no version is raised, no event sent.
//   - Admission (WriteOptions::admit): a create, update or patch that passed every check of the
//     store is judged, outside the lock, on the object as it would be stored; the write stores
//     that object, or is judged again when another write changed it meanwhile.
//   - Secrets: stringData is encoded into data on every write and never stored.
//   - Patch: JSON patch, JSON merge patch and strategic merge patch (kube/apistore/patch.h; the
//     strategic form is refused for kinds from definitions, as servers do), applied to the stored
//     object and written through the update path.
//   - Managers (kube/apistore/managed_fields.h): every create and update records in
//     metadata.managedFields the fields its manager (WriteOptions::field_manager) set, one
//     "Update" entry per manager, API version and subresource ("status" for status writes); an
//     update that sends no entries keeps the stored ones, one that sends them replaces them (`[]`
//     clears them). Writes of the store's own (deletion marks, the collector's) change no entry.
//   - Server-side apply (PatchType::kApply, YAML or JSON; a field manager required): creates the
//     object when it is missing, merges the configuration in (named lists item by item), removes
//     what the manager applied before and no longer does unless another manager has it, and
//     refuses a change of a field another manager has with a Conflict naming the fields and
//     managers ("Apply failed with 1 conflict: conflict with "other": .spec.x"), unless forced.
//     Lists are keyed by a definition's x-kubernetes-list-map-keys, else by "name"; no unions.
//   - Create: generateName completion (the prefix, cut to 58 characters, and 5 random characters of
//     "bcdfghjklmnpqrstvwxz2456789"), name and label validation (Invalid, with the server's texts),
//     uid, resourceVersion, creationTimestamp and generation 1 set by the server; a status sent
//     with a kind that has the status subresource is dropped. A core Service gets a cluster IP.
//   - Resource versions: one counter for the whole store, raised by every change. An update with
//     a resourceVersion other than the stored one is a Conflict. An update without one is accepted
//     (unconditional) for the core kinds and refused as Invalid for all other kinds ("must be
//     specified for an update"), which is what real servers do for custom resources.
//   - Update writes everything but the status when the kind has the status subresource (the stored
//     status is kept); UpdateStatus writes the status alone and keeps the rest. Without the
//     subresource Update writes everything and UpdateStatus is MethodNotSupported. Server-owned
//     metadata (uid, creationTimestamp, deletionTimestamp, generation) cannot be changed by a
//     write. generation is raised when anything outside metadata (and outside status, with the
//     subresource) changes. An update that changes nothing changes no version and sends no event.
//   - Delete: an object with finalizers only gets its deletionTimestamp; no finalizer may be added
//     after that (Invalid), and the update that removes the last one deletes the object. The
//     propagation policy of the request decides what becomes of the dependents (the objects whose
//     ownerReferences name the object's uid). The request marks or removes the object and is
//     answered; the collector does the rest afterwards, as a cluster's does, once
//     StoreOptions::collector_delay has passed (0: inside the request, before the answer), and
//     goes through the whole chain of dependents it finds then:
//       Background (the default): the object goes (or is marked, while finalizers hold it); once
//         it is gone, each dependent loses that owner reference, and one left with no live owner
//         is deleted in turn (through the same path, so its finalizers hold it).
//       Foreground: the object is marked and gets the "foregroundDeletion" finalizer beside its
//         own (which stay, and may be removed meanwhile); its dependents are deleted (in the
//         foreground themselves when they have dependents of their own; one with another live
//         owner only loses the reference), and the finalizer is removed once no dependent is left
//         whose reference to it has blockOwnerDeletion.
//       Orphan: the object is marked and gets the "orphan" finalizer; every dependent loses its
//         reference to it, then the finalizer is removed.
//     The object goes when its last finalizer is removed, whoever removes it; every step is a
//     watch event. A deletion without a policy keeps the one the object is being deleted with; a
//     deletion with another policy exchanges the finalizer. An object created with owner
//     references only to objects that were deleted (a controller that acted on a stale view) or
//     that are being deleted in the foreground is collected too; with `collect_dangling`, also one
//     whose owners' uids name no stored object at all. A deleted Namespace stays, marked and in
//     phase "Terminating" (no object can be created in it: Forbidden), while the collector deletes
//     its objects (their finalizers hold them); it goes when the last of them and its own
//     finalizers are gone. The collector's work still to do when the store is closed is taken up
//     again by a store opened over its state file.
//   - Services: type "ClusterIP", session affinity "None", and per port protocol "TCP" and the port
//     number as target port, each when not given; a cluster IP from the service range (sequential,
//     unique; "None" for headless, none for ExternalName); a requested IP must be free and in
//     range; the IP cannot change once set (an update that leaves it empty keeps it); it is
//     released when the Service goes.
//   - List: the objects in namespace and name order, by namespace and labels, or one page of them
//     (ListPage: after a namespace and name, a filter, a limit); only the items handed out are
//     written out, so a page costs what it holds, wherever it starts.
//   - Watch: per kind, a feed of ADDED/MODIFIED/DELETED events with their resource versions and a
//     bounded history. A watch from a version still covered gets every later event; from an older
//     one it is refused with 410 Expired ("too old resource version"); "" or "0" starts with an
//     ADDED event for each current object. A watcher whose queue outgrows its limit is closed, so
//     it watches again from the last version it saw. After a restart over a state file only the
//     current version can be watched from.
// Test tooling: error injection per verb/kind/namespace/name (N times or always), a record of the
// write requests (verb, kind, namespace/name, status code), request counts per verb, an injectable
// clock, a wait for the collector to be idle or to act now, and an optional state file (read by
// Open, rewritten atomically after every change) so a server process can be stopped and started
// again over it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <random>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kube/client/client.h"
#include "kube/object/object.h"
#include "kube/object/scheme.h"
#include "utils/error/error.h"

namespace tessaly::kube::testing {

// A served kind, as a CustomResourceDefinition describes one.
struct ResourceType {
  GroupVersionKind kind;  // the object kind
  std::string list_kind;  // "<Kind>List" when empty
  std::string plural;     // the resource name ("configmaps")
  bool namespaced = true;
  bool status_subresource = false;
  // An update without resourceVersion is accepted (true for the core kinds).
  bool unconditional_update = false;

  GroupResource Resource() const { return {kind.group, plural}; }
  GroupVersionKind ListKind() const;
  friend bool operator==(const ResourceType&, const ResourceType&) = default;
};

enum class Verb : std::uint8_t {
  kGet,
  kList,
  kWatch,
  kCreate,
  kUpdate,
  kUpdateStatus,
  kDelete,
  kPatch,
  kPatchStatus
};
inline constexpr std::size_t kVerbCount = 9;
// "get", "list", "watch", "create", "update", "update/status", "delete", "patch", "patch/status".
std::string_view VerbName(Verb verb) noexcept;

// A write request that reached the store.
struct WriteRecord {
  Verb verb = Verb::kCreate;
  GroupVersionKind kind;
  std::string namespace_;
  std::string name;       // as requested (the generated name for a create with generateName)
  std::int32_t code = 0;  // 0 when it succeeded, else the status code of the refusal
  friend bool operator==(const WriteRecord&, const WriteRecord&) = default;
};

// An injected failure: the next `times` requests (any number when negative) that match fail with
// `error` before anything is done. Empty fields of the matcher match anything.
struct Injection {
  Verb verb = Verb::kGet;
  GroupVersionKind kind;  // the kind alone, or group/version/kind
  std::string namespace_;
  std::string name;
  Error error;
  int times = -1;
};

// The two kinds the store gives a meaning of its own when it serves them: Namespaces (see
// StoreOptions::namespaces) and CustomResourceDefinitions, each of which serves the kind it
// describes while it exists.
inline const GroupVersionKind kNamespaceKind{"", "v1", "Namespace"};
inline const GroupVersionKind kCustomResourceDefinitionKind{"apiextensions.k8s.io", "v1",
                                                            "CustomResourceDefinition"};
ResourceType NamespaceType();
ResourceType CustomResourceDefinitionType();

// How a deletion treats the dependents of the object (DeleteOptions.propagationPolicy).
enum class Propagation : std::uint8_t {
  kDefault,  // none given: the policy the object is being deleted with already, else kBackground
  kBackground,
  kForeground,
  kOrphan,
};
// The finalizers of the collector's two policies.
inline constexpr std::string_view kForegroundFinalizer = "foregroundDeletion";
inline constexpr std::string_view kOrphanFinalizer = "orphan";
// The policy of a request's delete options (propagationPolicy and the older orphanDependents,
// either absent), checked as servers check them: an unknown policy, or both given, is Invalid.
Result<Propagation> PropagationOf(std::optional<std::string_view> policy,
                                  std::optional<bool> orphan_dependents);

// The body forms of a patch, by their media types.
enum class PatchType : std::uint8_t {
  kJson,            // "application/json-patch+json": a list of operations
  kMerge,           // "application/merge-patch+json": a document merged in, null removes
  kStrategicMerge,  // "application/strategic-merge-patch+json": a merge with keyed lists
  kApply,           // "application/apply-patch+yaml": server-side apply (YAML or JSON)
};
// The patch type of a Content-Type (parameters ignored); nullopt for any other media type.
std::optional<PatchType> ParsePatchType(std::string_view content_type);

// What a write does with the members its kind's schema does not specify (they are dropped from
// what is stored whatever the choice) and with keys its body gives twice.
enum class FieldValidation : std::uint8_t {
  kIgnore,  // nothing more
  kWarn,    // a warning for each
  kStrict,  // the write is refused (BadRequest) and names each
};
// The fieldValidation parameter of a request ("Ignore", "Warn", "Strict"; absent or empty:
// Warn); an unknown value is a BadRequest.
Result<FieldValidation> ParseFieldValidation(std::optional<std::string_view> value);

// A create, update or patch as it is about to be stored, for a check before it is.
struct PendingWrite {
  Verb verb = Verb::kCreate;  // kCreate, kUpdate, kUpdateStatus, kPatch or kPatchStatus
  ResourceType type;
  std::string namespace_;
  std::string name;        // the generated one for a create with generateName
  std::string object;      // as it would be stored (pruned, defaulted, server-set metadata)
  std::string old_object;  // the stored object (updates and patches)
};

// The manager of a write that names none: the product's own client calls itself so.
inline constexpr std::string_view kDefaultFieldManager = "tessaly";

// How one write is checked; the warnings it gave are appended to `warnings` when set
// (`unknown field "spec.x"`, `duplicate field "spec.y"`).
struct WriteOptions {
  FieldValidation field_validation = FieldValidation::kWarn;
  std::vector<std::string>* warnings = nullptr;
  // The managedFields entry the write is recorded in (the request's fieldManager, or its user
  // agent up to the first "/"); empty: kDefaultFieldManager. An apply needs one of its own.
  std::string_view field_manager;
  // An apply takes the fields other managers have instead of failing with a conflict.
  bool force = false;
  // The write is checked as a real one (names, schema, conflicts, `admit`) and answered with the
  // object as it would be stored, but nothing is stored: no version raised, no event.
  bool dry_run = false;
  // Called, outside the store's lock, with what the write would store once it has passed every
  // check of the store's own; an error refuses the write with it. When another write changes what
  // this one would store before it is stored, the new object is judged again.
  std::function<Error(const PendingWrite&)> admit;
  // The store's own: the round of `admit` the write belongs to.
  struct Round;
  Round* round = nullptr;
};

struct StoreOptions {
  // Serve the Namespace kind with "default" and "kube-system" present, and refuse a namespaced
  // object whose namespace does not exist (NotFound).
  bool namespaces = false;
  // The state file; empty: nothing is saved.
  std::string state_file;
  // Watch events kept per kind.
  std::size_t history_size = 1000;
  // The log of changes beside the state file is let grow to the size of the state file, and at
  // least to this, before the state file is written whole again.
  std::size_t min_log_bytes = std::size_t{4} << 20;
  // Events queued per watcher before it is closed.
  std::size_t watcher_queue_limit = 10000;
  // The range of cluster IPs.
  std::string service_cidr = "10.96.0.0/12";
  // The time of creation and deletion timestamps; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // An object created with owner references that all name uids of no stored object (a reference
  // made up, or to an owner removed before the store was loaded) is collected at once, as a
  // cluster's collector does once it has looked the owners up by uid. Off, such an owner is left
  // to the caller (tests that own objects by uids of objects they never store).
  bool collect_dangling = false;
  // The kinds of CustomResourceDefinitions whose version schema is structural keep only the
  // members their schema specifies (kube/apistore/prune.h), as a server stores them. Off, every
  // member is stored as written.
  bool prune = true;
  // How long after a request the collector does the work the request left to it (above, Delete),
  // as a loaded cluster's collector lags behind. 0: inside the request, before it is answered.
  std::chrono::milliseconds collector_delay{300};
};

struct StoreList {
  std::vector<std::string> items;  // JSON documents, sorted by namespace and name
  std::string resource_version;    // the store's version when the list was taken
  std::string continue_token;      // set by a server that hands out the list in pages
  // Of a page: the namespace and name of its last item when more items follow it.
  std::optional<std::pair<std::string, std::string>> more_after;
};

// One page of a list: the items after `after` (a namespace and name; from the first when
// unset) that pass `filter` too (when set), at most `limit` of them (0: all). The filter is called
// with each stored document under the store's lock, so it must not call the store.
struct ListPage {
  std::optional<std::pair<std::string, std::string>> after;
  std::size_t limit = 0;
  std::function<bool(const nlohmann::json&)> filter;
};

struct StoreEvent {
  EventType type = EventType::kAdded;
  std::shared_ptr<const std::string> object;  // the JSON document (shared, never changed)
  std::string resource_version;
};

// A watch on one kind. Next blocks until an event arrives, the watch is closed or `stop` is
// requested (then: ErrWatchClosed).
class StoreWatch {
 public:
  Result<StoreEvent> Next(std::stop_token stop);
  // As Next, but gives up after `timeout` with no event (nullopt).
  Result<std::optional<StoreEvent>> Wait(std::stop_token stop, std::chrono::milliseconds timeout);
  // The store's version when the watch began: once the events queued at the start are taken,
  // the watcher has seen every change of its kind up to this version.
  const std::string& StartVersion() const;
  void Close();
  ~StoreWatch();

  struct State;  // shared with the store

 private:
  friend class Store;
  explicit StoreWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Store {
 public:
  explicit Store(StoreOptions options = {});
  // A store over `options.state_file`: read when it exists (an unreadable or malformed file is an
  // error), together with the log of changes beside it ("<state file>.log"). Every change is
  // appended to the log (and flushed to disk) before the request that made it is answered; the
  // state file is written whole again (and the log emptied) when the log has grown past the size
  // of the state, or when the served kinds change. A last line cut short by a crash is left out.
  static Result<std::unique_ptr<Store>> Open(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Serves a kind (replacing an earlier entry of the same kind). A plural that another kind of the
  // group version uses is refused.
  Error Serve(ResourceType type);
  // Serves every kind of the scheme: core kinds as a real server does (Namespace and Node
  // cluster-scoped; Pod, Service, Node and Namespace with the status subresource; unconditional
  // updates), every other kind as a namespaced custom resource with the status subresource.
  Error ServeScheme(const Scheme& scheme);
  std::vector<ResourceType> Served() const;
  std::optional<ResourceType> FindKind(const GroupVersionKind& gvk) const;
  std::optional<ResourceType> FindResource(const GroupVersion& gv, std::string_view plural) const;

  // The operations of the API; `namespace_` is ignored for cluster-scoped kinds. Each returns the
  // stored JSON document (Delete: the object marked for deletion, or its last state).
  Result<std::string> Get(const GroupVersionKind& gvk, std::string_view namespace_,
                          std::string_view name);
  Result<StoreList> List(const GroupVersionKind& gvk, const ListOptions& options);
  // A page of that list: only the items of the page are written out, so a page costs what it
  // holds, wherever it starts.
  Result<StoreList> List(const GroupVersionKind& gvk, const ListOptions& options,
                         const ListPage& page);
  Result<std::string> Create(const GroupVersionKind& gvk, std::string_view namespace_,
                             std::string_view body, const WriteOptions& write = {});
  Result<std::string> Update(const GroupVersionKind& gvk, std::string_view namespace_,
                             std::string_view name, std::string_view body,
                             const WriteOptions& write = {});
  Result<std::string> UpdateStatus(const GroupVersionKind& gvk, std::string_view namespace_,
                                   std::string_view name, std::string_view body,
                                   const WriteOptions& write = {});
  // `dry_run`: checked and answered as the deletion, but nothing is deleted or marked.
  Result<std::string> Delete(const GroupVersionKind& gvk, std::string_view namespace_,
                             std::string_view name, Propagation propagation = Propagation::kDefault,
                             bool dry_run = false);
  // Applies `patch` to the stored object and writes the result through the update path
  // (`PatchStatus`: the status subresource's). A resourceVersion the patch sets is a
  // precondition. Members of the patched object its schema does not specify count as the
  // patch's unknown fields.
  Result<std::string> Patch(const GroupVersionKind& gvk, std::string_view namespace_,
                            std::string_view name, PatchType type, std::string_view patch,
                            const WriteOptions& write = {});
  Result<std::string> PatchStatus(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view name, PatchType type, std::string_view patch,
                                  const WriteOptions& write = {});
  // Events after `resource_version` of one namespace (all when empty).
  Result<std::unique_ptr<StoreWatch>> Watch(const GroupVersionKind& gvk,
                                            std::string_view namespace_,
                                            std::string_view resource_version);

  // The openAPIV3Schema of the served version of a kind from a CustomResourceDefinition, as the
  // definition holds it (JSON text); nullopt for any other kind and for a version without one.
  std::optional<std::string> Schema(const GroupVersionKind& gvk) const;
  // The stored CustomResourceDefinition that serves a kind (JSON text); nullopt for any other kind.
  std::optional<std::string> Definition(const GroupVersionKind& gvk) const;

  // The list document of a kind ({"apiVersion", "kind": "<Kind>List", "metadata", "items"}).
  static std::string ListDocument(const ResourceType& type, const StoreList& list);

  // The store's current resource version.
  std::string ResourceVersion() const;

  void Inject(Injection injection);
  void ClearInjections();
  std::vector<WriteRecord> Writes() const;
  void ClearWrites();
  // Requests per verb since the start (or the last ClearWrites).
  std::size_t Requests(Verb verb) const;
  // Waits until the collector has no work left (true), or gives up after `limit` (false).
  bool WaitCollected(std::chrono::milliseconds limit);
  // Does the collector's work now, whether due or not (its delay cut short).
  void CollectNow();

 private:
  struct Kind;
  struct Located;
  using Key = std::pair<std::string, std::string>;  // namespace, name

  Error LoadState(std::string_view text);
  // Applies the log of changes to what the state file held; lines of versions the state file had
  // already are passed over.
  Error ReplayLog(std::string_view text, std::uint64_t state_version);
  // The uid and cluster IP indexes over every stored object.
  void Reindex();
  Error SaveState();
  // Puts the changes made so far on disk: appended to the log, or a new state file.
  Error Persist();
  std::string LogPath() const { return options_.state_file + ".log"; }
  Error ServeLocked(ResourceType type);
  Result<Kind*> Begin(Verb verb, const GroupVersionKind& gvk, std::string_view namespace_,
                      std::string_view name);
  Result<std::string> Finish(Verb verb, const GroupVersionKind& gvk, std::string_view namespace_,
                             std::string_view name, Result<std::string> result);
  // `applied`: the body holds the managedFields an apply made, to be stored as they are.
  // A write with `write.admit`: what it would store is found under the lock (`preview`, which
  // stores nothing), judged outside it, and stored by `real` when nothing changed it meanwhile.
  Result<std::string> Admitted(
      PendingWrite about, const WriteOptions& write,
      const std::function<Result<std::string>(Kind&, const WriteOptions&)>& preview,
      const std::function<Result<std::string>(const WriteOptions&)>& real);
  // At the point a write stores `doc` (over `old` for an update): nullopt to go on; the answer
  // when the write is a dry run or the preview of an admission round (what the write reserved is
  // given back); a failure when it would store another object than the one admitted.
  std::optional<Result<std::string>> Hold(Kind& kind, const WriteOptions& write,
                                          const nlohmann::json& doc, const nlohmann::json* old,
                                          std::string_view name);
  Result<std::string> CreateLocked(Kind& kind, std::string_view namespace_, std::string_view body,
                                   std::string& name_out, const WriteOptions& write = {},
                                   bool applied = false);
  struct UpdateRequest;
  Result<std::string> UpdateLocked(Kind& kind, const UpdateRequest& request);
  // The stored object an update of the whole object makes of `in` over `old` (server-owned
  // metadata kept, the status kept with the subresource, generation raised on a change of
  // content); `defined`: the kind it serves, when the object is a definition.
  Result<nlohmann::json> UpdatedObject(Kind& kind, const nlohmann::json& old, nlohmann::json in,
                                       std::string_view name, std::optional<ResourceType>& defined);
  // The stored definition of a kind from a CustomResourceDefinition, and the schema of its served
  // version (null when it has none).
  const nlohmann::json* DefinitionOf(const ResourceType& type) const;
  const nlohmann::json* VersionSchema(const ResourceType& type) const;
  // The schema that a kind's objects are pruned by (kept with the kind until its definition
  // changes); null when they are not pruned.
  const nlohmann::json* PruneSchema(Kind& kind);
  // Prunes a request's object by its kind's schema and judges what was dropped and the keys
  // `raw` gives twice by `write`: a Strict write with either is refused.
  Error CheckFields(Kind& kind, nlohmann::json& object, std::string_view raw,
                    const WriteOptions& write);
  // What the values of an object refuse it for by its kind's schema (kube/apistore/
  // schema_check.h): the status alone for a `status` write, all but the status for another
  // write of a kind with the status subresource (the stored status is kept).
  std::vector<StatusCause> SchemaCauses(Kind& kind, const nlohmann::json& object, bool status,
                                        const nlohmann::json* old = nullptr);
  Result<std::string> DeleteLocked(Kind& kind, const Key& key,
                                   Propagation propagation = Propagation::kDefault);
  struct PatchRequest;
  Result<std::string> PatchAs(const GroupVersionKind& gvk, const PatchRequest& request);
  Result<std::string> PatchLocked(Kind& kind, const PatchRequest& request);
  // Server-side apply: the configuration merged into the stored object (created when missing),
  // with the managers' fields (kube/apistore/managed_fields.h).
  Result<std::string> ApplyLocked(Kind& kind, const PatchRequest& request);
  // Sets the managedFields of what a create (`old` null) or an update writes: `sent`, the
  // request's own entries (null when it sent none or writes the status), or the stored ones,
  // with the writer's entry brought up to date.
  void RecordManagers(Kind& kind, const nlohmann::json* old, nlohmann::json& doc,
                      const nlohmann::json* sent, const WriteOptions& write, bool status);
  // Serves the Namespace kind and creates "default" and "kube-system" when they are missing.
  Error EnsureNamespaces();
  Error CheckNamespace(const Kind& kind, const std::string& namespace_) const;
  // The kind a CustomResourceDefinition document describes, checked as a server checks it,
  // and against the kinds served already (`old`: the stored definition on an update).
  Result<ResourceType> DefinedKind(const nlohmann::json& crd, const nlohmann::json* old) const;
  // Serves the kind of a stored definition; objects of an earlier version or kind name move along.
  void ServeDefined(const ResourceType& type, const nlohmann::json* old);
  // Whether a served kind comes from a CustomResourceDefinition.
  bool IsDefined(const ResourceType& type) const;
  // Finishes what deletions left to do: the collector's work, the contents of deleted namespaces,
  // the kinds (and objects) of deleted definitions.
  void Settle();
  // What Finish does with it: Settle at once without a collector delay; else the kinds of deleted
  // definitions are dropped and the rest is handed to the collector's thread, due after the delay.
  void SettleOrDefer();
  // Drops the kind (and objects) of one deleted definition.
  void DropDefinition(const GroupResource& gone);
  // The collector's thread: the work handed to it, each piece once it is due.
  void RunCollector(std::stop_token stop);
  // Queues again what the collector had to do in a store read from its state file.
  void Resume();
  // A namespace being deleted whose objects are to be deleted (once, while it waits).
  void QueueNamespace(const std::string& name);
  // Whether a namespace holds any stored object.
  bool HasContents(const std::string& ns) const;
  // Removes an object for good (its dependents are queued for the collector); returns its last
  // state.
  std::shared_ptr<const std::string> Remove(Kind& kind, const Key& key);
  // The collector's work for one owner: the dependents of an owner that is gone, or being deleted
  // in the foreground, are deleted or lose the reference; those of an orphaning owner lose it;
  // the owner's own finalizer of the policy is removed when its work is done.
  void Collect(const std::string& owner_uid);
  // One dependent of `owner_uid`, whose owners went or are going: its references to them are
  // dropped while it has a live owner left, else it is deleted.
  void CollectDependent(Kind& kind, const Key& key, const std::string& owner_uid);
  // Removes one finalizer from a stored object (removing the object when it was the last).
  void DropFinalizer(Kind& kind, const Key& key, std::string_view finalizer);
  // The stored objects whose owner references name `owner_uid`, in kind and key order.
  std::vector<std::pair<Kind*, Key>> DependentsOf(const std::string& owner_uid) const;
  const nlohmann::json* FindUid(const std::string& uid) const;
  bool InForegroundDeletion(const std::string& uid) const;
  // Queues an owner for the collector (once, while it waits).
  void QueueCollect(const std::string& uid);
  // Keeps the index of dependents in step with a change of an object (`before` or `after` null
  // for a created or a removed object), and queues the owners in foreground deletion whose
  // dependent it was.
  void TrackOwners(const nlohmann::json* before, const nlohmann::json* after);
  nlohmann::json MarkDeleting(const nlohmann::json& doc) const;
  // Stores a new state of an object (or its deletion) with a new version, records the event and
  // tells the watchers; returns the stored document.
  std::shared_ptr<const std::string> Commit(Kind& kind, const Key& key, nlohmann::json doc,
                                            EventType type);
  // Records the event of a change in its kind's history and tells the kind's watchers.
  void Publish(Kind& kind, std::uint64_t version, const std::string& namespace_,
               const StoreEvent& event);
  std::uint64_t NextVersion() { return ++version_; }
  std::string Now() const;
  // The time a write is stamped with: its admission round's, so that the write stores the object
  // its webhooks judged (a second boundary between the two is no change), else now.
  std::string WriteTime(const WriteOptions& write) const;
  std::string RandomSuffix();
  std::string NewUid();
  Error AllocateClusterIp(nlohmann::json& spec, const nlohmann::json* old_spec,
                          const std::string& name);
  void ReleaseClusterIp(const nlohmann::json& doc);

  StoreOptions options_;
  mutable std::mutex mu_;
  std::map<GroupVersionKind, std::unique_ptr<Kind>> kinds_;
  std::unordered_map<std::string, std::pair<Kind*, Key>> uids_;
  // The UIDs of objects removed for good: an object created with owners that are all among them
  // is collected at once, as a cluster's collector removes dependents of owners that are gone.
  std::unordered_set<std::string> removed_uids_;
  // The uids of the objects whose owner references name each uid (the owner's), kept by Commit.
  std::unordered_map<std::string, std::set<std::string>> dependents_;
  // The owners the collector is to look at: objects that went, and objects being deleted with
  // the foreground or the orphan finalizer.
  std::vector<std::string> collect_;
  std::uint64_t version_ = 0;
  // The request being finished is tried again (Hold): it is neither counted nor recorded.
  bool retried_ = false;
  // The deletion being made is a dry run.
  bool dry_delete_ = false;
  std::vector<Injection> injections_;
  std::vector<WriteRecord> writes_;
  std::size_t requests_[kVerbCount] = {};
  std::mt19937_64 random_;
  // Cluster IPs as offsets from the range's network address.
  std::uint32_t ip_base_ = 0;
  std::uint32_t ip_size_ = 0;
  std::uint32_t ip_next_ = 1;
  std::set<std::uint32_t> ips_;
  std::vector<std::string> deleted_namespaces_;
  std::vector<GroupResource> deleted_definitions_;
  // The collector's work handed over by requests, in the order it is due, and its thread (started
  // with the first piece, stopped and joined by the destructor).
  struct Deferred {
    std::chrono::steady_clock::time_point due;
    std::vector<std::string> owners;      // for collect_
    std::vector<std::string> namespaces;  // for deleted_namespaces_
  };
  std::deque<Deferred> deferred_;
  std::condition_variable_any collector_cv_;
  std::jthread collector_;
  // The state file's log: what is to be appended, how large it is, and whether the state file is
  // to be written whole instead (at the start, and after a change of the served kinds).
  std::string log_pending_;
  std::size_t log_bytes_ = 0;
  std::size_t state_bytes_ = 0;
  bool state_due_ = true;
};

}  // namespace tessaly::kube::testing
