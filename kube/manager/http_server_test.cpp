// The HTTP server under the manager's servers, spoken to over raw sockets: framing and the
// requests it refuses, and clients that are slow or idle.
#include "kube/manager/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kube/manager/test_support.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;

// A plain TCP client of 127.0.0.1:port.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool Connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // What arrives until the server closes or `quiet` passes without anything.
  std::string Receive(std::chrono::milliseconds quiet = 3000ms) {
    std::string out;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return out;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool Closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.name = "test server", .address = "127.0.0.1:0", .max_body = 1024,
                          .logger = log_.logger},
        [](const HttpRequest& r) {
          return HttpResponse{200, "text/plain", r.method + " " + r.path + " " +
                                                     std::to_string(r.body.size())};
        });
    run_ = std::jthread([this](std::stop_token stop) { result_ = server_->Serve(stop); });
    port_ = server_->WaitForPort(10s);
    ASSERT_GT(port_, 0);
  }
  void TearDown() override {
    run_.request_stop();
    run_.join();
    EXPECT_FALSE(result_);
  }

  manager_testing::RecordingLogger log_;
  std::unique_ptr<HttpServer> server_;
  std::jthread run_;
  Error result_;
  int port_ = 0;
};

std::string Chunked(std::size_t bytes) {
  std::string out;
  for (std::size_t sent = 0; sent < bytes; sent += 100) {
    const std::size_t n = std::min<std::size_t>(100, bytes - sent);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'x') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Bodies are counted whatever their framing; heads a proxy and this server could read apart are
// refused; a Range header never cuts an answer up.
TEST_F(HttpServerTest, FramingAndRefusals) {
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;  // the answer's body, when it matters
  };
  const std::string post = "POST /p HTTP/1.1\r\nHost: x\r\n";
  const std::string closing = "Connection: close\r\n";
  const Case cases[] = {
      {"chunked within the limit",
       post + closing + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(1000),
       "HTTP/1.1 200 OK", "POST /p 1000"},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(5000),
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"length over the limit", post + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", ""},
      {"length and chunked", post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(3),
       "HTTP/1.1 400 Bad Request", ""},
      {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501", ""},
      {"a bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400", ""},
      {"an escaped slash", "GET /a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"a dot segment", "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"a range", "GET /r HTTP/1.1\r\nHost: x\r\n" + closing + "Range: bytes=0-1,3-4\r\n\r\n",
       "HTTP/1.1 200 OK",
       "GET /r 0"},
      {"an escape", "GET /a%20b HTTP/1.1\r\nHost: x\r\n" + closing + "\r\n", "HTTP/1.1 200 OK",
       "GET /a b 0"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "HTTP/1.1 505", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Connected());
    client.Send(c.request);
    const std::string answer = client.Receive();
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << answer;
    }
    if (c.status_line != "HTTP/1.1 200 OK") EXPECT_TRUE(client.Closed());
  }

  // Kept alive for the next request; "100 Continue" for a client that waits for it.
  RawClient client(port_);
  client.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(client.Receive(500ms).find("GET /one 0"), std::string::npos);
  client.Send(post + "Content-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(client.Receive(500ms), "HTTP/1.1 100 Continue\r\n\r\n");
  client.Send("abc");
  EXPECT_NE(client.Receive(500ms).find("POST /p 3"), std::string::npos);
  EXPECT_FALSE(client.Closed());
}

// A client that sends its head a byte at a time, or sends nothing, holds its own connection
// until its deadline and no other; the others are served meanwhile.
TEST_F(HttpServerTest, SlowAndIdleClientsHoldUpNoOne) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 12; ++i) {
    slow.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(slow.back()->Connected());
  }
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 12; ++i) idle.push_back(std::make_unique<RawClient>(port_));
  const std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Slow: ";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < 7; ++i) {
    for (auto& c : slow) c->Send(head.substr(i, 1));
    RawClient quick(port_);
    quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(quick.Receive(2000ms).find("GET /quick 0"), std::string::npos) << "round " << i;
    std::this_thread::sleep_until(start + (i + 1) * 1s);
  }
  // The head deadline (5 s) has passed for the slow ones, and for the idle ones the wait for a
  // first request.
  for (auto& c : slow) {
    c->Receive(2000ms);
    EXPECT_TRUE(c->Closed());
  }
  for (auto& c : idle) {
    c->Receive(2000ms);
    EXPECT_TRUE(c->Closed());
  }
  // A kept-alive connection left idle is closed after a short while.
  RawClient kept(port_);
  kept.Send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.Receive(500ms).find("GET /k 0"), std::string::npos);
  const auto idle_from = std::chrono::steady_clock::now();
  kept.Receive(5000ms);
  EXPECT_TRUE(kept.Closed());
  EXPECT_LT(std::chrono::steady_clock::now() - idle_from, 4s);
}

}  // namespace
}  // namespace tessaly::kube
