// tessaly against the local API server through a relay that can make its connections go dead:
// a watch whose connection freezes is noticed and resumed; and the API server outlasts clients
// that hold connections open without finishing a request.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_fixture.h"

namespace tessaly::e2e {
namespace {

using ::testing::HasSubstr;

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP relay from a loopback port of its own to the API server, a thread per connection.
// Freeze() makes every connection open at that moment go dead: nothing passes either way any
// more and nothing is closed, as on a network path that stopped answering. Later connections
// pass as before.
class FreezingRelay {
 public:
  explicit FreezingRelay(int target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(listener_, 64) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    accepting_ = std::jthread([this](std::stop_token stop) { Accept(stop); });
  }
  ~FreezingRelay() {
    accepting_.request_stop();
    accepting_.join();
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      c->thread.request_stop();
      c->thread.join();
      ::close(c->client);
      ::close(c->server);
    }
    ::close(listener_);
  }
  int Port() const { return port_; }

  // Freezes the connections open now; how many they are.
  std::size_t Freeze() {
    std::lock_guard lock(mu_);
    std::size_t frozen = 0;
    for (auto& c : connections_) {
      if (c->open && !c->frozen.exchange(true)) ++frozen;
    }
    return frozen;
  }
  std::size_t Accepted() const { return accepted_.load(); }

 private:
  struct Connection {
    int client = -1;
    int server = -1;
    std::atomic<bool> frozen{false};
    std::atomic<bool> open{true};
    std::jthread thread;
  };

  void Accept(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      const int server = ConnectLoopback(target_port_);
      if (server < 0) {
        ::close(client);
        continue;
      }
      ++accepted_;
      auto c = std::make_unique<Connection>();
      c->client = client;
      c->server = server;
      Connection* raw = c.get();
      c->thread = std::jthread([raw](std::stop_token s) { Relay(*raw, s); });
      std::lock_guard lock(mu_);
      connections_.push_back(std::move(c));
    }
  }

  // Copies both ways until either side closes (or, frozen, until the end of the relay).
  static void Relay(Connection& c, const std::stop_token& stop) {
    char buf[16384];
    while (!stop.stop_requested()) {
      if (c.frozen) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      pollfd p[2] = {{c.client, POLLIN, 0}, {c.server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (c.frozen) continue;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        const int from = i == 0 ? c.client : c.server;
        const int to = i == 0 ? c.server : c.client;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
          ::shutdown(c.client, SHUT_RDWR);
          ::shutdown(c.server, SHUT_RDWR);
          c.open = false;
          return;
        }
      }
    }
  }

  const int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> connections_;
  std::jthread accepting_;
};

class WatchEndToEnd : public EndToEndTest {
 protected:
  // Bookmarks every second, so that a healthy quiet watch shows life well within the short idle
  // limit the tests give tessaly.
  void SetUp() override { StartCluster(Samples::kAll, {"--bookmark-interval", "1s"}); }

  // A kubeconfig like the environment's that reaches the server on `port`.
  std::string KubeconfigThrough(int port) {
    std::string text = testing::ReadWholeFile(env_.KubeconfigPath());
    const std::string from = "127.0.0.1:" + std::to_string(env_.ApiPort());
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << text;
    if (at != std::string::npos) text.replace(at, from.size(), "127.0.0.1:" + std::to_string(port));
    const std::string path = env_.Dir() + "/kubeconfig-relay";
    std::ofstream(path) << text;
    return path;
  }
};

// The watches' connections go dead while tessaly is idle: with no event and no bookmark for its
// idle limit, each watch is ended and resumed from its last version over a new connection, and a
// Provision created meanwhile is reconciled. Healthy quiet watches (bookmarks) are not ended.
TEST_F(WatchEndToEnd, AFrozenWatchIsNoticedAndResumed) {
  FreezingRelay relay(env_.ApiPort());
  ASSERT_GT(relay.Port(), 0);
  Tessaly t(env_, "tessaly", {"--kubeconfig", KubeconfigThrough(relay.Port())},
            {{"TESSALY_WATCH_IDLE_TIMEOUT", "3s"}});
  WaitReconciled(t, 1);
  EXPECT_GT(relay.Accepted(), 0u);
  // Quiet for longer than the idle limit: the bookmarks keep the watches, and the server has
  // closed the kept-alive connections of finished requests (after 2 s), so what is open now is
  // the watches.
  std::this_thread::sleep_for(5s);
  EXPECT_THAT(t.Log(), ::testing::Not(HasSubstr("the watch stream went silent")));

  EXPECT_GT(relay.Freeze(), 0u);
  const double before = t.Reconciles("Provision");
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("after-freeze"));
  WaitReconciled(t, before + 1);
  EXPECT_THAT(t.Log(), HasSubstr("the watch stream went silent: nothing arrived for 3s"));
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

// More connections than the API server once had workers, some dripping a TLS handshake a byte
// a second and the others silent: tessaly's requests and watches go on (a new Provision is
// reconciled, kubectl answers at once), and the server ends the stalled connections after its
// deadline.
TEST_F(WatchEndToEnd, TheApiServerOutlastsStalledConnections) {
  Tessaly t(env_, "tessaly");
  WaitReconciled(t, 1);
  std::vector<int> stalled;
  for (int i = 0; i < 140; ++i) {
    const int fd = ConnectLoopback(env_.ApiPort());
    ASSERT_GE(fd, 0);
    stalled.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  const double before = t.Reconciles("Provision");
  env_.MustKubectl({"apply", "-f", "-"}, ProvisionYaml("among-stalled"));
  for (int second = 0; second < 4; ++second) {
    for (std::size_t i = 0; i < 20; ++i) (void)::send(stalled[i], "\x16", 1, MSG_NOSIGNAL);
    const auto asked = std::chrono::steady_clock::now();
    env_.MustKubectl({"get", "provisions", "-n", "shop", "-o", "name"});
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s) << "second " << second;
    // The stalled clients' pace, a byte a second, is what the server is tested against.
    std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
  }
  WaitReconciled(t, before + 1);
  // The deadline of a handshake is 5 s: by 8 s every stalled connection is closed. The wait is
  // the point: it is the server's deadline that is checked.
  std::this_thread::sleep_until(start + 8s);
  std::size_t closed = 0;
  for (const int fd : stalled) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, 0) == 1 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, stalled.size());
  EXPECT_TRUE(t.Running());
  EXPECT_EQ(t.Stop(SIGTERM).exit_code, 0) << t.Log();
}

}  // namespace
}  // namespace tessaly::e2e
