/*
 * Issues a certificate from a fresh CA and has openssl verify it against that CA, once for each
 * loopback name.
 */
#include "tests/support/certs.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace tessaly::testing {
namespace {

TEST(TestCa, IssuesCertificatesThatVerifyForLoopback) {
  TempDir dir;
  Result<TestCa> ca = TestCa::Make(dir.path());
  ASSERT_TRUE(ca.has_value()) << ca.error().Message();
  Result<TestCa::Pair> pair = ca->Issue("server");
  ASSERT_TRUE(pair.has_value()) << pair.error().Message();
  for (const char* host : {"-verify_ip", "-verify_hostname"}) {
    ProcessSpec spec{
        .program = "/usr/bin/openssl",
        .args = {"verify", "-CAfile", ca->ca_cert, host,
                 std::string(host) == "-verify_ip" ? "127.0.0.1" : "localhost", pair->cert}};
    Result<ProcessResult> run = RunProcess(spec);
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  }
}

}  // namespace
}  // namespace tessaly::testing
