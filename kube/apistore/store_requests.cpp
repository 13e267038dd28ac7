// What every request goes through: injected failures, the record of writes, the commit of a change
// and the values the server makes up.
#include <algorithm>
#include <ctime>
#include <utility>

#include "kube/apistore/store_internal.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

namespace {

constexpr std::string_view kNameAlphabet = "bcdfghjklmnpqrstvwxz2456789";

}  // namespace

// Takes no lock itself: callers such as Get and List hold mu_ already. The request is counted
// first, so one that fails by injection or names an unknown kind still counts.
Result<Store::Kind*> Store::Begin(Verb verb, const GroupVersionKind& gvk,
                                  std::string_view namespace_, std::string_view name) {
  ++requests_[static_cast<std::size_t>(verb)];
  for (auto it = injections_.begin(); it != injections_.end(); ++it) {
    const Injection& in = *it;
    if (in.verb != verb) continue;
    // An empty field of an injection matches any request; a filled one must be equal.
    if (!in.kind.kind.empty() && in.kind.kind != gvk.kind) continue;
    if (!in.kind.group.empty() && in.kind.group != gvk.group) continue;
    if (!in.kind.version.empty() && in.kind.version != gvk.version) continue;
    if (!in.namespace_.empty() && in.namespace_ != namespace_) continue;
    if (!in.name.empty() && in.name != name) continue;
    // Copied before the erase below, which destroys the injection that in refers to.
    Error err = in.error;
    // A positive count is the number of requests still to fail: with 2, the second match removes
    // the injection. A negative count is not counted down, so it lasts until ClearInjections.
    if (in.times > 0 && --it->times == 0) injections_.erase(it);
    return Fail(std::move(err));
  }
  auto it = kinds_.find(gvk);
  if (it == kinds_.end()) return Fail(NewNoKindMatch(gvk));
  // The map keeps ownership; the caller gets a plain pointer.
  return it->second.get();
}

Result<std::string> Store::Finish(Verb verb, const GroupVersionKind& gvk,
                                  std::string_view namespace_, std::string_view name,
                                  Result<std::string> result) {
  SettleOrDefer();
  // An attempt that is to be made again leaves no trace: its count is taken back and no write is
  // recorded, so the request appears once, through its last attempt.
  if (retried_) {
    retried_ = false;
    --requests_[static_cast<std::size_t>(verb)];
    return result;
  }
  WriteRecord record{verb, gvk, std::string(namespace_), std::string(name), 0};
  if (!result) {
    const ApiStatus* status = StatusOf(result.error());
    // A success keeps code 0. A failure takes the code of its API status; without one, an unknown
    // kind gives 404 and anything else 500.
    record.code = status != nullptr ? status->code : (IsNoMatch(result.error()) ? 404 : 500);
  }
  writes_.push_back(std::move(record));
  // A failed request is saved too when changes wait in the log, since they are already in memory.
  if ((result || !log_pending_.empty()) && !options_.state_file.empty()) {
    if (Error err = Persist()) {
      return Fail(NewInternal(Sprintf("the change is held in memory but was not saved: %v", err)));
    }
  }
  return result;
}

std::shared_ptr<const std::string> Store::Commit(Kind& kind, const Key& key, json doc,
                                                 EventType type) {
  const std::uint64_t version = NextVersion();
  // The version goes into the document before it is serialized, so the stored text, the event and
  // the log line all carry it.
  Meta(doc)["resourceVersion"] = std::to_string(version);
  auto text = std::make_shared<const std::string>(Dump(doc));
  StoreEvent event{type, text, std::to_string(version)};
  if (!options_.state_file.empty()) {
    // One JSON object per line, such as
    // {"kind":["","v1","Service"],"key":["default","s"],"resourceVersion":"7","object":null} for a
    // deletion.
    log_pending_ +=
        R"({"kind":)" +
        json::array({kind.type.kind.group, kind.type.kind.version, kind.type.kind.kind}).dump() +
        R"(,"key":)" + json::array({key.first, key.second}).dump() + R"(,"resourceVersion":")" +
        std::to_string(version) + R"(","object":)" +
        (type == EventType::kDeleted ? std::string("null") : *text) + "}\n";
  }
  if (type == EventType::kDeleted) {
    TrackOwners(&doc, nullptr);
    kind.objects.erase(key);
    kind.texts.erase(key);
  } else {
    auto old = kind.objects.find(key);
    // Must come before the assignment below, which overwrites the old object and moves doc away.
    TrackOwners(old != kind.objects.end() ? &old->second : nullptr, &doc);
    kind.objects[key] = std::move(doc);
    // Stored with the version just written, so the next TextOf finds it without serializing again.
    kind.texts[key] = {event.resource_version, text};
  }
  Publish(kind, version, key.first, event);
  return text;
}

std::string Store::WriteTime(const WriteOptions& write) const {
  // Writes of one round share its time, however far the clock has moved since.
  return write.round != nullptr ? write.round->now : Now();
}

std::string Store::Now() const {
  const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
  // The result has whole seconds only: 1800000000 seconds after the epoch is written as
  // 2027-01-15T08:00:00Z.
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string Store::RandomSuffix() {
  std::string out;
  // The alphabet has only lowercase letters and digits, so the suffix is valid at the end of an
  // object name.
  for (int i = 0; i < 5; ++i) out += kNameAlphabet[random_() % kNameAlphabet.size()];
  return out;
}

std::string Store::NewUid() {
  std::uint64_t hi = random_();
  std::uint64_t lo = random_();
  // These four bits print as the first digit of the third group, which is therefore 4.
  hi = (hi & ~std::uint64_t{0xf000}) | 0x4000;                           // version 4
  // Clears the top two bits and sets them to binary 10, so the fourth group starts with 8, 9, a or
  // b; a leading f, for example, becomes b.
  lo = (lo & ~(std::uint64_t{0xc} << 60)) | (std::uint64_t{0x8} << 60);  // variant 10
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(hi >> 32),
                static_cast<unsigned>((hi >> 16) & 0xffff), static_cast<unsigned>(hi & 0xffff),
                static_cast<unsigned>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xffffffffffffULL));
  return buf;
}

// ---------------------------------------------------------------------------------------------
// Test tooling

void Store::Inject(Injection injection) {
  std::lock_guard lock(mu_);
  // An injection for zero times is dropped here, because Begin would take a zero for one without
  // an end.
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
  // The request counts start again together with the record of writes.
  std::fill(std::begin(requests_), std::end(requests_), 0);
}

std::size_t Store::Requests(Verb verb) const {
  std::lock_guard lock(mu_);
  return requests_[static_cast<std::size_t>(verb)];
}

}  // namespace tessaly::kube::testing
