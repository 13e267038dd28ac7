// The HTTP server's request reader over any bytes, sent on one loopback connection that the client
// then half-closes: request heads, Content-Length and chunked bodies, trailers, pipelined requests.
// A request handed to the handler has a path and at most the body limit; the answer, when there is
// one, begins with a status line; the server closes the connection once the client is done; and
// the server goes on answering.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/log/discard.h"
#include "base/log/log.h"
#include "fuzz/check.h"
#include "kube/http/http_server.h"

namespace tessaly::fuzz {
namespace {

// The head is refused past 64 KiB; a little more shows that.
constexpr std::size_t kMaxInput = 80 << 10;
constexpr std::size_t kMaxBody = 4096;

kube::HttpResponse Handle(const kube::HttpRequest& r) {
  if (r.body.size() > kMaxBody) Broken("a body over the limit reached the handler");
  if (r.method.empty()) Broken("a request without a method reached the handler");
  if (!r.path.starts_with('/')) Broken("a request without a path reached the handler");
  return kube::HttpResponse{200, "text/plain", r.method + " " + r.path + " " + r.body};
}

// The port of the one server of the run, started on first use and never stopped.
int Port() {
  static const int port = [] {
    auto* server = new kube::HttpServer(kube::HttpServerOptions{.name = "fuzz server",
                                                                .address = "127.0.0.1:0",
                                                                .max_body = kMaxBody,
                                                                .logger = log::DiscardLogger()},
                                        Handle);
    std::thread([server] {
      if (Error err = server->Serve(std::stop_token())) Broken("the server stopped", err);
    }).detach();
    const int p = server->WaitForPort(std::chrono::seconds(10));
    if (p <= 0) Broken("the server does not listen");
    return p;
  }();
  return port;
}

// Sends `request` on a new connection, half-closes it and returns all the server answers; aborts
// when the server does not close the connection in time.
std::string Exchange(std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) Broken("no socket");
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    Broken("the server takes no connection");
  }
  // The server may refuse and close before all is sent; what it answered is read all the same.
  while (!request.empty()) {
    const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    request.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == ECONNRESET) break;
      Broken("the server holds a connection its client is done with");
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

}  // namespace
}  // namespace tessaly::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tessaly::fuzz::Broken;
  if (size > tessaly::fuzz::kMaxInput) return 0;
  const std::string answer =
      tessaly::fuzz::Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) Broken("an answer without its status");
  static unsigned inputs = 0;
  if (++inputs % 64 == 0 && !tessaly::fuzz::Exchange("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n")
                                 .starts_with("HTTP/1.1 200 OK\r\n")) {
    Broken("the server stopped answering");
  }
  return 0;
}
