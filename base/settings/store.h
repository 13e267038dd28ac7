// The layered settings store.
//
// The value of a key is, in this order of precedence: a value set by the program (`Set`), a bound
// option given on the command line, the environment variable of the key, the configuration file,
// the bound option's default. Keys are matched without regard to letter case, and the key delimiter
// separates their levels: with "-", `log-level` is `level` inside `log` in a configuration file (a
// flat key "log-level" in the file is found too, and first).
//
// Values keep the types they were given in: an option of type bool or int gives a boolean or an
// integer, an option of another type (text, unsigned, duration) its text ("53", "5m0s"), an
// environment variable its text, a configuration file what its reader made of it. The typed getters
// convert on the way out ("true" from the environment reads as a boolean; "90s" as a duration).
//
// A store is filled while the process starts and only read afterwards; it takes no locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/conv/duration.h"
#include "utils/error/error.h"

namespace tessaly::command {
class Option;
class OptionSet;
}  // namespace tessaly::command

namespace tessaly::settings {

// Looks up an environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct StoreOptions {
  // Separates the levels of a key.
  std::string key_delimiter = "-";
  // Applied to a key to make its variable name (before upper-casing): pairs of old and new text,
  // replaced in one pass from left to right, the first matching pair winning.
  std::vector<std::pair<std::string, std::string>> env_replacements = {{"-", "_"}};
  // The process environment when empty.
  EnvLookup env_lookup;
};

// Matched by `Is` when a searched configuration file exists in none of the directories.
extern const Error ErrConfigNotFound;

// Configuration files larger than this are refused.
inline constexpr std::size_t kMaxConfigBytes = 16 << 20;

class Store {
 public:
  explicit Store(StoreOptions options = {});
  ~Store();
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;

  const std::string& KeyDelimiter() const;
  // The environment variable read for `key`: the replacer applied, upper-cased (log-level →
  // LOG_LEVEL).
  std::string EnvName(std::string_view key) const;

  // Reads every key from its environment variable. Off until switched on.
  void SetAutomaticEnv(bool on);
  // Whether a variable that is set but empty counts as set (its value is then the empty text).
  void SetAllowEmptyEnv(bool on);

  // Binds an option to a key: its value counts when the command line set it, its default last.
  // The option must outlive the store.
  Error BindOption(std::string_view key, const command::Option& option);
  // Binds every option of the set under its own name.
  Error BindOptions(const command::OptionSet& options);

  // The configuration file to read; its format follows its extension.
  void SetConfigFile(std::string path);
  // Searches `base_name` with each supported extension (in the order of kExtensions) in each
  // directory in turn; the first existing file wins. Used when no file is set.
  void SetConfigSearch(std::string base_name, std::vector<std::string> directories);
  // Reads and parses the configuration file. On an error the values read before stay.
  Error ReadConfig();
  // The file that ReadConfig last read successfully; empty before.
  const std::string& ConfigFileUsed() const;

  // The value of a key (null when it has none).
  nlohmann::json Get(std::string_view key) const;
  // Typed reads: an unset key gives the type's zero value; a value that cannot be converted gives
  // an error naming the key.
  Result<std::string> GetString(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  Result<std::int64_t> GetInt(std::string_view key) const;
  Result<std::uint64_t> GetUint(std::string_view key) const;
  // Texts are durations ("1m30s"; a bare number counts nanoseconds), numbers count nanoseconds.
  Result<conv::Duration> GetDuration(std::string_view key) const;
  // Whether the key has a value other than an option default.
  bool IsSet(std::string_view key) const;

  // Every key with a value, flattened with the delimiter and sorted. A key that a layer of higher
  // precedence holds as a value hides the keys below it in lower layers, and the other way round.
  std::vector<std::string> AllKeys() const;
  // All values as a nested object, one level per delimiter-separated part of each key.
  nlohmann::json AllSettings() const;

  // Sets a value with the highest precedence.
  void Set(std::string_view key, const nlohmann::json& value);
  void SetString(std::string_view key, std::string value);

  // Writes AllSettings to `path` in the format that its extension names, replacing the file
  // atomically with one readable by the owner only (mode 0600).
  Error WriteConfigAs(const std::string& path) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaly::settings
