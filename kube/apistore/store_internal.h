// What the files of the store share: the state of a watcher and of a served kind, and the reading
// and checking of JSON documents. Only the store's own sources include it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/apistore/store.h"
#include "kube/apistore/validation.h"

namespace tessaly::kube::testing {

using nlohmann::json;

struct StoreWatch::State {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<StoreEvent> queue;
  bool closed = false;
  std::string namespace_;  // empty: all
  std::size_t limit = 0;
  std::string start_version;

  // Queues an event; a watcher that has fallen too far behind is closed (it keeps what it has).
  void Push(const StoreEvent& event);
  void Close();
};

namespace detail {

struct HistoryEntry {
  std::uint64_t version = 0;
  std::string namespace_;
  StoreEvent event;
};

}  // namespace detail

struct Store::Kind {
  ResourceType type;
  std::map<Key, json> objects;
  // The text of each object as the store writes it (Dump), with the resourceVersion it was
  // written at: made by Commit, handed out by reads while the object keeps that version.
  struct Written {
    std::string version;
    std::shared_ptr<const std::string> text;
  };
  std::map<Key, Written> texts;
  std::deque<detail::HistoryEntry> history;
  std::uint64_t dropped = 0;  // the newest version no longer in the history
  std::vector<std::weak_ptr<StoreWatch::State>> watchers;
  // The schema objects are pruned by (null: none), once looked up; looked up again whenever the
  // kind is served anew (a change of its definition among others).
  bool schema_known = false;
  std::shared_ptr<const json> schema;

  bool IsService() const { return type.kind.group.empty() && type.kind.kind == "Service"; }
  bool IsNamespace() const { return type.kind == kNamespaceKind; }
  bool IsSecret() const { return type.kind.group.empty() && type.kind.kind == "Secret"; }
  bool IsDefinition() const { return type.kind == kCustomResourceDefinitionKind; }
  NameRule Rule() const {
    if (!type.kind.group.empty()) return NameRule::kSubdomain;
    if (type.kind.kind == "Service") return NameRule::kDns1035;
    if (type.kind.kind == "Namespace") return NameRule::kLabel;
    return NameRule::kSubdomain;
  }
  GroupKind Gk() const { return {type.kind.group, type.kind.kind}; }
  // Closes the watches of the kind (served no more, or moved to another kind).
  void CloseWatchers();
  // The text of a stored object: the one Commit wrote while its version is the object's, else
  // written now (and kept).
  std::shared_ptr<const std::string> TextOf(const Key& key, const json& doc);
};

// A round of admission: the preview finds what the write would store, the write itself stores it
// when it is still what was admitted.
struct WriteOptions::Round {
  bool preview = false;
  bool reached = false;  // the preview came to the point of storing
  std::string object, old_object, name;
  std::optional<std::string> admitted;  // the object judged; nullopt: none was
  bool changed = false;                 // the write would store another object
  std::string now;  // the time the round's preview and write are stamped with (creation, managers)
};

// An update as the update path takes it.
struct Store::UpdateRequest {
  std::string_view namespace_;
  std::string_view name;
  std::string_view body;
  bool status = false;  // the status subresource's write
  const WriteOptions& write;
  // The text whose keys given twice are the request's (the body, or a patch's).
  std::string_view raw;
  // The body holds the managedFields an apply made, to be stored as they are.
  bool applied = false;
};

// A patch as the patch path takes it.
struct Store::PatchRequest {
  std::string_view namespace_;
  std::string_view name;
  PatchType type = PatchType::kMerge;
  std::string_view patch;
  bool status = false;  // the status subresource's patch
  const WriteOptions& write;

  PatchRequest With(const WriteOptions& other) const {
    return {namespace_, name, type, patch, status, other};
  }
};

namespace detail {

// The largest state file or log of changes read.
inline constexpr std::size_t kMaxStateBytes = std::size_t{1} << 30;

// A member's text ("" when it is missing or no string), a member (null when missing), an object's
// metadata (made an object when it is none) and the strings of a list (others passed over).
std::string Text(const json& object, const char* key);
const json& Member(const json& object, const char* key);
json& Meta(json& doc);
const json& Meta(const json& doc);
std::vector<std::string> Strings(const json& v);
// A document as the store writes it (keys in order, numbers as read).
std::string Dump(const json& doc);
// A text as a JSON string, as messages quote them.
std::string Quote(std::string_view s);
// What the metadata must look like for the store to read it.
Error CheckShape(const json& doc);
// A request's object: within the object size limit, JSON, of the shape CheckShape wants.
Result<json> ParseBody(std::string_view body);
// The apiVersion and kind of a request body must be those of the endpoint when given.
Error CheckKind(json& doc, const ResourceType& type);
bool LabelsMatch(const json& doc, const std::map<std::string, std::string>& selector);
std::vector<StatusCause> LabelCausesOf(const json& meta);
StatusCause Required(std::string_view field, std::string_view detail);
StatusCause Forbidden(std::string_view field, std::string_view detail);
// A list of texts as the server prints it in messages: []string{"a", "b"}.
std::string GoStrings(const std::vector<std::string>& items);
// A decimal number as the store writes them: digits only, no leading zero ("0" alone aside).
std::optional<std::uint64_t> ParseVersion(std::string_view text);
bool Contains(const std::vector<std::string>& items, std::string_view item);
std::optional<std::uint32_t> ParseIpv4(const std::string& text);
std::string FormatIpv4(std::uint32_t ip);
// The status a definition gets when it is stored: its names accepted and its kind served.
json DefinitionStatus(const json& crd);
// What servers fill in of a Service spec that the client left out.
void DefaultServiceFields(json& spec);
// The finalizers of an object after a deletion with `propagation`: the collector's finalizer of
// the policy in place of the other one. Without a policy, the one the object has already stays.
std::vector<std::string> WithCollectorFinalizer(const std::vector<std::string>& finalizers,
                                                Propagation propagation);

}  // namespace detail

}  // namespace tessaly::kube::testing
