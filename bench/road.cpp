/*
 * Drives a number of Provisions through a manager and reports what that cost in writes, CPU time
 * and memory, next to a floor of needed writes. Road::Open builds a backend, in memory or over a
 * local API server, puts a CountingClient between it and the manager, seeds the Definition and
 * registers the reconcilers. Converge then starts the manager, takes baselines, creates the
 * Provisions and polls until their phases are ok and writes have stopped, after which Count lists
 * the result. The bench's own requests use outside_, which goes round the counter. Informer
 * handlers fill phases_ and pods_ under mu_, and the polling thread reads them under the same
 * lock.
 */
#include "bench/road.h"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/meta/v1/labels.h"
#include "apis/record/json.h"
#include "apis/service/v1/common_status.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/group.h"
#include "apis/service/v1/provision.h"
#include "apis/upod/v1/upod.h"
#include "bench/counting_new.h"
#include "bench/quiet_log.h"
#include "cmd/tessaly/root.h"
#include "cmd/tessaly/run.h"
#include "kube/apistore/store.h"
#include "kube/rest/client.h"
#include "kube/rest/config.h"
#include "kube/testing/fake_client.h"
#include "tests/deploy/manifests.h"
#include "tests/support/process.h"
#include "utils/lookup/lookup.h"
#include "utils/merge/merge.h"

namespace tessaly::bench {

namespace v1 = ::tessaly::service::v1;
using namespace std::chrono_literals;

// User plus system time of the whole process, all threads together, so the bench's own work is in
// it and, with the in-memory backend, the store's too. Callers take the difference of two
// readings.
double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Microseconds become a fraction of a second: 2 s and 500000 us give 2.5.
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {

// A size field of /proc/self/status ("VmRSS", "RssAnon") in bytes, after the allocator has given
// back what it can of the memory freed (with `trim`), else as the process holds it.
double StatusBytes(const char* field, bool trim = true) {
  if (trim) ::malloc_trim(0);  // what is freed is not held
  std::FILE* f = std::fopen("/proc/self/status", "r");
  // Without the file, or without the field in it, the result is 0, so a growth taken from two such
  // readings is 0 as well.
  if (f == nullptr) return 0;
  char line[256];
  const std::size_t length = std::strlen(field);
  double kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    // The colon test makes the whole field name match, not just a prefix of a longer one. It stays
    // inside the string, because an equal prefix means that line[length] is at worst the
    // terminator.
    if (std::strncmp(line, field, length) == 0 && line[length] == ':' &&
        std::sscanf(line + length + 1, "%lf kB", &kb) == 1) {
      break;
    }
  }
  std::fclose(f);
  // The kernel's kB is 1024 bytes, so a line with 2048 kB gives 2097152.
  return kb * 1024;
}

}  // namespace

double ResidentBytes() { return StatusBytes("VmRSS"); }
double AnonymousResidentBytes() { return StatusBytes("RssAnon"); }
// Leaves the allocator's free memory in place. The two readings above trim the heap as a side
// effect, so a caller that wants both kinds has to take this one first.
double HeldAnonymousBytes() { return StatusBytes("RssAnon", false); }

// Splits the process's anonymous memory by use. In smaps a mapping is one header line followed by
// detail lines: the header picks the part, and the "Anonymous:" line below it adds to that part.
// If the file can't be opened only malloc_in_use is set.
AnonymousMemory AnonymousResidentParts() {
  ::malloc_trim(0);
  AnonymousMemory parts;
  const struct mallinfo2 info = ::mallinfo2();
  // Blocks that malloc maps on their own are not in uordblks, so hblkhd is added to cover large
  // allocations.
  parts.malloc_in_use = static_cast<double>(info.uordblks + info.hblkhd);
  std::FILE* f = std::fopen("/proc/self/smaps", "r");
  if (f == nullptr) return parts;
  constexpr unsigned long kArenaAlign = 64ul << 20;  // HEAP_MAX_SIZE of 64-bit glibc
  // Stacks of threads carry no name in smaps, so they are told by a size near 8 MiB.
  constexpr unsigned long kStack = 8ul << 20;
  // Null before the first header and below a mapping that is not counted, which makes the detail
  // lines there fall through.
  double* part = nullptr;  // of the mapping being read
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    int path_at = 0;
    // A header has the form "start-end perms offset dev inode path". The %n does not count as a
    // conversion, so 3 means both addresses and the permissions were read. Detail lines start with
    // a capital letter, and some, such as "Anonymous:", start with a valid hex digit, hence the
    // further tests.
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) == 3 &&
        std::strchr(line, '-') != nullptr && line[0] != ' ' && std::strlen(perms) == 4 &&
        !std::isupper(static_cast<unsigned char>(line[0]))) {
      // For an unnamed mapping the blank before %n has already skipped the line's end, which
      // leaves the path empty.
      const std::string_view path(line + path_at);
      const unsigned long size = end - start;
      // Names are tried first; only unnamed mappings go on to the guesses by alignment and then by
      // size.
      if (path.starts_with("[heap]")) {
        part = &parts.main_heap;
      } else if (path.starts_with("[stack]")) {
        part = &parts.stacks;
      } else if (!path.empty() && path.front() != '\n') {
        // Resetting the pointer matters: otherwise the private pages of a file mapping would be
        // added to the part of the mapping before it.
        part = nullptr;  // a file, [vdso] and the like
      } else if (start % kArenaAlign == 0) {
        // A heap of a further malloc arena starts on a multiple of 64 MiB, so 0x7f5c04000000
        // counts as one and 0x7f5c04021000 does not. Tested before the size, so an aligned mapping
        // of 8 MiB goes to the arenas.
        part = &parts.arenas;
      } else if (size >= kStack - (64ul << 10) && size <= kStack + (64ul << 10)) {
        // 64 KiB of slack each way accepts 8128 to 8256 KiB, so a guard page counted in or left
        // out makes no difference.
        part = &parts.stacks;
      } else {
        part = &parts.other;
      }
      continue;
    }
    double kb = 0;
    // The colon is part of the match, and the value is added rather than assigned because many
    // mappings share one part.
    if (part != nullptr && std::strncmp(line, "Anonymous:", 10) == 0 &&
        std::sscanf(line + 10, "%lf kB", &kb) == 1) {
      *part += kb * 1024;
    }
  }
  std::fclose(f);
  return parts;
}

// Reads a whole decimal number from 1 to 999999 from the environment. Anything else gives the
// fallback: unset, empty, "0", "-5", or "12x" with its trailing letter.
int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // A number too large for long is clamped by strtol to the largest long, which the upper bound
  // then rejects.
  return *end == '\0' && value > 0 && value < 1000000 ? static_cast<int>(value) : fallback;
}

// ---------------------------------------------------------------------------------------------
// CountingClient

CountingClient::CountingClient(kube::Client& inner, kube::ListWatcher& source)
    : inner_(inner), source_(source), trace_kind_([] {
        // Names the kind of which Count keeps documents for Trace. getenv returns null for an
        // unset variable and a string can't be built from null, so that case becomes the empty
        // string.
        const char* kind = std::getenv("TESSALY_BENCH_TRACE");
        return std::string(kind == nullptr ? "" : kind);
      }()) {}

// Files one finished write under its kind and name and hands the error back unchanged, so the
// caller sees what the inner client returned. Refused writes are counted too, with the outcome
// added to the verb, as in "update(conflict)".
Error CountingClient::Count(std::string_view verb, const kube::Object& object, Error err) {
  const BenchOwn own;  // the tally is the bench's, not the program's
  std::string kind = object.GetGroupVersionKind().kind;
  // An object that does not carry its own kind is looked up in the scheme; if that fails too, the
  // write is filed under "?".
  if (kind.empty()) {
    Result<kube::GroupVersionKind> gvk = kube::ResolveKind(inner_.Scheme(), object);
    kind = gvk ? gvk->kind : "?";
  }
  const meta::v1::ObjectMeta& meta = object.GetObjectMeta();
  // An object still without a name is filed under its prefix and a star: prefix "db-" in namespace
  // "a" gives "a/db-*". Such writes share one key and so look like one object in the tally.
  std::string name =
      meta.namespace_ + "/" + (meta.name.empty() ? meta.generate_name + "*" : meta.name);
  std::string entry(verb);
  std::lock_guard lock(mu_);
  if (err) {
    if (kube::IsConflict(err)) {
      ++conflicts_;
      entry += "(conflict)";
    } else if (kube::IsAlreadyExists(err)) {
      ++already_exists_;
      entry += "(exists)";
    } else {
      ++failed_;
      entry += "(failed)";
    }
  }
  // The first written object of the traced kind fixes trace_name_, and from then on only that
  // object is followed.
  if (kind == trace_kind_ && (trace_name_.empty() || trace_name_ == name)) {
    trace_name_ = name;
    std::string doc;
    (void)object.MarshalJson(doc);
    trace_.emplace_back(entry, std::move(doc));
  }
  // verbs_ holds each distinct entry once, and an object's history is a string of one-byte indexes
  // into it. If "create" is 0 and "update" is 1, a create and two updates are stored as 0, 1, 1.
  // Four verbs with four outcomes make at most 16 entries, so a byte is enough. New entries go at
  // the end, which keeps stored indexes valid.
  auto verb_at = std::find(verbs_.begin(), verbs_.end(), entry);
  if (verb_at == verbs_.end()) verb_at = verbs_.insert(verbs_.end(), std::move(entry));
  objects_[kind][name].push_back(static_cast<char>(verb_at - verbs_.begin()));
  // Refused writes move this time as well, so Converge does not take a run of conflicts for quiet.
  last_write_ = kube::Clock::now();
  // Raised last and under the lock: a reader that sees a count above zero and then takes mu_ finds
  // last_write_ set.
  writes_.fetch_add(1);
  return err;
}

// Reads are counted before the call, failed ones included, and without the lock, as no kind or
// name is kept for them.
Error CountingClient::DoGet(const kube::ObjectKey& key, kube::Object& out, std::stop_token stop) {
  gets_.fetch_add(1);
  return inner_.Get(key, out, stop);
}
Error CountingClient::DoList(kube::List& out, const kube::ListOptions& options,
                             std::stop_token stop) {
  lists_.fetch_add(1);
  return inner_.List(out, options, stop);
}
Error CountingClient::DoCreate(kube::Object& object, std::stop_token stop) {
  // The write goes first because the tally entry depends on its outcome.
  Error err = inner_.Create(object, stop);
  return Count("create", object, std::move(err));
}
Error CountingClient::DoUpdate(kube::Object& object, std::stop_token stop) {
  Error err = inner_.Update(object, stop);
  return Count("update", object, std::move(err));
}
// Status writes have a verb of their own, so a history shows whether an object or just its status
// was written.
Error CountingClient::DoUpdateStatus(kube::Object& object, std::stop_token stop) {
  Error err = inner_.UpdateStatus(object, stop);
  return Count("update/status", object, std::move(err));
}
Error CountingClient::DoDelete(const kube::Object& object, std::stop_token stop) {
  Error err = inner_.Delete(object, stop);
  return Count("delete", object, std::move(err));
}
Result<kube::ListResult> CountingClient::ListKind(const kube::GroupVersionKind& gvk,
                                                  std::string_view namespace_,
                                                  std::stop_token stop) {
  // The manager's informers list through here, and these lists share a counter with those of
  // DoList.
  lists_.fetch_add(1);
  return source_.ListKind(gvk, namespace_, stop);
}
Result<std::string> CountingClient::ListKindPages(const kube::GroupVersionKind& gvk,
                                                  std::string_view namespace_,
                                                  const ListPageFn& page, std::stop_token stop) {
  // One call counts as one list, however many pages it hands to the callback.
  lists_.fetch_add(1);
  return source_.ListKindPages(gvk, namespace_, page, stop);
}
Result<std::unique_ptr<kube::WatchStream>> CountingClient::WatchKind(
    const kube::GroupVersionKind& gvk, std::string_view namespace_,
    std::string_view resource_version, std::stop_token stop) {
  // Counts openings, so a watch that is opened again after it ended counts again.
  watches_.fetch_add(1);
  return source_.WatchKind(gvk, namespace_, resource_version, stop);
}

// Turns the compact histories into totals by kind. The read counters are loaded before the lock is
// taken, so while requests are running they may belong to a slightly earlier moment than the
// writes.
CountingClient::Tally CountingClient::Snapshot() const {
  Tally t;
  t.gets = gets_.load();
  t.lists = lists_.load();
  t.watches = watches_.load();
  std::lock_guard lock(mu_);
  t.conflicts = conflicts_;
  t.already_exists = already_exists_;
  t.failed = failed_;
  for (const auto& [kind, objects] : objects_) {
    // A reference into the map, raised in the loop below to the largest number of writes that a
    // single object of this kind took.
    std::size_t& max = t.max_by_kind[kind];
    for (const auto& [name, verbs] : objects) {
      t.writes += verbs.size();
      t.writes_by_kind[kind] += verbs.size();
      max = std::max(max, verbs.size());
      std::string history;
      // Turns the indexes back into words: 0, 1, 1 becomes "create update update". The cast keeps
      // the index from being negative where char is signed.
      for (const char verb : verbs) {
        history += (history.empty() ? "" : " ") + verbs_[static_cast<unsigned char>(verb)];
      }
      // Objects with the same history fall together: 50 objects created and then updated once give
      // one entry with the count 50.
      t.histories[kind][history] += 1;
    }
    t.objects_by_kind[kind] = objects.size();
  }
  return t;
}

// Shows the traced object's writes as JSON patches, each against the last version that was
// accepted. The first is compared with an empty object and so lists the whole content as
// additions.
std::string CountingClient::Trace() const {
  std::lock_guard lock(mu_);
  std::string out;
  nlohmann::json before = nlohmann::json::object();
  for (const auto& [verb, doc] : trace_) {
    // With exceptions turned off, a document that does not parse comes back as a discarded value
    // and is skipped.
    nlohmann::json now = nlohmann::json::parse(doc, nullptr, false);
    if (now.is_discarded()) continue;
    nlohmann::json patch = nlohmann::json::diff(before, now);
    nlohmann::json shown = nlohmann::json::array();
    for (const auto& op : patch) {
      const std::string path = op.value("path", "");
      // The API server changes these two itself as a result of a write, so they say nothing about
      // what the writer changed.
      if (path == "/metadata/resourceVersion" || path == "/metadata/generation") continue;
      shown.push_back(op);
    }
    out += "  " + trace_name_ + " " + verb + ": " + shown.dump() + "\n";
    // A refused write leaves the stored version as it was.
    if (verb.find('(') == std::string::npos) before = std::move(now);
  }
  return out;
}

kube::Clock::time_point CountingClient::LastWrite() const {
  std::lock_guard lock(mu_);
  return last_write_;
}

// ---------------------------------------------------------------------------------------------
// Road

namespace {

// The process's registry of kinds, Definition validator and settings store, set up once.
cmd::Process& TheProcess() {
  // A local static is set up on first use, once even with several threads. The object is not
  // deleted, so it stays usable while other statics are destroyed at exit. Each Road in the
  // process shares it, settings included.
  static cmd::Process* process = [] {
    auto* p = new cmd::Process;
    cmd::Initialise(*p);
    return p;
  }();
  return *process;
}

// The kind part of these is also the key into phases_, per_provision_ and the maps in figures_, so
// the spelling has to agree everywhere.
const kube::GroupVersionKind kProvisionKind{"service.qel.vorn", "v1", "Provision"};
const kube::GroupVersionKind kClusterKind{"service.qel.vorn", "v1", "Cluster"};
const kube::GroupVersionKind kNodeKind{"service.qel.vorn", "v1", "Node"};
const kube::GroupVersionKind kEndpointKind{"service.qel.vorn", "v1", "Endpoint"};
const kube::GroupVersionKind kUpodKind{"qel.vorn", "v1", "UpdatablePod"};

// One cluster "db" of 3 nodes (1 to 5) with CPU and RAM limits and one "direct" endpoint "sql".
constexpr const char* kDefinitionSpec = R"({
  "name": "db", "version": "1.0.0",
  "podspec": {"containers": [{"name": "db", "image": "registry.invalid/db:1.0.0",
                              "ports": [{"name": "sql", "containerPort": 5432, "protocol": "TCP"}]}]},
  "settings": [{"name": "disk", "from": ["user"], "required": true,
                "schema": {"type": "string", "pattern": "^[0-9]+Gi$"}}],
  "clusters": [{"name": "db", "limits": {"cpu": "1", "ram": "1Gi"},
                "sizing": {"initial": 3, "minimum": 1, "maximum": 5},
                "provides": [{"name": "sql", "network": "direct",
                              "servicespec": {"ports": [{"name": "sql", "protocol": "TCP",
                                                         "port": 5432}]}}]}]
})";

// The sample Definition and Provision (deploy/samples).
const std::string kSampleDefinition = deploy_testing::kDeployDir + "/samples/10-definition.yaml";
const std::string kSampleProvision = deploy_testing::kDeployDir + "/samples/20-provision.yaml";

// The one document of a sample file as JSON.
Result<nlohmann::json> SampleDocument(const std::string& path) {
  // The YAML and JSON libraries report bad input by throwing; here that becomes an Error that
  // names the file, as the rest of the code expects.
  try {
    std::vector<YAML::Node> docs = deploy_testing::LoadFile(path);
    // Must come before front(), which is undefined on an empty vector.
    if (docs.size() != 1) return Fail(Errorf("%s: %d documents, not one", path, docs.size()));
    return deploy_testing::ToJson(docs.front());
  } catch (const std::exception& e) {
    return Fail(Errorf("%s: %s", path, e.what()));
  }
}

// The kinds whose reconciler writes the status of each object: a status write each on the floor.
const std::set<std::string> kStatusWritten = {"Instance", "Cluster", "Node", "Endpoint", "State"};

// Gives "phase" or "phase: reason", and an empty string for a kind without a common status.
// Settled compares the whole text with "ok", so an ok phase that still carries a reason does not
// count as settled.
std::string PhaseOf(const kube::Object& object) {
  std::unique_ptr<kube::Object> copy = object.Clone();
  const v1::CommonStatus* status = v1::CommonStatusOf(*copy);
  if (status == nullptr) return "";
  return std::string(status->phase) + (status->reason.empty() ? "" : ": " + status->reason);
}

}  // namespace

// Built once and returned by reference, so callers may keep it. Count goes through this list to
// work out the floor.
const std::vector<kube::GroupVersionKind>& MadeKinds() {
  static const std::vector<kube::GroupVersionKind> kinds = {
      {"service.qel.vorn", "v1", "Instance"},
      {"service.qel.vorn", "v1", "Config"},
      {"service.qel.vorn", "v1", "Cluster"},
      {"service.qel.vorn", "v1", "Node"},
      {"service.qel.vorn", "v1", "Endpoint"},
      {"service.qel.vorn", "v1", "State"},
      {"qel.vorn", "v1", "UpdatablePod"},
      {"", "v1", "ConfigMap"},
      {"", "v1", "Service"},
      {std::string(kubefed::v1alpha1::kGroup), "v1alpha1", "DNSEndpoint"}};
  return kinds;
}

// What a Road runs against. Open fills one half, either the store and its fake client or the
// directory, server process and two clients, and the other half stays empty. Members are destroyed
// in reverse order, so fake goes before the store it is built on.
struct Road::Backend {
  // In memory.
  std::unique_ptr<kube::testing::Store> store;
  std::unique_ptr<kube::testing::FakeClient> fake;
  // Over the local API server.
  std::unique_ptr<testing::TempDir> dir;
  std::optional<testing::BackgroundProcess> api;
  std::unique_ptr<kube::rest::RestClient> limited;  // the manager's, 20/s burst 30
  std::unique_ptr<kube::rest::RestClient> free;     // the bench's own
  std::atomic<std::size_t> http_requests{0};

  ~Backend() {
    // The request callback of this client counts into http_requests, which as the last member
    // would be destroyed first, so the client has to go here. Both clients also go before the
    // server they talk to is stopped.
    limited.reset();
    free.reset();
    if (api) api->Stop(SIGTERM, 10s);
  }
};

Road::Road(RoadOptions options)
    : options_(std::move(options)), quiet_(QuietLogger()), backend_(std::make_unique<Backend>()) {}

// The manager's thread uses manager_, so it is stopped and joined before the manager is destroyed.
// The manager in turn goes before the counter, the backend and the maps its handlers write to.
// Without a call to Converge there is no thread to join.
Road::~Road() {
  if (run_.joinable()) {
    run_.request_stop();
    run_.join();
  }
  manager_.reset();
}

const kube::Scheme& Road::Scheme() const { return TheProcess().scheme; }

#if defined(LOCALAPI_BINARY) && defined(KUBECTL_BINARY) && defined(CRD_DIR) && \
    defined(CRD_EXTERNAL_DIR)
namespace {
Error Kubectl(const std::string& kubeconfig, const std::string& home, std::vector<std::string> args,
              const std::string& input = "") {
  // The flags go in front, so args[2] is the subcommand that the error below names, for example
  // "apply".
  args.insert(args.begin(), {"--kubeconfig", kubeconfig});
  // HOME points into the temporary directory, which keeps kubectl's cache out of the user's home.
  Result<testing::ProcessResult> r = testing::RunProcess({.program = KUBECTL_BINARY,
                                                          .args = args,
                                                          .env = {{"HOME", home}},
                                                          .stdin_data = input,
                                                          .timeout = 60s});
  if (!r) return r.error();
  if (r->exit_code != 0) return Error::New("kubectl " + args[2] + ": " + r->err);
  return {};
}
}  // namespace
#endif

// Builds a Road that is ready for Converge. On any failure the partly built Road is destroyed on
// return, which also stops a server that was already started.
Result<std::unique_ptr<Road>> Road::Open(RoadOptions options) {
  std::unique_ptr<Road> road(new Road(std::move(options)));
  // Comes before the backend because a sample's Definition decides vendor_, which is needed below
  // as a namespace.
  if (Error err = road->Load()) return Fail(err);
  Backend& b = *road->backend_;
  const kube::Scheme& scheme = TheProcess().scheme;
  kube::Client* api = nullptr;
  kube::ListWatcher* source = nullptr;
  // In memory a single fake client plays all three roles. Bench traffic still stays out of the
  // tally, since only the manager is given counting_.
  if (!road->options_.localapi) {
    b.store = std::make_unique<kube::testing::Store>();
    if (Error err = b.store->ServeScheme(scheme)) return Fail(err);
    b.fake = std::make_unique<kube::testing::FakeClient>(*b.store, scheme);
    api = b.fake.get();
    source = b.fake.get();
    road->outside_ = b.fake.get();
  } else {
#if defined(LOCALAPI_BINARY) && defined(KUBECTL_BINARY) && defined(CRD_DIR) && \
    defined(CRD_EXTERNAL_DIR)
    b.dir = std::make_unique<testing::TempDir>();
    const std::string& dir = b.dir->path();
    const std::string kubeconfig = dir + "/kubeconfig";
    Result<testing::BackgroundProcess> started = testing::BackgroundProcess::Start(
        {.program = LOCALAPI_BINARY,
         .args = {"--listen", "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()),
                  "--address-file", dir + "/address", "--kubeconfig", kubeconfig, "--log-level",
                  "error"}},
        dir + "/localapi.log");
    if (!started) return Fail(started.error());
    b.api.emplace(std::move(*started));
    // The address file is the sign that the server is up. 200 rounds of 50 ms wait up to 10 s, and
    // the read after the loop tells success from running out of time.
    for (int i = 0; i < 200 && testing::ReadWholeFile(dir + "/address").empty(); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    if (testing::ReadWholeFile(dir + "/address").empty()) {
      return Fail(Error::New("the local API server did not start"));
    }
    // The kinds have to be known to the server before Seed can create a Definition.
    if (Error err = Kubectl(kubeconfig, dir, {"apply", "-f", CRD_DIR, "-f", CRD_EXTERNAL_DIR}))
      return Fail(err);
    // One YAML document for each namespace, sent to kubectl on standard input. The last is where
    // Count looks for DNS records beside kNamespace.
    std::string namespaces;
    for (const std::string& ns :
         {std::string(kNamespace), road->vendor_, std::string("qel-system")}) {
      namespaces +=
          std::string("apiVersion: v1\nkind: Namespace\nmetadata:\n  name: ") + ns + "\n---\n";
    }
    if (Error err = Kubectl(kubeconfig, dir, {"apply", "-f", "-"}, namespaces)) return Fail(err);
    Result<kube::rest::Config> config = kube::rest::LoadKubeconfig({kubeconfig});
    if (!config) return Fail(config.error());
    config->qps = 20;
    config->burst = 30;
    kube::rest::ClientOptions counted;
    // Keeping a reference is possible because the Backend lives on the heap and does not move when
    // the Road's pointer is returned.
    counted.on_request = [&b](std::string_view, int) { b.http_requests.fetch_add(1); };
    Result<std::unique_ptr<kube::rest::RestClient>> limited =
        kube::rest::RestClient::New(scheme, *config, counted);
    if (!limited) return Fail(limited.error());
    b.limited = std::move(*limited);
    // The second client gets no callback, so HttpRequests covers just what the manager sent.
    config->qps = 0;
    Result<std::unique_ptr<kube::rest::RestClient>> free =
        kube::rest::RestClient::New(scheme, *config);
    if (!free) return Fail(free.error());
    b.free = std::move(*free);
    api = b.limited.get();
    source = b.limited.get();
    road->outside_ = b.free.get();
#else
    // Asking for the API server in a build without it is an error, so in-memory figures can't be
    // mistaken for it.
    return Fail(Error::New("built without the local API server and kubectl"));
#endif
  }
  road->counting_ = std::make_unique<CountingClient>(*api, *source);
  // The Definition is stored before the manager exists, so its creation does not appear in the
  // tally.
  if (Error err = road->Seed()) return Fail(err);
  if (Error err = road->SetUpManager()) return Fail(err);
  return road;
}

// Chooses the built-in or the sample specs and works out from the Definition how many objects of a
// kind one Provision should get. Settled and Count both rely on these numbers.
Error Road::Load() {
  definition_spec_ = kDefinitionSpec;
  provision_spec_ = nlohmann::json{{"vendor", kVendor},
                                   {"name", "db"},
                                   {"version", "1.0.0"},
                                   {"settings", {{"disk", "10Gi"}}}}
                        .dump();
  if (options_.sample) {
    Result<nlohmann::json> def = SampleDocument(kSampleDefinition);
    if (!def) return def.error();
    Result<nlohmann::json> prv = SampleDocument(kSampleProvision);
    if (!prv) return prv.error();
    vendor_ = def->at("metadata").value("namespace", "");
    definition_ = def->at("metadata").value("name", "");
    definition_spec_ = def->at("spec").dump();
    provision_spec_ = prv->at("spec").dump();
  }
  v1::DefinitionSpec spec;
  if (Error err = record::json::Unmarshal(definition_spec_, spec)) return err;
  // For the built-in Definition, one cluster of 3 nodes with one endpoint, this ends as Cluster 1,
  // Node 3, Endpoint 1 and DNSEndpoint 3 + 1 = 4.
  per_provision_ = {{"Instance", 1}, {"Config", 1}};
  for (const auto& cls : spec.clusters) {
    if (!cls) continue;
    // A cluster without a sizing adds no nodes, and so no DNS records for nodes either.
    const std::size_t nodes = cls->sizing ? static_cast<std::size_t>(cls->sizing->initial) : 0;
    per_provision_["Cluster"] += 1;
    per_provision_["Node"] += nodes;
    per_provision_["Endpoint"] += cls->provides.size();
    per_provision_["DNSEndpoint"] += nodes + cls->provides.size();
  }
  return {};
}

Error Road::Seed() {
  v1::Definition def;
  def.name = definition_;
  def.namespace_ = vendor_;
  if (Error err = record::json::Unmarshal(definition_spec_, def.spec.emplace())) return err;
  if (Error err = outside_->Create(def)) return Errorf("definition: %w", err);
  return {};
}

// Creates the Provisions from one spec through outside_, so these writes are the users' and not in
// the tally. The first failure ends it and leaves the earlier ones in place.
Error Road::CreateProvisions() {
  for (const std::string& name : ProvisionNames()) {
    v1::Provision prv;
    prv.name = name;
    prv.namespace_ = kNamespace;
    if (Error err = record::json::Unmarshal(provision_spec_, prv.spec.emplace())) return err;
    if (Error err = outside_->Create(prv)) return Errorf("provision %s: %w", name, err);
  }
  return {};
}

std::vector<std::string> Road::ProvisionNames() const {
  std::vector<std::string> names;
  for (int i = 0; i < options_.provisions; ++i) {
    char name[16];
    // Padding to four digits, p0000, p0001 and so on, makes the order by name that of the numbers
    // up to p9999. The longest int still fits the buffer.
    std::snprintf(name, sizeof name, "p%04d", i);
    names.emplace_back(name);
  }
  return names;
}

Error Road::SetUpManager() {
  kube::Options o;
  o.logger = quiet_;
  o.cache.index_labels = cmd::IndexedLabels();
  // The counter is passed both as client and as source, so the manager's reads, writes, lists and
  // watches all go through it.
  Result<std::unique_ptr<kube::Manager>> m = kube::Manager::New(*counting_, *counting_, o);
  if (!m) return m.error();
  manager_ = std::move(*m);
  if (options_.all_controllers) {
    // This store belongs to the process, so the values stay set for a Road opened later.
    settings::Store& store = TheProcess().cli->Store();
    store.Set("webhooks-enabled", false);
    store.SetString("domain", "cluster.local");
    if (Error err = cmd::setupControllers(store, *manager_, quiet_, nullptr, controllers_)) {
      return err;
    }
  } else {
    // The small setup: only the Definition and the Provision reconciler run, built by hand around
    // one shared merger.
    reconciler::CommonReconciler common;
    common.Client = &manager_->GetClient();
    common.Log = quiet_;
    common.Scheme = &manager_->GetScheme();
    common.Requeue = 5min;
    auto merger = std::make_shared<merge::Definition>();
    merger->Lookupers.push_back(std::make_shared<lookup::KubernetesLookup>(&manager_->GetClient()));
    controllers_.merger = merger;
    controllers_.definition =
        std::make_unique<controllers::service::DefinitionReconciler>(common, merger);
    controllers_.provision = std::make_unique<controllers::service::ProvisionReconciler>(
        common, "cluster.local", merger);
    // No Node or Endpoint reconciler runs to show the addresses its DNS record waits for.
    controllers_.provision->RecordTargetsWait = {};
    if (Error err = controllers_.definition->SetupWithManager(*manager_)) return err;
    if (Error err = controllers_.provision->SetupWithManager(*manager_)) return err;
  }
  // Phases of the kinds convergence waits for, and the pods to run; the controllers watch these
  // kinds anyway, so the handlers cost no request.
  std::vector<kube::GroupVersionKind> watched = {kProvisionKind};
  if (options_.all_controllers) {
    watched.insert(watched.end(), {kClusterKind, kNodeKind, kEndpointKind});
    Result<kube::Informer*> pods = manager_->GetCache().GetInformer(kUpodKind);
    if (!pods) return pods.error();
    // Queues pods that still have to be bound or run. RunPods' own status write comes back as an
    // event too, and the check for a bound and running pod drops it, which ends the cycle.
    if (Error err = (*pods)->AddHandler([this](const kube::InformerEvent& e) {
          const BenchOwn own;
          if (e.type == kube::EventType::kDeleted) return;
          const auto* pod = dynamic_cast<const upod::v1::UpdatablePod*>(&e.object);
          if (pod == nullptr) return;
          if (!pod->spec.NodeName().empty() && pod->status.Phase() == "Running") return;
          std::lock_guard lock(mu_);
          // Only the name is kept, as RunPods reads the pod afresh before writing to it.
          pods_.push_back(pod->name);
        })) {
      return err;
    }
  }
  for (const kube::GroupVersionKind& kind : watched) {
    Result<kube::Informer*> informer = manager_->GetCache().GetInformer(kind);
    if (!informer) return informer.error();
    // The kind's name is copied into the handler because the handler outlives the local list it
    // comes from.
    if (Error err = (*informer)->AddHandler([this, name = kind.kind](const kube::InformerEvent& e) {
          const BenchOwn own;
          // Worked out before the lock is taken, so the clone inside PhaseOf does not hold up the
          // polling thread.
          const std::string phase = e.type == kube::EventType::kDeleted ? "" : PhaseOf(e.object);
          std::lock_guard lock(mu_);
          if (e.type == kube::EventType::kDeleted) {
            // A deleted object has to leave the map, or Settled would go on counting it.
            phases_[name].erase(e.object.GetObjectMeta().name);
          } else {
            phases_[name][e.object.GetObjectMeta().name] = phase;
          }
        })) {
      return err;
    }
  }
  return {};
}

// Plays scheduler and kubelet for the pods the handler queued. It is called from Converge's loop,
// on the same thread that owns figures_.
void Road::RunPods() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    // Takes the whole queue at once and releases the lock, so that handlers can file new events
    // while the requests below run.
    names.swap(pods_);
  }
  // One pod can be queued several times between two ticks. unique removes only neighbours, so the
  // names are sorted first.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::vector<std::string> again;
  for (const std::string& name : names) {
    upod::v1::UpdatablePod pod;
    // An Error is true when set: a failed read, binding or status write puts the name back for the
    // next tick.
    if (outside_->Get({kNamespace, name}, pod)) {
      again.push_back(name);
      continue;
    }
    // The scheduler binds the pod, then the kubelet runs it: addressed and ready in one write.
    if (pod.spec.NodeName().empty()) {
      // Spreads the pods over seven names, worker-0 to worker-6, by the number of writes so far.
      pod.spec.SetNodeName("worker-" + std::to_string(figures_.outside_writes % 7));
      ++figures_.outside_writes;
      if (outside_->Update(pod)) {
        again.push_back(name);
        continue;
      }
    }
    if (pod.status.Phase() == "Running") continue;
    const std::size_t n = figures_.outside_writes;
    pod.status.Set(nlohmann::json{
        {"phase", "Running"},
        {"podIP", "10.8." + std::to_string(n / 250 % 250) + "." + std::to_string(n % 250 + 1)},
        {"containerStatuses", {{{"name", "db"}, {"ready", true}}}}});
    ++figures_.outside_writes;
    if (outside_->UpdateStatus(pod)) again.push_back(name);
  }
  if (!again.empty()) {
    std::lock_guard lock(mu_);
    // Added to what the handlers queued in the meantime; doubles are removed on the next call.
    pods_.insert(pods_.end(), again.begin(), again.end());
  }
}

// Tells whether each awaited kind has exactly the expected number of objects, all of them ok, and
// describes the progress in state for the timeout message.
bool Road::Settled(std::string& state) {
  static const std::string kOk = "ok";
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::size_t>(options_.provisions);
  // 100 Provisions of the built-in Definition with all controllers need 100 Provisions, 100
  // Clusters, 300 Nodes and 100 Endpoints. Without them just the Provisions are awaited, and the
  // zeros are skipped below.
  const std::map<std::string, std::size_t> expected = {
      {"Provision", n},
      {"Cluster", options_.all_controllers ? per_provision_["Cluster"] * n : 0},
      {"Node", options_.all_controllers ? per_provision_["Node"] * n : 0},
      {"Endpoint", options_.all_controllers ? per_provision_["Endpoint"] * n : 0}};
  bool settled = true;
  state.clear();
  for (const auto& [kind, want] : expected) {
    if (want == 0) continue;
    std::map<std::string, std::size_t> by_phase;
    const auto& phases = phases_[kind];
    for (const auto& [name, phase] : phases) by_phase[phase] += 1;
    // Looking the phase up adds an entry of 0 when no object is ok, which is why the output loop
    // skips zero counts.
    const std::size_t ok = by_phase[kOk];
    if (kind == "Provision") figures_.ok = by_phase[kOk];
    // Both tests are needed: an object too many keeps the Road unsettled even if all the wanted
    // ones are ok.
    if (phases.size() != want || ok != want) settled = false;
    // Gives text such as "Node 300/300 { 2 (none); 298 ok; }".
    state += kind + " " + std::to_string(phases.size()) + "/" + std::to_string(want) + " {";
    for (const auto& [phase, count] : by_phase) {
      if (count == 0) continue;
      state += " " + std::to_string(count) + " " + (phase.empty() ? "(none)" : phase) + ";";
    }
    state += " } ";
  }
  return settled;
}

// Runs the whole measurement and fills figures_. It returns an error if the manager stops, the
// Definition does not become ready or the limit passes; the thread it started is ended by the
// destructor.
Error Road::Converge() {
  // Longer than the least time between two writes of a State, which may follow the last change.
  const auto quiet = 3s;
  const auto tick = options_.localapi ? 100ms : 20ms;
  run_ = std::jthread([this](std::stop_token stop) { run_error_ = manager_->Start(stop); });
  // The vendor's Definition is ready before the users come.
  for (int i = 0;; ++i) {
    v1::Definition def;
    if (!outside_->Get({vendor_, definition_}, def) && def.status &&
        def.status->phase == v1::StatusPhaseReady) {
      break;
    }
    // 1000 ticks are about 20 s in memory and 100 s over the API server.
    if (i == 1000) return Error::New("the Definition does not become ready");
    if (run_error_) return Errorf("the manager stopped: %w", run_error_);
    std::this_thread::sleep_for(tick);
  }
  // The baselines are taken once the Definition is ready, so the manager's start is not charged to
  // the Provisions.
  const double cpu0 = ProcessCpuSeconds();
  // Has to precede the readings below, which trim the heap and would lower it.
  const double held0 = HeldAnonymousBytes();
  const double rss0 = ResidentBytes();
  const double anon0 = AnonymousResidentBytes();
  const AnonymousMemory parts0 = AnonymousResidentParts();
  const double heap0 = options_.heap_bytes ? options_.heap_bytes() : 0;
  const double blocks0 = options_.heap_blocks ? options_.heap_blocks() : 0;
  const double bench0 = options_.bench_bytes ? options_.bench_bytes() : 0;
  const double bench_blocks0 = options_.bench_blocks ? options_.bench_blocks() : 0;
  const auto start = kube::Clock::now();
  if (Error err = CreateProvisions()) return err;
  const auto deadline = start + options_.limit;
  std::string state;
  while (true) {
    std::this_thread::sleep_for(tick);
    if (options_.all_controllers) RunPods();
    const bool settled = Settled(state);
    const auto now = kube::Clock::now();
    // Ok phases alone don't end the run, as trailing writes may still follow. The clock was read
    // before LastWrite, so a write that slips in between makes the difference negative and the
    // loop goes on.
    if (settled && counting_->Writes() > 0 && now - counting_->LastWrite() > quiet) break;
    if (now > deadline) return Errorf("did not converge in %vs: %s", options_.limit.count(), state);
    if (run_error_) return Errorf("the manager stopped: %w", run_error_);
  }
  // Read in the same order as the baselines, with the untrimmed figure again ahead of the trimming
  // ones.
  figures_.cpu_seconds = ProcessCpuSeconds() - cpu0;
  figures_.held_anon_growth_bytes = HeldAnonymousBytes() - held0;
  figures_.rss_growth_bytes = ResidentBytes() - rss0;
  figures_.anon_growth_bytes = AnonymousResidentBytes() - anon0;
  const AnonymousMemory parts = AnonymousResidentParts();
  figures_.main_heap_growth_bytes = parts.main_heap - parts0.main_heap;
  figures_.arenas_growth_bytes = parts.arenas - parts0.arenas;
  figures_.stacks_growth_bytes = parts.stacks - parts0.stacks;
  figures_.other_anon_growth_bytes = parts.other - parts0.other;
  figures_.malloc_in_use_growth_bytes = parts.malloc_in_use - parts0.malloc_in_use;
  if (options_.heap_bytes) figures_.heap_growth_bytes = options_.heap_bytes() - heap0;
  if (options_.heap_blocks) figures_.heap_blocks_growth = options_.heap_blocks() - blocks0;
  if (options_.bench_bytes) figures_.bench_heap_growth_bytes = options_.bench_bytes() - bench0;
  if (options_.bench_blocks) {
    figures_.bench_blocks_growth = options_.bench_blocks() - bench_blocks0;
  }
  // Measured up to the last write, so the 3 s of quiet at the end are not part of it.
  figures_.seconds = std::chrono::duration<double>(counting_->LastWrite() - start).count();
  figures_.tally = counting_->Snapshot();
  // Comes last because its listings allocate memory and use CPU time that would show in the
  // figures above.
  return Count();
}

// Lists what the run left behind to find surplus objects, the size of what the informers hold and
// the floor of writes. Its requests go through outside_ and leave the tally alone.
Error Road::Count() {
  const std::vector<kube::GroupVersionKind> kinds = {
      {"service.qel.vorn", "v1", "Instance"},
      {"service.qel.vorn", "v1", "Config"},
      kClusterKind,
      kNodeKind,
      kEndpointKind,
      {std::string(kubefed::v1alpha1::kGroup), "v1alpha1", "DNSEndpoint"}};
  // The client interface has no listing by kind, so the same object is asked for its other
  // interface.
  auto* source = dynamic_cast<kube::ListWatcher*>(outside_);
  if (source == nullptr) return Error::New("the outside client lists no kinds");
  for (const kube::GroupVersionKind& kind : kinds) {
    Result<kube::ListResult> list = source->ListKind(kind, "", {});
    if (!list) return list.error();
    figures_.objects[kind.kind] = list->items.size();
    // Counts the objects by the Provision named in their label.
    std::map<std::string, std::size_t> per_provision;
    for (const auto& item : list->items) {
      per_provision[meta::v1::LabelOf(item->GetObjectMeta(), v1::LabelProvision)] += 1;
    }
    const std::size_t want = per_provision_[kind.kind];
    for (const auto& raw : list->raw) figures_.json_bytes += static_cast<double>(raw->size());
    figures_.cached_objects += list->items.size();
    for (const auto& [uid, n] : per_provision) {
      if (uid.empty()) {
        figures_.duplicates += n;  // an object that no Provision accounts for
      } else if (n > want) {
        // With 3 Nodes wanted, a Provision that has 5 adds 2. Too few objects add nothing here, as
        // Settled has already checked the numbers it waits for.
        figures_.duplicates += n - want;
      }
    }
  }
  // The other kinds the manager's informers hold objects of.
  const std::vector<kube::GroupVersionKind> cached = {kProvisionKind,
                                                      {"service.qel.vorn", "v1", "Definition"},
                                                      {"service.qel.vorn", "v1", "Settings"},
                                                      {"service.qel.vorn", "v1", "State"},
                                                      kUpodKind,
                                                      {"", "v1", "ConfigMap"}};
  for (const kube::GroupVersionKind& kind : cached) {
    // With the small setup only Provision, Definition and Settings of this list are counted as
    // held.
    if (!options_.all_controllers && kind != kProvisionKind && kind.kind != "Definition" &&
        kind.kind != "Settings") {
      continue;
    }
    Result<kube::ListResult> list = source->ListKind(kind, "", {});
    if (!list) return list.error();
    for (const auto& raw : list->raw) figures_.json_bytes += static_cast<double>(raw->size());
    figures_.cached_objects += list->items.size();
  }
  // The floor, from the objects the Provisions have: in their namespace and the DNS records'.
  const auto n = static_cast<std::size_t>(options_.provisions);
  figures_.made_by_kind["Provision"] = n;
  figures_.floor_by_kind["Provision"] = 2 * n;  // one update and one status write
  // The made kinds counted for the floor.
  for (const kube::GroupVersionKind& kind : MadeKinds()) {
    std::size_t made = 0;
    for (const char* ns : {kNamespace, "qel-system"}) {
      Result<kube::ListResult> list = source->ListKind(kind, ns, {});
      if (!list) return list.error();
      made += list->items.size();
    }
    // A kind without objects gets no entry in either map, and FloorTable prints a dash if it was
    // written all the same.
    if (made == 0) continue;
    figures_.made_by_kind[kind.kind] = made;
    // With the Provision reconciler alone no other kind's status is written.
    const bool status = options_.all_controllers && kStatusWritten.contains(kind.kind);
    // One create for each object, and a status write where a reconciler reports one: 300 Nodes
    // give 600 with all controllers and 300 without.
    figures_.floor_by_kind[kind.kind] = made * (status ? 2 : 1);
  }
  figures_.floor = 0;
  for (const auto& [kind, floor] : figures_.floor_by_kind) figures_.floor += floor;
  return {};
}

Result<std::vector<std::string>> Road::Names(const kube::GroupVersionKind& kind) {
  auto* source = dynamic_cast<kube::ListWatcher*>(outside_);
  if (source == nullptr) return Fail(Error::New("the outside client lists no kinds"));
  Result<kube::ListResult> list = source->ListKind(kind, kNamespace, {});
  if (!list) return Fail(list.error());
  std::vector<std::string> names;
  for (const auto& item : list->items) names.push_back(item->GetObjectMeta().name);
  return names;
}

// The stored JSON of a kind, in memory only. Over the API server, or if the listing fails, the
// result is empty.
std::vector<std::string> Road::Documents(const kube::GroupVersionKind& kind) {
  if (!backend_->store) return {};
  Result<kube::testing::StoreList> list = backend_->store->List(kind, {});
  return list ? list->items : std::vector<std::string>{};
}

// Null when the Road runs over the API server, because no fake client was made.
kube::ListWatcher* Road::MemorySource() { return backend_->fake.get(); }

std::size_t Road::HttpRequests() const { return backend_->http_requests.load(); }

// Lays out objects, writes and floor for each kind, divided by the number of Provisions, which
// must be above zero for the numbers to mean anything.
std::string FloorTable(const RoadFigures& figures, int provisions) {
  const double n = provisions;
  std::string out = "  kind          objects  writes   floor  (per Provision)\n";
  const auto line = [&](const std::string& kind, const std::string& objects, double writes,
                        const std::string& floor) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "  %-12s %8s %7.2f %7s\n", kind.c_str(), objects.c_str(), writes,
                  floor.c_str());
    out += buf;
  };
  const auto fixed = [](double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", value);
    return std::string(buf);
  };
  // The union of both maps, so a kind that was written without a floor and one with a floor but no
  // writes each get a row.
  std::set<std::string> kinds;
  for (const auto& [kind, writes] : figures.tally.writes_by_kind) kinds.insert(kind);
  for (const auto& [kind, floor] : figures.floor_by_kind) kinds.insert(kind);
  for (const std::string& kind : kinds) {
    const auto written = figures.tally.writes_by_kind.find(kind);
    const double writes =
        written == figures.tally.writes_by_kind.end() ? 0 : static_cast<double>(written->second);
    const auto made = figures.made_by_kind.find(kind);
    const auto floor = figures.floor_by_kind.find(kind);
    // A kind no Provision has (the vendor's Definition, the process's Settings): no floor.
    line(
        kind,
        made == figures.made_by_kind.end() ? "-" : fixed(static_cast<double>(made->second) / n),
        writes / n,
        floor == figures.floor_by_kind.end() ? "-" : fixed(static_cast<double>(floor->second) / n));
  }
  const double writes = static_cast<double>(figures.tally.writes) / n;
  const double floor = static_cast<double>(figures.floor) / n;
  line("all", "", writes, fixed(floor));
  // 3 writes against a floor of 2 print 1.50; a floor of 0 prints 0.00 instead of dividing by it.
  out += "  writes / floor " + fixed(floor == 0 ? 0 : writes / floor) + "\n";
  return out;
}

// Lists the most frequent write histories of each kind, at most per_kind of them, in lines such as
// "Node: 300 x create update/status".
std::string WriteHistories(const CountingClient::Tally& tally, std::size_t per_kind) {
  std::string out;
  for (const auto& [kind, histories] : tally.histories) {
    std::vector<std::pair<std::size_t, std::string>> sorted;
    for (const auto& [history, n] : histories) sorted.emplace_back(n, history);
    // Sorting through reverse iterators puts the largest count first; equal counts are ordered by
    // their text, also descending, so the output is the same for the same tally.
    std::sort(sorted.rbegin(), sorted.rend());
    for (std::size_t i = 0; i < sorted.size() && i < per_kind; ++i) {
      out += "  " + kind + ": " + std::to_string(sorted[i].first) + " x " + sorted[i].second + "\n";
    }
  }
  return out;
}

}  // namespace tessaly::bench
