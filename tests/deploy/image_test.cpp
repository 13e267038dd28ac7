// The image of the Dockerfile, held to the release binary and to the Deployment that runs it: the
// runtime stage installs the Debian package of every shared library the binary links, is built on
// the Debian release the binary was built on, and runs the binary as the Deployment's user with
// the Deployment's args alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/deploy/manifests.h"
#include "tests/support/process.h"

namespace tessaly {
namespace {

using deploy_testing::At;
using deploy_testing::Text;
using deploy_testing::Texts;

const std::string kDockerfile = TESSALY_DOCKERFILE;
// The release tree `make release` builds; `make test` names its binary in E2E_TESSALY_BINARY.
const std::string kReleaseBinary = TESSALY_RELEASE_BINARY;

// Packages the base image has in any case: the C library (and the loader) of every program.
const std::set<std::string> kGiven = {"libc6"};

struct Instruction {
  std::string keyword;  // upper case
  std::string rest;     // continuation lines joined
};

struct Stage {
  std::string base;
  std::string name;
  std::vector<Instruction> instructions;
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The stages of a Dockerfile in order: comment lines are dropped (in continuations too), a line
// ending in a backslash continues on the next.
std::vector<Stage> ParseDockerfile(const std::string& text) {
  std::vector<std::string> logical;
  std::istringstream in(text);
  std::string pending;
  bool continued = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const bool more = line.back() == '\\';
    if (more) line.pop_back();
    pending += (continued ? " " : "") + line;
    continued = more;
    if (!more) {
      logical.push_back(pending);
      pending.clear();
    }
  }
  if (!pending.empty()) logical.push_back(pending);

  std::vector<Stage> stages;
  for (const std::string& line : logical) {
    std::vector<std::string> words = Words(line);
    Instruction ins{Upper(words[0]), ""};
    const auto at = line.find(words[0]) + words[0].size();
    const auto rest = line.find_first_not_of(" \t", at);
    if (rest != std::string::npos) ins.rest = line.substr(rest);
    if (ins.keyword == "FROM") {
      Stage stage;
      std::vector<std::string> from = Words(ins.rest);
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i].starts_with("--")) continue;
        if (stage.base.empty()) {
          stage.base = from[i];
        } else if (Upper(from[i]) == "AS" && i + 1 < from.size()) {
          stage.name = from[i + 1];
        }
      }
      stages.push_back(stage);
    } else if (!stages.empty()) {
      stages.back().instructions.push_back(ins);
    }
  }
  return stages;
}

// The packages named after `apt-get install` in the RUN instructions of `stage`, up to the end
// of each command.
std::set<std::string> AptInstalls(const Stage& stage) {
  std::set<std::string> packages;
  for (const Instruction& ins : stage.instructions) {
    if (ins.keyword != "RUN") continue;
    const std::vector<std::string> words = Words(ins.rest);
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
      if (words[i] != "apt-get") continue;
      std::size_t j = i + 1;
      while (j < words.size() && words[j].starts_with("-")) ++j;
      if (j >= words.size() || words[j] != "install") continue;
      for (++j; j < words.size(); ++j) {
        std::string w = words[j];
        if (w == "&&" || w == "||" || w == ";" || w == "|") break;
        const bool last = w.ends_with(";");
        if (last) w.pop_back();
        if (!w.empty() && !w.starts_with("-")) packages.insert(w);
        if (last) break;
      }
    }
  }
  return packages;
}

// The packages of `needed` that the last stage of the Dockerfile does not install and the base
// image does not have.
std::vector<std::string> MissingPackages(const std::string& dockerfile,
                                         const std::set<std::string>& needed) {
  const std::vector<Stage> stages = ParseDockerfile(dockerfile);
  if (stages.empty()) return {needed.begin(), needed.end()};
  const std::set<std::string> installed = AptInstalls(stages.back());
  std::vector<std::string> missing;
  for (const std::string& p : needed) {
    if (!installed.contains(p) && !kGiven.contains(p)) missing.push_back(p);
  }
  return missing;
}

TEST(Image, MissingPackagesCountOnlyTheRuntimeStage) {
  constexpr const char* kTwoStages =
      "FROM debian:12 AS build\n"
      "RUN apt-get update && apt-get install -y libssl3 libre2-9\n"
      "# apt-get install libfmt9\n"
      "FROM debian:12-slim AS runtime\n"
      "RUN apt-get update \\\n"
      "    && apt-get install -y --no-install-recommends \\\n"
      "       # the TLS library\n"
      "       libssl3 \\\n"
      "       libyaml-cpp0.7; rm -rf /var/lib/apt/lists/*\n";
  struct Case {
    std::string name;
    std::set<std::string> needed;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"installed across continuation and comment lines", {"libssl3", "libyaml-cpp0.7"}, {}},
      {"installed by the build stage only", {"libssl3", "libre2-9"}, {"libre2-9"}},
      {"named in a comment only", {"libfmt9"}, {"libfmt9"}},
      {"a word after the command's end", {"rm"}, {"rm"}},
      {"the C library of the base image", {"libc6"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MissingPackages(kTwoStages, c.needed), c.missing) << c.name;
  }
  // A runtime stage that installs nothing has only the base image's packages.
  EXPECT_EQ(MissingPackages("FROM debian:12-slim\n", {"libssl3"}),
            std::vector<std::string>{"libssl3"});
}

// The release binary: the one `make test` names, else the release tree's when it is built.
std::string ReleaseBinary() {
  const char* named = std::getenv("E2E_TESSALY_BINARY");
  if (named != nullptr && *named != '\0') return named;
  return ::access(kReleaseBinary.c_str(), X_OK) == 0 ? kReleaseBinary : std::string();
}

std::string RunTool(const std::string& program, const std::vector<std::string>& args, int& code) {
  testing::ProcessSpec run_args;
  run_args.program = program;
  run_args.args = args;
  run_args.env = {{"LC_ALL", "C"}};
  Result<testing::ProcessResult> run = testing::RunProcess(run_args);
  if (!run) {
    ADD_FAILURE() << program << ": " << run.error().Message();
    code = -1;
    return {};
  }
  code = run->exit_code;
  return run->out;
}

// The Debian package that holds the file at `path` (its architecture left off); empty when none
// does. The loader names a library by the path it found it at, which on a merged /usr is not
// always the one the package lists, so the other half of the merge and the file's real path are
// asked too.
std::string PackageOf(const std::string& path) {
  std::vector<std::string> candidates = {path};
  auto other_half = [](const std::string& p) {
    return p.starts_with("/usr/") ? p.substr(4) : "/usr" + p;
  };
  candidates.push_back(other_half(path));
  std::error_code ec;
  const std::string real = std::filesystem::canonical(path, ec).string();
  if (!ec) {
    candidates.push_back(real);
    candidates.push_back(other_half(real));
  }
  for (const std::string& candidate : candidates) {
    int code = 0;
    const std::string out = RunTool(DPKG_QUERY_BINARY, {"-S", candidate}, code);
    if (code != 0) continue;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("diversion ")) continue;
      const auto end = line.find(": ");
      if (end == std::string::npos) continue;
      std::string package = line.substr(0, end);
      // "a, b: path" when several packages hold it; the first is enough.
      package = package.substr(0, package.find(','));
      return package.substr(0, package.find(':'));
    }
  }
  return {};
}

TEST(Image, RuntimeStageInstallsThePackagesOfTheReleaseBinarysLibraries) {
  const std::string binary = ReleaseBinary();
  if (binary.empty()) {
    GTEST_SKIP() << "no release binary: `make test` names it, or build it with `make release`";
  }
  int code = 0;
  const std::string listed = RunTool(LDD_BINARY, {binary}, code);
  ASSERT_EQ(code, 0) << "ldd " << binary << ":\n" << listed;

  std::map<std::string, std::string> package_of;  // library path → package
  std::istringstream lines(listed);
  for (std::string line; std::getline(lines, line);) {
    // "\tlibssl.so.3 => /lib/x86_64-linux-gnu/libssl.so.3 (0x...)", "\t/lib64/ld-linux... (0x...)"
    // or "\tlinux-vdso.so.1 (0x...)", which the kernel maps.
    ASSERT_EQ(line.find("not found"), std::string::npos) << line;
    std::vector<std::string> words = Words(line);
    std::string path;
    if (words.size() >= 3 && words[1] == "=>") {
      path = words[2];
    } else if (!words.empty() && words[0].starts_with("/")) {
      path = words[0];
    }
    if (path.empty()) continue;
    package_of[path] = PackageOf(path);
    EXPECT_FALSE(package_of[path].empty()) << path << " belongs to no Debian package";
  }
  ASSERT_FALSE(package_of.empty()) << listed;

  std::set<std::string> needed;
  for (const auto& [path, package] : package_of) {
    if (!package.empty()) needed.insert(package);
  }
  const std::vector<std::string> missing =
      MissingPackages(testing::ReadWholeFile(kDockerfile), needed);
  for (const std::string& package : missing) {
    std::string libraries;
    for (const auto& [path, p] : package_of) {
      if (p == package) libraries += " " + path;
    }
    ADD_FAILURE() << "the runtime stage does not install " << package << " (" << libraries.substr(1)
                  << ")";
  }
}

TEST(Image, RunsTheBinaryAsTheDeploymentDoes) {
  const std::vector<Stage> stages = ParseDockerfile(testing::ReadWholeFile(kDockerfile));
  ASSERT_GE(stages.size(), 2U);
  const Stage& runtime = stages.back();
  // The libraries the binary was linked against are those of the build stage's release.
  EXPECT_EQ(runtime.base, "debian:12-slim");
  const auto build = std::find_if(stages.begin(), stages.end() - 1,
                                  [](const Stage& s) { return s.base == "debian:12"; });
  ASSERT_NE(build, stages.end() - 1) << "no build stage on debian:12";

  std::vector<deploy_testing::Manifest> all;
  ASSERT_NO_THROW(all = deploy_testing::LoadManifests(deploy_testing::kDeployDir));
  const std::vector<const deploy_testing::Manifest*> deployments =
      deploy_testing::FindAll(all, "Deployment", "tessaly");
  ASSERT_EQ(deployments.size(), 1U);
  const YAML::Node pod = At(deployments[0]->doc, {"spec", "template", "spec"});
  const YAML::Node container = deploy_testing::Named(At(pod, "containers"), "tessaly");
  ASSERT_TRUE(container.IsDefined());

  // The container's own securityContext wins over the pod's.
  auto security = [&](std::string_view key) {
    const YAML::Node own = At(container, {"securityContext", key});
    return Text(own.IsDefined() ? own : At(pod, {"securityContext", key}));
  };
  std::string user;
  std::vector<std::string> entrypoint;
  std::vector<std::string> copied_to;
  for (const Instruction& ins : runtime.instructions) {
    if (ins.keyword == "USER") user = ins.rest;
    if (ins.keyword == "ENTRYPOINT") {
      YAML::Node exec = YAML::Load(ins.rest);  // the exec form is a JSON array
      ASSERT_TRUE(exec.IsSequence()) << "ENTRYPOINT " << ins.rest << " is not in the exec form";
      entrypoint = Texts(exec);
    }
    if (ins.keyword == "COPY" && ins.rest.find("--from=" + build->name) != std::string::npos) {
      copied_to.push_back(Words(ins.rest).back());
    }
  }
  // Numeric, so that the kubelet can check runAsNonRoot against the image's user.
  EXPECT_EQ(user, security("runAsUser") + ":" + security("runAsGroup"));

  const std::vector<std::string> command = Texts(At(container, "command"));
  if (!command.empty()) {
    EXPECT_EQ(entrypoint, command);
  } else {
    // The Deployment gives only args: the entry point is the binary, whose root command is the
    // daemon the args configure (a word more would be taken for a sub-command).
    ASSERT_EQ(entrypoint.size(), 1U);
    EXPECT_NE(std::find(copied_to.begin(), copied_to.end(), entrypoint[0]), copied_to.end())
        << entrypoint[0] << " is not copied from the build stage";
    EXPECT_TRUE(entrypoint[0].ends_with("/tessaly")) << entrypoint[0];
  }
}

}  // namespace
}  // namespace tessaly
