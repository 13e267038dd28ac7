/*
 * Runs small system programs to check captured output, the time limit and stopping by signal.
 */
#include "tests/support/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tessaly::testing {
namespace {

TEST(RunProcess, CollectsOutputExitCodeAndEnvironment) {
  // cat finishes only at end of input, so this also shows that stdin is closed after the data.
  auto r = RunProcess({.program = "/bin/sh",
                       .args = {"-c", "echo out; echo err >&2; echo \"$FOO\"; cat; exit 3"},
                       .env = {{"FOO", "bar"}},
                       .stdin_data = "piped"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->out, "out\nbar\npiped");
  EXPECT_EQ(r->err, "err\n");
}

TEST(RunProcess, KillsAfterTheTimeLimit) {
  // The limit of 200 ms is far below the 30 s sleep, so the kill must end it.
  auto r = RunProcess(
      {.program = "/bin/sleep", .args = {"30"}, .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->signal, SIGKILL);
}

TEST(BackgroundProcess, StopsWithSignal) {
  TempDir dir;
  auto p = BackgroundProcess::Start({.program = "/bin/sleep", .args = {"30"}}, dir.path() + "/log");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Running());
  ProcessResult r = p->Stop(SIGTERM, std::chrono::seconds(5));
  // Ending by SIGTERM itself shows that the SIGKILL fallback was not needed.
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_FALSE(p->Running());
}

}  // namespace
}  // namespace tessaly::testing
