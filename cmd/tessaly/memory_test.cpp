// The allocator's set-up: the process runs itself again with the allocator's settings in its
// environment, unless the environment has some already. Each case runs in a child process.
#include "cmd/tessaly/memory.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tests/support/process.h"

namespace tessaly::cmd {
namespace {

namespace support = ::tessaly::testing;

TEST(SetUpAllocatorTest, RunsAgainWithTheTunablesUnlessTheEnvironmentHasSome) {
  struct Case {
    const char* name;
    std::optional<std::string> tunables;   // GLIBC_TUNABLES of the child; none: unset
    std::string program;                   // the program run again
    std::optional<std::string> want_file;  // what the program run again wrote; none: not run
    int want_status;
  };
  const Case cases[] = {
      {"unset: run again with the settings", std::nullopt, "/bin/sh",
       std::string(kAllocatorTunables), 0},
      {"an operator's settings are kept", "glibc.malloc.arena_max=4", "/bin/sh", std::nullopt, 7},
      {"set and empty: kept as well", "", "/bin/sh", std::nullopt, 7},
      {"a program that cannot run: go on as before", std::nullopt, "/nonexistent/tessaly",
       std::nullopt, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string out = dir.path() + "/tunables";
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      if (c.tunables) {
        ::setenv("GLIBC_TUNABLES", c.tunables->c_str(), 1);
      } else {
        ::unsetenv("GLIBC_TUNABLES");
      }
      SetUpAllocator(c.program, {"sh", "-c", "printf %s \"$GLIBC_TUNABLES\" > \"$0\"", out});
      // Not run again: the environment is as it was.
      const char* now = std::getenv("GLIBC_TUNABLES");
      const bool same = c.tunables ? now != nullptr && *c.tunables == now : now == nullptr;
      ::_exit(same ? 7 : 8);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.want_status);
    EXPECT_EQ(support::ReadWholeFile(out), c.want_file.value_or(""));
  }
}

// The C library ignores a setting it does not know, or one out of its range, without a word: the
// dynamic loader lists the settings in force under the environment the program runs itself with,
// and each of the program's shows there with its value.
TEST(SetUpAllocatorTest, TheCLibraryTakesEverySetting) {
  const std::string loader = "/lib64/ld-linux-x86-64.so.2";
  if (::access(loader.c_str(), X_OK) != 0) GTEST_SKIP() << "no dynamic loader at " << loader;
  Result<support::ProcessResult> listed =
      support::RunProcess({.program = loader,
                           .args = {"--list-tunables"},
                           .env = {{"GLIBC_TUNABLES", std::string(kAllocatorTunables)}}});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  ASSERT_EQ(listed->exit_code, 0) << listed->err;
  const std::string out = "\n" + listed->out;
  const std::string tunables(kAllocatorTunables);
  std::string::size_type start = 0;
  while (start < tunables.size()) {
    std::string::size_type end = tunables.find(':', start);
    if (end == std::string::npos) end = tunables.size();
    const std::string setting = tunables.substr(start, end - start);
    start = end + 1;
    SCOPED_TRACE(setting);
    const std::string::size_type eq = setting.find('=');
    ASSERT_NE(eq, std::string::npos);
    const std::string name = setting.substr(0, eq);
    const unsigned long long value = std::stoull(setting.substr(eq + 1));
    const std::string::size_type at = out.find("\n" + name + ": ");
    ASSERT_NE(at, std::string::npos) << out;
    // The loader writes the value in hexadecimal ("0x20000") or in decimal.
    const std::string shown = out.substr(at + 1 + name.size() + 2, 24);
    EXPECT_EQ(std::stoull(shown, nullptr, 0), value) << shown;
  }
}

}  // namespace
}  // namespace tessaly::cmd
