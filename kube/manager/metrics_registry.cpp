/*
 * Keeps counters, gauges and histograms in memory and writes them out as Prometheus text. The
 * constructor registers a fixed set of families, and callers can add more; a family maps each
 * combination of label values to a series, which is made when it is first touched. Updates from
 * controllers, their work queues, the REST client and the webhook server end in SeriesLocked under
 * mu_, which guards the families, their series and the list of live queues. Methods ending in
 * Locked expect the caller to hold mu_, while the public update methods take it themselves. Expose
 * holds it throughout: it first refreshes the figures computed only on demand, then renders each
 * family that has a series.
 */
#include "kube/manager/metrics_registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>

namespace tessaly::kube {

// One struct serves all three metric types: a counter or gauge leaves buckets empty, and a
// histogram leaves value at 0.
struct MetricsRegistry::Series {
  double value = 0;                    // counters and gauges
  std::vector<std::uint64_t> buckets;  // histograms: observations per bucket (not cumulative)
  double sum = 0;
  // Equals the sum of buckets, because ObserveLocked raises exactly one bucket and this count
  // together.
  std::uint64_t count = 0;
};

// One metric name with its series. Everything but series is filled in by AddFamily before the
// pointer is handed out and stays as it is, so Add and Set may read type before they lock; series
// itself needs the registry's lock.
class MetricsRegistry::Family {
 public:
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> labels;
  std::vector<double> bounds;  // histograms: upper bounds without +Inf
  // Keyed by the label values in the order of labels. Being a std::map, it keeps pointers to its
  // series valid when others are inserted, and it gives Expose a sorted, repeatable order.
  std::map<std::vector<std::string>, Series> series;
};

namespace {

// Metric names may contain a colon, label names may not, and a label may not begin with two
// underscores. So "a:b" passes as a metric but fails as a label, and "2xx" fails as either because
// a digit can't come first.
bool ValidName(std::string_view name, bool label) {
  if (name.empty() || (label && name.starts_with("__"))) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c == ':' && !label);
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// NaN and the infinities are spelled by hand because the exposition format wants "NaN", "+Inf" and
// "-Inf", whereas to_chars would write "nan" and "inf".
void AppendNumber(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.005 gives "0.005" and 1000000 gives "1e+06". That always fits in 32
    // characters.
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

// Help texts escape backslash and newline; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  for (const char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

// `name{a="x",b="y"} value`, with one more label (le) for buckets.
void AppendSample(std::string& out, std::string_view name, const std::vector<std::string>& names,
                  const std::vector<std::string>& values, std::string_view extra_name,
                  std::string_view extra_value, double value) {
  out += name;
  // An empty extra_name means there is no additional label; with no labels at all the braces are
  // left out too.
  if (!names.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    const auto label = [&](std::string_view n, std::string_view v) {
      if (!first) out += ',';
      first = false;
      out += n;
      out += "=\"";
      AppendEscaped(out, v, true);
      out += '"';
    };
    // Names and values are paired by position. Indexing values by the size of names is sound
    // because SeriesLocked refuses a key whose length differs from the family's labels.
    for (std::size_t i = 0; i < names.size(); ++i) label(names[i], values[i]);
    if (!extra_name.empty()) label(extra_name, extra_value);
    out += '}';
  }
  out += ' ';
  AppendNumber(out, value);
  out += '\n';
}

double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

// The process figures of /proc/self.
struct ProcessFigures {
  // Each figure stays 0 when its source can't be read, so a failure shows up as zero and not as an
  // error.
  double cpu_seconds = 0;
  double resident_bytes = 0;
  double virtual_bytes = 0;
  double open_fds = 0;
  double max_fds = 0;
  double start_time = 0;
};

// Combines three sources: /proc/self/stat for CPU time, memory and start time, /proc/self/fd for
// open descriptors, and getrlimit for their limit. It runs on every Expose, with the registry's
// lock held.
ProcessFigures ReadProcess() {
  ProcessFigures f;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::string stat;
  {
    // Closed before the descriptors are counted below.
    // One line.
    std::ifstream stat_file("/proc/self/stat");
    std::getline(stat_file, stat);
  }
  // The command name (field 2) is in parentheses and may hold blanks; count fields after it.
  if (const auto close = stat.rfind(')'); close != std::string::npos && ticks > 0) {
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest),
                                    std::istream_iterator<std::string>()};
    // fields[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
    const auto field = [&](std::size_t n) {
      // Takes field numbers as proc counts them, from 1. Field 14 is therefore fields[11], and a
      // line that is too short yields 0. n must be at least 3, or the unsigned subtraction wraps.
      return n - 3 < fields.size() ? std::strtod(fields[n - 3].c_str(), nullptr) : 0.0;
    };
    f.cpu_seconds = (field(14) + field(15)) / ticks;
    f.virtual_bytes = field(23);
    // The resident size is counted in pages, unlike the virtual size, which is already in bytes.
    f.resident_bytes = field(24) * page;
    std::ifstream boot("/proc/stat");
    for (std::string line; std::getline(boot, line);) {
      if (line.starts_with("btime ")) {
        // btime is the boot time in seconds since the epoch, and field 22 counts clock ticks from
        // boot to the start of the process. With 100 ticks a second, a field of 12345 puts the
        // start 123.45 seconds after btime.
        f.start_time = std::strtod(line.c_str() + 6, nullptr) + field(22) / ticks;
        break;
      }
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    int n = 0;
    while (const dirent* e = ::readdir(dir)) {
      // Skips the "." and ".." entries; the others are named after descriptor numbers.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(dir);
    f.open_fds = n - 1;  // the directory's own descriptor
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // An unlimited setting is reported as infinity, which AppendNumber writes as "+Inf", and not
    // as the huge integer behind RLIM_INFINITY.
    f.max_fds = limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<double>::infinity()
                                                : static_cast<double>(limit.rlim_cur);
  }
  return f;
}

}  // namespace

// Upper bounds in seconds, from 5 milliseconds to 10 seconds. The overflow bucket above 10 is not
// listed because SeriesLocked adds it.
std::vector<double> DefaultBuckets() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// Each bound is the previous one times factor: start 1, factor 2 and count 4 give 1, 2, 4, 8. A
// count of zero or less gives an empty list. AddFamily accepts the result only if it rises
// strictly, so a positive start needs a factor above 1.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i, start *= factor) out.push_back(start);
  return out;
}

// The sink of one controller's work queue. The queue calls it with its own lock held; the
// registry's lock is taken inside and never the other way round.
class MetricsRegistry::Queue final : public QueueMetrics {
 public:
  Queue(MetricsRegistry& registry, std::string name) : registry_(registry), name_(std::move(name)) {
    std::lock_guard lock(registry_.mu_);
    // Registers a plain pointer so that RefreshLocked can reach this queue. The destructor takes
    // it out again under the same lock, so the registry has to outlive every queue sink it hands
    // out.
    registry_.queues_.push_back(this);
  }
  ~Queue() override {
    std::lock_guard lock(registry_.mu_);
    std::erase(registry_.queues_, this);
  }

  void Added() override { Change(registry_.queue_adds_, 1, false); }
  void Retried() override { Change(registry_.queue_retries_, 1, false); }
  void Depth(std::size_t depth) override {
    Change(registry_.queue_depth_, static_cast<double>(depth), true);
  }
  void Latency(Duration waited) override {
    std::lock_guard lock(registry_.mu_);
    Observe(registry_.queue_latency_, waited);
    // Remembers the start of the work so that Refresh can report on keys that are still in
    // progress; WorkDuration removes the entry.
    processing_.push_back(Clock::now());  // Get hands the key out now
  }
  void WorkDuration(Duration took) override {
    std::lock_guard lock(registry_.mu_);
    Observe(registry_.queue_work_, took);
    // With nothing in progress, min_element would return the end iterator, which must not be
    // passed to erase.
    if (processing_.empty()) return;
    // The key that is done is the one handed out closest to `took` ago.
    const Clock::time_point began = Clock::now() - took;
    // The interface passes no key, so the start time has to identify the entry. If keys were
    // handed out at 10 s and 14 s and one finishes at 20 s after 6 s, began is 14 s and the second
    // entry goes. The distance is taken in both directions because the two clock readings won't
    // match exactly.
    const auto nearest = std::ranges::min_element(
        processing_, {}, [&](Clock::time_point t) { return t > began ? t - began : began - t; });
    processing_.erase(nearest);
  }

  // Called with the registry's lock held.
  void Refresh(Clock::time_point now) {
    // Computed anew from processing_ on each call. Keys handed out 10 s and 6 s ago give a total
    // of 16 and a longest of 10, and with no key in progress both gauges return to 0.
    double total = 0;
    double longest = 0;
    for (const Clock::time_point t : processing_) {
      const double s = Seconds(now - t);
      total += s;
      longest = std::max(longest, s);
    }
    registry_.SeriesLocked(*registry_.queue_unfinished_, {name_})->value = total;
    registry_.SeriesLocked(*registry_.queue_longest_, {name_})->value = longest;
  }

 private:
  void Change(Family* family, double v, bool set) {
    // Takes the registry's lock while the queue's own is held, so nothing called from here may
    // call back into the queue.
    std::lock_guard lock(registry_.mu_);
    Series* s = registry_.SeriesLocked(*family, {name_});
    // Depth passes set because it reports an absolute figure; adds and retries accumulate.
    s->value = set ? v : s->value + v;
  }
  void Observe(Family* family, Duration d) {
    registry_.ObserveLocked(*family, {name_}, Seconds(d));
  }

  MetricsRegistry& registry_;
  const std::string name_;
  std::vector<Clock::time_point> processing_;  // when each key in progress was handed out
};

MetricsRegistry::MetricsRegistry() {
  // Unwraps the result, giving null on failure. The other methods dereference these pointers
  // unchecked, so a family added here needs a valid name not used before, and valid labels.
  const auto must = [](Result<Family*> f) { return f ? *f : nullptr; };
  const std::vector<double> reconcile_buckets{
      0.005, 0.01, 0.025, 0.05, 0.1,  0.15, 0.2,  0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
      0.7,   0.8,  0.9,   1.0,  1.25, 1.5,  1.75, 2.0,  2.5, 3.0,  3.5, 4.0,  4.5, 5,
      6,     7,    8,     9,    10,   15,   20,   25,   30,  40,   50,  60};
  // Ten bounds from 10 nanoseconds to 10 seconds, each ten times the one before.
  const std::vector<double> queue_buckets = ExponentialBuckets(10e-9, 10, 10);
  // The order of the labels here is the order in which the reporting methods must pass their
  // values. SeriesLocked compares only the number of labels, so swapping two would file the values
  // under the wrong names without an error.
  reconcile_total_ =
      must(AddCounter("controller_runtime_reconcile_total",
                      "Total number of reconciliations per controller", {"controller", "result"}));
  reconcile_errors_ =
      must(AddCounter("controller_runtime_reconcile_errors_total",
                      "Total number of reconciliation errors per controller", {"controller"}));
  reconcile_time_ = must(AddHistogram("controller_runtime_reconcile_time_seconds",
                                      "Length of time per reconciliation per controller",
                                      {"controller"}, reconcile_buckets));
  max_concurrent_ =
      must(AddGauge("controller_runtime_max_concurrent_reconciles",
                    "Maximum number of concurrent reconciles per controller", {"controller"}));
  active_workers_ =
      must(AddGauge("controller_runtime_active_workers",
                    "Number of currently used workers per controller", {"controller"}));
  queue_depth_ = must(AddGauge("workqueue_depth", "Current depth of workqueue", {"name"}));
  queue_adds_ = must(
      AddCounter("workqueue_adds_total", "Total number of adds handled by workqueue", {"name"}));
  queue_retries_ = must(AddCounter("workqueue_retries_total",
                                   "Total number of retries handled by workqueue", {"name"}));
  queue_latency_ = must(AddHistogram("workqueue_queue_duration_seconds",
                                     "How long in seconds an item stays in workqueue before "
                                     "being requested",
                                     {"name"}, queue_buckets));
  queue_work_ = must(AddHistogram("workqueue_work_duration_seconds",
                                  "How long in seconds processing an item from workqueue takes",
                                  {"name"}, queue_buckets));
  queue_unfinished_ = must(AddGauge("workqueue_unfinished_work_seconds",
                                    "How many seconds of work has been done that is in progress "
                                    "and hasn't been observed by work_duration. Large values "
                                    "indicate stuck threads. One can deduce the number of stuck "
                                    "threads by observing the rate at which this increases.",
                                    {"name"}));
  queue_longest_ = must(AddGauge("workqueue_longest_running_processor_seconds",
                                 "How many seconds has the longest running processor for "
                                 "workqueue been running.",
                                 {"name"}));
  rest_requests_ = must(AddCounter("rest_client_requests_total",
                                   "Number of HTTP requests, partitioned by status code and "
                                   "method.",
                                   {"code", "method"}));
  rest_duration_ = must(
      AddHistogram("rest_client_request_duration_seconds",
                   "Request latency in seconds. Broken down by verb, and host.", {"host", "verb"},
                   {0.005, 0.025, 0.1, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 15.0, 30.0, 60.0}));
  webhook_requests_ = must(AddCounter("controller_runtime_webhook_requests_total",
                                      "Total number of admission requests by HTTP status code.",
                                      {"code", "webhook"}));
  webhook_latency_ = must(AddHistogram("controller_runtime_webhook_latency_seconds",
                                       "Histogram of the latency of processing admission requests",
                                       {"webhook"}, DefaultBuckets()));
  webhook_in_flight_ =
      must(AddGauge("controller_runtime_webhook_requests_in_flight",
                    "Current number of admission requests being served.", {"webhook"}));
  leader_ = must(AddGauge("leader_election_master_status",
                          "Gauge of if the reporting system is master of the relevant lease, 0 "
                          "indicates backup, 1 indicates master. 'name' is the string used to "
                          "identify the lease. Please make sure to group by name.",
                          {"name"}));
  cpu_seconds_ = must(AddCounter("process_cpu_seconds_total",
                                 "Total user and system CPU time spent in seconds.", {}));
  resident_bytes_ =
      must(AddGauge("process_resident_memory_bytes", "Resident memory size in bytes.", {}));
  virtual_bytes_ =
      must(AddGauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", {}));
  open_fds_ = must(AddGauge("process_open_fds", "Number of open file descriptors.", {}));
  max_fds_ = must(AddGauge("process_max_fds", "Maximum number of open file descriptors.", {}));
  start_time_ = must(AddGauge("process_start_time_seconds",
                              "Start time of the process since unix epoch in seconds.", {}));
}

// Defaulted here and not where the class is declared, because deleting the families needs Family
// and Series to be complete types.
MetricsRegistry::~MetricsRegistry() = default;

Result<MetricsRegistry::Family*> MetricsRegistry::AddCounter(std::string name, std::string help,
                                                             std::vector<std::string> labels) {
  return AddFamily(std::move(name), std::move(help), MetricType::kCounter, std::move(labels), {});
}

Result<MetricsRegistry::Family*> MetricsRegistry::AddGauge(std::string name, std::string help,
                                                           std::vector<std::string> labels) {
  return AddFamily(std::move(name), std::move(help), MetricType::kGauge, std::move(labels), {});
}

Result<MetricsRegistry::Family*> MetricsRegistry::AddHistogram(std::string name, std::string help,
                                                               std::vector<std::string> labels,
                                                               std::vector<double> buckets) {
  return AddFamily(std::move(name), std::move(help), MetricType::kHistogram, std::move(labels),
                   std::move(buckets));
}

// Checks the arguments before locking, since that touches no shared state. A name already in use
// is an error even if type and labels agree; the existing family is not returned.
Result<MetricsRegistry::Family*> MetricsRegistry::AddFamily(std::string name, std::string help,
                                                            MetricType type,
                                                            std::vector<std::string> labels,
                                                            std::vector<double> buckets) {
  if (!ValidName(name, false))
    return tessaly::Fail(Errorf("invalid metric name %s", QuoteText(name)));
  for (const std::string& label : labels) {
    // A histogram can't have its own "le" label because Expose adds one with that name to each
    // bucket line.
    if (!ValidName(label, true) || (type == MetricType::kHistogram && label == "le")) {
      return tessaly::Fail(Errorf("invalid label name %s of metric %s", QuoteText(label), name));
    }
    if (std::ranges::count(labels, label) > 1) {
      return tessaly::Fail(Errorf("label %s of metric %s given twice", label, name));
    }
  }
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    // NaN is tested separately since every comparison with it is false and it would slip past the
    // order check. Strict order is what lets ObserveLocked use a binary search.
    if (std::isnan(buckets[i]) || (i > 0 && buckets[i] <= buckets[i - 1])) {
      return tessaly::Fail(Errorf("the buckets of metric %s must rise strictly", name));
    }
  }
  // A final +Inf is dropped because each histogram series gets an overflow bucket anyway; keeping
  // it would print the le="+Inf" line twice.
  if (!buckets.empty() && std::isinf(buckets.back()) && buckets.back() > 0) buckets.pop_back();
  std::lock_guard lock(mu_);
  if (families_.contains(name)) return tessaly::Fail(Errorf("metric %s exists already", name));
  auto family = std::make_unique<Family>();
  family->name = name;
  family->help = std::move(help);
  family->type = type;
  family->labels = std::move(labels);
  family->bounds = std::move(buckets);
  // The pointer remains usable after the move, since only ownership passes to the map and the
  // Family object stays where it is.
  Family* f = family.get();
  families_.emplace(std::move(name), std::move(family));
  // A family without labels has its one series from the start, at zero.
  if (f->labels.empty()) SeriesLocked(*f, {});
  return f;
}

// Finds the series for these label values or creates it at zero, so a mere call is enough to make
// a series appear in the output. Returns null if the number of values doesn't match the family.
// The caller holds mu_.
MetricsRegistry::Series* MetricsRegistry::SeriesLocked(
    Family& family, std::initializer_list<std::string_view> labels) {
  if (labels.size() != family.labels.size()) return nullptr;
  std::vector<std::string> key(labels.begin(), labels.end());
  auto [it, inserted] = family.series.try_emplace(std::move(key));
  if (inserted && family.type == MetricType::kHistogram) {
    // One bucket more than there are bounds; the last takes values above the highest bound.
    it->second.buckets.assign(family.bounds.size() + 1, 0);
  }
  return &it->second;
}

// Drops NaN, which would turn the sum into NaN for good, and ignores families that aren't
// histograms.
void MetricsRegistry::ObserveLocked(Family& family, std::initializer_list<std::string_view> labels,
                                    double value) {
  if (family.type != MetricType::kHistogram || std::isnan(value)) return;
  Series* s = SeriesLocked(family, labels);
  if (s == nullptr) return;
  const auto at = std::ranges::lower_bound(family.bounds, value);  // first bound >= value
  // Bounds are inclusive. With bounds 0.1, 0.5 and 1, a value of 0.5 lands in bucket 1, while 2 is
  // past the end and lands in bucket 3, the overflow.
  ++s->buckets[static_cast<std::size_t>(at - family.bounds.begin())];
  s->sum += value;
  ++s->count;
}

void MetricsRegistry::Add(Family& family, std::initializer_list<std::string_view> labels,
                          double amount) {
  if (family.type == MetricType::kHistogram) return;
  // Counters may only rise. Writing the test as a negated comparison rejects NaN along with
  // negative amounts, while 0 passes and creates the series.
  if (family.type == MetricType::kCounter && !(amount >= 0)) return;
  std::lock_guard lock(mu_);
  if (Series* s = SeriesLocked(family, labels)) s->value += amount;
}

void MetricsRegistry::Set(Family& family, std::initializer_list<std::string_view> labels,
                          double value) {
  // Only gauges can be overwritten; for other types the call does nothing.
  if (family.type != MetricType::kGauge) return;
  std::lock_guard lock(mu_);
  if (Series* s = SeriesLocked(family, labels)) s->value = value;
}

void MetricsRegistry::Observe(Family& family, std::initializer_list<std::string_view> labels,
                              double value) {
  std::lock_guard lock(mu_);
  ObserveLocked(family, labels, value);
}

// Reads without creating: label values never seen give 0, and so does a histogram, whose figures
// are not in value. The process and in-progress gauges are as of the last Expose.
double MetricsRegistry::Value(const Family& family,
                              std::initializer_list<std::string_view> labels) const {
  std::lock_guard lock(mu_);
  const auto it = family.series.find(std::vector<std::string>(labels.begin(), labels.end()));
  return it == family.series.end() ? 0 : it->second.value;
}

void MetricsRegistry::RefreshLocked() {
  const ProcessFigures p = ReadProcess();
  // Assigned directly because the kernel supplies an absolute total, which Set would refuse for a
  // counter and Add would count again on every refresh.
  SeriesLocked(*cpu_seconds_, {})->value = p.cpu_seconds;
  SeriesLocked(*resident_bytes_, {})->value = p.resident_bytes;
  SeriesLocked(*virtual_bytes_, {})->value = p.virtual_bytes;
  SeriesLocked(*open_fds_, {})->value = p.open_fds;
  SeriesLocked(*max_fds_, {})->value = p.max_fds;
  SeriesLocked(*start_time_, {})->value = p.start_time;
  const Clock::time_point now = Clock::now();
  // The queues lock nothing in Refresh, as mu_ is already held here and also guards their lists of
  // keys in progress.
  for (Queue* q : queues_) q->Refresh(now);
}

std::string MetricsRegistry::Expose() {
  std::lock_guard lock(mu_);
  RefreshLocked();
  std::string out;
  for (const auto& [name, family] : families_) {
    // A family with labels that has had no update yet has no series, so its HELP and TYPE lines
    // are left out as well.
    if (family->series.empty()) continue;
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendEscaped(out, family->help, false);
    out += "\n# TYPE ";
    out += name;
    out += family->type == MetricType::kCounter ? " counter\n"
           : family->type == MetricType::kGauge ? " gauge\n"
                                                : " histogram\n";
    for (const auto& [values, s] : family->series) {
      if (family->type != MetricType::kHistogram) {
        AppendSample(out, name, family->labels, values, "", "", s.value);
        continue;
      }
      const std::string bucket = name + "_bucket";
      std::uint64_t cumulative = 0;
      std::string le;
      for (std::size_t i = 0; i < s.buckets.size(); ++i) {
        // Buckets are stored separately but the format wants running totals. Stored counts of 1,
        // 2, 0 and 1 are written as 1, 3, 3 and 4, and the last, for +Inf, equals the _count line.
        cumulative += s.buckets[i];
        le.clear();
        AppendNumber(le, i < family->bounds.size() ? family->bounds[i]
                                                   : std::numeric_limits<double>::infinity());
        AppendSample(out, bucket, family->labels, values, "le", le,
                     static_cast<double>(cumulative));
      }
      AppendSample(out, name + "_sum", family->labels, values, "", "", s.sum);
      AppendSample(out, name + "_count", family->labels, values, "", "",
                   static_cast<double>(s.count));
    }
  }
  return out;
}

std::string_view MetricsRegistry::ContentType() noexcept {
  return "text/plain; version=0.0.4; charset=utf-8";
}

std::unique_ptr<QueueMetrics> MetricsRegistry::NewQueueMetrics(std::string_view controller) {
  return std::make_unique<Queue>(*this, std::string(controller));
}

void MetricsRegistry::Reconciled(std::string_view controller, ReconcileOutcome outcome,
                                 Duration took) {
  // Held across all the updates so that Expose sees a reconcile either wholly counted or not at
  // all. That is why the Locked methods are used here and not Add or Observe, which lock for
  // themselves.
  std::lock_guard lock(mu_);
  SeriesLocked(*reconcile_total_, {controller, ReconcileOutcomeName(outcome)})->value += 1;
  if (outcome == ReconcileOutcome::kError) {
    SeriesLocked(*reconcile_errors_, {controller})->value += 1;
  } else {
    SeriesLocked(*reconcile_errors_, {controller});  // shown at zero
  }
  ObserveLocked(*reconcile_time_, {controller}, Seconds(took));
  // Undoes the 1 that Reconciling added, so the two calls must come in pairs for the gauge to
  // return to 0.
  SeriesLocked(*active_workers_, {controller})->value -= 1;
}

void MetricsRegistry::ObserveRequest(std::string_view verb, int code) {
  // A code of zero or less means there is no HTTP status to report, and such requests are counted
  // together under "<error>".
  const std::string code_text = code > 0 ? std::to_string(code) : "<error>";
  Add(*rest_requests_, {code_text, verb});
}

void MetricsRegistry::ObserveRequestDuration(std::string_view host, std::string_view verb,
                                             Duration took) {
  Observe(*rest_duration_, {host, verb}, std::chrono::duration<double>(took).count());
}

void MetricsRegistry::WebhookRegistered(std::string_view path) {
  // Adding 0 changes no value but creates the series, so the path is listed before its first
  // request.
  Add(*webhook_in_flight_, {path}, 0);
}

void MetricsRegistry::WebhookStarted(std::string_view path) { Add(*webhook_in_flight_, {path}, 1); }

void MetricsRegistry::WebhookServed(std::string_view path, int code, Duration took) {
  std::lock_guard lock(mu_);
  ObserveLocked(*webhook_latency_, {path}, std::chrono::duration<double>(took).count());
  // The temporary text of the code lives until the call returns, which is long enough because
  // SeriesLocked copies the labels into its key.
  if (Series* requests = SeriesLocked(*webhook_requests_, {std::to_string(code), path})) {
    requests->value += 1;
  }
  // Balances WebhookStarted, under the same lock as the latency and the request count.
  if (Series* in_flight = SeriesLocked(*webhook_in_flight_, {path})) in_flight->value -= 1;
}

void MetricsRegistry::SetLeader(std::string_view name, bool leading) {
  // Losing the lease writes 0 and keeps the series, so a backup stays visible as such.
  Set(*leader_, {name}, leading ? 1 : 0);
}

void MetricsRegistry::Reconciling(std::string_view controller) {
  Add(*active_workers_, {controller}, 1);
}

void MetricsRegistry::Workers(std::string_view controller, int workers) {
  // The worker count is set, not added, so a repeated call for the same controller replaces the
  // earlier figure.
  Set(*max_concurrent_, {controller}, workers);
  Add(*active_workers_, {controller}, 0);  // shown at zero
}

}  // namespace tessaly::kube
