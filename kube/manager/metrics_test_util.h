// Test helper: judges an exposition with `promtool check metrics` (Debian package prometheus).
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/process.h"

namespace tessaly::kube::manager_testing {

// promtool's complaints about `exposition`; empty when it accepts it. A missing promtool is a
// complaint too, so a test never passes without the check.
inline std::string Promtool(const std::string& exposition) {
  if (!std::filesystem::exists("/usr/bin/promtool")) {
    return "promtool is missing: install the Debian package prometheus (scripts/packages.txt)";
  }
  tessaly::testing::ProcessSpec spec;
  spec.program = "/usr/bin/promtool";
  spec.args = {"check", "metrics"};
  spec.stdin_data = exposition;
  Result<tessaly::testing::ProcessResult> run = tessaly::testing::RunProcess(spec);
  if (!run) return run.error().Message();
  if (run->exit_code != 0) return "promtool: " + run->out + run->err;
  return "";
}

}  // namespace tessaly::kube::manager_testing
