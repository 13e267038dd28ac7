/*
 * Adapts an in-process Store to the client and informer interfaces. Typed reads and writes resolve
 * the kind from the caller's object, exchange JSON text with the store and decode the answer back
 * into that object; the document calls pass their text through and keep only the error. ListKind
 * and WatchKind make new objects instead and report a text that does not decode beside them. The
 * client and its streams share one gate, whose mutex guards the held kinds and each stream's
 * closed flag, so that holding a kind stalls delivery but not the store.
 */
#include "kube/testing/fake_client.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tessaly::kube::testing {

// Owned jointly by the client and its streams through a shared_ptr, so a stream that outlives the
// client still has a mutex to lock. The condition variable is the _any kind because only that one
// can wait with a stop token.
struct FakeClient::WatchGate {
  std::mutex mu;
  std::condition_variable_any cv;
  // A set, so a kind held twice is let go by one release.
  std::set<GroupVersionKind> held;
};

namespace {

// Replaces the content of `out` (an object of `kind`) with the decoded document.
Error DecodeInto(std::string_view kind, std::string_view text, Object& out) {
  // Fields absent from the text must not keep values from an earlier use of `out`. From here on
  // the old content is gone, even if decoding fails.
  out.Reset();
  if (Error err = out.UnmarshalJson(text)) return DescribeUndecodable(kind, text, err).object.error;
  return {};
}

// A new object of `gvk` from a stored document, or the document named as undecodable.
Result<std::unique_ptr<Object>> DecodeNew(const Scheme& scheme, const GroupVersionKind& gvk,
                                          std::string_view text,
                                          std::optional<UndecodableObject>& undecodable) {
  // There are three outcomes: a failed result when the scheme cannot make the kind, a null pointer
  // with `undecodable` set when the text is refused, and otherwise an object with `undecodable`
  // left alone. A successful result can therefore hold null, and callers have to check.
  Result<std::unique_ptr<Object>> object = scheme.New(gvk);
  if (!object) return Fail(object.error());
  if (Error err = (*object)->UnmarshalJson(text)) {
    undecodable = DescribeUndecodable(gvk.kind, text, err).object;
    return std::unique_ptr<Object>();
  }
  return object;
}

// WatchKind builds a stream either with a store watch and no error, or with an error and a null
// watch. Next can wait in two places, the store watch and then the gate, so Close has to deal with
// both.
class FakeWatch final : public WatchStream {
 public:
  FakeWatch(const Scheme& scheme, GroupVersionKind gvk, std::unique_ptr<StoreWatch> watch,
            Error error, std::shared_ptr<FakeClient::WatchGate> gate)
      : scheme_(scheme),
        gvk_(std::move(gvk)),
        watch_(std::move(watch)),
        error_(std::move(error)),
        gate_(std::move(gate)) {}

  Result<WatchEvent> Next(std::stop_token stop) override {
    if (error_) {
      WatchEvent event;
      event.type = EventType::kError;
      // The exchange clears the error, so the next call falls through to the null watch and ends
      // with ErrWatchClosed.
      event.error = std::exchange(error_, Error());
      return event;
    }
    if (!watch_) return Fail(ErrWatchClosed);
    // Waits without the gate's mutex, so holds, releases and Close can proceed meanwhile. The gate
    // is tested after the event arrives, so a hold that begins during this wait still catches it.
    Result<StoreEvent> next = watch_->Next(stop);
    if (!next) return Fail(next.error());
    {
      // A held event is given when the kind is let go; a watch that ends meanwhile loses it, and
      // its watcher watches again from the version it saw last.
      std::unique_lock lock(gate_->mu);
      // This wait also returns on a stop request while the kind is still held, which is why the
      // token is tested again below.
      gate_->cv.wait(lock, stop, [&] { return closed_ || !gate_->held.contains(gvk_); });
      if (closed_ || stop.stop_requested()) return Fail(ErrWatchClosed);
    }
    WatchEvent event;
    Result<std::unique_ptr<Object>> object =
        DecodeNew(scheme_, gvk_, *next->object, event.undecodable);
    if (!object) return Fail(object.error());
    event.type = next->type;
    event.object = std::move(*object);
    // Moved only now because DecodeNew reads the text through this pointer. For an undecodable
    // event both `object` and `raw` stay null, while the type and version are still filled in.
    if (event.object != nullptr) event.raw = std::move(next->object);
    event.resource_version = std::move(next->resource_version);
    return event;
  }

  void Close() override {
    {
      // Set under the mutex, or a Next that has just tested its predicate and is about to sleep
      // could miss the wake-up.
      std::lock_guard lock(gate_->mu);
      closed_ = true;
    }
    gate_->cv.notify_all();
    if (watch_) watch_->Close();
  }

 private:
  const Scheme& scheme_;
  GroupVersionKind gvk_;
  std::unique_ptr<StoreWatch> watch_;
  Error error_;  // sent once, before the stream ends
  std::shared_ptr<FakeClient::WatchGate> gate_;
  bool closed_ = false;  // under gate_->mu
};

}  // namespace

FakeClient::FakeClient(Store& store, const kube::Scheme& scheme)
    : store_(store), scheme_(scheme), gate_(std::make_shared<WatchGate>()) {}

// No notification is needed, since adding a kind can only make a waiting stream wait longer.
void FakeClient::HoldWatch(const GroupVersionKind& gvk) {
  std::lock_guard lock(gate_->mu);
  gate_->held.insert(gvk);
}

void FakeClient::ReleaseWatch(const GroupVersionKind& gvk) {
  {
    std::lock_guard lock(gate_->mu);
    gate_->held.erase(gvk);
  }
  // Streams of different kinds sleep on the same condition variable, so waking just one might pick
  // a stream whose kind is still held.
  gate_->cv.notify_all();
}

// A kind that does not resolve or a failed store read returns before `out` is touched; a decoding
// failure leaves it reset.
Error FakeClient::DoGet(const ObjectKey& key, Object& out, std::stop_token) {
  Result<GroupVersionKind> gvk = ResolveKind(scheme_, out);
  if (!gvk) return gvk.error();
  Result<std::string> text = store_.Get(*gvk, key.namespace_, key.name);
  if (!text) return text.error();
  return DecodeInto(gvk->kind, *text, out);
}

Error FakeClient::DoList(kube::List& out, const ListOptions& options, std::stop_token) {
  Result<GroupVersionKind> gvk = ResolveItemKind(scheme_, out);
  if (!gvk) return gvk.error();
  Result<StoreList> list = store_.List(*gvk, options);
  if (!list) return list.error();
  std::optional<ResourceType> type = store_.FindKind(*gvk);
  // Drops the caller's earlier items, as Append below only adds. The store has answered by now, so
  // a failed list leaves `out` unchanged.
  out.Reset();
  if (type) out.SetGroupVersionKind(type->ListKind());
  out.GetListMeta().resource_version = list->resource_version;
  for (const std::string& item : list->items) {
    // The first refused item ends the call with the items before it already in `out`, so the
    // content counts only when no error is returned.
    if (Error err = DecodeInto(gvk->kind, item, out.Append())) return err;
  }
  return {};
}

Error FakeClient::DoWrite(Write write, Object& object) {
  Result<GroupVersionKind> gvk = ResolveKind(scheme_, object);
  if (!gvk) return gvk.error();
  std::string body;
  if (Error err = object.MarshalJson(body)) return err;
  // A reference into `object`, so it may be used only until DecodeInto resets that object.
  const meta::v1::ObjectMeta& m = object.GetObjectMeta();
  Result<std::string> text;
  switch (write) {
    case Write::kCreate:
      // Create gets no name argument; the store has to take it from the body.
      text = store_.Create(*gvk, m.namespace_, body);
      break;
    case Write::kUpdate:
      text = store_.Update(*gvk, m.namespace_, m.name, body);
      break;
    case Write::kUpdateStatus:
      text = store_.UpdateStatus(*gvk, m.namespace_, m.name, body);
      break;
  }
  if (!text) return text.error();
  // The caller's object becomes what the store saved, including its new resource version, so it
  // can be changed and sent again without a read in between.
  return DecodeInto(gvk->kind, *text, object);
}

Error FakeClient::DoCreate(Object& object, std::stop_token) {
  return DoWrite(Write::kCreate, object);
}
Error FakeClient::DoUpdate(Object& object, std::stop_token) {
  return DoWrite(Write::kUpdate, object);
}
Error FakeClient::DoUpdateStatus(Object& object, std::stop_token) {
  return DoWrite(Write::kUpdateStatus, object);
}

// The target's namespace and name are read from the document itself. The stored result is dropped,
// so the caller does not learn the new resource version.
Error FakeClient::DoWriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                                        std::stop_token) {
  const ObjectKey key = DocumentKey(document);
  Result<std::string> text = store_.UpdateStatus(kind, key.namespace_, key.name, document);
  return text ? Error() : text.error();
}

Error FakeClient::DoWriteDocument(const GroupVersionKind& kind, const std::string& document,
                                  std::stop_token) {
  const ObjectKey key = DocumentKey(document);
  Result<std::string> text = store_.Update(kind, key.namespace_, key.name, document);
  return text ? Error() : text.error();
}

Error FakeClient::DoDelete(const Object& object, std::stop_token) {
  Result<GroupVersionKind> gvk = ResolveKind(scheme_, object);
  if (!gvk) return gvk.error();
  // Only the namespace and name are passed on; the resource version the object carries plays no
  // part in the delete.
  const meta::v1::ObjectMeta& m = object.GetObjectMeta();
  // Background propagation, as the REST client asks for it.
  Result<std::string> text = store_.Delete(*gvk, m.namespace_, m.name, Propagation::kBackground);
  return text ? Error() : text.error();
}

Result<ListResult> FakeClient::ListKind(const GroupVersionKind& gvk, std::string_view namespace_,
                                        std::stop_token) {
  // An empty namespace lists all namespaces, and the empty second member sets no label filter.
  Result<StoreList> list = store_.List(gvk, {std::string(namespace_), {}});
  if (!list) return Fail(list.error());
  ListResult out;
  out.resource_version = std::move(list->resource_version);
  for (std::string& item : list->items) {
    std::optional<UndecodableObject> undecodable;
    Result<std::unique_ptr<Object>> object = DecodeNew(scheme_, gvk, item, undecodable);
    if (!object) return Fail(object.error());
    if (undecodable) {
      out.undecodable.push_back(std::move(*undecodable));
    } else {
      out.items.push_back(std::move(*object));
      // `raw` grows only together with `items`, so equal indexes belong together: documents a, b
      // and c with b undecodable give two items, two raw texts and one undecodable entry. The text
      // is moved last because decoding reads it.
      out.raw.push_back(std::make_shared<const std::string>(std::move(item)));
    }
  }
  return out;
}

Result<std::unique_ptr<WatchStream>> FakeClient::WatchKind(const GroupVersionKind& gvk,
                                                           std::string_view namespace_,
                                                           std::string_view resource_version,
                                                           std::stop_token) {
  Result<std::unique_ptr<StoreWatch>> watch = store_.Watch(gvk, namespace_, resource_version);
  if (!watch) {
    // Only a version that is gone becomes a stream; other errors, such as a kind the store does
    // not serve, fail the call itself.
    if (!IsGone(watch.error())) return Fail(watch.error());
    return std::unique_ptr<WatchStream>(
        std::make_unique<FakeWatch>(scheme_, gvk, nullptr, watch.error(), gate_));
  }
  return std::unique_ptr<WatchStream>(
      std::make_unique<FakeWatch>(scheme_, gvk, std::move(*watch), Error(), gate_));
}

}  // namespace tessaly::kube::testing
