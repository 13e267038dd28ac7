// Interoperability with a real DNS server: unbound, started here on loopback ports with a local
// zone only (no recursion, no root hints, no remote control), over udp, tcp and tcp-tls with a
// certificate made for the test.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "resolver/resolver.h"
#include "resolver/test_files.h"

namespace tessaly::resolver {
namespace {

using ::testing::HasSubstr;

// The first executable found wins; an empty result makes SetUp skip the test.
std::string FindUnbound() {
  for (const char* dir : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) {
    const std::string path = std::string(dir) + "/unbound";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A port free for both udp and tcp on 127.0.0.1 right now.
std::uint16_t FreePort() {
  // The kernel picks the udp port and tcp then tries the same number, up to 50 times. Both sockets
  // are closed before the return, so the port is not reserved. 0 means that no common port was
  // found.
  for (int attempt = 0; attempt < 50; ++attempt) {
    int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len);
    int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // getsockname has put the udp socket's port into addr, so this bind asks for that very number.
    const bool ok = ::bind(tcp, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::uint16_t port = ntohs(addr.sin_port);
    ::close(tcp);
    ::close(udp);
    if (ok) return port;
  }
  return 0;
}

// A file that cannot be opened gives an empty string, so this can be used in failure messages
// before a log exists.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Gives each test its own server, directory and certificates. The certificates must exist before
// Start, whose configuration names them, and TearDown stops the server before dir_ is destroyed
// and its files are removed.
class UnboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unbound_ = FindUnbound();
    if (unbound_.empty()) GTEST_SKIP() << "unbound is not installed";
    MakeCertificates();
    // A failed ASSERT returns only from the helper it stands in, so SetUp has to look for the
    // failure itself.
    if (HasFatalFailure()) return;
    // The ports are free when chosen; another process may still take one before unbound binds it,
    // so a start that fails is tried again on new ports.
    for (int attempt = 0; attempt < 3; ++attempt) {
      port_ = FreePort();
      tls_port_ = FreePort();
      ASSERT_NE(port_, 0);
      ASSERT_NE(tls_port_, 0);
      Start();
      if (HasFatalFailure()) return;
      // On false the child has already been reaped, either after its own exit or by Stop at the
      // deadline, so the next attempt leaves no process behind.
      if (WaitUntilServing()) return;
    }
    FAIL() << "unbound did not start:\n" << ReadAll(dir_.path() / "unbound.log");
  }

  // gtest calls this after a skipped or failed SetUp as well; Stop copes with there being no
  // server.
  void TearDown() override { Stop(); }

  void Start() {
    const auto d = dir_.path().string();
    const std::string conf =
        dir_.Write("unbound.conf", Sprintf(R"(server:
  interface: 127.0.0.1@%d
  interface: 127.0.0.1@%d
  interface: 127.0.0.2@%d
  tls-port: %d
  tls-service-key: "%v/server.key"
  tls-service-pem: "%v/server.pem"
  outgoing-interface: 127.0.0.1
  do-not-query-address: 0.0.0.0/0
  do-not-query-localhost: yes
  do-ip4: yes
  do-ip6: no
  do-udp: yes
  do-tcp: yes
  interface-automatic: no
  so-reuseport: no
  num-threads: 1
  username: ""
  chroot: ""
  directory: "%v"
  pidfile: "%v/unbound.pid"
  logfile: ""
  use-syslog: no
  verbosity: 1
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  local-zone: "." refuse
  local-zone: "tessaly.test." static
  local-data: "host.tessaly.test. 60 IN A 10.1.2.3"
  local-data: "two.tessaly.test. 60 IN A 10.1.2.4"
  local-data: "two.tessaly.test. 60 IN A 10.1.2.5"
  local-data: "v6.tessaly.test. 60 IN AAAA fd00::53"
  local-data: "alias.tessaly.test. 60 IN CNAME host.tessaly.test."
  local-data: 'text.tessaly.test. 60 IN TXT "hello"'
  local-data: 'we\.ird.tessaly.test. 60 IN A 10.1.2.6'
remote-control:
  control-enable: no
)",
                                           port_, tls_port_, tls_port_, tls_port_, d, d, d, d));
    const std::string log = (dir_.path() / "unbound.log").string();
    // With -d unbound stays in the foreground, so pid_ is the server itself and waitpid can see it
    // exit.
    std::vector<std::string> args = {unbound_, "-d", "-c", conf};
    std::vector<char*> argv;
    // argv points into the strings of args, which must not change from here on. It is built before
    // the fork, so the child has only system calls left to make.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0) << "cannot start unbound";
    if (pid_ == 0) {
      // The server ends with this test process, however the test ends.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      // A parent that died before the prctl call would never trigger the signal; a changed parent
      // pid shows that case.
      if (::getppid() != parent) ::_exit(1);
      // O_TRUNC gives each attempt a fresh log. O_CLOEXEC closes this descriptor at exec, while
      // its copies on 1 and 2 stay open.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }

  void Stop() {
    // The guard matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  void MakeCertificates() {
    const std::string d = dir_.path().string();
    dir_.Write("server.ext",
               "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
               "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands[] = {
        Sprintf("openssl req -x509 %v -keyout %v/ca.key -out %v/ca.pem -days 1 -subj "
                "/CN=tessaly-test-ca "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign",
                ec, d, d),
        Sprintf(
            "openssl req %v -keyout %v/server.key -out %v/server.csr -subj /CN=tessaly-test-dns",
            ec, d, d),
        Sprintf(
            "openssl x509 -req -in %v/server.csr -CA %v/ca.pem -CAkey %v/ca.key -CAcreateserial "
            "-out %v/server.pem -days 1 -extfile %v/server.ext",
            d, d, d, d, d),
    };
    for (const std::string& cmd : commands) {
      // The output of all three commands is appended to one log, which is shown when a command
      // fails.
      const int rc = std::system((cmd + " >>" + d + "/openssl.log 2>&1").c_str());
      ASSERT_EQ(rc, 0) << cmd << "\n" << ReadAll(dir_.path() / "openssl.log");
    }
  }

  // True once unbound answers over udp and tcp-tls; false when it exited (a port was taken).
  bool WaitUntilServing() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Failures are expected while the server starts, so both queries are repeated until they
      // succeed in the same round.
      auto udp = Resolve("", port_)->Query("host.tessaly.test", kTypeA);
      auto tls = Resolve("tcp-tls", tls_port_)->Query("host.tessaly.test", kTypeA);
      if (udp && tls) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has reaped the child, so the pid is forgotten; Stop must not signal a
        // number that may be reused.
        pid_ = -1;
        return false;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        // Takes the error from a query that failed: with udp answered it must be tls, otherwise it
        // is udp.
        ADD_FAILURE() << "unbound does not answer: " << (udp ? tls.error() : udp.error()).Message()
                      << "\n"
                      << ReadAll(dir_.path() / "unbound.log");
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The ip must be a valid address literal, since the parse result is used unchecked. Without
  // test_ca no CA file is set, and the server's certificate then has to fail verification.
  std::shared_ptr<Resolver> Resolve(const std::string& net, std::uint16_t port,
                                    std::string ip = "127.0.0.1", bool test_ca = true) {
    ClientOptions o;
    o.read_timeout = std::chrono::milliseconds(500);
    if (test_ca) o.ca_file = (dir_.path() / "ca.pem").string();
    return WithConfig(*IpAddress::Parse(ip), port, Client(net, o));
  }

  std::shared_ptr<Resolver> ForProto(const std::string& net) {
    return Resolve(net, net == "tcp-tls" ? tls_port_ : port_);
  }

  testing::TempDir dir_;
  std::string unbound_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  pid_t pid_ = -1;
};

// Flattens records to "TYPE name data" for comparison; the ttl is left out.
std::vector<std::string> Data(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(TypeName(r.type) + " " + r.name + " " + r.data);
  return out;
}

TEST_F(UnboundTest, AnswersOverEveryProtocol) {
  struct Case {
    std::string name;
    RecordType type;
    std::vector<std::string> records;  // in any order
  };
  // The TXT answer is expected in the generic form for record data: 6 bytes, namely the length 05
  // and then "hello" as 68 65 6c 6c 6f. The alias case expects the CNAME alone, without its
  // target's address.
  const Case cases[] = {
      {"host.tessaly.test", kTypeA, {"A host.tessaly.test. 10.1.2.3"}},
      {"two.tessaly.test",
       kTypeA,
       {"A two.tessaly.test. 10.1.2.4", "A two.tessaly.test. 10.1.2.5"}},
      {"v6.tessaly.test", kTypeAAAA, {"AAAA v6.tessaly.test. fd00::53"}},
      {"alias.tessaly.test", kTypeA, {"CNAME alias.tessaly.test. host.tessaly.test."}},
      {"text.tessaly.test", kTypeTXT, {"TXT text.tessaly.test. \\# 6 0568656c6c6f"}},
      {"we\\.ird.tessaly.test", kTypeA, {"A we\\.ird.tessaly.test. 10.1.2.6"}},
      // A name that does not exist: no records and no error.
      {"missing.tessaly.test", kTypeA, {}},
  };
  for (const std::string net : {"udp", "tcp", "tcp-tls"}) {
    auto resolver = ForProto(net);
    for (const Case& c : cases) {
      auto records = resolver->Query(c.name, c.type);
      ASSERT_TRUE(records) << net << " " << c.name << ": " << records.error().Message();
      EXPECT_THAT(Data(*records), ::testing::UnorderedElementsAreArray(c.records))
          << net << " " << c.name;
    }
  }
}

// The three failing setups are followed by one that works against the same server, which shows
// that they did not fail because the server was down.
TEST_F(UnboundTest, TlsServerMustBeVerified) {
  auto untrusted = Resolve("tcp-tls", tls_port_, "127.0.0.1", /*test_ca=*/false);
  auto r = untrusted->Query("host.tessaly.test", kTypeA);
  ASSERT_FALSE(r) << "the test CA is not in the system store";
  EXPECT_THAT(r.error().Message(),
              HasSubstr(Sprintf("dial tcp-tls 127.0.0.1:%d: tls: failed to verify certificate",
                                tls_port_)));

  // The same server and the trusted CA, so the address is the one thing that can fail
  // verification.
  auto other_ip = Resolve("tcp-tls", tls_port_, "127.0.0.2");
  auto wrong = other_ip->Query("host.tessaly.test", kTypeA);
  ASSERT_FALSE(wrong) << "the certificate names 127.0.0.1 only";
  EXPECT_THAT(wrong.error().Message(), HasSubstr("tls: failed to verify certificate"));

  auto plain = Resolve("tcp", tls_port_);
  EXPECT_FALSE(plain->Query("host.tessaly.test", kTypeA)) << "plain tcp to the TLS port";

  auto ok = Resolve("tcp-tls", tls_port_);
  EXPECT_TRUE(ok->Query("host.tessaly.test", kTypeA)) << "the same server with the test CA";
}

TEST_F(UnboundTest, NamesOutsideTheLocalZoneAreRefusedNotFetched) {
  auto r = ForProto("udp")->Query("example.org", kTypeA);
  // The refusal arrives as a successful query with no records, just like the missing name in the
  // test above.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace tessaly::resolver
