// The life cycle of a store, and its state file with the log of changes beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <utility>

#include "apis/record/json.h"
#include "kube/apistore/store_internal.h"
#include "utils/file/file.h"

namespace tessaly::kube::testing {

using namespace detail;  // NOLINT(google-build-using-namespace)

// A service range that cannot be used is no error here: the sizes stay as they were, and
// AllocateClusterIp reports it when a Service asks for an address.
Store::Store(StoreOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
  const std::string& cidr = options_.service_cidr;
  const std::size_t slash = cidr.find('/');
  if (slash != std::string::npos) {
    const std::optional<std::uint32_t> base = ParseIpv4(cidr.substr(0, slash));
    const std::optional<std::uint64_t> bits =
        ParseVersion(std::string_view(cidr).substr(slash + 1));
    // A prefix of 0 would shift a 32-bit value by 32, which is undefined, and 31 or 32 leave no
    // address between the first and the last. /12 gives 1 << 20 = 1048576 addresses.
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

// Builds a store from the state file, then the log on top of it, then the indexes derived from
// both. An error at any of these steps drops the half-filled store, and the caller gets the error
// alone.
Result<std::unique_ptr<Store>> Store::Open(StoreOptions options) {
  auto store = std::make_unique<Store>(std::move(options));
  const std::string& path = store->options_.state_file;
  if (path.empty()) return store;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link goes on to ReadFile instead of
  // passing for a missing file and a fresh store.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
    Result<std::string> text = file::ReadFile(path, kMaxStateBytes);
    if (!text) return Fail(Errorf("unable to read state file: %w", text.error()));
    if (Error err = store->LoadState(*text)) {
      return Fail(Errorf("unable to read state file %s: %w", path, err));
    }
    const std::string log_path = store->LogPath();
    if (std::filesystem::exists(std::filesystem::symlink_status(log_path, ec))) {
      Result<std::string> log = file::ReadFile(log_path, kMaxStateBytes);
      if (!log) return Fail(Errorf("unable to read state file: %w", log.error()));
      std::lock_guard lock(store->mu_);
      if (Error err = store->ReplayLog(*log, store->version_)) {
        return Fail(Errorf("unable to read state file %s: %w", log_path, err));
      }
    }
    std::lock_guard lock(store->mu_);
    // The indexes are computed from the objects, so this has to wait until the log has been
    // replayed.
    store->Reindex();
    store->Resume();
    store->SettleOrDefer();
    // Changes made while resuming are written out before the store is handed to the caller.
    if (!store->log_pending_.empty()) {
      if (Error err = store->Persist()) return Fail(std::move(err));
    }
  }
  // A log without its state file belongs to no state: the first change writes both anew.
  if (store->options_.namespaces) {
    std::lock_guard lock(store->mu_);
    if (Error err = store->EnsureNamespaces()) return Fail(std::move(err));
  }
  return store;
}

Store::~Store() {
  // What the collector had still to do is taken up by a store opened over the state file again.
  collector_.request_stop();
  // Wakes a collector that is waiting, so that it notices the stop request. It is joined before
  // the watchers are closed and the members it works on are destroyed.
  collector_cv_.notify_all();
  if (collector_.joinable()) collector_.join();
  for (auto& [gvk, kind] : kinds_) kind->CloseWatchers();
}

// Takes mu_ itself, so the caller must not hold it. An error can leave some kinds and objects
// loaded; Open then discards the store.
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
    // Comparing with true makes a missing field or one that is not a boolean count as false.
    type.namespaced = Member(k, "namespaced") == true;
    type.status_subresource = Member(k, "statusSubresource") == true;
    type.unconditional_update = Member(k, "unconditionalUpdate") == true;
    if (Error err = ServeLocked(type)) return err;
    Kind& kind = *kinds_.at(type.kind);
    // Past events are not in the file, so the history of each kind begins at the loaded version
    // and a watch from an earlier one is refused.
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
  state_bytes_ = text.size();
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
    // Lines the state file already covers are passed over before their kind is looked up, so an
    // old line of a kind no longer served does not fail the start.
    if (*version <= state_version) continue;
    const GroupVersionKind gvk{k[0].is_string() ? k[0].get<std::string>() : "",
                               k[1].is_string() ? k[1].get<std::string>() : "",
                               k[2].is_string() ? k[2].get<std::string>() : ""};
    auto found = kinds_.find(gvk);
    if (found == kinds_.end())
      return Errorf("a change of the log is of kind %s, which is not served", gvk.kind);
    const Key at{key[0].get<std::string>(), key[1].get<std::string>()};
    const json& object = Member(entry, "object");
    if (object.is_null()) {
      found->second->objects.erase(at);
    } else {
      if (Error err = CheckShape(object)) return Errorf("a change of the log: %w", err);
      found->second->objects[at] = object;
    }
    version_ = std::max(version_, *version);
    // The extra byte is the newline. Lines passed over above are not counted, so they do not bring
    // the next full write closer.
    log_bytes_ += line.size() + 1;
  }
  for (auto& [gvk, kind] : kinds_) kind->dropped = version_;
  return {};
}

// Rebuilds the uid, address and owner indexes from the stored objects. They are not saved, so
// without this a restart would hand out taken addresses and miss dependents.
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
        if (auto ip = ParseIpv4(Text(Member(doc, "spec"), "clusterIP")))
          ips_.insert(*ip - ip_base_);
      }
    }
  }
}

// Appends pending changes to the log, or writes the whole state once the log would outgrow both
// the last state and min_log_bytes. With a 10 KiB state and a 64 KiB minimum that happens past 64
// KiB; with a 200 KiB state, past 200 KiB.
Error Store::Persist() {
  if (state_due_ ||
      log_bytes_ + log_pending_.size() > std::max(state_bytes_, options_.min_log_bytes)) {
    return SaveState();
  }
  if (log_pending_.empty()) return {};
  const int fd = ::open(LogPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return Errorf("open %s: %s", LogPath(), file::ErrnoText(errno));
  std::string_view rest = log_pending_;
  Error failed;
  while (!rest.empty()) {
    // A write may take part of the data, so the loop goes on with the rest; an interrupted call is
    // simply repeated.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failed = Errorf("write %s: %s", LogPath(), file::ErrnoText(errno));
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Success is reported after the data has been synced, so a change that was answered outlives a
  // crash.
  if (!failed && ::fdatasync(fd) != 0)
    failed = Errorf("sync %s: %s", LogPath(), file::ErrnoText(errno));
  ::close(fd);
  if (failed) {
    // What was written of it may be on disk or not: the state file is written whole next time.
    state_due_ = true;
    return failed;
  }
  log_bytes_ += log_pending_.size();
  log_pending_.clear();
  return {};
}

// Writes all kinds and objects in one piece, then empties the log. Object keys are not stored on
// their own: LoadState derives them from each object's namespace and name.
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
  if (Error err = file::WriteFileAtomic(options_.state_file, text, S_IRUSR | S_IWUSR)) {
    // The log and the pending changes are left untouched, and the next Persist tries the full
    // write again.
    state_due_ = true;
    return err;
  }
  // The state holds every change the log had; what remains of the log is passed over on a
  // restart (its versions are not newer), so emptying it may fail without harm.
  state_bytes_ = text.size();
  state_due_ = false;
  log_bytes_ = 0;
  log_pending_.clear();
  // Without O_CREAT a log that does not exist stays absent.
  const int fd = ::open(LogPath().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) ::close(fd);
  return {};
}

}  // namespace tessaly::kube::testing
