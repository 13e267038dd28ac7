// The informer cache fed by the REST client's decoders, without HTTP:
//   - watch events per second: a long newline-delimited watch stream of config maps or pods,
//     each line decoded by the client's watch-event decoder and applied by an informer until its
//     handler has seen every event (and the decoder alone, for comparison);
//   - memory per cached object: the bytes the cache keeps for N objects listed through the client's
//     list decoder, against the size of their JSON documents (a counting operator new).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apis/core/v1/core.h"
#include "base/log/log.h"
#include "bench/counting_new.h"
#include "bench/quiet_log.h"
#include "kube/manager/cache.h"
#include "kube/manager/informer.h"
#include "kube/rest/decode.h"

namespace tessaly {
namespace {

using namespace std::chrono_literals;

// The empty group is the Kubernetes core group, which is why the documents below give their
// apiVersion as plain "v1".
const kube::GroupVersionKind kConfigMapKind{"", "v1", "ConfigMap"};
const kube::GroupVersionKind kPodKind{"", "v1", "Pod"};

// What an API server sends for every object: the metadata with its managed fields.
std::string Metadata(const std::string& kind, int i, int rv) {
  // The text is one member, "metadata":{...}, without braces round it, so the callers splice it
  // into an object and add their own commas. The big numbers added to i keep the last uid group at
  // twelve digits: i = 7 gives 100000000007 for the object and 200000000007 for its owner.
  const std::string n = std::to_string(i);
  return R"("metadata":{"name":")" + kind + "-" + n +
         R"(","namespace":"qel-tenant-a",)"
         R"("uid":"5f0c8a2e-3b1d-4c6e-9a7f-)" +
         std::to_string(100000000000 + i) + R"(","resourceVersion":")" + std::to_string(rv) +
         R"(","creationTimestamp":"2026-12-15T07:00:00Z",)"
         R"("labels":{"app.kubernetes.io/name":"svc-)" +
         n + R"(","app.kubernetes.io/part-of":"qel","service.qel.vorn/instance":"inst-)" + n +
         R"(","service.qel.vorn/cluster":"main","tier":"backend"},)"
         R"("annotations":{"service.qel.vorn/settings-version":"42","service.qel.vorn/owner":"team-a"},)"
         R"("ownerReferences":[{"apiVersion":"service.qel.vorn/v1","kind":"Instance","name":"inst-)" +
         n + R"(","uid":"0d6b3c1e-7a2f-4e5d-8c9b-)" + std::to_string(200000000000 + i) +
         R"(","controller":true,"blockOwnerDeletion":true}],)"
         R"("managedFields":[{"manager":"tessaly","operation":"Update","apiVersion":"v1",)"
         R"("time":"2026-12-15T07:00:00Z","fieldsType":"FieldsV1","fieldsV1":{"f:data":{".":{},)"
         R"("f:state.yaml":{}},"f:metadata":{"f:labels":{".":{},"f:tier":{}},"f:ownerReferences":{}}}}]})";
}

// Eight data keys whose values follow the resource version by its last three digits: rv 1234 gives
// key-3 the number 3234. Two versions a multiple of 1000 apart therefore carry the same data and
// differ in resourceVersion alone, as events 5 and 2005 of a watch over 2,000 objects do (rv 105
// and 2105).
std::string ConfigMapDoc(int i, int rv) {
  std::string data;
  for (int k = 0; k < 8; ++k) {
    if (k > 0) data += ',';
    data += R"("key-)" + std::to_string(k) + R"(":"a value of a setting of the service, number )" +
            std::to_string(k * 1000 + rv % 1000) + '"';
  }
  return R"({"kind":"ConfigMap","apiVersion":"v1",)" + Metadata("cm", i, rv) + R"(,"data":{)" +
         data + "}}";
}

// Here rv reaches the metadata only; spec and status depend on i, so a modified pod differs from
// its former state in resourceVersion. The modulo keeps the last part of podIP within 0 to 249.
std::string PodDoc(int i, int rv) {
  const std::string n = std::to_string(i);
  return R"({"kind":"Pod","apiVersion":"v1",)" + Metadata("pod", i, rv) +
         R"(,"spec":{"containers":[{"name":"main","image":"registry.local/qel/service:1.2.3",)"
         R"("args":["--config","/etc/qel/state.yaml","--port","8080"],)"
         R"("ports":[{"name":"http","containerPort":8080,"protocol":"TCP"},)"
         R"({"name":"metrics","containerPort":9090,"protocol":"TCP"}],)"
         R"("env":[{"name":"QEL_NODE","value":"node-)" +
         n +
         R"("},{"name":"POD_IP","valueFrom":{"fieldRef":{"apiVersion":"v1","fieldPath":"status.podIP"}}}],)"
         R"("resources":{"limits":{"cpu":"1","memory":"512Mi"},"requests":{"cpu":"250m","memory":"256Mi"}},)"
         R"("volumeMounts":[{"name":"state","mountPath":"/etc/qel"},)"
         R"({"name":"kube-api-access","readOnly":true,"mountPath":"/var/run/secrets/kubernetes.io/serviceaccount"}],)"
         R"("readinessProbe":{"httpGet":{"path":"/readyz","port":8080,"scheme":"HTTP"},"periodSeconds":10},)"
         R"("terminationMessagePath":"/dev/termination-log","imagePullPolicy":"IfNotPresent"}],)"
         R"("volumes":[{"name":"state","configMap":{"name":"state-)" +
         n +
         R"(","defaultMode":420}}],)"
         R"("restartPolicy":"Always","terminationGracePeriodSeconds":30,"dnsPolicy":"ClusterFirst",)"
         R"("serviceAccountName":"default","nodeName":"worker-3","schedulerName":"default-scheduler"},)"
         R"("status":{"phase":"Running","podIP":"10.244.3.)" +
         std::to_string(i % 250) +
         R"(","hostIP":"192.168.1.13","startTime":"2026-12-15T07:00:01Z",)"
         R"("conditions":[{"type":"Ready","status":"True","lastTransitionTime":"2026-12-15T07:00:05Z"},)"
         R"({"type":"ContainersReady","status":"True","lastTransitionTime":"2026-12-15T07:00:05Z"}],)"
         R"("qosClass":"Burstable"}})";
}

// Every kind other than "Pod" gets a config map document, so a new kind needs its own branch here.
std::string Doc(const kube::GroupVersionKind& kind, int i, int rv) {
  return kind.kind == "Pod" ? PodDoc(i, rv) : ConfigMapDoc(i, rv);
}

// `events` watch lines over `objects` objects: each added once, then modified in turn.
std::vector<std::string> WatchLines(const kube::GroupVersionKind& kind, int objects, int events) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(events));
  // The index of the event gives type, object and version together. With 2,000 objects, event 5
  // adds object 5 at version 105 and event 2005 modifies it at version 2105. The first pass over
  // the objects is all ADDED, so no object is modified before it exists, and versions start at
  // 100, just above the 99 that ListDoc gives its list.
  for (int e = 0; e < events; ++e) {
    const char* type = e < objects ? "ADDED" : "MODIFIED";
    lines.push_back(std::string(R"({"type":")") + type + R"(","object":)" +
                    Doc(kind, e % objects, 100 + e) + "}");
  }
  return lines;
}

// A stream of prepared lines through the REST client's decoder; after the last line it waits
// until it is stopped or closed.
class ReplayStream final : public kube::WatchStream {
 public:
  ReplayStream(const kube::Scheme& scheme, kube::GroupVersionKind kind,
               const std::vector<std::string>* lines)
      : scheme_(scheme), kind_(std::move(kind)), lines_(lines) {}

  // Hands out one decoded line per call. next_ is read and moved without the lock, so only one
  // thread at a time may call this; Close may come from another, as it touches nothing but
  // closed_.
  Result<kube::WatchEvent> Next(std::stop_token stop) override {
    if (lines_ != nullptr && next_ < lines_->size()) {
      return kube::rest::DecodeWatchEvent(scheme_, kind_, (*lines_)[next_++]);
    }
    std::unique_lock lock(mu_);
    // This wait ends when closed_ is set or a stop is requested, and both end in ErrWatchClosed.
    // The overload that takes a stop token exists only in condition_variable_any, hence the type
    // of cv_.
    cv_.wait(lock, stop, [&] { return closed_; });
    return Fail(kube::ErrWatchClosed);
  }
  void Close() override {
    {
      // closed_ changes under the mutex so that a reader between testing it and falling asleep
      // cannot miss the notification.
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  // Held by reference: the scheme must outlive the stream, and so must the lines behind lines_.
  const kube::Scheme& scheme_;
  const kube::GroupVersionKind kind_;
  const std::vector<std::string>* lines_;
  std::size_t next_ = 0;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;
};

// Lists a prepared list document the way the REST client does, and replays the lines once.
class ReplaySource final : public kube::ListWatcher {
 public:
  // `lines` (may be null: no events) must outlive the source.
  ReplaySource(const kube::Scheme& scheme, std::string list, const std::vector<std::string>* lines)
      : scheme_(scheme), list_(std::move(list)), lines_(lines) {}

  // The namespace and the stop token are ignored, and every call decodes the same document afresh.
  // An error of either decoding step goes back to the caller.
  Result<kube::ListResult> ListKind(const kube::GroupVersionKind& gvk, std::string_view,
                                    std::stop_token) override {
    Result<kube::rest::ListPage> page = kube::rest::DecodeListPage(list_);
    if (!page) return Fail(page.error());
    Result<kube::ListResult> out = kube::rest::DecodeListItems(scheme_, gvk, page->items);
    if (!out) return out;
    // The item decoder is given the items alone, so the version of the list has to be carried over
    // from the page.
    out->resource_version = page->resource_version;
    return out;
  }
  Result<std::unique_ptr<kube::WatchStream>> WatchKind(const kube::GroupVersionKind& gvk,
                                                       std::string_view, std::string_view,
                                                       std::stop_token) override {
    // exchange returns the former value, so exactly one call sees false and gets the lines, even
    // if calls overlap. A later watch gets a null pointer and just waits. Were the lines replayed,
    // the handler's count could run past the exact number its benchmark waits for.
    const bool first = !watched_.exchange(true);
    return std::unique_ptr<kube::WatchStream>(
        std::make_unique<ReplayStream>(scheme_, gvk, first ? lines_ : nullptr));
  }

 private:
  const kube::Scheme& scheme_;
  // An own copy, because the benchmarks pass in the result of ListDoc as a temporary; the lines
  // are only pointed to.
  const std::string list_;
  const std::vector<std::string>* lines_;
  std::atomic<bool> watched_{false};
};

// Adds the size of each object to *item_bytes without resetting it, so the caller starts from
// zero; null skips the count. With no objects the result is a valid list with an empty items
// array.
std::string ListDoc(const kube::GroupVersionKind& kind, int objects, std::size_t* item_bytes) {
  std::string list = R"({"kind":")" + kind.kind +
                     R"(List","apiVersion":"v1","metadata":{"resourceVersion":"99"},"items":[)";
  for (int i = 0; i < objects; ++i) {
    const std::string doc = Doc(kind, i, 10 + i);
    // Counted before the comma and without the list's own wrapping, so the total is that of the
    // objects alone.
    if (item_bytes != nullptr) *item_bytes += doc.size();
    if (i > 0) list += ',';
    list += doc;
  }
  return list + "]}";
}

kube::Scheme CoreScheme() {
  kube::Scheme scheme;
  (void)core::v1::AddToScheme(scheme);
  return scheme;
}

// 0 picks config maps and any other value pods; this is the meaning of Arg(0) and Arg(1) in the
// benchmarks below.
const kube::GroupVersionKind& KindOfRange(std::int64_t r) {
  return r == 0 ? kConfigMapKind : kPodKind;
}

// Watch events decoded and applied by an informer, counted by its handler.
void BM_WatchEventsIntoCache(benchmark::State& state) {
  const kube::GroupVersionKind& kind = KindOfRange(state.range(0));
  constexpr int kObjects = 2000;
  // Ten events for each object: one that adds it and nine that modify it.
  constexpr int kEvents = 20000;
  const kube::Scheme scheme = CoreScheme();
  // Built ahead of the timed loop, so that making the JSON text is not measured.
  const std::vector<std::string> lines = WatchLines(kind, kObjects, kEvents);
  const log::Logger quiet = bench::QuietLogger();
  for (auto _ : state) {
    // A source gives its lines out only once, so every iteration needs a new one. Its list is
    // empty: all objects arrive through the watch, and the handler counts nothing but watch
    // events.
    ReplaySource source(scheme, ListDoc(kind, 0, nullptr), &lines);
    kube::Informer informer(scheme, kind, source, quiet, {.resync_period = {}});
    std::mutex mu;
    std::condition_variable cv;
    int seen = 0;  // on the informer's event thread
    (void)informer.AddHandler([&](const kube::InformerEvent&) {
      std::lock_guard lock(mu);
      // Only the last event wakes the waiting thread; a notification for each would add wakeups to
      // the time measured.
      if (++seen == kEvents) cv.notify_all();
    });
    std::stop_source stop;
    // Declared last, so it is joined first, while the informer, the source and the counter it uses
    // still exist. The lambda takes no token of the jthread, so the stop has to be requested
    // through `stop` before the scope ends, or the join would wait for a Run nobody told to end.
    std::jthread run([&] { informer.Run(stop.get_token()); });
    {
      std::unique_lock lock(mu);
      // The predicate is tested before sleeping, so it does no harm if the last event was handled
      // before this thread got here.
      cv.wait(lock, [&] { return seen == kEvents; });
    }
    stop.request_stop();
  }
  // The rate multiplies the value by the iterations and divides by the time: 20,000 events in
  // iterations of 100 ms show as 200,000 per second.
  state.counters["events_per_s"] =
      benchmark::Counter(kEvents, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(kind.kind);
}
// Wall time, because the work is done on other threads while this one sleeps, and its own CPU time
// would show next to nothing.
BENCHMARK(BM_WatchEventsIntoCache)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The decoder alone.
void BM_DecodeWatchEvent(benchmark::State& state) {
  const kube::GroupVersionKind& kind = KindOfRange(state.range(0));
  const kube::Scheme scheme = CoreScheme();
  const std::vector<std::string> lines = WatchLines(kind, 100, 1000);
  std::size_t i = 0;
  for (auto _ : state) {
    // Goes round the 1,000 prepared lines, 100 ADDED and 900 MODIFIED, for as many iterations as
    // the library asks for.
    Result<kube::WatchEvent> event =
        kube::rest::DecodeWatchEvent(scheme, kind, lines[i++ % lines.size()]);
    benchmark::DoNotOptimize(event);
  }
  state.counters["events_per_s"] =
      benchmark::Counter(1, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(kind.kind);
}
BENCHMARK(BM_DecodeWatchEvent)->Arg(0)->Arg(1);

// The bytes the cache holds for N listed objects against their JSON size.
void BM_CacheMemoryPerObject(benchmark::State& state) {
  const kube::GroupVersionKind& kind = KindOfRange(state.range(0));
  constexpr int kObjects = 5000;
  const kube::Scheme scheme = CoreScheme();
  const log::Logger quiet = bench::QuietLogger();
  std::size_t json_bytes = 0;
  const std::string list = ListDoc(kind, kObjects, &json_bytes);
  const std::string empty = ListDoc(kind, 0, nullptr);
  // The cache of an empty list, to take out what every informer holds anyway.
  const auto retained = [&](const std::string& doc) {
    // Made before the first reading, so the source's copy of the document does not count as memory
    // of the cache.
    ReplaySource source(scheme, doc, nullptr);
    const std::int64_t before = bench::LiveBytes();
    kube::Informer informer(scheme, kind, source, quiet, {.resync_period = {}});
    std::stop_source stop;
    std::jthread run([&] { informer.Run(stop.get_token()); });
    (void)informer.WaitForSync({}, kube::Clock::now() + 60s);
    std::this_thread::sleep_for(20ms);  // let the event thread hand over the added events
    // Read while the informer still lives and runs; after the stop and the end of the scope its
    // cache would be gone from the figure.
    const std::int64_t after = bench::LiveBytes();
    stop.request_stop();
    return after - before;
  };
  double per_object = 0;
  // Switched on after both documents are built, so counting covers the informer runs and not the
  // preparation.
  bench::CountAllocations(true);
  for (auto _ : state) {
    const std::int64_t base = retained(empty);
    // If the empty list left 1,000,000 bytes and the full one 21,000,000, this gives 20,000,000 /
    // 5000 = 4,000 bytes an object.
    per_object = static_cast<double>(retained(list) - base) / kObjects;
  }
  bench::CountAllocations(false);
  const double json_per_object = static_cast<double>(json_bytes) / kObjects;
  state.counters["cache_bytes_per_object"] = per_object;
  state.counters["json_bytes_per_object"] = json_per_object;
  // Above 1 the cache needs more room for an object than its JSON text takes.
  state.counters["ratio"] = per_object / json_per_object;
  state.SetLabel(kind.kind);
}
// One iteration is enough, since the result is a byte count and not a time; with more, the last
// one would overwrite the others.
BENCHMARK(BM_CacheMemoryPerObject)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessaly
