// The HTTP client under the REST client, against a loopback server that answers each request of
// each connection as the test scripts it: kept connections, connections the server ends.
#include "kube/rest/transport.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace tessaly::kube::rest::detail {
namespace {

// The answer to request `request` (from 0) of connection `connection` (from 0); empty: the
// server closes the connection instead of answering.
using Script = std::function<std::string(int connection, int request)>;

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = tessaly::testing::ListenOnLoopback(port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request lines each connection was sent, one list a connection.
  std::vector<std::vector<std::string>> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    for (int connection = 0; !stopping_; ++connection) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        seen_.emplace_back();
      }
      // One connection at a time: the client under test sends one request at a time.
      std::string in;
      for (int request = 0;; ++request) {
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos) {
          char buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          in.append(buf, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) break;
        {
          std::lock_guard lock(mu_);
          seen_.back().push_back(in.substr(0, in.find("\r\n")));
        }
        in.erase(0, end + 4);
        const std::string answer = script_(connection, request);
        if (answer.empty()) break;
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(fd);
    }
  }

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> seen_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}";

Result<HttpResponse> Get(Transport& transport, const std::string& path) {
  return transport.Do({"GET", path}, {});
}

TEST(TransportTest, KeepsItsConnectionAndSendsAgainWhenAKeptOneWasClosed) {
  struct Case {
    std::string name;
    Script script;
    std::vector<std::vector<std::string>> seen;  // request lines by connection
    std::string second_error;                    // of the second request; empty: it succeeds
  };
  const Case cases[] = {
      {"kept", [](int, int) { return kOk; }, {{"GET /a HTTP/1.1", "GET /b HTTP/1.1"}}, ""},
      {"closed by the server's answer",
       [](int, int) {
         return std::string("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
       },
       {{"GET /a HTTP/1.1"}, {"GET /b HTTP/1.1"}},
       ""},
      // The server ends the kept connection as the next request arrives: sent once more.
      {"kept one closed without an answer",
       [](int connection, int request) {
         return connection == 0 && request == 1 ? std::string() : kOk;
       },
       {{"GET /a HTTP/1.1", "GET /b HTTP/1.1"}, {"GET /b HTTP/1.1"}},
       ""},
      // A new connection that ends without an answer is a failure, not a reason to go on.
      {"new one closed without an answer",
       [](int connection, int) {
         return connection == 0
                    ? "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}"
                    : std::string();
       },
       {{"GET /a HTTP/1.1"}, {"GET /b HTTP/1.1"}},
       "closed the connection without an answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    Result<std::unique_ptr<Transport>> transport = Transport::New({.host = server.Url()});
    ASSERT_TRUE(transport);
    Result<HttpResponse> first = Get(**transport, "/a");
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->code, 200);
    EXPECT_EQ(first->body, "{}");
    Result<HttpResponse> second = Get(**transport, "/b");
    if (c.second_error.empty()) {
      ASSERT_TRUE(second) << second.error().Message();
      EXPECT_EQ(second->body, "{}");
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(second.error().Message().find(c.second_error), std::string::npos)
          << second.error().Message();
      EXPECT_NE(second.error().Message().find("GET http://127.0.0.1:"), std::string::npos)
          << second.error().Message();
    }
    EXPECT_EQ(server.Seen(), c.seen);
  }
}

TEST(TransportTest, AWatchAnswerComesOutPieceByPieceAndCancelEndsIt) {
  // The server sends one chunk and then holds the connection open.
  ScriptedServer server([&](int, int) {
    return std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nline1\n\r\n");
  });
  Result<std::unique_ptr<Transport>> transport = Transport::New({.host = server.Url()});
  ASSERT_TRUE(transport);
  std::unique_ptr<Transfer> transfer = (*transport)->NewTransfer();

  struct Lines final : Sink {
    std::mutex mu;
    int code = 0;
    std::string data;
    void OnStatus(int c, std::int32_t) override {
      std::lock_guard lock(mu);
      code = c;
    }
    bool OnData(std::string_view d) override {
      std::lock_guard lock(mu);
      data.append(d);
      return true;
    }
  } sink;
  Error err;
  std::thread run([&] {
    err = (*transport)->Run(*transfer, {"GET", "/watch", nullptr, true}, sink, {});
  });
  for (;;) {
    {
      std::lock_guard lock(sink.mu);
      if (sink.data == "line1\n") break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(sink.code, 200);
  transfer->Cancel();
  run.join();
  EXPECT_TRUE(Is(err, ErrRequestCancelled)) << err.Message();
}

// A host lookup that holds every caller until the test lets them go, then answers "no such
// name"; and one that finds every name at the loopback address.
struct HeldLookup {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int started = 0;
  static inline bool released = false;
  static int Held(const char*, const char*, const addrinfo*, addrinfo**) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    cv.wait(lock, [] { return released; });
    return EAI_NONAME;
  }
  static int Loopback(const char*, const char* service, const addrinfo* hints, addrinfo** found) {
    return ::getaddrinfo("127.0.0.1", service, hints, found);
  }
  static void WaitStarted(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [n] { return started >= n; });
  }
  static void Release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

// A host name is looked up away from the request, so a lookup that does not answer holds no
// request past its time limit or a stop request; a name that is found is connected to as before.
TEST(TransportTest, AHostLookupEndsWithTheRequestsTimeLimitOrAStopRequest) {
  ScriptedServer server(
      [](int, int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"); });
  const std::string port = server.Url().substr(server.Url().rfind(':'));
  struct Restore {
    ~Restore() {
      HeldLookup::Release();
      HostLookup.store(&::getaddrinfo);
    }
  } restore;

  HostLookup.store(&HeldLookup::Loopback);
  {
    Result<std::unique_ptr<Transport>> transport =
        Transport::New({.host = "http://api.test" + port});
    ASSERT_TRUE(transport);
    Result<HttpResponse> answer = (*transport)->Do({"GET", "/found"}, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    EXPECT_EQ(answer->body, "ok");
  }

  HostLookup.store(&HeldLookup::Held);
  {
    Result<std::unique_ptr<Transport>> transport = Transport::New(
        {.host = "http://api.test" + port, .timeout = std::chrono::milliseconds(300)});
    ASSERT_TRUE(transport);
    Result<HttpResponse> answer = (*transport)->Do({"GET", "/limited"}, {});
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().Message(),
              "GET http://api.test" + port + "/limited: no answer within 300ms");
  }
  {
    Result<std::unique_ptr<Transport>> transport =
        Transport::New({.host = "http://api.test" + port});
    ASSERT_TRUE(transport);
    std::stop_source stop;
    Result<HttpResponse> answer = Fail(Error::New("not run"));
    std::thread run([&] { answer = (*transport)->Do({"GET", "/stopped"}, stop.get_token()); });
    HeldLookup::WaitStarted(2);  // the first held lookup is still held too
    stop.request_stop();
    run.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(Is(answer.error(), ErrRequestCancelled)) << answer.error().Message();
  }
}

}  // namespace
}  // namespace tessaly::kube::rest::detail
