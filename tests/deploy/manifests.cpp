/*
 * Loads YAML manifests into a flat list of documents, reads values out of them, and sets up a
 * process configured by a container's args. The lookups share one convention: a missing value is
 * an undefined node, which At accepts again, so paths can be followed without checks and Text
 * turns a miss into a visible marker. ToJson converts a node recursively and types its plain
 * scalars. DeployedProcess binds the options to its store on construction, and ApplyArgs reports a
 * failure of that binding before it sets anything.
 */
#include "tests/deploy/manifests.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace tessaly::deploy_testing {

namespace fs = std::filesystem;

std::vector<YAML::Node> LoadFile(const std::string& path) {
  std::vector<YAML::Node> docs;
  try {
    for (YAML::Node& doc : YAML::LoadAllFromFile(path)) {
      if (doc.IsDefined() && !doc.IsNull()) docs.push_back(doc);
    }
  } catch (const YAML::Exception& e) {
    // Rebuilt from the mark and the bare msg, because what() already holds the position and the
    // constructor adds it again. The type thrown is the base YAML::Exception, whatever was caught.
    throw YAML::Exception(e.mark, fs::path(path).filename().string() + ": " + e.msg);
  }
  return docs;
}

std::vector<Manifest> LoadManifests(const std::string& dir) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ".yaml") {
      files.push_back(entry.path());
    }
  }
  // Directory iteration has no specified order; sorting makes the result the same on every
  // machine.
  std::sort(files.begin(), files.end());
  std::vector<Manifest> all;
  for (const fs::path& file : files) {
    for (YAML::Node& doc : LoadFile(file.string())) {
      all.push_back({file.filename().string(), doc});
    }
  }
  return all;
}

// The pointers lead into `all`, so they hold only while that vector lives and is not changed.
std::vector<const Manifest*> FindAll(const std::vector<Manifest>& all, std::string_view kind,
                                     std::string_view name) {
  std::vector<const Manifest*> found;
  for (const Manifest& m : all) {
    if (Text(At(m.doc, "kind")) != kind) continue;
    if (!name.empty() && Text(At(m.doc, {"metadata", "name"})) != name) continue;
    found.push_back(&m);
  }
  return found;
}

YAML::Node At(const YAML::Node& node, std::string_view key) {
  const std::string k(key);
  // On a missing key yaml-cpp returns an invalid node, whose Type() throws. A plain Undefined node
  // is returned in its place, and IsDefined is tested first for the same reason.
  if (!node.IsDefined() || !node.IsMap() || !node[k]) return YAML::Node(YAML::NodeType::Undefined);
  return node[k];
}

YAML::Node At(const YAML::Node& node, std::initializer_list<std::string_view> path) {
  YAML::Node at = node;
  for (std::string_view key : path) at.reset(At(at, key));  // reset: = would write into `node`
  return at;
}

std::string Text(const YAML::Node& node) {
  return node.IsDefined() && node.IsScalar() ? node.as<std::string>() : std::string("<missing>");
}

std::vector<std::string> Texts(const YAML::Node& node) {
  std::vector<std::string> texts;
  if (!node.IsDefined() || !node.IsSequence()) return texts;
  // An item that is no scalar stays in the list as "<missing>", so positions and count match the
  // sequence.
  for (const YAML::Node& item : node) texts.push_back(Text(item));
  return texts;
}

YAML::Node Named(const YAML::Node& sequence, std::string_view value, std::string_view key) {
  YAML::Node found(YAML::NodeType::Undefined);
  if (!sequence.IsDefined() || !sequence.IsSequence()) return found;
  int count = 0;
  for (const YAML::Node& item : sequence) {
    if (Text(At(item, key)) == value) {
      // reset rebinds found; with = a second match would overwrite the first one inside the
      // caller's sequence.
      found.reset(item);
      ++count;
    }
  }
  return count == 1 ? found : YAML::Node(YAML::NodeType::Undefined);
}

namespace {

nlohmann::json Scalar(const YAML::Node& node) {
  const std::string text = node.as<std::string>();
  if (node.Tag() == "!") return text;  // quoted
  if (text == "true") return true;
  if (text == "false") return false;
  if (text == "null" || text == "~" || text.empty()) return nullptr;
  const char* begin = text.data();
  const char* end = begin + text.size();
  long long integer = 0;
  // The whole text has to be consumed: 8080 is an integer, while 10Mi stops at the M and ends up a
  // string. An integer too large for long long goes on to the decimal branch.
  if (auto [p, ec] = std::from_chars(begin, end, integer); ec == std::errc() && p == end) {
    return integer;
  }
  if (text.find_first_not_of("+-0123456789.eE") == std::string::npos) {
    double number = 0;
    if (auto [p, ec] = std::from_chars(begin, end, number); ec == std::errc() && p == end) {
      return number;
    }
  }
  return text;
}

}  // namespace

nlohmann::json ToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      // Created explicitly so that an empty mapping becomes {} and not null; the array below
      // likewise.
      nlohmann::json object = nlohmann::json::object();
      for (const auto& entry : node) object[entry.first.as<std::string>()] = ToJson(entry.second);
      return object;
    }
    case YAML::NodeType::Sequence: {
      nlohmann::json array = nlohmann::json::array();
      for (const YAML::Node& item : node) array.push_back(ToJson(item));
      return array;
    }
    case YAML::NodeType::Scalar:
      return Scalar(node);
    default:
      return nullptr;
  }
}

}  // namespace tessaly::deploy_testing

#include <cstdlib>

#include "apis/service/v1/definition_webhook.h"

namespace tessaly::deploy_testing {

DeployedProcess::DeployedProcess(const std::string& namespace_) {
  // Comes first, since store() and the options are reached through process_.cli.
  cmd::Initialise(process_);
  // As the command line is read: an option counts once it is set, its default otherwise.
  bind_error_ = store().BindOptions(process_.cli->Root().PersistentOptions());
  account_.Write("namespace", namespace_);
  ::setenv("TESSALY_SERVICE_ACCOUNT_DIR", account_.path().c_str(), 1);
}

// The variable belongs to the whole test program, so two of these objects must not be alive at
// once.
DeployedProcess::~DeployedProcess() {
  ::unsetenv("TESSALY_SERVICE_ACCOUNT_DIR");
  // The run step's pieces set the package-wide validation switch; put back what a fresh process
  // holds.
  service::v1::ValidationEnabled = false;
}

// Stops at the first bad arg; those before it stay set.
Error DeployedProcess::ApplyArgs(const std::vector<std::string>& args) {
  if (bind_error_) return bind_error_;
  for (const std::string& arg : args) {
    const std::size_t eq = arg.find('=');
    if (!arg.starts_with("--") || eq == std::string::npos) {
      return Errorf("arg %s: not of the form --<option>=<value>", arg);
    }
    // The first = splits, so a value may contain more of them. For --log-level=debug eq is 11: the
    // name is the 9 characters from 2, the value starts at 12.
    const std::string name = arg.substr(2, eq - 2);
    const std::string value = arg.substr(eq + 1);
    command::Option* option = process_.cli->Root().LookupOption(name);
    if (option == nullptr) return Errorf("arg %s: tessaly has no option %s", arg, name);
    if (Error err = option->Set(value)) return Errorf("arg %s: %w", arg, err);
  }
  return {};
}

}  // namespace tessaly::deploy_testing
