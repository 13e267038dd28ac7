/*
 * Keeps settings in separate layers and works out the value of a key afresh on each read. Set,
 * BindOption and ReadConfig fill the layers in State under lower-case keys; the getters lower-case
 * the key they are given, let State::Find walk the layers and convert what it returns. AllKeys
 * joins the key names of the layers, AllSettings looks each of them up again, and WriteConfigAs
 * encodes the result. A dotenv file needs extra care: its variables are kept as read, and the
 * configuration layer is rebuilt from them whenever Set or BindOption may have made a new key
 * known.
 */
#include "base/settings/store.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/command/option.h"
#include "base/settings/codec.h"
#include "base/settings/codec_internal.h"
#include "base/settings/text.h"
#include "utils/conv/cast.h"
#include "utils/error/plain_json.h"
#include "utils/file/file.h"

namespace tessaly::settings {

using nlohmann::json;

// ReadConfig wraps this when a search finds nothing. A file named through SetConfigFile that
// cannot be read gives the error of ReadFile instead.
const Error ErrConfigNotFound = Error::New("config file not found");

namespace {

// Option values as the store holds them: booleans and integers typed, everything else as text.
json OptionJson(const command::OptionValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  return command::OptionValueText(value);
}

// The value with every object key in lower case; keys that then collide are merged.
json Insensitive(const json& value) {
  if (value.is_array()) {
    json out = json::array();
    for (const auto& element : value) out.push_back(Insensitive(element));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  // The index creates a null entry for a new lower-case name, and merging fills it. {"Log": {"a":
  // 1}, "log": {"b": 2}} therefore ends as one `log` object with both members.
  for (const auto& [k, v] : value.items())
    codec::MergeInto(out[text::AsciiLower(k)], Insensitive(v));
  return out;
}

// Finds `path` in a nested object, trying the longest run of parts as one flat key first
// ("log-level" before "log" → "level"). Failed sub-searches are remembered, so a document built
// to make the search branch cannot make it slow.
class Searcher {
 public:
  Searcher(const std::vector<std::string>& path, std::string_view delimiter)
      : path_(path), delimiter_(delimiter) {}

  // Returns a pointer into the searched document, valid until that document changes. A match that
  // leads nowhere is given up for a shorter one. Take log-a-b in {"log-a": {"x": 1}, "log": {"a":
  // {"b": 2}}}: "log-a-b" is missing, "log-a" exists but holds no "b", so the search goes back to
  // "log", then "a", then "b", and finds 2.
  const json* Find(const json& node, std::size_t from) {
    if (!node.is_object()) return nullptr;
    // Node addresses can serve as keys because a Searcher lives for one lookup, during which the
    // document does not change.
    if (failed_.count({&node, from}) > 0) return nullptr;
    std::string key;
    std::vector<std::string> prefixes;
    for (std::size_t i = from; i < path_.size(); ++i) {
      if (i > from) key += delimiter_;
      key += path_[i];
      prefixes.push_back(key);
    }
    for (std::size_t n = prefixes.size(); n > 0; --n) {
      const auto it = node.find(prefixes[n - 1]);
      if (it == node.end()) continue;
      if (from + n == path_.size()) return &*it;
      if (const json* found = Find(*it, from + n)) return found;
    }
    failed_.insert({&node, from});
    return nullptr;
  }

 private:
  const std::vector<std::string>& path_;
  std::string_view delimiter_;
  std::set<std::pair<const json*, std::size_t>> failed_;
};

Result<bool> ToBool(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>() != 0;
    case json::value_t::string: {
      // The same spellings as a boolean option on the command line.
      command::Option probe("", '\0', false, "");
      if (Error err = probe.Set(v.get_ref<const std::string&>())) return Fail(err);
      return probe.AsBool();
    }
    default:
      return Fail(Errorf("unable to cast %v to bool", v));
  }
}

Result<std::uint64_t> ToUint(const json& v) {
  // Taken first because an unsigned value above the signed 64-bit maximum would not fit the signed
  // result that the rest of this function works with.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_null()) return std::uint64_t{0};
  auto i = conv::ToIntE(v);
  if (!i) {  // the caster's text names the integer type it aimed at
    std::string message = i.error().Message();
    // Three characters from the end is the start of "int", so "... to int" becomes "... to uint".
    if (message.ends_with(" to int")) message.insert(message.size() - 3, "u");
    return Fail(Error::New(std::move(message)));
  }
  if (*i < 0) return Fail(Errorf("unable to cast negative value %v to uint", *i));
  return static_cast<std::uint64_t>(*i);
}

Result<conv::Duration> ToDuration(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return conv::Duration(0);
    case json::value_t::number_integer:
      return conv::Duration(v.get<std::int64_t>());
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // Casting a double outside the 64-bit range is undefined, so it is checked first. The upper
      // bound is exclusive because 2^63 itself does not fit, and the negated form also turns away
      // NaN, for which both comparisons are false. The cast drops the fraction: 1.9 becomes 1.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) break;
      return conv::Duration(static_cast<std::int64_t>(d));
    }
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // A text without any unit letter counts nanoseconds.
      if (s.find_first_of("nsuµmh") == std::string::npos) return conv::ParseDuration(s + "ns");
      return conv::ParseDuration(s);
    }
    default:
      break;
  }
  return Fail(Errorf("unable to cast %v to duration", v));
}

// stat follows symbolic links, so a link to a file counts. A path that cannot be examined for
// whatever reason is treated as absent, and the search moves on.
bool IsCandidate(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The layers behind a Store. The lookups here compare keys exactly, so callers must pass them in
// lower case. Options are borrowed pointers; the JSON layers are owned.
struct Store::State {
  std::string delimiter;
  std::vector<std::pair<std::string, std::string>> replacements;
  EnvLookup env;
  bool automatic_env = false;
  bool allow_empty_env = false;

  json overrides = json::object();
  std::map<std::string, const command::Option*, std::less<>> options;  // by lower-case key
  json config = json::object();
  // A dotenv file's variables as read; its keys are found through the variable names of the keys
  // the store knows, so `config` is rebuilt from it whenever a key becomes known.
  std::optional<json> dotenv;

  std::string config_file;
  std::string search_name;
  std::vector<std::string> search_dirs;
  std::string config_used;

  std::vector<std::string> Split(const std::string& key) const {
    return codec::SplitKey(key, delimiter);
  }

  const json* Find(const json& layer, const std::string& key) const {
    const std::vector<std::string> path = Split(key);
    return Searcher(path, delimiter).Find(layer, 0);
  }

  const command::Option* OptionFor(const std::string& key) const {
    const auto it = options.find(key);
    return it == options.end() ? nullptr : it->second;
  }

  std::optional<std::string> Env(const std::string& key) const {
    if (!automatic_env) return std::nullopt;
    auto value = env(EnvName(key));
    // An empty variable is treated as unset by default, which lets the configuration file or the
    // option default answer.
    if (value && value->empty() && !allow_empty_env) return std::nullopt;
    return value;
  }

  std::string EnvName(std::string_view key) const {
    std::string out;
    std::size_t i = 0;
    while (i < key.size()) {
      bool replaced = false;
      for (const auto& [from, to] : replacements) {
        // An empty `from` would match at each position without moving `i`, and the loop would not
        // end.
        if (!from.empty() && key.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          replaced = true;
          break;
        }
      }
      if (!replaced) out += key[i++];
    }
    return text::AsciiUpper(out);
  }

  // The value of a lower-case key, or nullopt; `with_default` includes option defaults.
  std::optional<json> Find(const std::string& key, bool with_default) const {
    // The first layer that has the key answers alone, and objects are not merged across layers. If
    // the overrides hold log-level and the file holds log-file, asking for `log` gives just the
    // override's object. A null held in a layer also counts as found and hides the layers below.
    if (const json* v = Find(overrides, key)) return *v;
    const command::Option* option = OptionFor(key);
    if (option != nullptr && option->Changed()) return OptionJson(option->Value());
    if (auto v = Env(key)) return json(std::move(*v));
    if (const json* v = Find(config, key)) return *v;
    if (option != nullptr && with_default) return OptionJson(option->Default());
    return std::nullopt;
  }

  void RebuildDotenvConfig() {
    if (!dotenv) return;
    // emplace keeps the first key for a name, so options come before overrides, and among options
    // the one sorted first wins: log-level and log_level both map to LOG_LEVEL, and log-level
    // takes it.
    std::map<std::string, std::string> by_name;  // variable name → known key
    for (const auto& [key, option] : options) by_name.emplace(EnvName(key), key);
    for (const auto& [key, value] : codec::Flatten(overrides, delimiter)) {
      by_name.emplace(EnvName(key), key);
    }
    // Starts from nothing because a variable may move. While no key is known for it, LOG_LEVEL is
    // stored as log_level; once log-level is bound or set, it belongs at `level` inside `log`, and
    // the old entry must be gone.
    config = json::object();
    for (const auto& [name, value] : dotenv->items()) {
      const auto it = by_name.find(text::AsciiUpper(name));
      const std::string key = it != by_name.end() ? it->second : text::AsciiLower(name);
      codec::InsertPath(config, key, delimiter, value);
    }
  }
};

Store::Store(StoreOptions options) : state_(std::make_unique<State>()) {
  state_->delimiter = options.key_delimiter.empty() ? "-" : std::move(options.key_delimiter);
  state_->replacements = std::move(options.env_replacements);
  state_->env = std::move(options.env_lookup);
  if (!state_->env) {
    state_->env = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      if (v == nullptr) return std::nullopt;
      return std::string(v);
    };
  }
}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from store has no state, so it may just be destroyed or assigned to.
Store::~Store() = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

const std::string& Store::KeyDelimiter() const { return state_->delimiter; }
std::string Store::EnvName(std::string_view key) const {
  return state_->EnvName(text::AsciiLower(key));
}
void Store::SetAutomaticEnv(bool on) { state_->automatic_env = on; }
void Store::SetAllowEmptyEnv(bool on) { state_->allow_empty_env = on; }

Error Store::BindOption(std::string_view key, const command::Option& option) {
  if (key.empty()) return Error::New("cannot bind an option to an empty key");
  state_->options[text::AsciiLower(key)] = &option;
  // The new key may claim a dotenv variable that was filed under its plain lower-case name until
  // now.
  state_->RebuildDotenvConfig();
  return {};
}

Error Store::BindOptions(const command::OptionSet& options) {
  for (const command::Option* option : options.All()) {
    if (Error err = BindOption(option->Name(), *option)) return err;
  }
  return {};
}

void Store::SetConfigFile(std::string path) { state_->config_file = std::move(path); }

void Store::SetConfigSearch(std::string base_name, std::vector<std::string> directories) {
  state_->search_name = std::move(base_name);
  state_->search_dirs = std::move(directories);
}

const std::string& Store::ConfigFileUsed() const { return state_->config_used; }

Error Store::ReadConfig() {
  std::string path = state_->config_file;
  if (path.empty()) {
    for (const std::string& dir : state_->search_dirs) {
      for (std::string_view ext : kExtensions) {
        std::string candidate = dir + "/" + state_->search_name + "." + std::string(ext);
        if (IsCandidate(candidate)) {
          path = std::move(candidate);
          break;
        }
      }
      if (!path.empty()) break;
    }
    if (path.empty()) {
      return Error::Wrap("config file " + text::Quote(state_->search_name) + " not found in " +
                             PlainText(state_->search_dirs),
                         {ErrConfigNotFound});
    }
  }
  auto format = FormatForPath(path);
  if (!format) return format.error();
  auto bytes = file::ReadFile(path, kMaxConfigBytes);
  if (!bytes) return bytes.error();
  // No layer is touched before this succeeds, which is how a failed read leaves the earlier values
  // in place.
  auto parsed = Parse(*format, *bytes, state_->delimiter);
  if (!parsed) return Errorf("parse %s: %w", text::ValidUtf8(path), parsed.error());
  if (*format == Format::kDotenv) {
    state_->dotenv = std::move(*parsed);
    state_->RebuildDotenvConfig();
  } else {
    // Without the reset, the next Set or BindOption would rebuild the configuration from an
    // earlier dotenv file and overwrite what was just read.
    state_->dotenv.reset();
    state_->config = Insensitive(*parsed);
  }
  state_->config_used = std::move(path);
  return {};
}

json Store::Get(std::string_view key) const {
  return state_->Find(text::AsciiLower(key), true).value_or(json());
}

namespace {
template <class T>
Result<T> Typed(std::string_view key, Result<T> converted) {
  if (converted) return converted;
  return Fail(Errorf("%s: %w", key, converted.error()));
}
}  // namespace

Result<std::string> Store::GetString(std::string_view key) const {
  const json v = Get(key);
  if (v.is_number_integer() || v.is_number_unsigned()) return codec::LeafText(v);
  return Typed(key, conv::ToStringE(v));
}

Result<bool> Store::GetBool(std::string_view key) const { return Typed(key, ToBool(Get(key))); }

Result<std::int64_t> Store::GetInt(std::string_view key) const {
  const json v = Get(key);
  if (v.is_null()) return std::int64_t{0};
  return Typed(key, conv::ToIntE(v));
}

Result<std::uint64_t> Store::GetUint(std::string_view key) const {
  return Typed(key, ToUint(Get(key)));
}

Result<conv::Duration> Store::GetDuration(std::string_view key) const {
  return Typed(key, ToDuration(Get(key)));
}

bool Store::IsSet(std::string_view key) const {
  return state_->Find(text::AsciiLower(key), false).has_value();
}

std::vector<std::string> Store::AllKeys() const {
  std::set<std::string, std::less<>> keys;
  const std::string& delim = state_->delimiter;
  // Whether a key from a lower layer collides with one already taken: the same key, one of its
  // prefixes, or a key below it.
  auto hidden = [&](const std::string& key) {
    if (keys.count(key) > 0) return true;
    for (auto at = key.find(delim); at != std::string::npos; at = key.find(delim, at + 1)) {
      if (keys.count(key.substr(0, at)) > 0) return true;
    }
    // The added delimiter keeps `logs` from counting as a key below `log`. Keys sharing a prefix
    // lie next to each other in the sorted set, so looking at the first one not less than "log-"
    // is enough.
    const std::string below = key + delim;
    const auto it = keys.lower_bound(below);
    return it != keys.end() && it->starts_with(below);
  };
  auto add = [&](const std::string& key) {
    if (!hidden(key)) keys.insert(key);
  };
  // The order decides which key survives a collision, since `add` drops a key that clashes with
  // one already taken. The environment is asked by name and not listed, so it contributes no keys
  // of its own.
  for (const auto& [key, value] : codec::Flatten(state_->overrides, delim)) add(key);
  for (const auto& [key, option] : state_->options) add(key);
  for (const auto& [key, value] : codec::Flatten(state_->config, delim)) add(key);
  return {keys.begin(), keys.end()};
}

json Store::AllSettings() const {
  json out = json::object();
  for (const std::string& key : AllKeys()) {
    const std::vector<std::string> path = state_->Split(key);
    json* node = &out;
    bool blocked = false;
    for (std::size_t i = 0; i + 1 < path.size() && !blocked; ++i) {
      json& child = (*node)[path[i]];
      if (child.is_null()) child = json::object();
      // Indexing by name into a value that is neither an object nor null throws in nlohmann's
      // library, so a key whose path runs into such a value is left out.
      blocked = !child.is_object();
      node = &child;
    }
    // Reading through Get applies the full precedence, so a listed key can take its value from the
    // environment or from an option default, and WriteConfigAs saves that value.
    if (!blocked) (*node)[path.back()] = Get(key);
  }
  return out;
}

void Store::Set(std::string_view key, const json& value) {
  codec::InsertPath(state_->overrides, text::AsciiLower(key), state_->delimiter,
                    Insensitive(value));
  state_->RebuildDotenvConfig();
}

void Store::SetString(std::string_view key, std::string value) { Set(key, json(std::move(value))); }

Error Store::WriteConfigAs(const std::string& path) const {
  auto format = FormatForPath(path);
  if (!format) return format.error();
  EncodeOptions options;
  options.delimiter = state_->delimiter;
  // Calls the State version directly because the keys from AllSettings are already in lower case.
  // The captured `this` is needed just for the Encode call below.
  options.env_name = [this](std::string_view key) { return state_->EnvName(key); };
  auto bytes = Encode(*format, AllSettings(), options);
  if (!bytes) return bytes.error();
  return file::WriteFileAtomic(path, *bytes, 0600);
}

}  // namespace tessaly::settings
