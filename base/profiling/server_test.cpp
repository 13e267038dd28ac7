/*
 * Tests the profiling server from the outside, over loopback connections to a server running in
 * the same process. The fixture starts one on a free port before each of its tests; Fetch opens a
 * connection, sends a single request and reads to the end, and the tests check status and content.
 * Because client, server and profiler share the process, a test can look up its own functions,
 * burn CPU for samples and ask the profiler library whether it is on. The last tests do without
 * the fixture and check what Start reports for addresses it cannot listen on.
 */
#include "base/profiling/server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaly::profiling {

// Exported from the test binary so that the symbol route can find it by name; a few instructions
// long, so that an address inside it can be looked up too.
volatile int profiling_test_sink = 0;
__attribute__((noinline)) void ProfilingTestMarker() {
  for (int i = 0; i < 3; ++i) profiling_test_sink = profiling_test_sink + i;
}

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;  // 0: no HTTP answer
  std::string head;
  std::string body;
};

// Returns a connected loopback socket that the caller closes, or -1 when nothing accepts. The
// receive limit turns a server that never answers into a failed check instead of a test that
// hangs.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval limit{.tv_sec = 90, .tv_usec = 0};  // longer than any profile a test asks for
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Ends on an orderly close, a reset and the receive limit alike, so the caller sees only what
// arrived up to then.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// One HTTP/1.1 request over a fresh loopback connection, read until the server closes it.
Reply Fetch(int port, std::string_view path, std::string_view method = "GET",
            std::string_view body = {}) {
  const int fd = Connect(port);
  if (fd < 0) return {};
  std::string request = std::string(method) + " " + std::string(path) +
                        " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n";
  if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const std::string raw = ReadAll(fd);
  ::close(fd);
  Reply reply;
  const auto end = raw.find("\r\n\r\n");
  // An answer without a full header keeps status 0, which is how a cut connection shows in the
  // tests.
  if (!raw.starts_with("HTTP/1.1 ") || end == std::string::npos) return reply;
  // The status line begins like "HTTP/1.1 200": nine characters up to and including the space,
  // then three digits.
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  return reply;
}

bool PortOpen(int port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The profiler's library is loaded by the first profile; before that nothing runs.
bool ProfilerRunning() {
  // RTLD_NOLOAD gives a handle only when the library is already in the process, so asking does not
  // load it. The handle still counts as a reference and is closed below.
  void* library = ::dlopen(TESSALY_PROFILER_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  const auto state_of = reinterpret_cast<decltype(&::ProfilerGetCurrentState)>(
      ::dlsym(library, "ProfilerGetCurrentState"));
  ProfilerState state{};
  if (state_of != nullptr) state_of(&state);
  ::dlclose(library);
  return state.enabled != 0;
}

// Keeps a CPU busy so that a profile has samples to take.
class Burner {
 public:
  Burner()
      : thread_([this] {
          // volatile makes each step a real load and store, so the loop uses CPU time rather than
          // being reduced.
          volatile std::uint64_t x = 0;
          while (!stop_) x = x + 1;
        }) {}
  ~Burner() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_, because members are initialised in this order and the thread reads
  // the flag at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProfilingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  // The ASSERT macros return from this function only. gtest skips the test body after a fatal
  // failure in SetUp, but a test that calls Start itself runs on.
  void Start(ServerOptions options) {
    server_ = Server::Start("127.0.0.1:0", std::move(options));
    ASSERT_FALSE(server_->ServeError()) << server_->ServeError().Message();
    ASSERT_GT(server_->Port(), 0);
    port_ = server_->Port();
  }

  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ProfilingServerTest, RoutesAnswerWithTheirStatusAndContent) {
  struct Case {
    std::string path;
    int status;
    std::string contains;
  };
  // The heap route appears twice to check for an allocator figure and a kernel figure in the same
  // page. The last rows cover paths outside the prefix: without its final slash, "/debug/pprof" is
  // already a plain 404.
  const Case cases[] = {
      {"/debug/pprof/", 200, "<a href=\"profile\">profile</a>"},
      {"/debug/pprof/heap", 200, "in_use_bytes: "},
      {"/debug/pprof/heap", 200, "VmRSS:"},
      {"/debug/pprof/goroutine", 200, "threads: "},
      {"/debug/pprof/threadcreate", 200, "threads: "},
      {"/debug/pprof/allocs", 501, "not sampled"},
      {"/debug/pprof/block", 501, "not recorded"},
      {"/debug/pprof/mutex", 501, "not recorded"},
      {"/debug/pprof/trace?seconds=1", 501, "not available"},
      {"/debug/pprof/profile?seconds=0", 400, "invalid seconds \"0\""},
      {"/debug/pprof/profile?seconds=1.5", 400, "whole number of seconds"},
      {"/debug/pprof/profile?seconds=", 400, "invalid seconds"},
      {"/debug/pprof/unknown", 404, "Unknown profile"},
      {"/debug/pprof/heap/more", 404, "404 page not found"},
      {"/debug/pprof", 404, "404 page not found"},
      {"/", 404, "404 page not found"},
      {"/metrics", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply reply = Fetch(port_, c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_THAT(reply.body, HasSubstr(c.contains));
  }
}

TEST_F(ProfilingServerTest, CommandLineIsTheArgumentsSeparatedByNul) {
  std::string expected;
  // gtest's copy still holds the flags that it removes from argv, as does the command line the
  // kernel keeps. NUL goes between arguments only, so none follows the last.
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (!expected.empty()) expected += '\0';
    expected += arg;
  }
  const Reply reply = Fetch(port_, "/debug/pprof/cmdline");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, expected);
}

TEST_F(ProfilingServerTest, ThreadListShowsEveryThreadWithNameAndState) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // Waits on the condition so that it is alive while the list is fetched. Its name holds brackets
  // and spaces, which must not confuse the name column of the list.
  std::thread probe([&] {
    ::pthread_setname_np(::pthread_self(), "probe (x) y");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  });
  std::string body;
  for (int i = 0; i < 200 && !body.contains("probe (x) y"); ++i) {  // until the name is set
    body = Fetch(port_, "/debug/pprof/goroutine").body;
  }
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  probe.join();
  EXPECT_THAT(body,
              ::testing::ContainsRegex("\n[0-9]+ [SR] \\((sleeping|running)\\) probe \\(x\\) y\n"));
  // On Linux the main thread's id equals the process id, so it must have a line too.
  EXPECT_THAT(body, ::testing::ContainsRegex("\n" + std::to_string(::getpid()) + " "));
}

TEST_F(ProfilingServerTest, SymbolLookup) {
  const auto marker = reinterpret_cast<std::uintptr_t>(&ProfilingTestMarker);
  const auto libc = reinterpret_cast<std::uintptr_t>(&::getpid);
  const auto hex = [](std::uintptr_t v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%jx", static_cast<std::uintmax_t>(v));
    return std::string(buf);
  };

  EXPECT_EQ(Fetch(port_, "/debug/pprof/symbol").body, "num_symbols: 1\n");

  // Unknown words, zero and an address in no function give no line.
  const std::string request =
      hex(marker) + "+" + hex(marker + 1) + "+zz+0+0x10+" + hex(libc) + "\n";
  // Six words go in and three lines come out. Each line repeats the address as asked, so marker +
  // 1 keeps its own value though it names the same function.
  const Reply reply = Fetch(port_, "/debug/pprof/symbol", "POST", request);
  EXPECT_EQ(reply.status, 200);
  // The C library names getpid by one of its aliases.
  EXPECT_THAT(reply.body, ::testing::MatchesRegex(
                              "num_symbols: 1\n" + hex(marker) +
                              " tessaly::profiling::ProfilingTestMarker\\(\\)\n" + hex(marker + 1) +
                              " tessaly::profiling::ProfilingTestMarker\\(\\)\n" + hex(libc) +
                              " (__)?getpid\n"));

  // 2 << 20 is 2,097,152 bytes, twice the server's body limit of 1 << 20, so 413 comes back and no
  // symbol lines.
  const Reply too_large = Fetch(port_, "/debug/pprof/symbol", "POST", std::string(2 << 20, '0'));
  EXPECT_EQ(too_large.status, 413);
}

// The gperftools CPU profile header: five words, 0, 3 (header size), 0 (version), the sampling
// period in microseconds, 0.
void ExpectCpuProfile(const std::string& body) {
  ASSERT_GE(body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[5];
  // Copied because the string's buffer need not be aligned for words; the size check above covers
  // the 40 bytes read on a 64-bit machine.
  std::memcpy(header, body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // The memory map of the process follows the samples, so a reader can symbolise them.
  EXPECT_THAT(body, HasSubstr("base_profiling_test"));
}

TEST_F(ProfilingServerTest, CpuProfileOfOneSecond) {
  // The profiler samples by CPU time used, so an idle process would give a profile with few or no
  // samples.
  Burner burner;
  const Reply reply = Fetch(port_, "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_THAT(reply.head, HasSubstr("application/octet-stream"));
  ExpectCpuProfile(reply.body);
  // The profiler is off again and its file gone, so the next profile can start.
  EXPECT_FALSE(ProfilerRunning());
  EXPECT_EQ(Fetch(port_, "/debug/pprof/profile?seconds=1").status, 200);
}

TEST_F(ProfilingServerTest, LongerProfileThanTheCapGetsTheCap) {
  server_.reset();
  Start({.max_profile_duration = 1s});
  const auto begin = std::chrono::steady_clock::now();
  const Reply reply = Fetch(port_, "/debug/pprof/profile?seconds=3600");
  ASSERT_EQ(reply.status, 200) << reply.body;
  ExpectCpuProfile(reply.body);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  // So does an absent duration (the default of 30 s is over the cap) and an absurd one.
  EXPECT_EQ(Fetch(port_, "/debug/pprof/profile").status, 200);
  // Far more than 64 bits hold: a number that overflows must be cut to the cap and not refused as
  // malformed.
  EXPECT_EQ(Fetch(port_, "/debug/pprof/profile?seconds=99999999999999999999999").status, 200);
}

TEST_F(ProfilingServerTest, OneProfileAtATimeAndCloseEndsItAtOnce) {
  Reply first;
  const auto begin = std::chrono::steady_clock::now();
  // Runs on its own thread because Fetch blocks until the profile ends. The loop below waits until
  // the profiler is on, so the second request is sure to find it taken.
  std::thread running([&] { first = Fetch(port_, "/debug/pprof/profile?seconds=60"); });
  while (!ProfilerRunning()) std::this_thread::sleep_for(5ms);

  const Reply second = Fetch(port_, "/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 409);
  EXPECT_THAT(second.body, HasSubstr("already being taken"));

  EXPECT_FALSE(server_->Close());
  running.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
  // Either 503, if the answer still got out, or 0 when the connection was cut first.
  EXPECT_NE(first.status, 200);  // cut off: no half profile passed off as a whole one
  EXPECT_FALSE(ProfilerRunning());
}

TEST_F(ProfilingServerTest, CloseShutsListenerAndIdleConnectionsAtOnce) {
  const int idle = Connect(port_);  // connected, never sends a request
  ASSERT_GE(idle, 0);
  std::this_thread::sleep_for(50ms);  // let the server take it up

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->Close());
  // The request wait would otherwise last the whole read time-out of 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4s);
  EXPECT_EQ(ReadAll(idle), "");
  ::close(idle);
  EXPECT_FALSE(PortOpen(port_));
  EXPECT_FALSE(server_->Close());  // again: nothing to do
  EXPECT_FALSE(server_->ServeError());
}

TEST(ProfilingServerStartTest, AddressInUseIsReportedAndTheServerStillCloses) {
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port; holding it makes the server's bind
  // fail.
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  std::vector<std::string> reported;
  // Failing to listen runs the callback inside Start on this thread, so reported needs no lock.
  auto server = Server::Start(
      address, {.on_serve_error = [&](const Error& err) { reported.push_back(err.Message()); }});
  EXPECT_EQ(server->Address(), address);
  EXPECT_EQ(server->Port(), 0);
  EXPECT_EQ(server->ServeError().Message(),
            "listen tcp " + address + ": bind: address already in use");
  EXPECT_THAT(reported, ::testing::ElementsAre(server->ServeError().Message()));
  EXPECT_FALSE(server->Close());
  ::close(taken);
}

TEST(ProfilingServerStartTest, MalformedAddressesAreErrors) {
  struct Case {
    std::string address;
    std::string error;
  };
  // 65536 has five digits and fails only the range test, while "-1" and "http" fail the digit
  // test. "::1:10001" splits at its last colon and leaves the host "::1", which needs brackets.
  const Case cases[] = {
      {"localhost", "listen tcp localhost: missing port in address"},
      {"", "listen tcp : missing port in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp 127.0.0.1:-1: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port"},
      {"::1:10001", "listen tcp ::1:10001: malformed address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto server = Server::Start(c.address);
    EXPECT_EQ(server->ServeError().Message(), c.error);
    EXPECT_FALSE(server->Close());
  }
}

}  // namespace
}  // namespace tessaly::profiling
