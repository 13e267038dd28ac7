// The HTTP server, spoken to over raw sockets: framing and the
// requests it refuses, and clients that are slow or idle.
#include "kube/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log_testing.h"
#include "kube/http/slots.h"
#include "tests/support/process.h"
#include "tests/support/raw_connection.h"
#include "tests/support/wait.h"

namespace tessaly::kube {
namespace {

using namespace std::chrono_literals;

using RawClient = ::tessaly::testing::RawConnection;

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(
        HttpServerOptions{.name = "test server",
                          .address = "127.0.0.1:0",
                          .max_body = 1024,
                          .logger = log_.logger},
        [](const HttpRequest& r) {
          return HttpResponse{200, "text/plain",
                              r.method + " " + r.path + " " + std::to_string(r.body.size())};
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

  log::testing::RecordingLogger log_;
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
       post + closing + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(1000), "HTTP/1.1 200 OK",
       "POST /p 1000"},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(5000),
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"length over the limit", post + "Content-Length: 5000\r\n\r\n" + std::string(5000, 'x'),
       "HTTP/1.1 413 Payload Too Large", "request body too large\n"},
      {"two lengths", post + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 400 Bad Request", ""},
      {"length and chunked",
       post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(3),
       "HTTP/1.1 400 Bad Request", ""},
      {"another coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501", ""},
      {"a bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400", ""},
      {"an escaped slash", "GET /a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"a dot segment", "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", ""},
      {"a range", "GET /r HTTP/1.1\r\nHost: x\r\n" + closing + "Range: bytes=0-1,3-4\r\n\r\n",
       "HTTP/1.1 200 OK", "GET /r 0"},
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
    EXPECT_NE(quick.ReceiveUntil("GET /quick 0", 30s).find("GET /quick 0"), std::string::npos)
        << "round " << i;
    std::this_thread::sleep_until(start + (i + 1) * 1s);
  }
  // The head deadline (5 s) has passed for the slow ones, and for the idle ones the wait for a
  // first request: each is closed (waited for as long as a loaded machine may take).
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(30s));
  for (auto& c : idle) EXPECT_TRUE(c->ClosedWithin(30s));
  // A kept-alive connection left idle is closed after a short while.
  RawClient kept(port_);
  kept.Send("GET /k HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.ReceiveUntil("GET /k 0", 30s).find("GET /k 0"), std::string::npos);
  const auto idle_from = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.ClosedWithin(30s));
  EXPECT_LT(std::chrono::steady_clock::now() - idle_from, 4s);
}

}  // namespace
}  // namespace tessaly::kube

namespace tessaly::kube {
namespace {

// A server of its own handler and options, served on a thread until the end of the scope.
class Served {
 public:
  Served(HttpServerOptions options, HttpHandler handler)
      : server_(std::move(options), std::move(handler)),
        run_([this](std::stop_token stop) { result_ = server_.Serve(stop); }) {
    port_ = server_.WaitForPort(10s);
  }
  ~Served() {
    run_.request_stop();
    run_.join();
    EXPECT_FALSE(result_);
  }
  int Port() const { return port_; }

 private:
  HttpServer server_;
  Error result_;
  std::jthread run_;
  int port_ = 0;
};

// The parameters and headers a handler reads; a head refused from what it says before its body
// is read; refusals in the form the options give them.
TEST(HttpServerOptionsTest, ParamsHeadersAdmissionAndRefusals) {
  log::testing::RecordingLogger log;
  HttpServerOptions options{
      .name = "test server", .address = "127.0.0.1:0", .max_body = 16, .logger = log.logger};
  options.admit = [](const HttpRequest& r) -> std::optional<HttpResponse> {
    if (r.Header("x-key") == "open") return std::nullopt;
    return HttpResponse{401, "text/plain", "no key for " + r.path};
  };
  options.refusal = [](const HttpResponse& plain) {
    return HttpResponse{plain.status, "application/json",
                        "{\"refused\":" + std::to_string(plain.status) + "}"};
  };
  options.pass_undecodable_paths = true;
  Served served(options, [](const HttpRequest& r) {
    std::string out = r.path + "|" + r.target;
    for (const auto& [k, v] : r.params) out += "|" + k + "=" + v;
    if (std::optional<std::string_view> b = r.Param("b")) out += "|b:" + std::string(*b);
    return HttpResponse{200, "text/plain", out};
  });
  ASSERT_GT(served.Port(), 0);
  struct Case {
    std::string name, request, status_line, body;
  };
  const std::string open = "Host: x\r\nX-Key: open\r\nConnection: close\r\n";
  const Case cases[] = {
      {"params", "GET /q?a=1&b=x+y%2Fz&c&&d=%zz HTTP/1.1\r\n" + open + "\r\n", "HTTP/1.1 200",
       "/q|/q?a=1&b=x+y%2Fz&c&&d=%zz|a=1|b=x y/z|c=|d=%zz|b:x y/z"},
      {"an undecodable path", "GET /a%2Fb/.. HTTP/1.1\r\n" + open + "\r\n", "HTTP/1.1 200",
       "|/a%2Fb/.."},
      // The key is looked at before the body: no body ever comes after this head.
      {"refused before the body",
       "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: 104857600\r\nExpect: 100-continue\r\n\r\n",
       "HTTP/1.1 401", "no key for /p"},
      {"too large", "POST /p HTTP/1.1\r\n" + open + "Content-Length: 17\r\n\r\n", "HTTP/1.1 413",
       R"({"refused":413})"},
      {"two lengths",
       "POST /p HTTP/1.1\r\n" + open + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400", R"({"refused":400})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(served.Port());
    ASSERT_TRUE(client.Send(c.request));
    const std::string answer = client.Receive(2000ms);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer;
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), c.body) << answer;
  }
}

// The "serving" record names where a client finds the server: the port bound when any free port
// was asked for, the address as written otherwise.
TEST(HttpServerOptionsTest, ServingRecordNamesTheBoundPort) {
  const std::string fixed = "127.0.0.1:" + std::to_string(::tessaly::testing::FreeLoopbackPort());
  struct Case {
    std::string address;
    std::string logged_host;  // empty: logged as written
  };
  const Case cases[] = {{"127.0.0.1:0", "127.0.0.1"}, {":0", ""}, {fixed, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    log::testing::RecordingLogger log;
    Served served({.name = "test server", .address = c.address, .logger = log.logger},
                  [](const HttpRequest&) {
                    return HttpResponse{200, "text/plain", ""};
                  });
    ASSERT_GT(served.Port(), 0);
    const std::vector<log::Record> serving = log.With("serving");
    ASSERT_EQ(serving.size(), 1u);
    const bool any_port = c.address.ends_with(":0");
    EXPECT_EQ(log::testing::RecordingLogger::Attribute(serving.front(), "address"),
              any_port ? c.logged_host + ":" + std::to_string(served.Port()) : c.address);
  }
}

// A handler's own header fields come in its order, plain and streamed; a control character a
// value holds is a blank, so no value ends the head or adds a field.
TEST(HttpServerOptionsTest, HandlerHeaders) {
  log::testing::RecordingLogger log;
  Served served(
      {.name = "test server", .address = "127.0.0.1:0", .logger = log.logger},
      [](const HttpRequest& r) {
        HttpResponse res{200, "text/plain", "body"};
        res.headers = {{"Warning", "299 - \"one\""}, {"Warning", "299 - \"two\r\nX-Injected: 1\""}};
        if (r.path == "/stream") {
          res.stream = [](HttpStream& out) { out.Write("streamed"); };
        }
        return res;
      });
  for (const std::string path : {"/plain", "/stream"}) {
    SCOPED_TRACE(path);
    RawClient client(served.Port());
    ASSERT_TRUE(client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    const std::string answer = client.Receive(2000ms);
    const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
    EXPECT_NE(head.find("\r\nWarning: 299 - \"one\"\r\nWarning: 299 - \"two  X-Injected: 1\"\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("\r\nX-Injected"), std::string::npos) << head;
  }
}

// Streamed answers: chunked, each write sent at once, the connection kept for the next request
// after the stream; ended by the close for HTTP/1.0. A stream holds its own connection only (so
// many open streams hold up no request), learns when its client went, and ends when the server
// stops.
TEST(HttpServerOptionsTest, Streams) {
  log::testing::RecordingLogger log;
  std::atomic<int> open_streams{0};
  std::atomic<int> gone{0};
  auto server = std::make_unique<Served>(
      HttpServerOptions{.name = "test server", .address = "127.0.0.1:0", .logger = log.logger},
      [&](const HttpRequest& r) {
        HttpResponse res{200, "application/json;stream=watch", ""};
        if (r.path == "/short") {
          res.stream = [](HttpStream& out) {
            out.Write("one\n");
            out.Write("");
            out.Write("two\n");
          };
        } else if (r.path == "/long") {
          res.stream = [&](HttpStream& out) {
            ++open_streams;
            out.Write("open\n");
            while (!out.Stopping().stop_requested()) {
              if (out.ClientGone()) {
                ++gone;
                break;
              }
              std::this_thread::sleep_for(20ms);
            }
            --open_streams;
          };
        } else {
          res = {200, "text/plain", "plain " + r.path};
        }
        return res;
      });
  const int port = server->Port();
  ASSERT_GT(port, 0);

  RawClient kept(port);
  kept.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = kept.ReceiveUntil("0\r\n\r\n");
  EXPECT_NE(answer.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n");
  kept.Send("GET /after HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(kept.ReceiveUntil("plain /after").find("plain /after"), std::string::npos);
  EXPECT_FALSE(kept.Closed());

  RawClient old(port);
  old.Send("GET /short HTTP/1.0\r\n\r\n");
  answer = old.Receive(2000ms);
  EXPECT_EQ(answer.find("Transfer-Encoding"), std::string::npos) << answer;
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "one\ntwo\n");
  EXPECT_TRUE(old.Closed());

  // More open streams than a pool of workers would have; requests are answered meanwhile.
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < 150; ++i) {
    streams.push_back(std::make_unique<RawClient>(port));
    ASSERT_TRUE(streams.back()->Send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& s : streams) EXPECT_NE(s->ReceiveUntil("open\n").find("open\n"), std::string::npos);
  EXPECT_EQ(open_streams.load(), 150);
  for (int i = 0; i < 5; ++i) {
    RawClient quick(port);
    quick.Send("GET /quick HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(quick.Receive(2000ms).find("plain /quick"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  // Clients that go end their streams; the server's stop ends the others.
  streams.resize(100);
  EXPECT_TRUE(tessaly::testing::WaitFor([&] { return gone.load() == 50; }, 5s)) << gone.load();
  server.reset();
  EXPECT_EQ(open_streams.load(), 0);
  for (auto& s : streams) {
    s->Receive(1000ms);
    EXPECT_TRUE(s->Closed());
  }
}

}  // namespace
}  // namespace tessaly::kube

namespace tessaly::kube {
namespace {

// Idle sockets cannot lock real clients out: at the cap, the connection that has waited longest
// for a request head is closed to admit a new one, and one serving a request is never chosen.
TEST(HttpServerOptionsTest, IdleConnectionsOverTheCapMakeRoom) {
  constexpr int kIdle = 1000;
  ASSERT_TRUE(tessaly::testing::RaiseOpenFileLimit(kIdle + 1024));
  log::testing::RecordingLogger log;
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  Served served(
      HttpServerOptions{.name = "test server", .address = "127.0.0.1:0", .logger = log.logger},
      [&](const HttpRequest& r) {
        if (r.path == "/hold") {
          holding = true;
          const auto until = std::chrono::steady_clock::now() + 20s;
          while (!release && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(5ms);
          }
          return HttpResponse{200, "text/plain", "held"};
        }
        if (r.path == "/readyz") return HttpResponse{200, "text/plain", "ok"};
        return HttpResponse{200, "application/json", "answer to " + r.body};
      });
  ASSERT_GT(served.Port(), 0);
  RawClient held(served.Port());
  ASSERT_TRUE(held.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(tessaly::testing::WaitFor([&] { return holding.load(); }, 5s));

  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawClient>(served.Port()));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  // The first of them made room for the later ones, long before their deadline.
  EXPECT_TRUE(idle.front()->ClosedWithin(1s));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    RawClient probe(served.Port());
    probe.Send("GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string ready = probe.Receive(2000ms);
    EXPECT_EQ(ready.substr(0, 15), "HTTP/1.1 200 OK") << ready;
    EXPECT_EQ(ready.substr(ready.find("\r\n\r\n") + 4), "ok");
    RawClient review(served.Port());
    const std::string body = R"({"request":{"uid":")" + std::to_string(i) + R"("}})";
    review.Send(
        "POST /validate HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    const std::string answer = review.Receive(2000ms);
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "answer to " + body) << answer;
  }
  // The request in progress all along was never closed for a newcomer.
  release = true;
  EXPECT_NE(held.ReceiveUntil("held").find("held"), std::string::npos);
  EXPECT_FALSE(held.Closed());
}

// Streams nobody reads cannot lock clients out either: with every connection streaming, a new
// one ends the stream that has gone on longest, a stream whose write waits for a client that
// takes nothing as well as one that waits for something to send.
TEST(HttpServerOptionsTest, StreamsOverTheCapMakeRoom) {
  constexpr std::size_t kCap = http_detail::kMaxConnections;
  ASSERT_TRUE(tessaly::testing::RaiseOpenFileLimit(kCap + 512));
  log::testing::RecordingLogger log;
  std::atomic<int> open{0};
  Served served(
      HttpServerOptions{.name = "test server", .address = "127.0.0.1:0", .logger = log.logger},
      [&](const HttpRequest& r) {
        if (r.path == "/readyz") return HttpResponse{200, "text/plain", "ok"};
        HttpResponse res{200, "application/json;stream=watch", ""};
        const bool flood = r.path == "/flood";
        res.stream = [&open, flood](HttpStream& out) {
          ++open;
          const std::string chunk(flood ? 64 << 10 : 0, 'x');
          if (out.Write("open\n")) {
            while (!out.Stopping().stop_requested() && !out.ClientGone()) {
              if (!flood) {
                std::this_thread::sleep_for(20ms);
              } else if (!out.Write(chunk)) {
                break;
              }
            }
          }
          --open;
        };
        return res;
      });
  ASSERT_GT(served.Port(), 0);
  const auto stream = [&](const char* path) {
    auto c = std::make_unique<RawClient>(served.Port());
    EXPECT_TRUE(c->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c->ReceiveUntil("open\n", 5s).find("open\n"), std::string::npos);
    return c;
  };
  const auto ready = [&] {
    RawClient probe(served.Port());
    probe.Send("GET /readyz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = probe.Receive(3000ms);
    return answer.substr(0, 15) == "HTTP/1.1 200 OK" &&
           answer.substr(answer.find("\r\n\r\n") + 4) == "ok";
  };
  // The oldest stream fills a client that reads nothing; the others wait quietly.
  std::unique_ptr<RawClient> flooded = stream("/flood");
  std::vector<std::unique_ptr<RawClient>> quiet;
  for (std::size_t i = 1; i < kCap; ++i) quiet.push_back(stream("/quiet"));
  ASSERT_TRUE(tessaly::testing::WaitFor([&] { return open.load() == static_cast<int>(kCap); }, 5s));
  EXPECT_TRUE(ready());
  EXPECT_TRUE(flooded->ClosedWithin(10s));
  // Full again: the next one ends the oldest quiet stream, and no other.
  quiet.push_back(stream("/quiet"));
  EXPECT_TRUE(ready());
  EXPECT_TRUE(quiet.front()->ClosedWithin(5s));
  EXPECT_TRUE(
      tessaly::testing::WaitFor([&] { return open.load() == static_cast<int>(kCap) - 1; }, 5s))
      << open.load();
}

}  // namespace
}  // namespace tessaly::kube
