// The YAML configuration file.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/gen/config.h"
#include "base/gen/config_internal.h"
#include "base/gen/output.h"
#include "base/gen/wrap.h"
#include "base/gen/yaml_keys.h"
#include "base/settings/codec.h"
#include "base/settings/store.h"

namespace tessaly::gen {

namespace detail {

// Wraps the tree in a one-element sequence, because yamlFindKeyNodes enters a mapping only as the
// first child of a node or as the value behind a scalar key. The wrapper shares its nodes with the
// tree instead of copying them.
YAML::Node YamlDocument(const YAML::Node& root) {
  YAML::Node doc(YAML::NodeType::Sequence);
  doc.push_back(root);
  return doc;
}

namespace {

// Flattens a mapping to key, value, key, value, so even indices hold keys and odd ones values.
// Scalars and nulls have no children, which ends the recursion in yamlFindKeyNodes.
std::vector<YAML::Node> Children(const YAML::Node& node) {
  std::vector<YAML::Node> children;
  if (node.IsMap()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      children.push_back(it->first);
      children.push_back(it->second);
    }
  } else if (node.IsSequence()) {
    for (auto it = node.begin(); it != node.end(); ++it) children.push_back(*it);
  }
  return children;
}

}  // namespace

// Collects the key nodes depth first, each with its full path. With "." as delimiter, {log:
// {level: x}} gives "log" and then "log.level". Lists below a key are not entered, so keys of
// mappings inside them are not reported.
std::vector<keyNode> yamlFindKeyNodes(const YAML::Node& node, std::string_view prefix,
                                      std::string_view delimiter) {
  std::vector<keyNode> found;
  const std::vector<YAML::Node> children = Children(node);
  for (std::size_t i = 0; i < children.size(); ++i) {
    const YAML::Node& child = children[i];
    std::vector<keyNode> below;
    // This case enters the root mapping inside the wrapper; the prefix stays as it is, since the
    // wrapper adds no key of its own.
    if (i == 0 && child.IsMap()) {
      below = yamlFindKeyNodes(child, prefix, delimiter);
    } else if (i % 2 == 0 && child.IsScalar()) {
      found.push_back(keyNode{child, std::string(prefix) + child.Scalar()});
    } else if (i % 2 == 1 && child.IsMap() && children[i - 1].IsScalar()) {
      below = yamlFindKeyNodes(
          child, std::string(prefix) + children[i - 1].Scalar() + std::string(delimiter),
          delimiter);
    }
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

}  // namespace detail

namespace {

constexpr int kIndent = 4;

// Writes the node tree back as YAML: keys sorted, nested mappings indented by kIndent, the head
// comment lines of a key (if it has any) in front of it at its indentation.
class YamlWriter {
 public:
  explicit YamlWriter(std::vector<std::pair<YAML::Node, std::vector<std::string>>> heads)
      : heads_(std::move(heads)) {}

  // With `inline_first` the output already stands behind "- ", so the first key gets no
  // indentation. Such mappings are list elements, for which yamlFindKeyNodes finds no keys, so no
  // head can come between the dash and the key.
  Error Mapping(const YAML::Node& map, int column, bool inline_first) {
    // Nodes are handles whose assignment writes into the tree, so the entries are sorted by
    // index and never swapped.
    std::vector<std::pair<YAML::Node, YAML::Node>> entries;
    for (auto it = map.begin(); it != map.end(); ++it) entries.emplace_back(it->first, it->second);
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Keys compare by their text. Keys that are not scalars count as empty and come first, and
    // equal ones keep their order.
    std::ranges::stable_sort(order, {},
                             [&entries](std::size_t i) { return ScalarOf(entries[i].first); });
    bool first = true;
    for (const std::size_t i : order) {
      const YAML::Node& key = entries[i].first;
      const YAML::Node& value = entries[i].second;
      if (const std::vector<std::string>* head = HeadOf(key)) {
        // An empty head line comes out as bare indentation here; WriteYamlConfig strips it
        // afterwards.
        for (const std::string& line : *head) Indent(column) += line + "\n";
      }
      if (!(first && inline_first)) Indent(column);
      first = false;
      auto key_text = Scalar(key);
      if (!key_text) return key_text.error();
      out_ += *key_text + ":";
      if (Error err = Value(value, column)) return err;
    }
    return {};
  }

  // Moves the text out, so it is to be called once, after Mapping has succeeded.
  std::string Take() { return std::move(out_); }

 private:
  static std::string ScalarOf(const YAML::Node& node) {
    return node.IsScalar() ? node.Scalar() : std::string();
  }

  std::string& Indent(int column) {
    out_.append(static_cast<std::size_t>(column), ' ');
    return out_;
  }

  const std::vector<std::string>* HeadOf(const YAML::Node& key) const {
    for (const auto& [node, lines] : heads_) {
      // Compares node identity and not text, because the same key, say "level", may stand in
      // several mappings with different heads.
      if (node.is(key)) return &lines;
    }
    return nullptr;
  }

  // A scalar as the settings encoder writes it: plain scalars were written plain because they
  // read back as what they are, and stay so; quoted ones are quoted again.
  static Result<std::string> Scalar(const YAML::Node& node) {
    if (node.IsNull() || !node.IsDefined()) return std::string("null");
    if (!node.IsScalar()) return std::string("null");
    // yaml-cpp tags a plain scalar "?" and a quoted one "!". A plain 10 is copied as it is, while
    // a quoted "10" goes through the encoder and stays a string.
    if (node.Tag() == "?" || node.Tag().empty()) return node.Scalar();
    auto text = settings::EncodeYaml(nlohmann::json(node.Scalar()));
    if (!text) return Fail(text.error());
    // Line breaks at the end of the encoded text are cut, since the callers put a colon or their
    // own line break behind it.
    std::string s = std::move(*text);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // The rest of an entry after the key's colon (or after "- ").
  Error Value(const YAML::Node& value, int column) {
    if (value.IsMap() && value.size() > 0) {
      out_ += "\n";
      return Mapping(value, column + kIndent, false);
    }
    if (value.IsSequence() && value.size() > 0) {
      out_ += "\n";
      return Sequence(value, column + kIndent);
    }
    // Empty collections need the flow form: a key with nothing below it would read back as null.
    if (value.IsMap()) {
      out_ += " {}\n";
      return {};
    }
    if (value.IsSequence()) {
      out_ += " []\n";
      return {};
    }
    auto text = Scalar(value);
    if (!text) return text.error();
    out_ += " " + *text + "\n";
    return {};
  }

  Error Sequence(const YAML::Node& seq, int column) {
    for (auto it = seq.begin(); it != seq.end(); ++it) {
      const YAML::Node element = *it;
      Indent(column) += "-";
      if (element.IsMap() && element.size() > 0) {
        out_ += " ";
        // Two columns are the width of "- ", so the later keys line up with the first one.
        if (Error err = Mapping(element, column + 2, true)) return err;
      } else if (element.IsSequence() && element.size() > 0) {
        out_ += "\n";
        if (Error err = Sequence(element, column + 2)) return err;
      } else if (Error err = Value(element, column)) {
        return err;
      }
    }
    return {};
  }

  std::vector<std::pair<YAML::Node, std::vector<std::string>>> heads_;
  std::string out_;
};

// Splits at line breaks and gives at least one line: "a\n" becomes "a" and "", and an empty text
// becomes a single empty line.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

}  // namespace

// Encodes the settings, loads the result as a node tree and writes that tree again with comments.
// The text is complete before anything goes to `out`, so a failed conversion writes nothing.
Error WriteYamlConfig(std::ostream& out, command::Command& root, const settings::Store& store) {
  nlohmann::json settings = store.AllSettings();
  settings.erase("config");
  // Help texts by option name. A key gets one only if its full path, built with the store's
  // delimiter, equals the name of a persistent option of the root.
  std::map<std::string, std::string, std::less<>> comments;
  for (const command::Option* option : root.PersistentOptions().All()) {
    if (option->Name() != "config")
      comments[option->Name()] = wrapAndPfx(option->Usage(), 78, "# ");
  }

  auto encoded = settings::EncodeYaml(settings);
  if (!encoded) return encoded.error();
  YAML::Node tree;
  try {
    tree = YAML::Load(*encoded);
  } catch (const std::exception& e) {
    return Errorf("unable to read the settings back as YAML: %s", e.what());
  }

  // Every key gets an empty line in front of it, and the help text of its option after that.
  std::vector<std::pair<YAML::Node, std::vector<std::string>>> heads;
  for (detail::keyNode& key :
       detail::yamlFindKeyNodes(detail::YamlDocument(tree), "", store.KeyDelimiter())) {
    std::vector<std::string> lines = {""};
    if (const auto it = comments.find(key.key); it != comments.end()) {
      for (std::string& line : Lines(it->second)) lines.push_back(std::move(line));
    }
    heads.emplace_back(std::move(key.node), std::move(lines));
  }
  YamlWriter writer(std::move(heads));
  if (tree.IsMap()) {
    try {
      // Node access in yaml-cpp reports errors by throwing, so exceptions are turned into an Error
      // here.
      if (Error err = writer.Mapping(tree, 0, false)) return err;
    } catch (const std::exception& e) {
      return Errorf("unable to write the settings as YAML: %s", e.what());
    }
  }

  std::string text = detail::ConfigHeader(root);
  for (const std::string& line : Lines(writer.Take())) {
    // Lines of blanks only become truly empty, which removes the indentation left in front of
    // nested keys.
    if (line.find_first_not_of(" \t") != std::string::npos) text += line;
    text += "\n";
  }
  // Lines() gives an empty last line after the final line break.
  if (text.ends_with("\n\n")) text.pop_back();
  return detail::WriteAll(out, text);
}

}  // namespace tessaly::gen
