// Writes: create, update and delete.
#include <algorithm>
#include <set>
#include <utility>

#include "apis/record/json.h"
#include "kube/apistore/encoding.h"
#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

// The document without the parts that do not count for generation.
json Content(const json& doc, bool status_apart) {
  // UpdatedObject compares two of these to decide whether generation rises, so a change of labels
  // alone does not count, nor does one of status where status has its own subresource.
  json c = doc;
  c.erase("metadata");
  if (status_apart) c.erase("status");
  return c;
}

// A longer generateName is cut to this many characters before the random suffix is added; a prefix
// of 70 characters keeps its first 58.
constexpr std::size_t kMaxGeneratedBase = 58;
// If every attempt hits a name in use, the last one is kept and CreateLocked answers that it
// already exists.
constexpr int kGenerateAttempts = 8;

// A Secret's stringData is written into its data (encoded), as servers do; it is never stored.
void FoldStringData(json& secret) {
  // An entry here replaces the one of the same key in data: stringData {"a": "hi"} makes data.a
  // "aGk=" whatever it held. Values that are not strings are skipped, and the field is erased even
  // when it is no object.
  auto it = secret.find("stringData");
  if (it == secret.end()) return;
  if (it->is_object()) {
    json& data = secret["data"];
    if (!data.is_object()) data = json::object();
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) data[k] = EncodeBase64(v.get_ref<const std::string&>());
    }
  }
  secret.erase("stringData");
}

bool SameSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Order and repeats do not matter: {a, b} equals {b, a, a}. DeleteLocked uses this to tell
  // whether the finalizers really change.
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

}  // namespace

Result<std::string> Store::Create(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view body, const WriteOptions& write) {
  // Branches off before the lock is taken, because the second callback enters Create again, which
  // locks mu_ itself. The first works on a kind it is handed and goes straight to CreateLocked.
  if (write.admit) {
    return Admitted(
        {.verb = Verb::kCreate, .type = {.kind = gvk}, .namespace_ = std::string(namespace_)},
        write,
        [&](Kind& kind, const WriteOptions& w) {
          std::string name;
          return CreateLocked(kind, namespace_, body, name, w);
        },
        [&](const WriteOptions& w) { return Create(gvk, namespace_, body, w); });
  }
  std::lock_guard lock(mu_);
  // The name the request gives, for injections and the write record.
  std::string name;
  {
    // A body that does not parse just leaves the name empty here; CreateLocked parses it again and
    // reports the error.
    json doc;
    if (record::json::ParseJsonValue(body, doc).ok()) {
      name = Text(Meta(std::as_const(doc)), "name");
      if (name.empty()) name = Text(Meta(std::as_const(doc)), "generateName");
    }
  }
  // The lambda gathers the early returns, so that a failure in Begin passes through Finish like
  // any other result. CreateLocked may replace name with the generated one, and Finish then gets
  // that.
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kCreate, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    return CreateLocked(**kind, namespace_, body, name, write);
  }();
  return Finish(Verb::kCreate, gvk, namespace_, name, std::move(result));
}

// Runs with mu_ held. Malformed requests are refused one at a time, while faults in the object's
// fields are gathered in causes and answered together. The object enters the store only at Commit,
// after the last check that can refuse it.
Result<std::string> Store::CreateLocked(Kind& kind, std::string_view namespace_,
                                        std::string_view body, std::string& name_out,
                                        const WriteOptions& write, bool applied) {
  Result<json> parsed = ParseBody(body);
  if (!parsed) return Fail(parsed.error());
  json& doc = *parsed;
  if (Error err = CheckKind(doc, kind.type)) return Fail(std::move(err));
  if (Error err = CheckFields(kind, doc, body, write)) return Fail(std::move(err));
  // Done before the schema check, so that what is checked is the form that will be stored.
  if (kind.IsSecret()) FoldStringData(doc);
  json& meta = Meta(doc);
  std::vector<StatusCause> causes;

  // Either side may name the namespace: a body without one takes the request's, and a request
  // without one accepts the body's. Two different names are a bad request, and none at all is a
  // missing field.
  std::string ns = Text(meta, "namespace");
  if (kind.type.namespaced) {
    if (!namespace_.empty() && !ns.empty() && ns != namespace_) {
      return Fail(NewBadRequest(
          "the namespace of the provided object does not match the namespace sent on the request"));
    }
    if (ns.empty()) ns = std::string(namespace_);
    if (ns.empty()) causes.push_back(Required("metadata.namespace", ""));
    meta["namespace"] = ns;
  } else {
    // Objects of cluster-wide kinds are keyed with an empty namespace, whatever the body said.
    ns.clear();
    meta.erase("namespace");
  }
  if (!Text(meta, "resourceVersion").empty()) {
    return Fail(NewBadRequest("resourceVersion should not be set on objects to be created"));
  }

  // A given name wins and generateName is then not used to build one, though it is still validated
  // below.
  std::string name = Text(meta, "name");
  const std::string generate = Text(meta, "generateName");
  if (name.empty() && !generate.empty()) {
    const std::string base = generate.substr(0, kMaxGeneratedBase);
    for (int i = 0; i < kGenerateAttempts; ++i) {
      name = base + RandomSuffix();
      if (!kind.objects.contains({ns, name})) break;
    }
    meta["name"] = name;
  }
  // Set before validation, so the caller knows the final name even if the create is refused.
  name_out = name;
  if (name.empty() && generate.empty()) {
    causes.push_back(Required("metadata.name", "name or generateName is required"));
  }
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
  for (StatusCause& c : SchemaCauses(kind, doc, false)) causes.push_back(std::move(c));
  if (!causes.empty()) return Fail(NewInvalid(kind.Gk(), name, std::move(causes)));

  // The order decides the answer: an invalid object is reported as such first, then a problem with
  // its namespace, and only then a name that is taken.
  const Key key{ns, name};
  if (Error err = CheckNamespace(kind, ns)) return Fail(std::move(err));
  if (kind.objects.contains(key)) return Fail(NewAlreadyExists(kind.type.Resource(), name));
  // Worked out before anything is stored, so a definition that yields no usable kind is refused
  // whole. The kind is served only after the Commit below.
  std::optional<ResourceType> defined;
  if (kind.IsDefinition()) {
    Result<ResourceType> t = DefinedKind(doc, nullptr);
    if (!t) return Fail(t.error());
    defined = std::move(*t);
  }

  // The server's values replace those sent. Erasing the deletion fields keeps a new object from
  // starting out as one being deleted, which the first update without finalizers would remove.
  const std::string uid = NewUid();
  meta["uid"] = uid;
  meta["creationTimestamp"] = WriteTime(write);
  meta["generation"] = 1;
  meta.erase("deletionTimestamp");
  meta.erase("deletionGracePeriodSeconds");
  // Such a kind takes its status only through UpdateStatus; for other kinds the status sent is
  // kept.
  if (kind.type.status_subresource) doc.erase("status");
  if (kind.IsService()) DefaultServiceFields(doc["spec"]);
  // The creator has what it sent and the defaults; what the server assigns next is no one's.
  if (!applied) {
    const json& sent = Member(Meta(std::as_const(doc)), "managedFields");
    RecordManagers(kind, nullptr, doc, sent.is_null() ? nullptr : &sent, write, false);
  }
  // There is no earlier spec to carry an address over from, hence the null; an update passes the
  // stored one.
  if (kind.IsService()) {
    if (Error err = AllocateClusterIp(doc["spec"], nullptr, name)) return Fail(std::move(err));
  }
  // Comes after the erase above, which would otherwise drop the status set here.
  if (kind.IsNamespace()) doc["status"] = {{"phase", "Active"}};
  if (defined) doc["status"] = DefinitionStatus(doc);
  // When Hold gives a result, that is the answer and nothing is stored. It sees the document
  // complete, with uid, defaults and status filled in.
  if (auto held = Hold(kind, write, doc, nullptr, name)) return std::move(*held);
  uids_[uid] = {&kind, key};
  // A copy, because meta points into doc, which is moved into Commit on the next line.
  const json refs = Member(meta, "ownerReferences");
  std::string out = *Commit(kind, key, std::move(doc), EventType::kAdded);
  if (defined) ServeDefined(*defined, nullptr);
  // Owned only by objects that are gone or going in the foreground (or, collecting dangling
  // references, by uids that name no stored object): collected right away (the answer is the
  // object created). The owners are looked at once the object is stored, by uid, so an owner is
  // never taken for absent on the strength of its name.
  if (refs.is_array() && !refs.empty() && std::all_of(refs.begin(), refs.end(), [&](const json& r) {
        // One owner that is present and staying is enough to keep the object: with references to a
        // removed uid and to a live one, nothing is queued.
        const std::string owner = Text(r, "uid");
        return removed_uids_.contains(owner) || InForegroundDeletion(owner) ||
               (options_.collect_dangling && FindUid(owner) == nullptr);
      })) {
    for (const json& r : refs) QueueCollect(Text(r, "uid"));
  }
  return out;
}

// Replaces the object apart from what UpdatedObject takes from the stored one. Body and raw are
// the same text here: UpdateLocked parses the first and hands the second to CheckFields.
Result<std::string> Store::Update(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view name, std::string_view body,
                                  const WriteOptions& write) {
  if (write.admit) {
    return Admitted(
        {.verb = Verb::kUpdate,
         .type = {.kind = gvk},
         .namespace_ = std::string(namespace_),
         .name = std::string(name)},
        write,
        [&](Kind& kind, const WriteOptions& w) {
          return UpdateLocked(kind, {.namespace_ = namespace_,
                                     .name = name,
                                     .body = body,
                                     .status = false,
                                     .write = w,
                                     .raw = body});
        },
        [&](const WriteOptions& w) { return Update(gvk, namespace_, name, body, w); });
  }
  std::lock_guard lock(mu_);
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kUpdate, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    return UpdateLocked(**kind, {.namespace_ = namespace_,
                                 .name = name,
                                 .body = body,
                                 .status = false,
                                 .write = write,
                                 .raw = body});
  }();
  return Finish(Verb::kUpdate, gvk, namespace_, name, std::move(result));
}

// Shares UpdateLocked with Update; the status flag makes it keep everything but the status from
// the stored object.
Result<std::string> Store::UpdateStatus(const GroupVersionKind& gvk, std::string_view namespace_,
                                        std::string_view name, std::string_view body,
                                        const WriteOptions& write) {
  if (write.admit) {
    return Admitted(
        {.verb = Verb::kUpdateStatus,
         .type = {.kind = gvk},
         .namespace_ = std::string(namespace_),
         .name = std::string(name)},
        write,
        [&](Kind& kind, const WriteOptions& w) -> Result<std::string> {
          if (!kind.type.status_subresource) return Fail(Error::New("no status subresource"));
          return UpdateLocked(kind, {.namespace_ = namespace_,
                                     .name = name,
                                     .body = body,
                                     .status = true,
                                     .write = w,
                                     .raw = body});
        },
        [&](const WriteOptions& w) { return UpdateStatus(gvk, namespace_, name, body, w); });
  }
  std::lock_guard lock(mu_);
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kUpdateStatus, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    // Can be asked only after Begin, which finds the kind; a refusal still goes through Finish.
    if (!(*kind)->type.status_subresource) {
      return Fail(NewMethodNotSupported((*kind)->type.Resource(), "update status"));
    }
    return UpdateLocked(**kind, {.namespace_ = namespace_,
                                 .name = name,
                                 .body = body,
                                 .status = true,
                                 .write = write,
                                 .raw = body});
  }();
  return Finish(Verb::kUpdateStatus, gvk, namespace_, name, std::move(result));
}

// Common path of full and status updates, run with mu_ held. It matches the request against the
// stored object, builds the new document, and then ends in one of three ways: nothing changed, the
// object goes, or the new document is committed.
Result<std::string> Store::UpdateLocked(Kind& kind, const UpdateRequest& request) {
  const std::string_view namespace_ = request.namespace_;
  const std::string_view name = request.name;
  Result<json> parsed = ParseBody(request.body);
  if (!parsed) return Fail(parsed.error());
  json& in = *parsed;
  if (Error err = CheckKind(in, kind.type)) return Fail(std::move(err));
  if (Error err = CheckFields(kind, in, request.raw, request.write)) return Fail(std::move(err));
  // Points into in, which the full update moves away further down, so it must not be read after
  // that.
  const json& in_meta = Meta(std::as_const(in));
  const std::string in_name = Text(in_meta, "name");
  // A body may leave out its name or namespace, in which case the request's apply; only a
  // contradiction is refused.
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
  // A reference to the stored object and not a copy: once the entry is written, old no longer
  // shows the former state.
  const json& old = it->second;
  const json& old_meta = Meta(old);

  // Guards against lost updates. If the store holds version 12, a body read at 11 is a conflict. A
  // body without a version overwrites whatever is there, which only kinds with
  // unconditional_update allow.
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
  // A different uid means the client had another object of the same name in mind, such as one
  // deleted and created again.
  const std::string in_uid = Text(in_meta, "uid");
  if (!in_uid.empty() && in_uid != Text(old_meta, "uid")) {
    return Fail(
        NewInvalid(kind.Gk(), name, {InvalidValue("metadata.uid", in_uid, "field is immutable")}));
  }

  json doc;
  std::optional<ResourceType> defined;
  // Starts from the stored object, so changes to spec, labels or finalizers in a status request
  // are ignored. A missing or null status removes the stored one.
  if (request.status) {
    doc = old;
    const json& s = Member(in, "status");
    if (s.is_null()) {
      doc.erase("status");
    } else {
      doc["status"] = s;
    }
    // An applied write brings its managedFields ready made, so they are taken over here and
    // RecordManagers is skipped below.
    if (request.applied) {
      const json& entries = Member(in_meta, "managedFields");
      if (entries.is_null()) {
        Meta(doc).erase("managedFields");
      } else {
        Meta(doc)["managedFields"] = entries;
      }
    }
    std::vector<StatusCause> causes = SchemaCauses(kind, doc, true);
    if (!causes.empty()) return Fail(NewInvalid(kind.Gk(), name, std::move(causes)));
  } else {
    Result<json> updated = UpdatedObject(kind, old, std::move(in), name, defined);
    if (!updated) return Fail(updated.error());
    doc = std::move(*updated);
  }
  if (!request.applied) {
    // A status write's own entries are the stored ones, whatever the request sent.
    const json& sent = Member(Meta(std::as_const(doc)), "managedFields");
    RecordManagers(kind, &old, doc, request.status || sent.is_null() ? nullptr : &sent,
                   request.write, request.status);
  }

  if (auto held = Hold(kind, request.write, doc, &old, name)) return std::move(*held);
  // Sending back what was read is no write: the stored text is returned without a Commit. This
  // works because UpdatedObject restores the stored resourceVersion and generation first.
  if (doc == old) return Dump(old);
  // Taking away the last finalizer completes a pending deletion. If an object being deleted has
  // finalizers [a] and the update sends none, it is removed instead of modified.
  const bool deleting = !Member(Meta(std::as_const(doc)), "deletionTimestamp").is_null();
  if (deleting && Strings(Member(Meta(std::as_const(doc)), "finalizers")).empty()) {
    // Needs both states, so it must run before the entry is overwritten. The new document is then
    // stored because Remove takes the object from the map, and the deletion should carry its final
    // state.
    TrackOwners(&it->second, &doc);
    it->second = std::move(doc);
    return *Remove(kind, key);
  }
  if (defined) {
    // Copied because old refers to the entry being committed, and ServeDefined needs the
    // definition as it was.
    const json before = old;
    std::string out = *Commit(kind, key, std::move(doc), EventType::kModified);
    ServeDefined(*defined, &before);
    return out;
  }
  return *Commit(kind, key, std::move(doc), EventType::kModified);
}

// Turns the client's body into the document to store by putting back what an update may not
// change, then validating and filling in defaults. Sets defined only for a definition, which the
// caller serves after the commit.
Result<json> Store::UpdatedObject(Kind& kind, const json& old, json in, std::string_view name,
                                  std::optional<ResourceType>& defined) {
  const json& old_meta = Meta(old);
  json doc = std::move(in);
  if (kind.IsSecret()) FoldStringData(doc);
  // The counterpart of the status branch in UpdateLocked: a full update cannot touch the status of
  // such a kind, and one that is not stored yet stays absent.
  if (kind.type.status_subresource) {
    const json& s = Member(old, "status");
    if (s.is_null()) {
      doc.erase("status");
    } else {
      doc["status"] = s;
    }
  }
  json& meta = Meta(doc);
  // Fields the stored object lacks are removed from the body too, so a client cannot begin a
  // deletion by sending a deletionTimestamp, nor cancel one by leaving it out.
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
  // During deletion finalizers may only go. With [a, b] stored, [b] is accepted, while [b, c] is
  // refused and c is named in the message.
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
  for (StatusCause& c : SchemaCauses(kind, doc, false, &old)) causes.push_back(std::move(c));
  if (!causes.empty()) return Fail(NewInvalid(kind.Gk(), name, std::move(causes)));
  if (kind.IsDefinition()) {
    Result<ResourceType> t = DefinedKind(doc, &old);
    if (!t) return Fail(t.error());
    defined = std::move(*t);
  }
  if (kind.IsService()) {
    // The stored spec goes along so that the allocation can take the earlier address into account.
    json& service = doc["spec"];
    DefaultServiceFields(service);
    if (Error err = AllocateClusterIp(service, &Member(old, "spec"), std::string(name))) {
      return Fail(std::move(err));
    }
  }
  // Compared once defaults and addresses are filled in, or a body that omits them would look
  // changed. A new spec takes generation 3 to 4; a stored object without a generation counts as 0
  // and gets 1.
  if (Content(doc, kind.type.status_subresource) != Content(old, kind.type.status_subresource)) {
    const json& g = Member(old_meta, "generation");
    meta["generation"] = (g.is_number_integer() ? g.get<std::int64_t>() : 0) + 1;
  }
  return doc;
}

Result<std::string> Store::Delete(const GroupVersionKind& gvk, std::string_view namespace_,
                                  std::string_view name, Propagation propagation, bool dry_run) {
  std::lock_guard lock(mu_);
  Result<std::string> result = [&]() -> Result<std::string> {
    Result<Kind*> kind = Begin(Verb::kDelete, gvk, namespace_, name);
    if (!kind) return Fail(kind.error());
    const Key key{(*kind)->type.namespaced ? std::string(namespace_) : "", std::string(name)};
    // DeleteLocked and its dry run talk through this member, not a parameter. It is set under mu_
    // for this one call and reset at once, so later deletions are real.
    dry_delete_ = dry_run;
    Result<std::string> deleted = DeleteLocked(**kind, key, propagation);
    dry_delete_ = false;
    return deleted;
  }();
  return Finish(Verb::kDelete, gvk, namespace_, name, std::move(result));
}

// Removes an object that nothing holds back; otherwise marks it as being deleted and leaves its
// removal to a later step, such as the update that drops the last finalizer.
Result<std::string> Store::DeleteLocked(Kind& kind, const Key& key, Propagation propagation) {
  auto it = kind.objects.find(key);
  if (it == kind.objects.end()) return Fail(NewNotFound(kind.type.Resource(), key.second));
  // These two are protected only when the store is set to manage namespaces.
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
  // The object's own finalizers, adjusted to the propagation asked for; the object can go at once
  // only if this list is empty.
  const std::vector<std::string> wanted = WithCollectorFinalizer(finalizers, propagation);
  // A namespace is marked and left to the collector, which deletes its objects first.
  if (wanted.empty() && !kind.IsNamespace()) {
    return dry_delete_ ? Dump(it->second) : *Remove(kind, key);
  }
  const bool deleting = !Member(meta, "deletionTimestamp").is_null();
  const bool same = SameSet(finalizers, wanted);
  // Deleting again with nothing new to record returns the object as it stands. If the propagation
  // changes the finalizers, only they are rewritten and the first deletionTimestamp stays.
  if (deleting && same) return Dump(it->second);
  // Read out now, since meta points into the stored entry that Commit is about to replace.
  const std::string uid = Text(meta, "uid");
  json doc = deleting ? it->second : MarkDeleting(it->second);
  if (!same) Meta(doc)["finalizers"] = wanted;
  if (kind.IsNamespace()) doc["status"]["phase"] = "Terminating";
  // A dry run shows the object as it would be marked, but leaves before anything is queued or
  // committed.
  if (dry_delete_) return Dump(doc);
  if (kind.IsNamespace()) QueueNamespace(key.second);
  std::string out = *Commit(kind, key, std::move(doc), EventType::kModified);
  // Only these two finalizers give the collector work on dependents. With others the object simply
  // waits for their holders to take them off.
  if (Contains(wanted, kOrphanFinalizer) || Contains(wanted, kForegroundFinalizer)) {
    QueueCollect(uid);
  }
  return out;
}

// Works on a copy, so the stored object stays as it was until the caller commits, and a dry run
// can use the result too. Finalizers are left to the caller.
json Store::MarkDeleting(const json& doc) const {
  json out = doc;
  json& meta = Meta(out);
  meta["deletionTimestamp"] = Now();
  meta["deletionGracePeriodSeconds"] = 0;
  return out;
}

// The key must be present, as at() throws otherwise. The object is not always gone afterwards: a
// namespace that still has contents is committed as modified and queued again.
std::shared_ptr<const std::string> Store::Remove(Kind& kind, const Key& key) {
  // A namespace whose last finalizer went waits for the last of its objects.
  if (kind.IsNamespace() && HasContents(key.second)) {
    QueueNamespace(key.second);
    return Commit(kind, key, kind.objects.at(key), EventType::kModified);
  }
  // Moved out of the map, so from here on everything is read from doc until Commit finishes the
  // deletion.
  json doc = std::move(kind.objects.at(key));
  const std::string uid = Text(Meta(std::as_const(doc)), "uid");
  // The uid passes from the live index to the removed ones, where CreateLocked finds it when a new
  // object names an owner that is already gone.
  uids_.erase(uid);
  removed_uids_.insert(uid);
  if (kind.IsService()) ReleaseClusterIp(doc);
  // The namespace of the object may wait for it.
  if (kind.type.namespaced && !key.first.empty()) {
    // Namespaces are cluster-wide, hence the empty first half of the key. Only a namespace being
    // deleted is queued, to check again whether this was its last object.
    if (auto ns = kinds_.find(kNamespaceKind); ns != kinds_.end()) {
      auto found = ns->second->objects.find({"", key.first});
      if (found != ns->second->objects.end() &&
          !Member(Meta(std::as_const(found->second)), "deletionTimestamp").is_null()) {
        QueueNamespace(key.first);
      }
    }
  }
  if (kind.IsDefinition()) {
    // Noted before doc is moved into Commit, because spec points into it.
    const json& spec = Member(doc, "spec");
    deleted_definitions_.push_back({Text(spec, "group"), Text(Member(spec, "names"), "plural")});
  }
  // Objects naming this one as owner may now have no owner left, so the collector looks at them;
  // without dependents nothing is queued.
  if (dependents_.contains(uid)) QueueCollect(uid);
  return Commit(kind, key, std::move(doc), EventType::kDeleted);
}

}  // namespace tessaly::kube::testing
