#include "cmd/tessaly/memory.h"

#include <unistd.h>

#include <cstddef>
#include <cstdlib>

#include "utils/file/file.h"

namespace tessaly::cmd {

namespace {

constexpr const char* kTunablesVariable = "GLIBC_TUNABLES";
constexpr std::size_t kCommandLineLimit = 4 << 20;  // above the kernel's limit of the arguments

// A sanitizer build brings an allocator of its own, which reads no such settings.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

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
  if (kOwnAllocator || std::getenv(kTunablesVariable) != nullptr) return;
  const Result<std::string> read = file::ReadFile("/proc/self/cmdline", kCommandLineLimit);
  if (!read) return;
  const std::string& cmdline = *read;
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
