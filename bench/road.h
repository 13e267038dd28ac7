// The main road at scale, shared by the Provision and the whole-system benchmarks: one Definition
// (a cluster of 3 nodes and one "direct" endpoint, or the sample of deploy/samples) and N
// Provisions of it, run to convergence by an in-process controller manager over the in-memory API
// or over the local API server (the built `localapi` on a loopback port, the client limited to 20
// requests/s with a burst of 30), with every request of the manager's client counted by verb, kind
// and object, against the floor of the writes the objects made need.
//
//   Result<std::unique_ptr<Road>> road = Road::Open({.provisions = 1000});
//   (*road)->Converge();           // starts the manager, plays the pod controller, waits
//   (*road)->Figures() ...         // writes per kind and object, conflicts, time, CPU
//
// The Definition is applied first and the Provisions once it is ready; the clock starts then.
// Converged: every Provision shows phase "ok" (with all controllers every Cluster, Node and
// Endpoint as well) and the manager's client has written nothing for a quiet period. The time to
// converge runs from the manager's start to its client's last write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "cmd/tessaly/run.h"
#include "controllers/service/definition.h"
#include "controllers/service/provision.h"
#include "kube/client/client.h"
#include "kube/manager/manager.h"
#include "utils/error/error.h"

namespace tessaly::bench {

// The manager's client and informer source with every request counted: reads, lists and watches;
// writes by kind, by verb and by object, with the conflicts among them.
class CountingClient final : public kube::Client, public kube::ListWatcher {
 public:
  CountingClient(kube::Client& inner, kube::ListWatcher& source);

  struct Tally {
    std::size_t gets = 0, lists = 0, watches = 0, writes = 0;
    std::size_t conflicts = 0;       // writes refused as Conflict
    std::size_t already_exists = 0;  // creates refused as AlreadyExists
    std::size_t failed = 0;          // writes refused otherwise
    std::map<std::string, std::size_t> writes_by_kind;
    std::map<std::string, std::size_t> objects_by_kind;  // distinct objects written
    std::map<std::string, std::size_t> max_by_kind;      // writes of the most written object
    // Per kind, how often each sequence of writes of one object occurs ("create update/status
    // update": 1000), the sequences of the most written objects first.
    std::map<std::string, std::map<std::string, std::size_t>> histories;
    std::size_t Requests() const { return gets + lists + watches + writes; }
  };
  Tally Snapshot() const;
  std::size_t Writes() const { return writes_.load(); }
  // With TESSALY_BENCH_TRACE naming a kind: the writes of the first object of that kind written,
  // each as the JSON patch from the version before ("create" with the whole document first).
  std::string Trace() const;
  kube::Clock::time_point LastWrite() const;

  const kube::Scheme& Scheme() const override { return inner_.Scheme(); }
  Result<kube::ListResult> ListKind(const kube::GroupVersionKind& gvk, std::string_view namespace_,
                                    std::stop_token stop) override;
  // Passed on page by page, as the source hands the pages over.
  Result<std::string> ListKindPages(const kube::GroupVersionKind& gvk, std::string_view namespace_,
                                    const ListPageFn& page, std::stop_token stop) override;
  Result<std::unique_ptr<kube::WatchStream>> WatchKind(const kube::GroupVersionKind& gvk,
                                                       std::string_view namespace_,
                                                       std::string_view resource_version,
                                                       std::stop_token stop) override;

 protected:
  Error DoGet(const kube::ObjectKey& key, kube::Object& out, std::stop_token stop) override;
  Error DoList(kube::List& out, const kube::ListOptions& options, std::stop_token stop) override;
  Error DoCreate(kube::Object& object, std::stop_token stop) override;
  Error DoUpdate(kube::Object& object, std::stop_token stop) override;
  Error DoUpdateStatus(kube::Object& object, std::stop_token stop) override;
  Error DoDelete(const kube::Object& object, std::stop_token stop) override;

 private:
  Error Count(std::string_view verb, const kube::Object& object, Error err);

  kube::Client& inner_;
  kube::ListWatcher& source_;
  std::atomic<std::size_t> gets_{0}, lists_{0}, watches_{0}, writes_{0};
  mutable std::mutex mu_;
  std::size_t conflicts_ = 0, already_exists_ = 0, failed_ = 0;
  // kind -> "namespace/name" -> the verbs of its writes, in order, each as its index in verbs_ (a
  // few bytes an object, so that the tally weighs little in the process it measures)
  std::map<std::string, std::map<std::string, std::string>> objects_;
  std::vector<std::string> verbs_;  // each verb written, with its outcome ("update(conflict)")
  kube::Clock::time_point last_write_{};
  const std::string trace_kind_;
  std::string trace_name_;
  std::vector<std::pair<std::string, std::string>> trace_;  // verb, document sent
};

struct RoadOptions {
  int provisions = 100;
  // The road of the samples of deploy/samples: their Definition (a cluster of one node and one
  // "loadbalanced" endpoint) in its vendor's namespace and N Provisions of the sample Provision's
  // spec, else the bench's own Definition of 3 nodes and a "direct" endpoint.
  bool sample = false;
  // Over the local API server (the built binary), else over the in-memory store.
  bool localapi = false;
  // Every reconciler of the run step, else the Definition and Provision reconcilers alone.
  bool all_controllers = false;
  // Converge gives up after this long.
  std::chrono::seconds limit{600};
  // When set, the live heap bytes (a counting allocator's), read when the clock starts and stops.
  std::function<double()> heap_bytes;
  // With it, the number of those blocks.
  std::function<double()> heap_blocks;
  // Of those, the bench's own (its tally of the writes, what it waits on): bytes and blocks.
  std::function<double()> bench_bytes;
  std::function<double()> bench_blocks;
};

// The reading of a finished convergence.
struct RoadFigures {
  CountingClient::Tally tally;
  // The least writes of the road by kind: a create for every object the Provisions have once
  // converged, a status write more for each of a kind whose reconciler writes its status (with
  // every reconciler), and for each Provision an update and a status write (it is the user's).
  std::map<std::string, std::size_t> made_by_kind;  // the objects counted, Provisions included
  std::map<std::string, std::size_t> floor_by_kind;
  std::size_t floor = 0;
  double seconds = 0;      // from the manager's start to its client's last write
  double cpu_seconds = 0;  // of this process over the same span (manager, bench, in-memory store)
  std::size_t ok = 0;      // Provisions with phase "ok"
  // Objects per kind after convergence and those a Provision has more of than it should.
  std::map<std::string, std::size_t> objects;
  std::size_t duplicates = 0;
  std::size_t outside_writes = 0;  // the pod controller's writes, not counted above
  // What this process grew by while converging (in memory the store's copies are in it too),
  // against the JSON documents of the objects the manager's informers then hold.
  double rss_growth_bytes = 0;
  double anon_growth_bytes = 0;  // of it anonymous memory: the heap and the stacks, no code pages
  // The anonymous growth as the process held it, read before the figures above make the allocator
  // give back its free pages (each from a reading at the start taken the same way).
  double held_anon_growth_bytes = 0;
  double heap_growth_bytes = 0;        // with RoadOptions::heap_bytes
  double heap_blocks_growth = 0;       // with RoadOptions::heap_blocks
  double bench_heap_growth_bytes = 0;  // with RoadOptions::bench_bytes
  double bench_blocks_growth = 0;      // with RoadOptions::bench_blocks
  // The anonymous growth by where it lies (AnonymousMemory), and the allocator's own count of the
  // bytes of its blocks in use, headers included (mallinfo2).
  double main_heap_growth_bytes = 0;
  double arenas_growth_bytes = 0;
  double stacks_growth_bytes = 0;
  double other_anon_growth_bytes = 0;
  double malloc_in_use_growth_bytes = 0;
  double json_bytes = 0;
  std::size_t cached_objects = 0;
};

class Road {
 public:
  static Result<std::unique_ptr<Road>> Open(RoadOptions options);
  ~Road();

  // Starts the manager and waits for convergence (see the top of the file).
  Error Converge();
  const RoadFigures& Figures() const { return figures_; }
  const RoadOptions& Options() const { return options_; }

  // The manager's client's tally (for the requests of passes after convergence).
  CountingClient& Counted() { return *counting_; }
  // A client the controllers do not share: its requests are not counted nor rate limited.
  kube::Client& Outside() { return *outside_; }
  kube::Manager& Manager() { return *manager_; }
  cmd::Controllers& Controllers() { return controllers_; }
  const kube::Scheme& Scheme() const;

  // The Provisions' names, in namespace kNamespace.
  std::vector<std::string> ProvisionNames() const;
  // The names of every object of a kind in kNamespace.
  Result<std::vector<std::string>> Names(const kube::GroupVersionKind& kind);
  // The stored JSON documents of a kind (in-memory store only; empty otherwise).
  std::vector<std::string> Documents(const kube::GroupVersionKind& kind);
  // The in-memory API as an informer source (in-memory store only, else nullptr).
  kube::ListWatcher* MemorySource();
  // HTTP requests of the manager's client so far, as the REST client reports them (discovery
  // included; over the local API server only).
  std::size_t HttpRequests() const;

  static constexpr const char* kNamespace = "shop";
  static constexpr const char* kVendor = "vendor";
  // The namespace and name of the road's Definition.
  const std::string& Vendor() const { return vendor_; }
  const std::string& DefinitionName() const { return definition_; }

 private:
  struct Backend;
  explicit Road(RoadOptions options);
  // Reads the Definition and the Provisions' spec of the road.
  Error Load();
  Error Seed();
  Error CreateProvisions();
  Error SetUpManager();
  // The pod controller's share of one round: schedules and runs the pods the Node reconciler made.
  void RunPods();
  bool Settled(std::string& state);
  Error Count();

  RoadOptions options_;
  std::string vendor_ = kVendor;
  std::string definition_ = "db-1.0.0";
  std::string definition_spec_;  // the JSON of the Definition's spec
  std::string provision_spec_;   // the JSON of every Provision's spec
  // What one Provision owns once converged, by kind (objects carrying its provision label), from
  // the Definition's clusters: their initial sizes and endpoints.
  std::map<std::string, std::size_t> per_provision_;
  log::Logger quiet_;
  std::unique_ptr<Backend> backend_;
  kube::Client* outside_ = nullptr;
  std::unique_ptr<CountingClient> counting_;
  std::unique_ptr<kube::Manager> manager_;
  cmd::Controllers controllers_;
  std::jthread run_;
  Error run_error_;
  RoadFigures figures_;

  // Filled by informer handlers: phase and reason per object of the kinds watched for convergence,
  // and the pods still to run.
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>>
      phases_;  // kind -> name -> phase/reason
  std::vector<std::string> pods_;
};

// The kinds of the objects the Provisions have once converged (the Provisions' own kind not among
// them): the Provisions' namespace holds all but the DNS record objects.
const std::vector<kube::GroupVersionKind>& MadeKinds();

// Per kind, the writes per Provision against the floor (RoadFigures::floor_by_kind), as lines
// "  Kind  objects  writes  floor" per Provision, with the sum and its ratio last.
std::string FloorTable(const RoadFigures& figures, int provisions);

// Per kind, the most frequent sequences of writes of one object, `per_kind` of them at most, as
// lines "  Kind: 1000 x create update/status".
std::string WriteHistories(const CountingClient::Tally& tally, std::size_t per_kind = 3);

// Process CPU time (user and system) in seconds.
double ProcessCpuSeconds();
// The resident set of this process (VmRSS) in bytes, after the allocator has given back what it
// can of the memory freed.
double ResidentBytes();
// Of it the anonymous memory (RssAnon): without the pages of the program's and libraries' files.
double AnonymousResidentBytes();
// The anonymous memory as the process holds it, without giving anything back first.
double HeldAnonymousBytes();
// The resident anonymous memory of this process by where it lies (from /proc/self/smaps, after
// the allocator has given back what it can): the main heap ([heap]), the allocator's other arenas
// (mappings that start on a 64 MiB boundary), thread stacks (8 MiB mappings and [stack]) and the
// rest (large blocks mapped on their own, what libraries map); with the allocator's bytes in use.
struct AnonymousMemory {
  double main_heap = 0, arenas = 0, stacks = 0, other = 0;
  double malloc_in_use = 0;  // mallinfo2: the blocks in use of every arena and the mapped ones
};
AnonymousMemory AnonymousResidentParts();
// The integer in environment variable `name`, or `fallback`.
int EnvInt(const char* name, int fallback);

}  // namespace tessaly::bench
