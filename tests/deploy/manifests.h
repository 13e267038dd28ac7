// Reading the manifests of deploy/ in tests: every document of the files directly in the
// directory (crds/ and samples/ are held by tests of their own), looked up by kind and name, and
// their values as JSON for the in-memory API.
#pragma once

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tessaly::deploy_testing {

struct Manifest {
  std::string file;  // the file name, for messages
  YAML::Node doc;
};

// Every document of every "*.yaml" file of `dir` (not of its subdirectories), files in name order,
// documents in file order; empty documents are left out. A file that does not parse throws
// YAML::Exception with the file's name in front.
std::vector<Manifest> LoadManifests(const std::string& dir);

// The documents of one file (a sample, say), as above.
std::vector<YAML::Node> LoadFile(const std::string& path);

// The manifests of `kind` (and of `name` when it is not empty).
std::vector<const Manifest*> FindAll(const std::vector<Manifest>& all, std::string_view kind,
                                     std::string_view name = {});

// The value under `key`; an undefined node when there is none or `node` is not a mapping
// (yaml-cpp throws on a lookup in an undefined node).
YAML::Node At(const YAML::Node& node, std::string_view key);
// A path of keys, as At one after the other.
YAML::Node At(const YAML::Node& node, std::initializer_list<std::string_view> path);
// The text of a scalar; "<missing>" for anything else.
std::string Text(const YAML::Node& node);
// The texts of a sequence of scalars; empty for anything else.
std::vector<std::string> Texts(const YAML::Node& node);
// The one element of a sequence whose `key` is `value`; undefined when there is not exactly one.
YAML::Node Named(const YAML::Node& sequence, std::string_view value, std::string_view key = "name");

// The JSON value of a YAML node as an API server reads it: quoted scalars are strings, plain ones
// true/false, null/~, integers and decimal numbers where they read so, else strings.
nlohmann::json ToJson(const YAML::Node& node);

}  // namespace tessaly::deploy_testing

#include "cmd/tessaly/root.h"
#include "tests/support/process.h"
#include "utils/error/error.h"

namespace tessaly::deploy_testing {

// The directory of the manifests.
inline const std::string kDeployDir = TESSALY_DEPLOY_DIR;

// The process as the Deployment starts it: initialised as the binary is, the container's args
// applied to the settings store the way the command line is (each "--<option>=<value>" of an option
// the root command defines, parsed for the option's type), and the service account's namespace
// file where the process looks for it (TESSALY_SERVICE_ACCOUNT_DIR, for the life of the object),
// holding `namespace_` as the kubelet writes it for the pod.
class DeployedProcess {
 public:
  explicit DeployedProcess(const std::string& namespace_);
  ~DeployedProcess();
  DeployedProcess(const DeployedProcess&) = delete;
  DeployedProcess& operator=(const DeployedProcess&) = delete;

  // The first arg that is not an option of the root command, or whose value does not parse.
  Error ApplyArgs(const std::vector<std::string>& args);

  cmd::Process& process() { return process_; }
  settings::Store& store() { return process_.cli->Store(); }

 private:
  cmd::Process process_;
  Error bind_error_;
  testing::TempDir account_;
};

}  // namespace tessaly::deploy_testing
