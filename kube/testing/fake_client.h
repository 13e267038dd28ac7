// kube::Client and the informer source over a Store, in-process. Every call goes through the JSON
// form (the object is marshalled for the store and the store's answer decoded into a fresh object),
// so what the client hands out never shares state with the store or with other callers. The stop
// tokens are accepted and not needed: nothing here blocks but a watch's Next.
//
// A stored document that its typed record refuses is an error of Get and List ("unable to decode
// <Kind> <namespace>/<name>: ..."); the informer source skips it instead and names it among the
// list's `undecodable` objects or in the event's `undecodable`, with the event's resource version.
#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "kube/apistore/store.h"
#include "kube/client/client.h"
#include "kube/object/scheme.h"

namespace tessaly::kube::testing {

class FakeClient final : public Client, public ListWatcher {
 public:
  // Both must outlive the client.
  FakeClient(Store& store, const kube::Scheme& scheme);

  const kube::Scheme& Scheme() const override { return scheme_; }
  Store& GetStore() const noexcept { return store_; }

  // Holds back the events of a kind on every watch of this client, open or opened later, until
  // ReleaseWatch: a watcher that lags behind the store. Lists and the other calls go on.
  void HoldWatch(const GroupVersionKind& gvk);
  void ReleaseWatch(const GroupVersionKind& gvk);
  struct WatchGate;  // shared with the watches

  Result<ListResult> ListKind(const GroupVersionKind& gvk, std::string_view namespace_,
                              std::stop_token stop) override;
  // A version the store no longer covers gives a stream whose only event is ERROR (410), as a
  // server answers a watch.
  Result<std::unique_ptr<WatchStream>> WatchKind(const GroupVersionKind& gvk,
                                                 std::string_view namespace_,
                                                 std::string_view resource_version,
                                                 std::stop_token stop) override;

 protected:
  Error DoGet(const ObjectKey& key, Object& out, std::stop_token stop) override;
  Error DoList(kube::List& out, const ListOptions& options, std::stop_token stop) override;
  Error DoCreate(Object& object, std::stop_token stop) override;
  Error DoUpdate(Object& object, std::stop_token stop) override;
  Error DoUpdateStatus(Object& object, std::stop_token stop) override;
  Error DoWriteStatusDocument(const GroupVersionKind& kind, const std::string& document,
                              std::stop_token stop) override;
  Error DoWriteDocument(const GroupVersionKind& kind, const std::string& document,
                        std::stop_token stop) override;
  Error DoDelete(const Object& object, std::stop_token stop) override;

 private:
  enum class Write { kCreate, kUpdate, kUpdateStatus };
  Error DoWrite(Write write, Object& object);

  Store& store_;
  const kube::Scheme& scheme_;
  std::shared_ptr<WatchGate> gate_;
};

}  // namespace tessaly::kube::testing
