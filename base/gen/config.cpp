/*
 * Renders the settings of a store as an environment file or as TOML, and the texts of the root
 * command as a JSON summary. Both settings writers put the same header first and look up the help
 * text above a key among the root's options. The environment file and the summary are built as one
 * text and written at the end, so an error while building leaves the stream untouched. TOML goes
 * out in pieces, header first and then table by table, so a failed write can leave the start of a
 * file behind.
 */
#include "base/gen/config.h"

#include <nlohmann/json.hpp>
#include <ostream>
#include <vector>

#include "base/gen/config_internal.h"
#include "base/gen/output.h"
#include "base/gen/wrap.h"
#include "base/settings/codec.h"
#include "base/settings/store.h"
#include "base/settings/text.h"
#include "utils/error/plain_json.h"

namespace tessaly::gen {

const Error ErrOutputPrint = Error::New("unable to output print");
const Error ErrUnsupportedFormat = Error::New("unsupported format");

namespace {

using nlohmann::json;

constexpr std::size_t kCommentWidth = 78;
constexpr std::string_view kCommentPrefix = "# ";
constexpr std::string_view kConfigKey = "config";

// An empty array counts as a list of texts, so it becomes an empty value in the environment file
// and [] in TOML. A single element of another type sends the whole array to its plain text form.
bool IsTextList(const json& value) {
  if (!value.is_array()) return false;
  for (const json& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

// The text of a value in the environment file, before escaping.
std::string EnvText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (!IsTextList(value)) return PlainText(value);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    out += value[i].get_ref<const std::string&>();
  }
  return out;
}

// One line NAME=value through the store's dotenv writer, which escapes the value and refuses a
// name that a variable cannot have.
Result<std::string> EnvEntry(const settings::Store& store, const std::string& key,
                             const json& value) {
  settings::EncodeOptions options;
  options.delimiter = store.KeyDelimiter();
  options.env_name = [&store](std::string_view k) { return store.EnvName(k); };
  json entry = json::object();
  entry[key] = EnvText(value);
  return settings::Encode(settings::Format::kDotenv, entry, options);
}

// A TOML key: bare when it is made of letters, digits, "_" and "-", else a quoted string.
std::string TomlKey(std::string_view key) {
  // An empty key has no character that could fail the loop, so it has to start as not bare. A dot
  // fails too, so a path joined by "." is quoted as one key instead of naming nested tables.
  bool bare = !key.empty();
  for (const char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(key) : settings::text::Quote(key);
}

std::string TomlValue(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Holds for signed and unsigned integers but not for fractions, so 0.5 falls through to the last
  // line and is written as "0.5" in quotes.
  if (value.is_number_integer()) return value.dump();
  if (IsTextList(value)) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      out += settings::text::Quote(value[i].get_ref<const std::string&>());
    }
    return out + "]";
  }
  return settings::text::Quote(value.is_string() ? value.get<std::string>() : PlainText(value));
}

}  // namespace

namespace detail {

std::string ConfigHeader(const command::Command& root) {
  std::string out = wrapAndPfx(root.Name() + " configuration file", kCommentWidth, kCommentPrefix);
  out += "\n\n";
  out += wrapAndPfx(root.Long(), kCommentWidth, kCommentPrefix);
  out += "\n";
  return out;
}

std::string OptionComment(const command::Command& root, std::string_view key, std::size_t width,
                          std::string_view prefix) {
  const command::Option* option = root.LookupOption(key);
  if (option == nullptr) return {};
  return wrapAndPfx(option->Usage(), width, prefix) + "\n";
}

// In TOML a key belongs to the nearest table header above it. The plain keys are therefore
// gathered and written before any sub-table, while the sub-tables wait in a list and are written
// by recursion afterwards.
Error tomlOut(std::ostream& out, const command::Command& root, const json& settings,
              std::string_view prefix, int depth, std::string_view delimiter) {
  const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  // The indent counts against the line width, which leaves 78 at depth 0 and 76 at depth 1. The
  // comparison keeps the unsigned subtraction from wrapping round and gives 0 from depth 39 on.
  const std::size_t width =
      kCommentWidth > static_cast<std::size_t>(2 * depth) ? kCommentWidth - 2 * depth : 0;
  const std::string comment_prefix = indent + std::string(kCommentPrefix);
  // Objects keep their keys sorted by bytes.
  std::vector<std::pair<std::string, const json*>> tables;
  std::string text;
  for (const auto& [key, value] : settings.items()) {
    if (isMap(value)) {
      // The pointer leads into `settings`, which must stay unchanged until the second loop is
      // done.
      tables.emplace_back(key, &value);
      continue;
    }
    // The full name serves the option lookup alone: with prefix "log-" the key level finds the
    // help of log-level but is written as level.
    const std::string name = std::string(prefix) + key;
    text += OptionComment(root, name, width, comment_prefix);
    text += indent + TomlKey(key) + " = " + TomlValue(value) + "\n\n";
  }
  if (Error err = WriteAll(out, text)) return err;
  for (const auto& [key, value] : tables) {
    const std::string name = std::string(prefix) + key;
    if (Error err = WriteAll(out, indent + "[" + TomlKey(name) + "]\n\n")) return err;
    if (Error err =
            tomlOut(out, root, *value, name + std::string(delimiter), depth + 1, delimiter)) {
      return err;
    }
  }
  return {};
}

}  // namespace detail

Error WriteEnvConfig(std::ostream& out, command::Command& root, const settings::Store& store,
                     bool only_config) {
  std::vector<std::string> keys;
  if (only_config) {
    keys.emplace_back(kConfigKey);
  } else {
    for (std::string& key : store.AllKeys()) {
      if (key != kConfigKey) keys.push_back(std::move(key));
    }
  }
  // Sorted by bytes; the store sorts already, but the order is part of the file's layout.
  std::ranges::sort(keys);
  std::string text = detail::ConfigHeader(root) + "\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) text += "\n";
    text += detail::OptionComment(root, keys[i], kCommentWidth, kCommentPrefix);
    auto entry = EnvEntry(store, keys[i], store.Get(keys[i]));
    if (!entry) return entry.error();
    text += *entry;
  }
  return detail::WriteAll(out, text);
}

Error WriteTomlConfig(std::ostream& out, command::Command& root, const settings::Store& store) {
  json settings = store.AllSettings();
  // This changes the local copy; the store keeps its key.
  settings.erase(std::string(kConfigKey));
  if (Error err = detail::WriteAll(out, detail::ConfigHeader(root) + "\n")) return err;
  return detail::tomlOut(out, root, settings, "", 0, store.KeyDelimiter());
}

Error CheckUsageFormat(const command::Command& cmd, const command::ArgList& args) {
  const std::string arg = args.empty() ? std::string() : args.front();
  if (!cmd.ValidArgs().empty() && arg == cmd.ValidArgs().front()) return {};
  return Errorf("%w %v", ErrUnsupportedFormat, arg);
}

Error WriteUsageJson(std::ostream& out, const command::Command& root) {
  const auto annotation = [&root](const std::string& key) {
    const auto it = root.Annotations().find(key);
    return it == root.Annotations().end() ? std::string() : it->second;
  };
  // The same boolean forms (and error text) as a boolean option.
  command::Option primary("primary", '\0', false, "");
  if (Error err = primary.Set(annotation("primary"))) return err;
  nlohmann::ordered_json summary;
  summary["long"] = root.Long();
  summary["name"] = root.Name();
  summary["primary"] = primary.AsBool();
  summary["short"] = root.Short();
  summary["type"] = annotation("type");
  summary["use"] = root.Use();
  // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
  // default handler would throw instead.
  return detail::WriteAll(
      out, summary.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

}  // namespace tessaly::gen
