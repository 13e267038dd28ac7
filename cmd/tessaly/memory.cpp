#include "cmd/tessaly/memory.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tessaly::cmd {

namespace {
constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
}  // namespace

void SetUpAllocator(const std::string& program, const std::vector<std::string>& args) {
  if (std::getenv(kTunablesVariable) != nullptr || args.empty()) return;
  const std::string tunables(kAllocatorTunables);
  if (::setenv(kTunablesVariable, tunables.c_str(), 1) != 0) return;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // Not run again: the process goes on with the allocator as it is, and the environment as it was.
  ::unsetenv(kTunablesVariable);
}

void SetUpAllocator() {
  if (std::getenv(kTunablesVariable) != nullptr) return;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return;
  // Each argument ends with a NUL, an empty one too.
  std::vector<std::string> args;
  std::string::size_type start = 0;
  while (start < cmdline.size()) {
    const std::string::size_type end = cmdline.find('\0', start);
    if (end == std::string::npos) {
      args.push_back(cmdline.substr(start));
      break;
    }
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  SetUpAllocator("/proc/self/exe", args);
}

}  // namespace tessaly::cmd
