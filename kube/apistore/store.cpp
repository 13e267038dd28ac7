/*
 * Holds API objects in memory by kind and answers get, list, watch, create, update, patch and
 * delete as an API server would, with optional persistence to a state file and a change log.
 * Public methods lock mu_, and Begin counts the request and applies injected errors before the
 * kind is looked up. Writes then go through a Locked method, which validates and reaches Commit,
 * where the object gets a new version, a log line and a history entry and is pushed to the
 * watchers. Finish runs Settle for follow-up work such as garbage collection, records the write
 * and saves it.
 */
#include "kube/apistore/store.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "apis/record/json.h"
#include "kube/apistore/encoding.h"
#include "kube/apistore/patch.h"
#include "kube/apistore/prune.h"
#include "kube/apistore/validation.h"
#include "utils/file/file.h"

namespace tessaly::kube::testing {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Watchers

struct StoreWatch::State {
  // Guards queue and closed. Commit takes it while holding the store's mu_, so code that holds
  // this mutex must not call back into the store. The fields below closed are filled by
  // Store::Watch before the state is shared and only read afterwards, so they need no lock.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<StoreEvent> queue;
  bool closed = false;
  std::string namespace_;  // empty: all
  std::size_t limit = 0;
  std::string start_version;

  // Queues an event; a watcher that has fallen too far behind is closed (it keeps what it has).
  void Push(const StoreEvent& event) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      // Only pushed events are measured against the limit; the events that Watch queues at the
      // start are added directly. With a limit of 2 and two unread events, the third push closes
      // the watcher and that event is lost to it, while the two can still be read.
      if (queue.size() >= limit) {
        closed = true;
      } else {
        queue.push_back(event);
      }
    }
    // Notified after the mutex is released, so a woken reader does not run straight into a lock
    // that is still held.
    cv.notify_all();
  }
  void Close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      // Unlike an overflow, an explicit close throws away what is queued, so a reader sees the end
      // at its next call.
      queue.clear();
    }
    cv.notify_all();
  }
};

// Blocks until an event, a close or a stop request. An overflowed watcher goes on delivering its
// queued events and reports ErrWatchClosed once they are used up, at which point the client has to
// watch again.
Result<StoreEvent> StoreWatch::Next(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, stop, [&] { return !state_->queue.empty() || state_->closed; });
  // A stop request wins over a queued event; the event stays in the queue for a later call.
  if (stop.stop_requested() || state_->queue.empty()) return Fail(ErrWatchClosed);
  StoreEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return event;
}

// Like Next but bounded in time, with three outcomes: an event, an empty optional when the time
// ran out on an open watch, or ErrWatchClosed.
Result<std::optional<StoreEvent>> StoreWatch::Wait(std::stop_token stop,
                                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  const bool ready = state_->cv.wait_for(lock, stop, timeout,
                                         [&] { return !state_->queue.empty() || state_->closed; });
  // Checked before ready, because a stop also ends wait_for with a false predicate and would
  // otherwise look like a timeout.
  if (stop.stop_requested()) return Fail(ErrWatchClosed);
  if (!ready) return std::optional<StoreEvent>();
  // Ready with an empty queue can only mean closed, since the predicate asks for one or the other.
  if (state_->queue.empty()) return Fail(ErrWatchClosed);
  StoreEvent event = std::move(state_->queue.front());
  state_->queue.pop_front();
  return std::optional<StoreEvent>(std::move(event));
}

// The store's version when the watch was registered. The reference points into the shared state
// and lives as long as this watch does.
const std::string& StoreWatch::StartVersion() const { return state_->start_version; }

void StoreWatch::Close() { state_->Close(); }

// The store holds only weak pointers to the state, so once the watch is gone the next Commit on
// that kind drops the entry.
StoreWatch::~StoreWatch() { Close(); }

// ---------------------------------------------------------------------------------------------
// Kinds

namespace {

// A cluster-scoped built-in kind with the status subresource.
ResourceType ClusterKind(const GroupVersionKind& kind, std::string plural) {
  // unconditional_update lets an update leave out resourceVersion; UpdateLocked refuses such a
  // body for kinds without it.
  return {.kind = kind,
          .plural = std::move(plural),
          .namespaced = false,
          .status_subresource = true,
          .unconditional_update = true};
}

}  // namespace

ResourceType NamespaceType() { return ClusterKind(kNamespaceKind, "namespaces"); }

ResourceType CustomResourceDefinitionType() {
  return ClusterKind(kCustomResourceDefinitionKind, "customresourcedefinitions");
}

// Parameters and the spaces before them are cut off first, so "application/json-patch+json ;
// charset=utf-8" still gives kJson. The comparison is case-sensitive, and any other type, apply
// patches included, gives nullopt.
std::optional<PatchType> ParsePatchType(std::string_view content_type) {
  const std::size_t semi = content_type.find(';');
  if (semi != std::string_view::npos) content_type = content_type.substr(0, semi);
  while (!content_type.empty() && content_type.back() == ' ') content_type.remove_suffix(1);
  if (content_type == "application/json-patch+json") return PatchType::kJson;
  if (content_type == "application/merge-patch+json") return PatchType::kMerge;
  if (content_type == "application/strategic-merge-patch+json") return PatchType::kStrategicMerge;
  return std::nullopt;
}

GroupVersionKind ResourceType::ListKind() const {
  // An explicit list kind wins; otherwise "Pod" gives "PodList".
  return {kind.group, kind.version, list_kind.empty() ? kind.kind + "List" : list_kind};
}

// A missing or empty value means Warn, so a client that says nothing has its request accepted and
// its problems reported as warnings.
Result<FieldValidation> ParseFieldValidation(std::optional<std::string_view> value) {
  if (!value || value->empty() || *value == "Warn") return FieldValidation::kWarn;
  if (*value == "Strict") return FieldValidation::kStrict;
  if (*value == "Ignore") return FieldValidation::kIgnore;
  return Fail(NewBadRequest(
      Sprintf(R"(fieldValidation: invalid value %v: must be one of "Ignore", "Warn" or "Strict")",
              json(std::string(*value)).dump())));
}

std::string_view VerbName(Verb verb) noexcept {
  // Indexed by the numeric value of Verb, so the names must stand in the order of the enum. A name
  // left out would still compile and give an empty string for the last verb.
  static constexpr std::array<std::string_view, kVerbCount> kNames = {
      "get",           "list",   "watch", "create",      "update",
      "update/status", "delete", "patch", "patch/status"};
  return kNames[static_cast<std::size_t>(verb)];
}

namespace {

// One past event of a kind. The namespace is kept beside the event so that Watch can filter a
// replay without parsing the document again.
struct HistoryEntry {
  std::uint64_t version = 0;
  std::string namespace_;
  StoreEvent event;
};

}  // namespace

// One served kind with its objects, recent events and watchers. It is held through a unique_ptr in
// kinds_, so its address stays fixed while the map changes; uids_ relies on that, because it
// stores pointers to it.
struct Store::Kind {
  ResourceType type;
  // Keyed by namespace and name, with an empty namespace for cluster-scoped kinds, so iteration,
  // and with it List, runs in namespace and then name order.
  std::map<Key, json> objects;
  std::deque<HistoryEntry> history;
  std::uint64_t dropped = 0;  // the newest version no longer in the history
  // Weak, so that a client dropping its StoreWatch is enough to end the subscription.
  std::vector<std::weak_ptr<StoreWatch::State>> watchers;
  // The schema objects are pruned by (null: none), once looked up; looked up again whenever the
  // kind is served anew (a change of its definition among others).
  bool schema_known = false;
  std::shared_ptr<const json> schema;

  bool IsService() const { return type.kind.group.empty() && type.kind.kind == "Service"; }
  bool IsNamespace() const { return type.kind == kNamespaceKind; }
  bool IsSecret() const { return type.kind.group.empty() && type.kind.kind == "Secret"; }
  bool IsDefinition() const { return type.kind == kCustomResourceDefinitionKind; }
  // The rule for metadata.name. The two core kinds singled out have their own rules; every kind in
  // a named group, and the rest of the core group, uses the subdomain rule.
  NameRule Rule() const {
    if (!type.kind.group.empty()) return NameRule::kSubdomain;
    if (type.kind.kind == "Service") return NameRule::kDns1035;
    if (type.kind.kind == "Namespace") return NameRule::kLabel;
    return NameRule::kSubdomain;
  }
  GroupKind Gk() const { return {type.kind.group, type.kind.kind}; }
};

namespace {

// ---------------------------------------------------------------------------------------------
// JSON helpers

std::string Text(const json& object, const char* key) {
  // A missing, null or non-string member and a non-object parent all read as empty, so callers
  // cannot tell absent from empty here.
  if (!object.is_object()) return "";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Read-only lookup that never inserts. A missing member gives a shared null, on which a further
// Member again gives null and a range-for runs zero times, so lookups can be chained without
// checks. The reference is valid only while the object it came from is unchanged.
const json& Member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// The writing form creates metadata, or replaces it if it is not an object, so it may change the
// document. Callers that only read go through std::as_const to pick the const overload below. The
// document itself must be an object or null, as operator[] throws on other types.
json& Meta(json& doc) {
  json& m = doc["metadata"];
  if (!m.is_object()) m = json::object();
  return m;
}
const json& Meta(const json& doc) { return Member(doc, "metadata"); }

// Elements that are not strings are skipped, and anything other than an array gives an empty list.
std::vector<std::string> Strings(const json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const json& e : v) {
      if (e.is_string()) out.push_back(e.get<std::string>());
    }
  }
  return out;
}

// Stored objects leave through this one writer, whether for answers, events, the log or the state
// file. If it refuses a value, nlohmann's own dump stands in, so the caller always has text.
std::string Dump(const json& doc) {
  Result<std::string> text = record::json::WriteJsonValue(doc);
  return text ? std::move(*text) : doc.dump();
}

std::string Quote(std::string_view s) { return Sprintf("%v", json(std::string(s)).dump()); }

// What the metadata must look like for the store to read it.
Error CheckShape(const json& doc) {
  if (!doc.is_object()) return NewBadRequest("the object must be a JSON object");
  for (const char* key : {"apiVersion", "kind"}) {
    const json& v = Member(doc, key);
    // Null passes as absent here and below, in line with how Text and Member read it.
    if (!v.is_null() && !v.is_string()) return NewBadRequest(Sprintf("%s must be a string", key));
  }
  const json& meta = Member(doc, "metadata");
  if (meta.is_null()) return {};
  if (!meta.is_object()) return NewBadRequest("metadata must be an object");
  for (const char* key : {"name", "generateName", "namespace", "uid", "resourceVersion"}) {
    const json& v = Member(meta, key);
    if (!v.is_null() && !v.is_string()) {
      return NewBadRequest(Sprintf("metadata.%s must be a string", key));
    }
  }
  // LabelCausesOf converts label values without a check of its own and would throw on a
  // non-string, so documents must pass here first.
  for (const char* key : {"labels", "annotations"}) {
    const json& v = Member(meta, key);
    if (v.is_null()) continue;
    if (!v.is_object()) return NewBadRequest(Sprintf("metadata.%s must be a map of strings", key));
    for (const auto& [k, value] : v.items()) {
      if (!value.is_string()) {
        return NewBadRequest(Sprintf("metadata.%s must be a map of strings", key));
      }
    }
  }
  const json& finalizers = Member(meta, "finalizers");
  if (!finalizers.is_null()) {
    if (!finalizers.is_array())
      return NewBadRequest("metadata.finalizers must be a list of strings");
    for (const json& f : finalizers) {
      if (!f.is_string()) return NewBadRequest("metadata.finalizers must be a list of strings");
    }
  }
  const json& owners = Member(meta, "ownerReferences");
  if (!owners.is_null()) {
    if (!owners.is_array()) return NewBadRequest("metadata.ownerReferences must be a list");
    for (const json& o : owners) {
      // The uid is what the collector goes by. It must be a string but may be empty; TrackOwners
      // and QueueCollect pass over empty ones.
      if (!o.is_object() || !Member(o, "uid").is_string()) {
        return NewBadRequest("metadata.ownerReferences must be a list of objects with a uid");
      }
    }
  }
  return {};
}

Result<json> ParseBody(std::string_view body) {
  // Every create and update, a patched object included, is held to the stored-object limit.
  if (body.size() > kMaxObjectBytes) {
    return Fail(
        NewApiError({413,
                     "RequestEntityTooLarge",
                     Sprintf("the object is larger than the limit of %d bytes", kMaxObjectBytes),
                     {}}));
  }
  json doc;
  if (Error err = record::json::ParseJsonValue(body, doc)) {
    return Fail(NewBadRequest(Sprintf("unable to decode the object: %v", err.Message())));
  }
  if (Error err = CheckShape(doc)) return Fail(std::move(err));
  return doc;
}

// The apiVersion and kind of a request body must be those of the endpoint when given.
Error CheckKind(json& doc, const ResourceType& type) {
  // Also completes the document: apiVersion and kind may be left out by the client, but after
  // success both are set to the values of the endpoint, so what is stored always names its kind.
  const std::string api_version = Text(doc, "apiVersion");
  const std::string expected = type.kind.ApiVersion();
  if (!api_version.empty() && api_version != expected) {
    return NewBadRequest(
        Sprintf("the API version in the data (%s) does not match the expected API version (%s)",
                api_version, expected));
  }
  const std::string kind = Text(doc, "kind");
  if (!kind.empty() && kind != type.kind.kind) {
    return NewBadRequest(Sprintf("the kind in the data (%s) does not match the expected kind (%s)",
                                 kind, type.kind.kind));
  }
  doc["apiVersion"] = expected;
  doc["kind"] = type.kind.kind;
  return {};
}

// Every pair of the selector must match exactly. An empty selector matches everything, and an
// object without labels matches no other selector.
bool LabelsMatch(const json& doc, const std::map<std::string, std::string>& selector) {
  if (selector.empty()) return true;
  const json& labels = Member(Meta(doc), "labels");
  for (const auto& [k, v] : selector) {
    const json& have = Member(labels, k.c_str());
    if (!have.is_string() || have.get_ref<const std::string&>() != v) return false;
  }
  return true;
}

// Expects metadata that has passed CheckShape, since get<std::string> throws on a value of another
// type.
std::vector<StatusCause> LabelCausesOf(const json& meta) {
  std::map<std::string, std::string> labels;
  const json& v = Member(meta, "labels");
  if (v.is_object()) {
    for (const auto& [k, value] : v.items()) labels[k] = value.get<std::string>();
  }
  return LabelCauses(labels, "metadata.labels");
}

StatusCause Required(std::string_view field, std::string_view detail) {
  return {"FieldValueRequired",
          detail.empty() ? "Required value" : "Required value: " + std::string(detail),
          std::string(field)};
}

StatusCause Forbidden(std::string_view field, std::string_view detail) {
  return {"FieldValueForbidden", "Forbidden: " + std::string(detail), std::string(field)};
}

// A list of texts as the server prints it in messages: []string{"a", "b"}.
std::string GoStrings(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(items[i]);
  }
  return out + "}";
}

// A decimal number as the store writes them: digits only, no leading zero ("0" alone aside).
std::optional<std::uint64_t> ParseVersion(std::string_view text) {
  // Accepts "0" and "12" but not "", "007", "+5", "12a" or a number beyond 64 bits: from_chars
  // reads no sign or space for an unsigned type, reports overflow, and the end pointer shows
  // leftover text. The service range's prefix length is read with it too.
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// The document without the parts that do not count for generation.
json Content(const json& doc, bool status_apart) {
  json c = doc;
  c.erase("metadata");
  // Where status is a subresource its changes do not raise the generation; elsewhere status counts
  // as part of the content. Label and annotation changes never count, as metadata is dropped
  // above.
  if (status_apart) c.erase("status");
  return c;
}

std::optional<std::uint32_t> ParseIpv4(const std::string& text) {
  in_addr addr{};
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return std::nullopt;
  return ntohl(addr.s_addr);
}

std::string FormatIpv4(std::uint32_t ip) {
  in_addr addr{};
  addr.s_addr = htonl(ip);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

// 27 characters, with no vowels and without 0, 1 and 3. The five drawn by RandomSuffix give 27^5,
// about 14.3 million suffixes.
constexpr std::string_view kNameAlphabet = "bcdfghjklmnpqrstvwxz2456789";
// 58 characters of base and 5 of suffix make 63, the longest DNS label.
constexpr std::size_t kMaxGeneratedBase = 58;
constexpr int kGenerateAttempts = 8;
// The largest state file, and separately the largest log, that Open will read: 1 GiB.
constexpr std::size_t kMaxStateBytes = std::size_t{1} << 30;

// A Secret's stringData is written into its data (encoded), as servers do; it is never stored.
void FoldStringData(json& secret) {
  auto it = secret.find("stringData");
  if (it == secret.end()) return;
  if (it->is_object()) {
    // Adding the member leaves `it` valid, because nlohmann's default object is a std::map, whose
    // iterators survive insertions.
    json& data = secret["data"];
    if (!data.is_object()) data = json::object();
    for (const auto& [k, v] : it->items()) {
      // A key in both maps takes the stringData value. Values that are not strings are passed
      // over, and the whole member is erased below either way.
      if (v.is_string()) data[k] = EncodeBase64(v.get_ref<const std::string&>());
    }
  }
  secret.erase("stringData");
}

// The status a definition gets when it is stored: its names accepted and its kind served.
json DefinitionStatus(const json& crd) {
  const json& spec = Member(crd, "spec");
  json names = Member(spec, "names").is_object() ? Member(spec, "names") : json::object();
  // A list kind is filled in only when there is a kind to build it from; DefinedKind applies the
  // same default to the served type.
  if (Text(names, "listKind").empty() && !Text(names, "kind").empty()) {
    names["listKind"] = Text(names, "kind") + "List";
  }
  json stored = json::array();
  for (const json& v : Member(spec, "versions")) {
    if (Member(v, "storage") == true) stored.push_back(Text(v, "name"));
  }
  auto condition = [](const char* type, const char* reason, const char* message) {
    return json{{"type", type}, {"status", "True"}, {"reason", reason}, {"message", message}};
  };
  return {
      {"acceptedNames", names},
      {"conditions",
       {condition("NamesAccepted", "NoConflicts", "no conflicts found"),
        condition("Established", "InitialNamesAccepted", "the initial names have been accepted")}},
      {"storedVersions", stored}};
}

constexpr std::string_view kUnsupportedPatch =
    "the body of the request was in an unknown format - accepted media types include: "
    "application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml";

bool Contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The finalizers of an object after a deletion with `propagation`: the collector's finalizer of
// the policy in place of the other one. Without a policy, the one the object has already stays.
std::vector<std::string> WithCollectorFinalizer(const std::vector<std::string>& finalizers,
                                                Propagation propagation) {
  // Given {"a", foreground}: kDefault keeps foreground, kBackground gives {"a"}, and kOrphan gives
  // {"a", orphan}. kDefault without either collector finalizer becomes background, which adds
  // nothing. If both are present, the one listed first decides.
  if (propagation == Propagation::kDefault) {
    propagation = Propagation::kBackground;
    for (const std::string& f : finalizers) {
      if (f == kOrphanFinalizer) {
        propagation = Propagation::kOrphan;
        break;
      }
      if (f == kForegroundFinalizer) {
        propagation = Propagation::kForeground;
        break;
      }
    }
  }
  // The collector's finalizer is always put last, so the order can change even when the content
  // does not; DeleteLocked therefore compares with SameSet. An empty result tells it to remove the
  // object at once.
  std::vector<std::string> out;
  for (const std::string& f : finalizers) {
    if (f != kOrphanFinalizer && f != kForegroundFinalizer) out.push_back(f);
  }
  if (propagation == Propagation::kOrphan) out.emplace_back(kOrphanFinalizer);
  if (propagation == Propagation::kForeground) out.emplace_back(kForegroundFinalizer);
  return out;
}

// Ignores order and duplicates.
bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

// Whether an owner reference names `uid` and holds its owner's foreground deletion.
bool Names(const json& ref, const std::string& uid) { return Text(ref, "uid") == uid; }
bool Blocks(const json& ref, const std::string& uid) {
  return Names(ref, uid) && Member(ref, "blockOwnerDeletion") == true;
}

}  // namespace

// Turns the two ways of asking for a deletion policy into one value. Giving both is refused,
// orphan_dependents false means background, and giving neither is kDefault, which leaves the
// choice to the finalizers the object already has.
Result<Propagation> PropagationOf(std::optional<std::string_view> policy,
                                  std::optional<bool> orphan_dependents) {
  const GroupKind options{"meta.k8s.io", "DeleteOptions"};
  if (policy && orphan_dependents) {
    return Fail(NewInvalid(options, "",
                           {InvalidValue("propagationPolicy", *policy,
                                         "orphanDependents and deletionPropagation cannot be both "
                                         "set")}));
  }
  if (orphan_dependents)
    return *orphan_dependents ? Propagation::kOrphan : Propagation::kBackground;
  if (!policy) return Propagation::kDefault;
  if (*policy == "Foreground") return Propagation::kForeground;
  if (*policy == "Background") return Propagation::kBackground;
  if (*policy == "Orphan") return Propagation::kOrphan;
  return Fail(NewInvalid(options, "",
                         {{"FieldValueNotSupported",
                           "Unsupported value: " + Quote(*policy) +
                               R"(: supported values: "Foreground", "Background", "Orphan", "nil")",
                           "propagationPolicy"}}));
}

// ---------------------------------------------------------------------------------------------
// Life cycle

Store::Store(StoreOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
  const std::string& cidr = options_.service_cidr;
  const std::size_t slash = cidr.find('/');
  if (slash != std::string::npos) {
    const std::optional<std::uint32_t> base = ParseIpv4(cidr.substr(0, slash));
    const std::optional<std::uint64_t> bits =
        ParseVersion(std::string_view(cidr).substr(slash + 1));
    // Prefixes /1 to /30 are accepted. A /0 would shift a 32-bit value by 32, which is undefined,
    // and beyond /30 no host address is left between the first and last. Anything else leaves the
    // range members as they were, and AllocateClusterIp refuses when the size is under 4.
    if (base && bits && *bits >= 1 && *bits <= 30) {
      ip_size_ = std::uint32_t{1} << (32 - *bits);
      ip_base_ = *base & ~(ip_size_ - 1);
    }
  }
  // A store over a state file gets them once the file is read (Open).
  if (options_.namespaces && options_.state_file.empty()) {
    std::lock_guard lock(mu_);
    (void)EnsureNamespaces();
  }
}

// Builds the store and, given a state file, brings it up in a fixed order: the state, then the
// newer changes of the log, then the indexes, then the default namespaces. Any failure drops the
// half-filled store.
Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  auto store = std::make_unique<Store>(std::move(options));
  const std::string& path = store->options_.state_file;
  if (path.empty()) return store;
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present and goes on
  // to the read, rather than being taken for a first start with an empty store.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    Result<std::string> text = file::ReadFile(path, kMaxStateBytes);
    if (!text) return Fail(Errorf("unable to read state file: %w", text.error()));
    // Takes mu_ itself, so it must run before the lock below.
    if (Error err = store->LoadState(*text)) {
      return Fail(Errorf("unable to read state file %s: %w", path, err));
    }
    const std::string log_path = store->LogPath();
    if (std::filesystem::exists(std::filesystem::symlink_status(log_path, ec))) {
      Result<std::string> log = file::ReadFile(log_path, kMaxStateBytes);
      if (!log) return Fail(Errorf("unable to read state file: %w", log.error()));
      std::lock_guard lock(store->mu_);
      // The state's version is passed by value: version_ rises during the replay, while the limit
      // for skipping lines must stay where the state file ended.
      if (Error err = store->ReplayLog(*log, store->version_)) {
        return Fail(Errorf("unable to read state file %s: %w", log_path, err));
      }
    }
    std::lock_guard lock(store->mu_);
    // LoadState and ReplayLog write objects directly, without Commit, so the indexes by uid, owner
    // and address are built once here from the final objects.
    store->Reindex();
  }
  // A log without its state file belongs to no state: the first change writes both anew.
  if (store->options_.namespaces) {
    std::lock_guard lock(store->mu_);
    if (Error err = store->EnsureNamespaces()) return Fail(std::move(err));
  }
  return store;
}

// Ends watches that outlive the store. Each StoreWatch shares ownership of its state, so a reader
// blocked in Next wakes up and gets ErrWatchClosed.
Store::~Store() {
  for (auto& [gvk, kind] : kinds_) {
    for (auto& w : kind->watchers) {
      if (auto s = w.lock()) s->Close();
    }
  }
}

// Serves each kind of the file and fills in its objects. An error can leave part of it loaded,
// which is why Open gives up the store then.
Error Store::LoadState(std::string_view text) {
  json state;
  // The objects sit four levels down ({"kinds": [{"objects": [...]}]}): each may be as deep as a
  // request may make it.
  if (Error err = record::json::ParseJsonValue(text, state, record::json::kMaxDepth + 4))
    return err;
  if (!state.is_object()) return Error::New("the state is not a JSON object");
  const std::optional<std::uint64_t> version = ParseVersion(Text(state, "resourceVersion"));
  if (!version) return Error::New("the state has no resourceVersion");
  const json& kinds = Member(state, "kinds");
  if (!kinds.is_array()) return Error::New("the state has no list of kinds");
  std::lock_guard lock(mu_);
  version_ = *version;
  for (const json& k : kinds) {
    ResourceType type;
    type.kind = {Text(k, "group"), Text(k, "version"), Text(k, "kind")};
    type.list_kind = Text(k, "listKind");
    type.plural = Text(k, "plural");
    type.namespaced = Member(k, "namespaced") == true;
    type.status_subresource = Member(k, "statusSubresource") == true;
    type.unconditional_update = Member(k, "unconditionalUpdate") == true;
    if (Error err = ServeLocked(type)) return err;
    Kind& kind = *kinds_.at(type.kind);
    // No history is kept across a restart, so a watch from an older version is told that it has
    // expired and has to list again.
    kind.dropped = version_;
    const json& objects = Member(k, "objects");
    if (!objects.is_array()) return Errorf("kind %s has no list of objects", type.kind.kind);
    for (const json& doc : objects) {
      if (Error err = CheckShape(doc))
        return Errorf("an object of kind %s: %w", type.kind.kind, err);
      const json& meta = Meta(doc);
      Key key{Text(meta, "namespace"), Text(meta, "name")};
      if (key.second.empty()) return Errorf("an object of kind %s has no name", type.kind.kind);
      kind.objects[key] = doc;
    }
  }
  // The size of the last full state is the measure by which Persist decides when the log has grown
  // too long.
  state_bytes_ = text.size();
  // ServeLocked has marked the state as due for every kind; what was just read from disk needs no
  // rewrite.
  state_due_ = false;
  return {};
}

Error Store::ReplayLog(std::string_view text, std::uint64_t state_version) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    // A line without its end was cut short while it was written: the change was never answered.
    if (nl == std::string_view::npos) break;
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    json entry;
    if (Error err = record::json::ParseJsonValue(line, entry, record::json::kMaxDepth + 1)) {
      return Errorf("a change of the log: %w", err);
    }
    const json& k = Member(entry, "kind");
    const json& key = Member(entry, "key");
    const std::optional<std::uint64_t> version = ParseVersion(Text(entry, "resourceVersion"));
    if (!k.is_array() || k.size() != 3 || !key.is_array() || key.size() != 2 || !version ||
        !key[0].is_string() || !key[1].is_string()) {
      return Error::New("a change of the log is malformed");
    }
    // Such lines remain when the state was written whole but the log was not emptied after it; the
    // state already includes them.
    if (*version <= state_version) continue;
    const GroupVersionKind gvk{k[0].is_string() ? k[0].get<std::string>() : "",
                               k[1].is_string() ? k[1].get<std::string>() : "",
                               k[2].is_string() ? k[2].get<std::string>() : ""};
    auto found = kinds_.find(gvk);
    // The log cannot introduce a kind. Serving or dropping one marks the state as due, so it is
    // written whole before later changes are appended.
    if (found == kinds_.end())
      return Errorf("a change of the log is of kind %s, which is not served", gvk.kind);
    const Key at{key[0].get<std::string>(), key[1].get<std::string>()};
    const json& object = Member(entry, "object");
    if (object.is_null()) {
      // A null object records a deletion; erasing a key that is not there does nothing.
      found->second->objects.erase(at);
    } else {
      if (Error err = CheckShape(object)) return Errorf("a change of the log: %w", err);
      found->second->objects[at] = object;
    }
    version_ = std::max(version_, *version);
    log_bytes_ += line.size() + 1;
  }
  // The replayed changes are not put in the history, so watches can start from here at the
  // earliest.
  for (auto& [gvk, kind] : kinds_) kind->dropped = version_;
  return {};
}

// Rebuilds the lookup tables from the stored objects. TrackOwners gets no earlier document, so it
// only adds links and queues nothing for collection.
void Store::Reindex() {
  uids_.clear();
  ips_.clear();
  dependents_.clear();
  for (auto& [gvk, kind] : kinds_) {
    for (const auto& [key, doc] : kind->objects) {
      const std::string uid = Text(Meta(doc), "uid");
      if (!uid.empty()) uids_[uid] = {kind.get(), key};
      TrackOwners(nullptr, &doc);
      if (kind->IsService()) {
        // Services with "None" or no address do not parse and reserve nothing.
        if (auto ip = ParseIpv4(Text(Member(doc, "spec"), "clusterIP")))
          ips_.insert(*ip - ip_base_);
      }
    }
  }
}

// Saves what has changed, with mu_ held: usually by appending the pending lines to the log,
// otherwise by writing the whole state.
Error Store::Persist() {
  // With a state of 1000 bytes, min_log_bytes of 4000, a log of 3900 and 200 pending, the sum of
  // 4100 exceeds 4000 and the state is written whole. Rewrites thus become rarer as the state
  // grows, and the log stays bounded by it.
  if (state_due_ ||
      log_bytes_ + log_pending_.size() > std::max(state_bytes_, options_.min_log_bytes)) {
    return SaveState();
  }
  // A request can succeed without changing anything, such as an update equal to what is stored.
  if (log_pending_.empty()) return {};
  // O_NOFOLLOW makes the open fail if the log's path is a symbolic link; the file is created
  // readable and writable by its owner alone.
  const int fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return Errorf("open %s: %s", LogPath(), file::ErrnoText(errno));
  std::string_view rest = log_pending_;
  Error failed;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    // An interrupted write is tried again, and a short one goes on with the remainder.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = Errorf("write %s: %s", LogPath(), file::ErrnoText(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Forced to disk before the request is answered, so that a change reported as made is still
  // there after a crash.
  if (!failed && ::fdatasync(fd) != 0)
    failed = Errorf("sync %s: %s", LogPath(), file::ErrnoText(errno));
  ::close(fd);
  if (failed) {
    // What was written of it may be on disk or not: the state file is written whole next time.
    state_due_ = true;
    return failed;
  }
  // Reached only when all of it was written. After a failure the pending text is kept, which makes
  // Finish try again at the end of the next write request, even a refused one.
  log_bytes_ += log_pending_.size();
  log_pending_.clear();
  return {};
}

// Writes every kind, including those without objects, and all objects in one document. Expects mu_
// to be held and does nothing without a state file.
Error Store::SaveState() {
  if (options_.state_file.empty()) return {};
  json kinds = json::array();
  for (const auto& [gvk, kind] : kinds_) {
    const ResourceType& t = kind->type;
    json k = {{"group", t.kind.group},
              {"version", t.kind.version},
              {"kind", t.kind.kind},
              {"listKind", t.ListKind().kind},
              {"plural", t.plural},
              {"namespaced", t.namespaced},
              {"statusSubresource", t.status_subresource},
              {"unconditionalUpdate", t.unconditional_update},
              {"objects", json::array()}};
    for (const auto& [key, doc] : kind->objects) k["objects"].push_back(doc);
    kinds.push_back(std::move(k));
  }
  json state = {{"resourceVersion", std::to_string(version_)}, {"kinds", std::move(kinds)}};
  const std::string text = Dump(state);
  // The file is replaced as a whole, so a crash leaves the old state or the new one. The log is
  // emptied only after this succeeds: in the other order, a crash in between would lose its
  // changes.
  if (Error err = file::WriteFileAtomic(options_.state_file, text, S_IRUSR | S_IWUSR)) {
    state_due_ = true;
    return err;
  }
  // The state holds every change the log had; what remains of the log is passed over on a
  // restart (its versions are not newer), so emptying it may fail without harm.
  state_bytes_ = text.size();
  state_due_ = false;
  log_bytes_ = 0;
  log_pending_.clear();
  const int fd = ::open(LogPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) ::close(fd);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Served kinds

Error Store::ServeLocked(ResourceType type) {
  // Expects mu_ to be held. Callers must save afterwards, or leave it to the next Persist, since
  // this only marks the state as due.
  if (type.kind.kind.empty() || type.kind.version.empty() || type.plural.empty()) {
    return Errorf("a served kind needs a kind, a version and a plural: %s", type.kind.String());
  }
  if (type.list_kind.empty()) type.list_kind = type.kind.kind + "List";
  for (const auto& [gvk, kind] : kinds_) {
    // Within one group and version a plural may belong to a single kind, because FindResource
    // resolves it to the first one it meets.
    if (gvk != type.kind && gvk.group == type.kind.group && gvk.version == type.kind.version &&
        kind->type.plural == type.plural) {
      return Errorf("resource %s of %s is served for kind %s", type.plural, type.kind.ApiVersion(),
                    gvk.kind);
    }
  }
  // Serving a kind again keeps its objects, history and watchers and replaces only its type. The
  // schema lookup is reset so that PruneSchema reads the current definition.
  auto& slot = kinds_[type.kind];
  if (!slot) slot = std::make_unique<Kind>();
  slot->type = std::move(type);
  slot->schema_known = false;
  state_due_ = true;  // the log holds objects, not kinds
  return {};
}

Error Store::Serve(ResourceType type) {
  std::lock_guard lock(mu_);
  if (Error err = ServeLocked(std::move(type))) return err;
  return SaveState();
}

// Serves every type of a scheme. Core types get their scope and status subresource from the sets
// below, while types of other groups are taken as namespaced, with a status, and needing a
// resourceVersion on update. The state is written once at the end, not per kind.
Error Store::ServeScheme(const Scheme& scheme) {
  static const std::set<std::string, std::less<>> kClusterScoped = {"Namespace", "Node",
                                                                    "PersistentVolume"};
  static const std::set<std::string, std::less<>> kWithStatus = {"Pod",
                                                                 "Service",
                                                                 "Node",
                                                                 "Namespace",
                                                                 "PersistentVolume",
                                                                 "PersistentVolumeClaim",
                                                                 "ReplicationController",
                                                                 "ResourceQuota"};
  std::lock_guard lock(mu_);
  for (const TypeEntry& e : scheme.Entries()) {
    ResourceType t;
    t.kind = e.kind;
    t.list_kind = e.list_kind;
    t.plural = e.resource;
    if (e.kind.group.empty()) {
      t.namespaced = !kClusterScoped.contains(e.kind.kind);
      t.status_subresource = kWithStatus.contains(e.kind.kind);
      t.unconditional_update = true;
    } else {
      t.namespaced = true;
      t.status_subresource = true;
      t.unconditional_update = false;
    }
    if (Error err = ServeLocked(std::move(t))) return err;
  }
  return SaveState();
}

// Returns copies, as do the two lookups below, because a kind may be replaced or dropped as soon
// as the lock is released.
std::vector<ResourceType> Store::Served() const {
  std::lock_guard lock(mu_);
  std::vector<ResourceType> out;
  for (const auto& [gvk, kind] : kinds_) out.push_back(kind->type);
  return out;
}

std::optional<ResourceType> Store::FindKind(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::nullopt;
  return it->second->type;
}

std::optional<ResourceType> Store::FindResource(const GroupVersion& gv,
                                                std::string_view plural) const {
  std::lock_guard lock(mu_);
  for (const auto& [gvk, kind] : kinds_) {
    if (gvk.group == gv.group && gvk.version == gv.version && kind->type.plural == plural) {
      return kind->type;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Requests

Result<Store::Kind*> Store::Begin(Verb verb, const GroupVersionKind& gvk,
                                  std::string_view namespace_, std::string_view name) {
  // Counted before anything can fail, so injected errors and requests for unknown kinds show in
  // Requests too.
  ++requests_[static_cast<std::size_t>(verb)];
  // The first injection that matches wins, in the order they were added. Empty fields match
  // anything; the verb must always match.
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    const Injection& in = *it;
    if (in.verb != verb) continue;
    if (!in.kind.kind.empty() && in.kind.kind != gvk.kind) continue;
    if (!in.kind.group.empty() && in.kind.group != gvk.group) continue;
    if (!in.kind.version.empty() && in.kind.version != gvk.version) continue;
    if (!in.namespace_.empty() && in.namespace_ != namespace_) continue;
    if (!in.name.empty() && in.name != name) continue;
    // Copied out first, since `in` refers to the entry that the next line may erase.
    Error err = in.error;
    // With times at 2, the first match leaves 1 and the second removes the entry. A negative count
    // is not lowered and so goes on failing requests until ClearInjections.
    if (in.times > 0 && --it->times == 0) injections_.erase(it);
    return Fail(std::move(err));
  }
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return Fail(NewNoKindMatch(gvk));
  return it->second.get();
}

// The last step of every write request, whether it succeeded or not. Settle comes first, so that
// objects deleted as a consequence belong to the same request and the same save.
Result<std::string> Store::Finish(Verb verb, const GroupVersionKind& gvk,
                                  std::string_view namespace_, std::string_view name,
                                  Result<std::string> result) {
  Settle();
  // Code 0 stands for success. A failure takes the code of its API status, or else 404 for an
  // unknown kind and 500 for anything else.
  WriteRecord record{verb, gvk, std::string(namespace_), std::string(name), 0};
  if (!result) {
    const ApiStatus* status = StatusOf(result.error());
    record.code = status != nullptr ? status->code : (IsNoMatch(result.error()) ? 404 : 500);
  }
  writes_.push_back(std::move(record));
  // Pending lines are also saved when this request failed, as they may be left from an earlier
  // save that did not succeed. A failed save turns a good result into an error although the change
  // remains in memory.
  if ((result || !log_pending_.empty()) && !options_.state_file.empty()) {
    if (Error err = Persist()) {
      return Fail(NewInternal(Sprintf("the change is held in memory but was not saved: %v", err)));
    }
  }
  return result;
}

// Gives a change its version and makes it visible: log line, owner index, object map, history and
// watchers. A deletion gets a version of its own as well, and its event carries the last document.
// Expects mu_ to be held; `key` must be a copy and not the one inside kind.objects, since it is
// read again after the erase.
std::shared_ptr<const std::string> Store::Commit(Kind& kind, const Key& key, json doc,
                                                 EventType type) {
  const std::uint64_t version = NextVersion();
  Meta(doc)["resourceVersion"] = std::to_string(version);
  auto text = std::make_shared<const std::string>(Dump(doc));
  StoreEvent event{type, text, std::to_string(version)};
  if (!options_.state_file.empty()) {
    // Put together by hand so that the finished object text is reused, for example
    // {"kind":["","v1","Pod"],"key":["ns","a"],"resourceVersion":"7","object":{...}}. The closing
    // newline marks the line as complete for ReplayLog.
    log_pending_ +=
        R"({"kind":)" +
        json::array({kind.type.kind.group, kind.type.kind.version, kind.type.kind.kind}).dump() +
        R"(,"key":)" + json::array({key.first, key.second}).dump() + R"(,"resourceVersion":")" +
        std::to_string(version) + R"(","object":)" +
        (type == EventType::kDeleted ? std::string("null") : *text) + "}\n";
  }
  if (type == EventType::kDeleted) {
    // The owner links are compared before the map changes, because the earlier document is read in
    // place. For a deletion, Remove has already moved it out of the map into `doc`.
    TrackOwners(&doc, nullptr);
    kind.objects.erase(key);
  } else {
    auto old = kind.objects.find(key);
    TrackOwners(old != kind.objects.end() ? &old->second : nullptr, &doc);
    kind.objects[key] = std::move(doc);
  }
  kind.history.push_back({version, key.first, event});
  // At least one event is kept. With room for two and versions 5, 6 and 7, event 5 goes and
  // dropped becomes 5: a watch from 5 can still be served with 6 and 7, one from 4 cannot.
  while (kind.history.size() > std::max<std::size_t>(options_.history_size, 1)) {
    kind.dropped = kind.history.front().version;
    kind.history.pop_front();
  }
  // Delivers the event and in the same pass forgets the watchers whose client is gone.
  std::erase_if(kind.watchers, [&](const std::weak_ptr<StoreWatch::State>& w) {
    std::shared_ptr<StoreWatch::State> s = w.lock();
    if (!s) return true;
    if (s->namespace_.empty() || s->namespace_ == key.first) s->Push(event);
    return false;
  });
  return text;
}

// UTC with whole seconds, from the clock in the options when there is one, so that tests can fix
// the time.
std::string Store::Now() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Store::RandomSuffix() {
  std::string out;
  for (int i = 0; i < 5; ++i) out += kNameAlphabet[random_() % kNameAlphabet.size()];
  return out;
}

std::string Store::NewUid() {
  std::uint64_t hi = random_();
  std::uint64_t lo = random_();
  // The third group of the text thus starts with 4 and the fourth with 8, 9, a or b; the other
  // bits stay random.
  hi = (hi & ~std::uint64_t{0xf000}) | 0x4000;                           // version 4
  lo = (lo & ~(std::uint64_t{0xc} << 60)) | (std::uint64_t{0x8} << 60);  // variant 10
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Service defaults and cluster IPs

namespace {

// What servers fill in of a Service spec that the client left out: every port's protocol ("TCP")
// and target port (the port's own number), and the session affinity ("None").
void DefaultServiceSpec(json& spec) {
  if (!spec.is_object()) spec = json::object();
  // Tests for the member's presence, not its value, so a null sent by the client is left as it is.
  if (!spec.contains("sessionAffinity")) spec["sessionAffinity"] = "None";
  auto ports = spec.find("ports");
  if (ports == spec.end() || !ports->is_array()) return;
  for (json& port : *ports) {
    if (!port.is_object()) continue;
    if (!port.contains("protocol")) port["protocol"] = "TCP";
    const json& number = Member(port, "port");
    // A port that is not an integer gives no default target.
    if (!port.contains("targetPort") && number.is_number_integer()) port["targetPort"] = number;
  }
}

}  // namespace

// Settles the address of a Service. One it already has is kept for good, an ExternalName service
// gets none, "None" is stored as given, a requested address is checked and reserved, and without
// one the next free address is taken. Only the last two touch ips_.
Error Store::AllocateClusterIp(json& spec, const json* old_spec, const std::string& name) {
  if (!spec.is_object()) spec = json::object();
  if (Text(spec, "type").empty()) spec["type"] = "ClusterIP";
  const GroupKind gk{"", "Service"};
  const std::string ip = Text(spec, "clusterIP");
  const std::string old_ip = old_spec != nullptr ? Text(*old_spec, "clusterIP") : "";
  if (!old_ip.empty()) {
    // An update that leaves the address out keeps the old one, so clients need not send it back.
    if (ip.empty()) {
      spec["clusterIP"] = old_ip;
      spec["clusterIPs"] = Member(*old_spec, "clusterIPs").is_array()
                               ? Member(*old_spec, "clusterIPs")
                               : json::array({old_ip});
      return {};
    }
    if (ip != old_ip) {
      return NewInvalid(
          gk, name,
          {{"FieldValueInvalid", "Invalid value: " + GoStrings({ip}) + ": may not change once set",
            "spec.clusterIPs[0]"}});
    }
    return {};
  }
  if (Text(spec, "type") == "ExternalName") return {};
  if (ip == "None") {
    spec["clusterIPs"] = json::array({"None"});
    return {};
  }
  std::uint32_t offset = 0;
  if (ip.empty()) {
    // Sizes under 4 mean that the options gave no usable range.
    if (ip_size_ < 4)
      return NewInternal("the service IP range " + options_.service_cidr + " is not valid");
    bool found = false;
    // Tries each usable offset once, starting after the last one handed out and wrapping to 1. In
    // a /29 the size is 8 and offsets 1 to 6 are tried; 0 and 7, the first and last addresses, are
    // never given.
    for (std::uint32_t i = 0; i < ip_size_ - 2 && !found; ++i) {
      if (ip_next_ < 1 || ip_next_ > ip_size_ - 2) ip_next_ = 1;
      if (!ips_.contains(ip_next_)) {
        offset = ip_next_;
        found = true;
      }
      ++ip_next_;
    }
    if (!found) return NewInternal("failed to allocate a serviceIP: range is full");
  } else {
    const std::optional<std::uint32_t> addr = ParseIpv4(ip);
    if (!addr) {
      return NewInvalid(gk, name,
                        {InvalidValue("spec.clusterIPs[0]", ip,
                                      "must be a valid IP address, (e.g. 10.9.8.7 or "
                                      "2001:db8::ffff)")});
    }
    const std::string prefix =
        "Invalid value: " + GoStrings({ip}) + ": failed to allocate IP " + ip;
    if (ip_size_ < 4 || *addr <= ip_base_ || *addr >= ip_base_ + ip_size_ - 1) {
      return NewInvalid(
          gk, name,
          {{"FieldValueInvalid",
            prefix + ": the provided IP (" + ip +
                ") is not in the valid range. The range of valid IPs is " + options_.service_cidr,
            "spec.clusterIPs"}});
    }
    offset = *addr - ip_base_;
    if (ips_.contains(offset)) {
      return NewInvalid(gk, name,
                        {{"FieldValueInvalid", prefix + ": provided IP is already allocated",
                          "spec.clusterIPs"}});
    }
  }
  ips_.insert(offset);
  const std::string text = FormatIpv4(ip_base_ + offset);
  spec["clusterIP"] = text;
  spec["clusterIPs"] = json::array({text});
  return {};
}

void Store::ReleaseClusterIp(const json& doc) {
  const std::optional<std::uint32_t> ip = ParseIpv4(Text(Member(doc, "spec"), "clusterIP"));
  // The comparison keeps the unsigned subtraction from wrapping. "None" and an empty address do
  // not parse, so there is nothing to give back.
  if (ip && *ip > ip_base_) ips_.erase(*ip - ip_base_);
}

// ---------------------------------------------------------------------------------------------
// Reads

Result<std::string> Store::Get(const GroupVersionKind& gvk, std::string_view namespace_,
                               std::string_view name) {
  std::lock_guard lock(mu_);
  Result<Kind*> kind = Begin(Verb::kGet, gvk, namespace_, name);
  if (!kind) return Fail(kind.error());
  // For cluster-scoped kinds the namespace of the request is ignored, since their objects are
  // stored under an empty one.
  const Key key{(*kind)->type.namespaced ? std::string(namespace_) : "", std::string(name)};
  auto it = (*kind)->objects.find(key);
  if (it == (*kind)->objects.end()) return Fail(NewNotFound((*kind)->type.Resource(), name));
  return Dump(it->second);
}

Result<StoreList> Store::List(const GroupVersionKind& gvk, const ListOptions& options) {
  std::lock_guard lock(mu_);
  Result<Kind*> kind = Begin(Verb::kList, gvk, options.namespace_, "");
  if (!kind) return Fail(kind.error());
  StoreList out;
  // The version is the whole store's, read under the same lock as the items, so a watch started
  // from it misses no change made after this list.
  out.resource_version = std::to_string(version_);
  const bool all = options.namespace_.empty() || !(*kind)->type.namespaced;
  for (const auto& [key, doc] : (*kind)->objects) {
    if (!all && key.first != options.namespace_) continue;
    if (!LabelsMatch(doc, options.labels)) continue;
    out.items.push_back(Dump(doc));
  }
  return out;
}

// Joins items that are already JSON text instead of parsing them again; only the names and tokens
// around them are encoded here.
std::string Store::ListDocument(const ResourceType& type, const StoreList& list) {
  std::string out = R"({"apiVersion":)";
  out += json(type.kind.ApiVersion()).dump();
  out += R"(,"items":[)";
  for (std::size_t i = 0; i < list.items.size(); ++i) {
    if (i > 0) out += ',';
    out += list.items[i];
  }
  out += R"(],"kind":)";
  out += json(type.ListKind().kind).dump();
  out += R"(,"metadata":{)";
  if (!list.continue_token.empty()) {
    out += R"("continue":)";
    out += json(list.continue_token).dump();
    out += ',';
  }
  out += R"("resourceVersion":)";
  out += json(list.resource_version).dump();
  out += "}}";
  return out;
}

std::string Store::ResourceVersion() const {
  std::lock_guard lock(mu_);
  return std::to_string(version_);
}

// Registers a watcher and fills its queue with what it has to catch up on. Both happen under mu_,
// so no change can fall between the catch-up and the first pushed event, or be delivered twice.
Result<std::unique_ptr<StoreWatch>> Store::Watch(const GroupVersionKind& gvk,
                                                 std::string_view namespace_,
                                                 std::string_view resource_version) {
  std::lock_guard lock(mu_);
  Result<Kind*> found = Begin(Verb::kWatch, gvk, namespace_, "");
  if (!found) return Fail(found.error());
  Kind& kind = **found;
  auto state = std::make_shared<StoreWatch::State>();
  state->namespace_ = kind.type.namespaced ? std::string(namespace_) : "";
  state->limit = std::max<std::size_t>(options_.watcher_queue_limit, 1);
  state->start_version = std::to_string(version_);
  // Without a version, or with "0", the watch starts with an added event for every current object.
  // These carry the objects' own versions and come in key order, not in order of change.
  if (resource_version.empty() || resource_version == "0") {
    for (const auto& [key, doc] : kind.objects) {
      if (!state->namespace_.empty() && key.first != state->namespace_) continue;
      state->queue.push_back({EventType::kAdded, std::make_shared<const std::string>(Dump(doc)),
                              Text(Meta(doc), "resourceVersion")});
    }
  } else {
    const std::optional<std::uint64_t> from = ParseVersion(resource_version);
    if (!from) {
      return Fail(NewBadRequest(Sprintf("invalid resource version %s", Quote(resource_version))));
    }
    // Events up to dropped are gone. A client that has seen exactly that version has missed
    // nothing yet, so equality is accepted.
    if (*from < kind.dropped) {
      return Fail(
          NewResourceExpired(Sprintf("too old resource version: %d (%d)", *from, kind.dropped)));
    }
    if (*from > version_) {
      // A version this store never reached: the client knew a store that is gone (state lost
      // in a restart). It lists again and learns what there is now.
      return Fail(NewResourceExpired(
          Sprintf("too large resource version: %d, current: %d", *from, version_)));
    }
    for (const HistoryEntry& h : kind.history) {
      // The given version is one the client has already seen; replay starts with the next.
      if (h.version <= *from) continue;
      if (!state->namespace_.empty() && h.namespace_ != state->namespace_) continue;
      state->queue.push_back(h.event);
    }
  }
  kind.watchers.push_back(state);
  return std::unique_ptr<StoreWatch>(new StoreWatch(std::move(state)));
}

// ---------------------------------------------------------------------------------------------
// Writes

Result<std::string> Store::Create(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view body, const WriteOptions& write) {
  std::lock_guard lock(mu_);
  // The name the request gives, for injections and the write record.
  std::string name;
  {
    json doc;
    // This parse only looks for the name. A body that cannot be read leaves it empty, and the
    // error is reported by CreateLocked.
    if (record::json::ParseJsonValue(body, doc).ok()) {
      name = Text(Meta(std::as_const(doc)), "name");
      if (name.empty()) name = Text(Meta(std::as_const(doc)), "generateName");
    }
  }
  // Wrapped in a lambda so that every early return still passes through Finish. CreateLocked may
  // change `name` to the generated one, which is then what the write record shows.
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kCreate, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    return CreateLocked(**kind, namespace_, body, name, write);
  }();
  return Finish(Verb::kCreate, gvk, namespace_, name, std::move(result));
}

// Checks the body, fills in what the server owns and stores the object. A malformed request fails
// at once, while invalid field values are gathered in `causes` and reported together. Nothing is
// stored or reserved until the checks have passed.
Result<std::string> Store::CreateLocked(Kind& kind, std::string_view namespace_,
                                        std::string_view body, std::string& name_out,
                                        const WriteOptions& write) {
  Result<json> parsed = ParseBody(body);
  if (!parsed) return Fail(parsed.error());
  json& doc = *parsed;
  if (Error err = CheckKind(doc, kind.type)) return Fail(std::move(err));
  if (Error err = CheckFields(kind, doc, body, write)) return Fail(std::move(err));
  if (kind.IsSecret()) FoldStringData(doc);
  json& meta = Meta(doc);
  std::vector<StatusCause> causes;

  std::string ns = Text(meta, "namespace");
  if (kind.type.namespaced) {
    if (!namespace_.empty() && !ns.empty() && ns != namespace_) {
      return Fail(NewBadRequest(
          "the namespace of the provided object does not match the namespace sent on the request"));
    }
    // The body may leave the namespace to the request, but the two must agree when both are given.
    // Cluster-scoped objects lose any namespace they name.
    if (ns.empty()) ns = std::string(namespace_);
    if (ns.empty()) causes.push_back(Required("metadata.namespace", ""));
    meta["namespace"] = ns;
  } else {
    ns.clear();
    meta.erase("namespace");
  }
  if (!Text(meta, "resourceVersion").empty()) {
    return Fail(NewBadRequest("resourceVersion should not be set on objects to be created"));
  }

  std::string name = Text(meta, "name");
  const std::string generate = Text(meta, "generateName");
  if (name.empty() && !generate.empty()) {
    const std::string base = generate.substr(0, kMaxGeneratedBase);
    for (int i = 0; i < kGenerateAttempts; ++i) {
      name = base + RandomSuffix();
      // After the last attempt the name is used even if it is taken, and the check for an existing
      // object below then refuses it.
      if (!kind.objects.contains({ns, name})) break;
    }
    meta["name"] = name;
  }
  name_out = name;
  if (name.empty() && generate.empty()) {
    causes.push_back(Required("metadata.name", "name or generateName is required"));
  }
  // The prefix is checked on its own as well, so a bad generateName is reported under its own
  // field.
  if (!generate.empty()) {
    for (const std::string& m : NameErrors(generate, kind.Rule(), true)) {
      causes.push_back(InvalidValue("metadata.generateName", generate, m));
    }
  }
  if (!name.empty()) {
    for (const std::string& m : NameErrors(name, kind.Rule())) {
      causes.push_back(InvalidValue("metadata.name", name, m));
    }
  }
  for (StatusCause& c : LabelCausesOf(meta)) causes.push_back(std::move(c));
  if (!causes.empty()) return Fail(NewInvalid(kind.Gk(), name, std::move(causes)));

  const Key key{ns, name};
  if (Error err = CheckNamespace(kind, ns)) return Fail(std::move(err));
  if (kind.objects.contains(key)) return Fail(NewAlreadyExists(kind.type.Resource(), name));
  std::optional<ResourceType> defined;
  if (kind.IsDefinition()) {
    // Resolved before anything is stored, so a definition that cannot be served is refused whole.
    Result<ResourceType> t = DefinedKind(doc, nullptr);
    if (!t) return Fail(t.error());
    defined = std::move(*t);
  }

  const std::string uid = NewUid();
  // These replace whatever the client sent. The deletion fields are erased so that an object
  // cannot be created as already being deleted.
  meta["uid"] = uid;
  meta["creationTimestamp"] = Now();
  meta["generation"] = 1;
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  // With a status subresource the status is set through UpdateStatus, so one sent on creation is
  // dropped.
  if (kind.type.status_subresource) doc.erase("status");
  if (kind.IsService()) {
    DefaultServiceSpec(doc["spec"]);
    // The last step that can fail. An address reserved here is therefore always followed by the
    // commit and cannot be left behind by a refused creation.
    if (Error err = AllocateClusterIp(doc["spec"], nullptr, name)) return Fail(std::move(err));
  }
  if (kind.IsNamespace()) doc["status"] = {{"phase", "Active"}};
  if (defined) doc["status"] = DefinitionStatus(doc);
  uids_[uid] = {&kind, key};
  // Copied, because `meta` points into the document that is moved into Commit on the next line.
  const json refs = Member(meta, "ownerReferences");
  std::string out = *Commit(kind, key, std::move(doc), EventType::kAdded);
  if (defined) ServeDefined(*defined, nullptr);
  // Owned only by objects that are gone or going in the foreground (or, collecting dangling
  // references, by uids that name no stored object): collected right away (the answer is the
  // object created). The owners are looked at once the object is stored, by uid, so an owner is
  // never taken for absent on the strength of its name.
  if (refs.is_array() && !refs.empty() && std::all_of(refs.begin(), refs.end(), [&](const json& r) {
        const std::string owner = Text(r, "uid");
        return removed_uids_.contains(owner) || InForegroundDeletion(owner) ||
               (options_.collect_dangling && FindUid(owner) == nullptr);
      })) {
    // Only queued here; Settle does the work from Finish, when `out` already holds the answer.
    for (const json& r : refs) QueueCollect(Text(r, "uid"));
  }
  return out;
}

Result<std::string> Store::Update(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view name, std::string_view body,
                                  const WriteOptions& write) {
  std::lock_guard lock(mu_);
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kUpdate, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    // The last argument is the text searched for duplicate fields. Here it is the body itself;
    // PatchLocked passes the client's patch instead.
    return UpdateLocked(**kind, namespace_, name, body, false, write, body);
  }();
  return Finish(Verb::kUpdate, gvk, namespace_, name, std::move(result));
}

Result<std::string> Store::UpdateStatus(const GroupVersionKind& gvk, std::string_view namespace_,
                                        std::string_view name, std::string_view body,
                                        const WriteOptions& write) {
  std::lock_guard lock(mu_);
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kUpdateStatus, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    if (!(*kind)->type.status_subresource) {
      return Fail(NewMethodNotSupported((*kind)->type.Resource(), "update status"));
    }
    return UpdateLocked(**kind, namespace_, name, body, true, write, body);
  }();
  return Finish(Verb::kUpdateStatus, gvk, namespace_, name, std::move(result));
}

// Shared by updates, status updates and patches. It checks the body against the stored object,
// builds the new document from both, and then stores it, removes the object or does nothing if
// they are equal.
Result<std::string> Store::UpdateLocked(Kind& kind, std::string_view namespace_,
                                        std::string_view name, std::string_view body, bool status,
                                        const WriteOptions& write, std::string_view raw) {
  Result<json> parsed = ParseBody(body);
  if (!parsed) return Fail(parsed.error());
  json& in = *parsed;
  if (Error err = CheckKind(in, kind.type)) return Fail(std::move(err));
  if (Error err = CheckFields(kind, in, raw, write)) return Fail(std::move(err));
  const json& in_meta = Meta(std::as_const(in));
  const std::string in_name = Text(in_meta, "name");
  if (!in_name.empty() && in_name != name) {
    return Fail(NewBadRequest(Sprintf(
        "the name of the object (%s) does not match the name on the URL (%s)", in_name, name)));
  }
  const std::string ns = kind.type.namespaced ? std::string(namespace_) : "";
  const std::string in_ns = Text(in_meta, "namespace");
  if (kind.type.namespaced && !in_ns.empty() && in_ns != ns) {
    return Fail(NewBadRequest(
        "the namespace of the provided object does not match the namespace sent on the request"));
  }
  const Key key{ns, std::string(name)};
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return Fail(NewNotFound(kind.type.Resource(), name));
  const json& old = it->second;
  const json& old_meta = Meta(old);

  // Optimistic locking: a body read at version 7 is refused once the object is at 8, so a client
  // cannot overwrite a change it has not seen. Without a version the update applies to whatever is
  // stored, where the kind allows that.
  const std::string in_version = Text(in_meta, "resourceVersion");
  if (in_version.empty()) {
    if (!kind.type.unconditional_update) {
      return Fail(
          NewInvalid(kind.Gk(), name,
                     {{"FieldValueInvalid", "Invalid value: 0x0: must be specified for an update",
                       "metadata.resourceVersion"}}));
    }
  } else if (in_version != Text(old_meta, "resourceVersion")) {
    return Fail(NewConflict(kind.type.Resource(), name, kConflictModified));
  }
  // A uid acts as a precondition too: an object deleted and created again under the same name has
  // another one.
  const std::string in_uid = Text(in_meta, "uid");
  if (!in_uid.empty() && in_uid != Text(old_meta, "uid")) {
    return Fail(
        NewInvalid(kind.Gk(), name, {InvalidValue("metadata.uid", in_uid, "field is immutable")}));
  }

  json doc;
  std::optional<ResourceType> defined;
  if (status) {
    // A status update starts from the stored object and takes nothing but status from the body;
    // changes to labels or spec in it are ignored.
    doc = old;
    const json& s = Member(in, "status");
    if (s.is_null()) {
      doc.erase("status");
    } else {
      doc["status"] = s;
    }
  } else {
    doc = std::move(in);
    if (kind.IsSecret()) FoldStringData(doc);
    if (kind.type.status_subresource) {
      // The reverse of the status case: a plain update keeps the stored status and ignores the one
      // in the body.
      const json& s = Member(old, "status");
      if (s.is_null()) {
        doc.erase("status");
      } else {
        doc["status"] = s;
      }
    }
    json& meta = Meta(doc);
    // The server owns these fields, so their stored values are put back, and a field the stored
    // object lacks is removed. Labels, annotations, finalizers and owner references are the
    // client's to change.
    for (const char* k : {"name", "namespace", "uid", "resourceVersion", "creationTimestamp",
                          "deletionTimestamp", "deletionGracePeriodSeconds", "generation"}) {
      const json& v = Member(old_meta, k);
      if (v.is_null()) {
        meta.erase(k);
      } else {
        meta[k] = v;
      }
    }
    std::vector<StatusCause> causes = LabelCausesOf(meta);
    // Once deletion has begun, finalizers may be removed but not added, so the list can only
    // shrink towards the removal further down.
    if (!Member(old_meta, "deletionTimestamp").is_null()) {
      const std::vector<std::string> before = Strings(Member(old_meta, "finalizers"));
      std::vector<std::string> added;
      for (const std::string& f : Strings(Member(meta, "finalizers"))) {
        if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
      }
      if (!added.empty()) {
        causes.push_back(Forbidden(
            "metadata.finalizers",
            "no new finalizers can be added if the object is being deleted, found new finalizers " +
                GoStrings(added)));
      }
    }
    if (!causes.empty()) return Fail(NewInvalid(kind.Gk(), name, std::move(causes)));
    if (kind.IsDefinition()) {
      Result<ResourceType> t = DefinedKind(doc, &old);
      if (!t) return Fail(t.error());
      defined = std::move(*t);
    }
    if (kind.IsService()) {
      json& spec = doc["spec"];
      DefaultServiceSpec(spec);
      // With the old spec at hand a set address is kept, and a different one is refused. A service
      // that had none, such as a former ExternalName, gets one now.
      if (Error err = AllocateClusterIp(spec, &Member(old, "spec"), std::string(name))) {
        return Fail(std::move(err));
      }
    }
    // A spec change takes generation 3 to 4, while a change of labels leaves it at 3. A missing
    // generation counts as 0.
    if (Content(doc, kind.type.status_subresource) != Content(old, kind.type.status_subresource)) {
      const json& g = Member(old_meta, "generation");
      meta["generation"] = (g.is_number_integer() ? g.get<std::int64_t>() : 0) + 1;
    }
  }

  // The stored resourceVersion and generation were carried over, so equality means that nothing
  // changed. Then there is no new version, no event and no log line.
  if (doc == old) return Dump(old);
  const bool deleting = !Member(Meta(std::as_const(doc)), "deletionTimestamp").is_null();
  // Removing the last finalizer of an object under deletion completes the deletion.
  if (deleting && Strings(Member(Meta(std::as_const(doc)), "finalizers")).empty()) {
    // Remove works on the stored document, so the new one is put in place first. The owner links
    // have to be compared before that, while the old references can still be read.
    TrackOwners(&it->second, &doc);
    it->second = std::move(doc);
    return *Remove(kind, key);
  }
  if (defined) {
    // `old` refers to the map entry that Commit overwrites, so it is copied for the call after it.
    const json before = old;
    std::string out = *Commit(kind, key, std::move(doc), EventType::kModified);
    ServeDefined(*defined, &before);
    return out;
  }
  return *Commit(kind, key, std::move(doc), EventType::kModified);
}

Result<std::string> Store::Delete(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view name, Propagation propagation) {
  std::lock_guard lock(mu_);
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kDelete, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    const Key key{(*kind)->type.namespaced ? std::string(namespace_) : "", std::string(name)};
    return DeleteLocked(**kind, key, propagation);
  }();
  return Finish(Verb::kDelete, gvk, namespace_, name, std::move(result));
}

// Removes the object if no finalizer holds it, and otherwise marks it as being deleted and leaves
// it stored. With finalizers {"x"} and the default policy it stays until an update takes "x" away.
Result<std::string> Store::DeleteLocked(Kind& kind, const Key& key, Propagation propagation) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return Fail(NewNotFound(kind.type.Resource(), key.second));
  // Where the store manages namespaces, the two it creates itself cannot be deleted.
  if (options_.namespaces && kind.IsNamespace() &&
      (key.second == "default" || key.second == "kube-system")) {
    return Fail(
        NewApiError({403,
                     std::string(kReasonForbidden),
                     Sprintf("namespaces %s is forbidden: this namespace may not be deleted",
                             Quote(key.second)),
                     {.name = key.second, .kind = "namespaces"}}));
  }
  const json& meta = Meta(std::as_const(it->second));
  const std::vector<std::string> finalizers = Strings(Member(meta, "finalizers"));
  const std::vector<std::string> wanted = WithCollectorFinalizer(finalizers, propagation);
  if (wanted.empty()) return *Remove(kind, key);
  const bool deleting = !Member(meta, "deletionTimestamp").is_null();
  const bool same = SameSet(finalizers, wanted);
  // Deleting again with the same outcome changes nothing and returns the object as it stands.
  if (deleting && same) return Dump(it->second);
  const std::string uid = Text(meta, "uid");
  // A repeated deletion may change the policy but keeps the first deletionTimestamp.
  json doc = deleting ? it->second : MarkDeleting(it->second);
  if (!same) Meta(doc)["finalizers"] = wanted;
  std::string out = *Commit(kind, key, std::move(doc), EventType::kModified);
  // Both collector finalizers are worked off by Collect, which Settle calls before the request
  // ends.
  if (Contains(wanted, kOrphanFinalizer) || Contains(wanted, kForegroundFinalizer)) {
    QueueCollect(uid);
  }
  return out;
}

// Returns a changed copy; the caller has to commit it.
json Store::MarkDeleting(const json& doc) const {
  json out = doc;
  json& meta = Meta(out);
  meta["deletionTimestamp"] = Now();
  meta["deletionGracePeriodSeconds"] = 0;
  return out;
}

// Takes the object out for good, without regard to finalizers. What follows from it, such as a
// namespace's contents, a definition's kind or dependents, is only queued for Settle, so callers
// can go on with their own loops.
std::shared_ptr<const std::string> Store::Remove(Kind& kind, const Key& key) {
  // Leaves a null in the map under this key until Commit erases it, so nothing in between may read
  // the object there.
  json doc = std::move(kind.objects.at(key));
  const std::string uid = Text(Meta(std::as_const(doc)), "uid");
  // Once the uid is out of the index, Collect finds no owner and treats the dependents as orphaned
  // by a deletion.
  uids_.erase(uid);
  // Remembered so that an object created later with this uid as its only owner is collected right
  // away.
  removed_uids_.insert(uid);
  if (kind.IsService()) ReleaseClusterIp(doc);
  if (kind.IsNamespace()) deleted_namespaces_.push_back(key.second);
  if (kind.IsDefinition()) {
    const json& spec = Member(doc, "spec");
    deleted_definitions_.push_back({Text(spec, "group"), Text(Member(spec, "names"), "plural")});
  }
  if (dependents_.contains(uid)) QueueCollect(uid);
  return Commit(kind, key, std::move(doc), EventType::kDeleted);
}

// ---------------------------------------------------------------------------------------------
// The garbage collector

const json* Store::FindUid(const std::string& uid) const {
  // Goes through the index to the stored object. The pointer is good only until that object is
  // changed or removed.
  auto it = uids_.find(uid);
  if (it == uids_.end()) return nullptr;
  const auto& [kind, key] = it->second;
  auto found = kind->objects.find(key);
  return found == kind->objects.end() ? nullptr : &found->second;
}

bool Store::InForegroundDeletion(const std::string& uid) const {
  const json* doc = FindUid(uid);
  if (doc == nullptr) return false;
  const json& meta = Meta(*doc);
  return !Member(meta, "deletionTimestamp").is_null() &&
         Contains(Strings(Member(meta, "finalizers")), kForegroundFinalizer);
}

void Store::QueueCollect(const std::string& uid) {
  // Empty uids and ones already waiting are dropped, so an owner with many changed dependents is
  // visited once per round.
  if (uid.empty()) return;
  if (std::find(collect_.begin(), collect_.end(), uid) == collect_.end()) collect_.push_back(uid);
}

// Keeps dependents_, the map from an owner's uid to the uids of the objects that name it. `before`
// is null for a new object and `after` for a removed one, but not both. It must run before the
// stored document is replaced.
void Store::TrackOwners(const json* before, const json* after) {
  static const json kNone;
  const json& old_refs = before != nullptr ? Member(Meta(*before), "ownerReferences") : kNone;
  const json& new_refs = after != nullptr ? Member(Meta(*after), "ownerReferences") : kNone;
  if (old_refs == new_refs) return;
  const std::string uid = Text(Meta(after != nullptr ? *after : *before), "uid");
  if (uid.empty()) return;
  const auto owners = [](const json& refs) {
    std::set<std::string> out;
    if (refs.is_array()) {
      for (const json& r : refs) {
        if (std::string owner = Text(r, "uid"); !owner.empty()) out.insert(std::move(owner));
      }
    }
    return out;
  };
  const std::set<std::string> old_owners = owners(old_refs);
  const std::set<std::string> new_owners = owners(new_refs);
  for (const std::string& owner : old_owners) {
    // Going from owners {A, B} to {B, C} unlinks the object from A, adds it to C and leaves B
    // alone. Empty sets are erased, because Remove takes the presence of an entry to mean that
    // there are dependents.
    if (new_owners.contains(owner)) continue;
    auto it = dependents_.find(owner);
    if (it == dependents_.end()) continue;
    it->second.erase(uid);
    if (it->second.empty()) dependents_.erase(it);
  }
  for (const std::string& owner : new_owners) {
    if (!old_owners.contains(owner)) dependents_[owner].insert(uid);
  }
  // The object may have been what held an owner's foreground deletion.
  for (const std::string& owner : old_owners) {
    // Owners that are still named are looked at again too, since the change may have been that
    // blockOwnerDeletion was cleared.
    if (InForegroundDeletion(owner)) QueueCollect(owner);
  }
}

std::vector<std::pair<Store::Kind*, Store::Key>> Store::DependentsOf(
    const std::string& owner_uid) const {
  std::vector<std::pair<Kind*, Key>> out;
  auto found = dependents_.find(owner_uid);
  if (found == dependents_.end()) return out;
  for (const std::string& uid : found->second) {
    auto it = uids_.find(uid);
    if (it != uids_.end()) out.push_back(it->second);
  }
  // The set is ordered by random uids. Sorting by kind and key makes the order of the resulting
  // events repeatable.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first->type.kind, a.second) < std::tie(b.first->type.kind, b.second);
  });
  return out;
}

// Does the collector's work for one owner, according to its state: gone, alive, being deleted with
// orphaned dependents, or being deleted in the foreground. It may be called again for the same
// owner, and then looks at things afresh.
void Store::Collect(const std::string& owner_uid) {
  const json* owner = FindUid(owner_uid);
  if (owner == nullptr) {
    // DependentsOf returns copies, so the objects can be changed or deleted during the loop.
    for (auto& [kind, key] : DependentsOf(owner_uid)) CollectDependent(*kind, key, owner_uid);
    return;
  }
  if (Member(Meta(*owner), "deletionTimestamp").is_null()) return;
  const std::vector<std::string> finalizers = Strings(Member(Meta(*owner), "finalizers"));
  // A copy, as the work below can remove the owner and its index entry.
  const std::pair<Kind*, Key> located = uids_.at(owner_uid);
  if (Contains(finalizers, kOrphanFinalizer)) {
    for (auto& [kind, key] : DependentsOf(owner_uid)) {
      json doc = kind->objects.at(key);
      json kept = json::array();
      for (const json& r : Member(Meta(std::as_const(doc)), "ownerReferences")) {
        // Only the references to this owner are cut; those to other owners stay, and the dependent
        // itself is kept.
        if (!Names(r, owner_uid)) kept.push_back(r);
      }
      if (kept.empty()) {
        Meta(doc).erase("ownerReferences");
      } else {
        Meta(doc)["ownerReferences"] = std::move(kept);
      }
      Commit(*kind, key, std::move(doc), EventType::kModified);
    }
    // The owner disappears here unless another finalizer still holds it.
    DropFinalizer(*located.first, located.second, kOrphanFinalizer);
    // Both finalizers only by a hand-made list: the foreground's work follows.
    if (Contains(finalizers, kForegroundFinalizer)) QueueCollect(owner_uid);
    return;
  }
  if (!Contains(finalizers, kForegroundFinalizer)) return;
  for (auto& [kind, key] : DependentsOf(owner_uid)) CollectDependent(*kind, key, owner_uid);
  // Asked again, because the loop above has deleted some. Say dependent a has no finalizer and b
  // has one and blocks the owner: a is gone, b is only marked, and the owner waits. When b goes,
  // TrackOwners queues the owner and this pass drops the finalizer.
  for (auto& [kind, key] : DependentsOf(owner_uid)) {
    for (const json& r : Member(Meta(std::as_const(kind->objects.at(key))), "ownerReferences")) {
      if (Blocks(r, owner_uid)) return;
    }
  }
  DropFinalizer(*located.first, located.second, kForegroundFinalizer);
}

// Decides the fate of one dependent by looking at all its owners. With one gone and one live, it
// loses the dead reference and stays; with no live owner left it is deleted.
void Store::CollectDependent(Kind& kind, const Key& key, const std::string& owner_uid) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return;
  const json& refs = Member(Meta(std::as_const(it->second)), "ownerReferences");
  // The references may have changed since the dependents were listed.
  if (!refs.is_array() ||
      std::none_of(refs.begin(), refs.end(), [&](const json& r) { return Names(r, owner_uid); })) {
    return;
  }
  // Owners that are gone, or going in the foreground, are dropped while a live one is left.
  json live = json::array();
  bool waiting = false;
  for (const json& r : refs) {
    const std::string owner = Text(r, "uid");
    if (FindUid(owner) == nullptr) continue;
    if (InForegroundDeletion(owner)) {
      waiting = true;
    } else {
      live.push_back(r);
    }
  }
  if (!live.empty()) {
    // If every owner is live there is nothing to cut, and no new version is made.
    if (live.size() != refs.size()) {
      json doc = it->second;
      Meta(doc)["ownerReferences"] = std::move(live);
      Commit(kind, key, std::move(doc), EventType::kModified);
    }
    return;
  }
  // A dependent with dependents of its own, of an owner that waits, waits for them in turn.
  const std::string uid = Text(Meta(std::as_const(it->second)), "uid");
  const bool foreground = waiting && !DependentsOf(uid).empty();
  (void)DeleteLocked(kind, key, foreground ? Propagation::kForeground : Propagation::kDefault);
}

// Meant for objects under deletion, since taking away the last finalizer removes the object.
// Collect checks deletionTimestamp before it calls this.
void Store::DropFinalizer(Kind& kind, const Key& key, std::string_view finalizer) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return;
  json doc = it->second;
  json& meta = Meta(doc);
  json kept = json::array();
  for (const json& f : Member(std::as_const(meta), "finalizers")) {
    if (!f.is_string() || f.get_ref<const std::string&>() != finalizer) kept.push_back(f);
  }
  // Same length means that the finalizer was not there, so nothing is written.
  if (kept.size() == Member(std::as_const(meta), "finalizers").size()) return;
  if (kept.empty()) {
    meta.erase("finalizers");
    // Stored first because Remove reads the document from the map; the deletion event then no
    // longer shows the finalizer.
    it->second = std::move(doc);
    Remove(kind, key);
    return;
  }
  meta["finalizers"] = std::move(kept);
  Commit(kind, key, std::move(doc), EventType::kModified);
}

// ---------------------------------------------------------------------------------------------
// Patches

Result<std::string> Store::Patch(const GroupVersionKind& gvk, std::string_view namespace_,
                                 std::string_view name, PatchType type, std::string_view patch,
                                 bool status, const WriteOptions& write) {
  std::lock_guard lock(mu_);
  const Verb verb = status ? Verb::kPatchStatus : Verb::kPatch;
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(verb, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    return PatchLocked(**kind, namespace_, name, type, patch, status, write);
  }();
  return Finish(verb, gvk, namespace_, name, std::move(result));
}

// Applies the patch to a copy of the stored object and passes the result through UpdateLocked, so
// a patch is held to the same rules as an update.
Result<std::string> Store::PatchLocked(Kind& kind, std::string_view namespace_,
                                       std::string_view name, PatchType type,
                                       std::string_view patch, bool status,
                                       const WriteOptions& write) {
  if (status && !kind.type.status_subresource) {
    return Fail(NewMethodNotSupported(kind.type.Resource(), "patch status"));
  }
  // Custom kinds have no field tags to merge lists by, so servers refuse the strategic form.
  if (type == PatchType::kStrategicMerge && IsDefined(kind.type)) {
    return Fail(NewApiError({415, "UnsupportedMediaType", std::string(kUnsupportedPatch), {}}));
  }
  const Key key{kind.type.namespaced ? std::string(namespace_) : "", std::string(name)};
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return Fail(NewNotFound(kind.type.Resource(), name));
  json body;
  if (Error err = record::json::ParseJsonValue(patch, body)) {
    return Fail(NewBadRequest(Sprintf("unable to decode the patch: %v", err.Message())));
  }
  Result<json> patched = type == PatchType::kJson    ? ApplyJsonPatch(it->second, body)
                         : type == PatchType::kMerge ? ApplyMergePatch(it->second, body)
                                                     : ApplyStrategicMergePatch(it->second, body);
  if (!patched) return Fail(NewBadRequest(patched.error().Message()));
  // Measured on the result, as a small patch can push a large object over the limit.
  if (Dump(*patched).size() > kMaxObjectBytes) {
    return Fail(NewApiError(
        {413,
         "RequestEntityTooLarge",
         Sprintf("the patched object is larger than the limit of %d bytes", kMaxObjectBytes),
         {}}));
  }
  if (Error err = CheckShape(*patched)) return Fail(std::move(err));
  // The patch applies to the stored state; a version it names is a precondition.
  json& meta = Meta(*patched);
  // The patched document starts out with the stored version, so it is empty only when the patch
  // took it out. Putting it back lets kinds that demand a version accept the patch; a different
  // version set by the patch leads to a conflict.
  if (Text(meta, "resourceVersion").empty()) {
    meta["resourceVersion"] = Text(Meta(it->second), "resourceVersion");
  }
  // The keys of a merge patch are those of the object; a JSON patch's are its operations'.
  return UpdateLocked(kind, namespace_, name, Dump(*patched), status, write,
                      type == PatchType::kJson ? std::string_view() : patch);
}

// ---------------------------------------------------------------------------------------------
// Namespaces and definitions

Error Store::EnsureNamespaces() {
  // Expects mu_ to be held. It calls CreateLocked directly, so these two creations appear neither
  // in Writes nor in the request counts.
  if (Error err = ServeLocked(NamespaceType())) return err;
  Kind& kind = *kinds_.at(kNamespaceKind);
  bool changed = false;
  for (const char* name : {"default", "kube-system"}) {
    if (kind.objects.contains({"", name})) continue;
    std::string out;
    Result<std::string> created =
        CreateLocked(kind, "", json{{"metadata", {{"name", name}}}}.dump(), out);
    if (!created) return created.error();
    changed = true;
  }
  // Finish is bypassed, so the new objects have to be saved here.
  return changed ? SaveState() : Error{};
}

// Checked on creation only. Without managed namespaces, any namespace name is accepted.
Error Store::CheckNamespace(const Kind& kind, const std::string& namespace_) const {
  if (!options_.namespaces || !kind.type.namespaced) return {};
  auto it = kinds_.find(kNamespaceKind);
  if (it != kinds_.end() && it->second->objects.contains({"", namespace_})) return {};
  return NewNotFound({"", "namespaces"}, namespace_);
}

// Works out the kind that a definition serves, or gathers everything that is wrong with it. `old`
// is the stored definition on an update and null on creation.
Result<ResourceType> Store::DefinedKind(const json& crd, const json* old) const {
  const json& meta = Meta(crd);
  const std::string name = Text(meta, "name");
  const json& spec = Member(crd, "spec");
  const json& names = Member(spec, "names");
  ResourceType t;
  t.kind.group = Text(spec, "group");
  t.kind.kind = Text(names, "kind");
  t.plural = Text(names, "plural");
  t.list_kind = Text(names, "listKind");
  const std::string scope = Text(spec, "scope");
  t.namespaced = scope == "Namespaced";
  std::vector<StatusCause> causes;
  if (t.kind.group.empty()) {
    causes.push_back(Required("spec.group", ""));
  } else if (t.kind.group.find('.') == std::string::npos) {
    causes.push_back(
        InvalidValue("spec.group", t.kind.group, "should be a domain with at least one dot"));
  }
  if (t.plural.empty()) causes.push_back(Required("spec.names.plural", ""));
  if (t.kind.kind.empty()) causes.push_back(Required("spec.names.kind", ""));
  if (!t.plural.empty() && !t.kind.group.empty() && name != t.plural + "." + t.kind.group) {
    causes.push_back(
        InvalidValue("metadata.name", name, "must be spec.names.plural+\".\"+spec.group"));
  }
  if (scope.empty()) {
    causes.push_back(Required("spec.scope", ""));
  } else if (scope != "Namespaced" && scope != "Cluster") {
    causes.push_back(
        {"FieldValueNotSupported",
         "Unsupported value: " + Quote(scope) + R"(: supported values: "Cluster", "Namespaced")",
         "spec.scope"});
  }
  const json* served = nullptr;
  int storage = 0;
  // One version is served: the storage version if it is marked served, otherwise the first served
  // one. With v1 served and v2 both stored and served that is v2; if v2 is only stored, it is v1.
  for (const json& v : Member(spec, "versions")) {
    if (Member(v, "storage") == true) {
      ++storage;
      if (Member(v, "served") == true) served = &v;
    }
  }
  if (served == nullptr) {
    for (const json& v : Member(spec, "versions")) {
      if (Member(v, "served") == true) {
        served = &v;
        break;
      }
    }
  }
  if (storage != 1) {
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + Member(spec, "versions").dump() +
                          ": must have exactly one version marked as storage version",
                      "spec.versions"});
  } else if (served == nullptr || Text(*served, "name").empty()) {
    causes.push_back({"FieldValueInvalid",
                      "Invalid value: " + Member(spec, "versions").dump() +
                          ": must have a served version with a name",
                      "spec.versions"});
  } else {
    t.kind.version = Text(*served, "name");
    t.status_subresource = Member(Member(*served, "subresources"), "status").is_object();
  }
  if (old != nullptr) {
    const std::string old_scope = Text(Member(*old, "spec"), "scope");
    if (!scope.empty() && scope != old_scope) {
      causes.push_back(InvalidValue("spec.scope", scope, "field is immutable"));
    }
  }
  // Conflicts with other kinds are looked for only once the names themselves are valid.
  if (causes.empty()) {
    // The resource may not be taken by a kind that this definition does not serve.
    for (const auto& [gvk, kind] : kinds_) {
      // A kind that comes from a definition is no conflict here, since that is how an update meets
      // the kind it already serves.
      if (gvk.group == t.kind.group && kind->type.plural == t.plural && !IsDefined(kind->type)) {
        causes.push_back(InvalidValue("spec.names.plural", t.plural, "is already in use"));
      } else if (gvk.group == t.kind.group && gvk.version == t.kind.version &&
                 gvk.kind == t.kind.kind && kind->type.plural != t.plural) {
        causes.push_back(InvalidValue("spec.names.kind", t.kind.kind, "is already in use"));
      }
    }
  }
  if (!causes.empty())
    return Fail(
        NewInvalid({kCustomResourceDefinitionKind.group, kCustomResourceDefinitionKind.kind}, name,
                   std::move(causes)));
  t.unconditional_update = false;
  if (t.list_kind.empty()) t.list_kind = t.kind.kind + "List";
  return t;
}

// Matches by group and plural, not by version or kind name, so it also finds a definition whose
// version has changed. The pointer refers to the stored object and holds until that changes.
const json* Store::DefinitionOf(const ResourceType& type) const {
  auto it = kinds_.find(kCustomResourceDefinitionKind);
  if (it == kinds_.end()) return nullptr;
  for (const auto& [key, doc] : it->second->objects) {
    const json& spec = Member(doc, "spec");
    if (Text(spec, "group") == type.kind.group &&
        Text(Member(spec, "names"), "plural") == type.plural) {
      return &doc;
    }
  }
  return nullptr;
}

// Null when the kind has no definition, the definition lacks this version, or the version has no
// schema object.
const json* Store::VersionSchema(const ResourceType& type) const {
  const json* crd = DefinitionOf(type);
  if (crd == nullptr) return nullptr;
  for (const json& v : Member(Member(*crd, "spec"), "versions")) {
    if (Text(v, "name") != type.kind.version) continue;
    const json& schema = Member(Member(v, "schema"), "openAPIV3Schema");
    return schema.is_object() ? &schema : nullptr;
  }
  return nullptr;
}

const json* Store::PruneSchema(Kind& kind) {
  if (!options_.prune || kind.IsDefinition()) return nullptr;
  // The answer is kept, including the answer that there is none, so the definitions are searched
  // once until ServeLocked resets it.
  if (!kind.schema_known) {
    kind.schema_known = true;
    kind.schema.reset();
    const json* crd = DefinitionOf(kind.type);
    // A definition that asks to keep unknown members (the older form) is not pruned.
    const json* schema = VersionSchema(kind.type);
    if (crd != nullptr && Member(Member(*crd, "spec"), "preserveUnknownFields") != true &&
        schema != nullptr && IsStructural(*schema)) {
      // Copied, because the schema found lies inside the stored definition, which an update may
      // replace.
      kind.schema = std::make_shared<const json>(*schema);
    }
  }
  return kind.schema.get();
}

// Prunes the object in place and reports what was unknown or given twice. Pruning happens under
// every validation mode; the mode only decides whether the findings are ignored, returned as
// warnings or refused.
Error Store::CheckFields(Kind& kind, json& object, std::string_view raw,
                         const WriteOptions& write) {
  std::vector<std::string> unknown;
  if (const json* schema = PruneSchema(kind)) unknown = Prune(object, *schema);
  if (write.field_validation == FieldValidation::kIgnore) return {};
  std::vector<std::string> problems;
  // The duplicates have to be found in the raw text, since parsing keeps a single value per key.
  // The text is empty for a JSON patch, which is a list of operations and not an object.
  if (!raw.empty()) {
    for (const std::string& path : DuplicateFields(raw)) {
      problems.push_back("duplicate field " + Quote(path));
    }
  }
  for (const std::string& path : unknown) problems.push_back("unknown field " + Quote(path));
  if (problems.empty()) return {};
  if (write.field_validation == FieldValidation::kStrict) {
    // All problems go into one message, separated by commas.
    std::string message;
    for (const std::string& p : problems) message += (message.empty() ? "" : ", ") + p;
    const std::string& k = kind.type.kind.kind;
    return NewBadRequest(Sprintf(R"(%s in version %s cannot be handled as a %s: strict decoding )"
                                 "error: %s",
                                 k, Quote(kind.type.kind.version), k, message));
  }
  if (write.warnings != nullptr) {
    for (std::string& p : problems) write.warnings->push_back(std::move(p));
  }
  return {};
}

// A kind that is not served and one without a schema both give nullopt.
std::optional<std::string> Store::Schema(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::nullopt;
  const json* schema = VersionSchema(it->second->type);
  if (schema == nullptr) return std::nullopt;
  return Dump(*schema);
}

std::optional<std::string> Store::Definition(const GroupVersionKind& gvk) const {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return std::nullopt;
  const json* crd = DefinitionOf(it->second->type);
  if (crd == nullptr) return std::nullopt;
  return Dump(*crd);
}

bool Store::IsDefined(const ResourceType& type) const { return DefinitionOf(type) != nullptr; }

void Store::ServeDefined(const ResourceType& type, const json* old) {
  // The kind an earlier state of the definition served, when its version or kind name changed:
  // its objects move to the new kind.
  std::unique_ptr<Kind> moved;
  // Looks for the kind under which the same resource was served before, for instance v1 when the
  // definition now serves v2.
  for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
    if (it->first != type.kind && it->first.group == type.kind.group &&
        it->second->type.plural == type.plural) {
      if (old == nullptr) break;
      // Taken out before ServeLocked, which would refuse a new kind name while the old one still
      // holds the plural.
      moved = std::move(it->second);
      kinds_.erase(it);
      break;
    }
  }
  (void)ServeLocked(type);
  if (!moved) return;
  // These watchers asked for the old kind, so they are ended and their clients have to watch the
  // new one.
  for (auto& w : moved->watchers) {
    if (auto s = w.lock()) s->Close();
  }
  Kind& kind = *kinds_.at(type.kind);
  for (auto& [key, doc] : moved->objects) {
    // The stored documents must name the kind they are now served under. Their versions stay as
    // they are and no events are sent; ServeLocked has marked the state as due, so the move is
    // saved with the full state.
    doc["apiVersion"] = type.kind.ApiVersion();
    doc["kind"] = type.kind.kind;
    const std::string uid = Text(Meta(std::as_const(doc)), "uid");
    // The index still points to the old Kind, which is destroyed when this function returns.
    if (!uid.empty()) uids_[uid] = {&kind, key};
    kind.objects[key] = std::move(doc);
  }
  // The new kind has no history of the time before the move.
  kind.dropped = version_;
}

// Works off what Remove, DeleteLocked and TrackOwners have queued, until nothing is left. A step
// may queue more: deleting a namespace deletes its objects, whose dependents are then collected.
// Expects mu_ to be held.
void Store::Settle() {
  while (!collect_.empty() || !deleted_namespaces_.empty() || !deleted_definitions_.empty()) {
    if (!collect_.empty()) {
      // Taken off the list before the work, which may add new entries.
      const std::string uid = std::move(collect_.back());
      collect_.pop_back();
      Collect(uid);
      continue;
    }
    if (!deleted_namespaces_.empty()) {
      const std::string ns = std::move(deleted_namespaces_.back());
      deleted_namespaces_.pop_back();
      // Listed first, because DeleteLocked changes the map that is being walked. Objects with
      // finalizers are only marked and stay stored after the namespace is gone.
      std::vector<std::pair<Kind*, Key>> contents;
      for (auto& [gvk, kind] : kinds_) {
        if (!kind->type.namespaced) continue;
        for (const auto& [key, doc] : kind->objects) {
          if (key.first == ns) contents.emplace_back(kind.get(), key);
        }
      }
      for (auto& [kind, key] : contents) {
        if (kind->objects.contains(key)) (void)DeleteLocked(*kind, key);
      }
      continue;
    }
    // The kind of a deleted definition is dropped whole: its objects go without deletion events
    // and whatever their finalizers, and its watchers are closed.
    const GroupResource gone = std::move(deleted_definitions_.back());
    deleted_definitions_.pop_back();
    for (auto it = kinds_.begin(); it != kinds_.end(); ++it) {
      if (it->first.group != gone.group || it->second->type.plural != gone.resource) continue;
      // Held until the end of this block, since its objects are still needed to clean the indexes.
      std::unique_ptr<Kind> kind = std::move(it->second);
      kinds_.erase(it);
      state_due_ = true;
      for (auto& w : kind->watchers) {
        if (auto s = w.lock()) s->Close();
      }
      for (const auto& [key, doc] : kind->objects) {
        const std::string uid = Text(Meta(doc), "uid");
        // The entry points into the Kind about to be destroyed, so it must not remain.
        uids_.erase(uid);
        TrackOwners(&doc, nullptr);
        if (dependents_.contains(uid)) QueueCollect(uid);
      }
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Test tooling

void Store::Inject(Injection injection) {
  std::lock_guard lock(mu_);
  // A count of 0 is dropped here, since Begin would never use it up and it would fail requests
  // without end. Negative counts are kept for just that purpose.
  if (injection.times != 0) injections_.push_back(std::move(injection));
}

void Store::ClearInjections() {
  std::lock_guard lock(mu_);
  injections_.clear();
}

std::vector<WriteRecord> Store::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

void Store::ClearWrites() {
  std::lock_guard lock(mu_);
  writes_.clear();
  // The request counters are reset together with the records.
  std::fill(std::begin(requests_), std::end(requests_), 0);
}

// Counts attempts, including those that failed or were refused by an injection.
std::size_t Store::Requests(Verb verb) const {
  std::lock_guard lock(mu_);
  return requests_[static_cast<std::size_t>(verb)];
}

}  // namespace tessaly::kube::testing
