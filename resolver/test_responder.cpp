/*
 * Runs a small IPv4 server on a thread of its own and passes the queries it receives to the test's
 * handler, whose bytes go back as they are. The constructor binds both sockets before it starts
 * the thread; Serve then polls them, answers udp itself and leaves a tcp connection to ServeTcp,
 * which finishes with it before Serve polls again. Waits are short polls, so the destructor's stop
 * request is soon noticed. The handler runs on the server thread, so state it shares with the test
 * needs synchronizing. The functions at the end build common replies and throw on bad input.
 */
#include "resolver/test_responder.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "resolver/ip_address.h"

namespace tessaly::resolver::testing {

namespace {

constexpr int kPollMs = 20;

// Returns a descriptor the caller must close, or -1 with nothing left open. With port 0 the kernel
// picks a free port, which LocalPort reads back.
int BindLoopback(int type, std::uint16_t port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Waits up to kPollMs for `fd`; false when it is not ready (the caller checks its stop token).
bool Ready(int fd, short events = POLLIN) {
  pollfd p{fd, events, 0};
  // A timeout (0) and an error (-1) both count as not ready. A hangup counts as ready, so the recv
  // that follows sees the end of the stream.
  return ::poll(&p, 1, kPollMs) > 0;
}

// Reads exactly out.size() bytes; false on end of stream, error or stop.
bool ReadAll(int fd, std::span<std::uint8_t> out, const std::stop_token& stop) {
  while (!out.empty()) {
    if (stop.stop_requested()) return false;
    if (!Ready(fd)) continue;
    ssize_t n = ::recv(fd, out.data(), out.size(), 0);
    if (n <= 0) return false;
    // recv may deliver less than asked: 4 bytes of a wanted 10 leave a span of 6 for the next
    // round.
    out = out.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

TestResponder::TestResponder(Handler handler) : handler_(std::move(handler)) {
  // udp and tcp share the port number, as a real server's do.
  for (int attempt = 0; attempt < 50 && tcp_ < 0; ++attempt) {
    udp_ = BindLoopback(SOCK_DGRAM, 0);
    if (udp_ < 0) break;
    port_ = LocalPort(udp_);
    tcp_ = BindLoopback(SOCK_STREAM, port_);
    // The udp port number is taken for tcp, so both are given up and the next attempt gets a new
    // number.
    if (tcp_ < 0) {
      ::close(udp_);
      udp_ = -1;
    }
  }
  if (udp_ < 0 || tcp_ < 0) throw std::runtime_error("test responder: no loopback port");
  // Started last, because Serve reads the descriptors without a lock.
  thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
}

TestResponder::~TestResponder() {
  thread_.request_stop();
  // The join comes before the closes; otherwise Serve could poll descriptors that are closed or
  // already reused.
  thread_.join();
  ::close(udp_);
  ::close(tcp_);
}

void TestResponder::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
    if (::poll(fds, 2, kPollMs) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      std::uint8_t buf[65536];
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      ssize_t n =
          ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n > 0) {
        // Counted before the handler runs, so a query left unanswered counts too.
        ++queries_;
        auto reply = handler_(std::span(buf, static_cast<std::size_t>(n)), false);
        if (reply) {
          ::sendto(udp_, reply->bytes.data(), reply->bytes.size(), 0,
                   reinterpret_cast<sockaddr*>(&from), from_len);
        }
      }
    }
    if (fds[1].revents & POLLIN) {
      int conn = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ServeTcp(conn, stop);
        ::close(conn);
      }
    }
  }
}

void TestResponder::ServeTcp(int conn, std::stop_token stop) {
  std::uint8_t prefix[2];
  if (!ReadAll(conn, prefix, stop)) return;
  // The prefix is big-endian: bytes 0x01 0x2C announce 300 bytes.
  std::vector<std::uint8_t> query(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
  if (!ReadAll(conn, query, stop)) return;
  ++queries_;
  auto reply = handler_(query, true);
  if (reply) {
    // With tcp_length set, the prefix may announce 100 bytes before a body of 40; the shutdown
    // below then ends the stream early for the client.
    const std::uint16_t length =
        reply->tcp_length.value_or(static_cast<std::uint16_t>(reply->bytes.size()));
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length)};
    out.insert(out.end(), reply->bytes.begin(), reply->bytes.end());
    ::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
    ::shutdown(conn, SHUT_WR);
  }
  // Hold the connection until the client closes it (or the test ends), as a silent server would.
  std::uint8_t sink[256];
  while (!stop.stop_requested()) {
    if (!Ready(conn)) continue;
    if (::recv(conn, sink, sizeof sink, 0) <= 0) return;
  }
}

Message AnswerTo(std::span<const std::uint8_t> query, std::vector<Record> answer) {
  auto q = Unpack(query);
  if (!q) throw std::runtime_error("test responder: bad query: " + q.error().Message());
  Message msg;
  msg.header = q->header;
  msg.header.response = true;
  msg.header.recursion_available = true;
  msg.question = q->question;
  msg.answer = std::move(answer);
  return msg;
}

Record ARecord(std::string name, std::string_view ip, std::uint32_t ttl) {
  auto addr = IpAddress::Parse(ip);
  if (!addr) throw std::runtime_error("test responder: bad address");
  Record rr;
  rr.name = std::move(name);
  // The address family picks the type, so an IPv6 text gives an AAAA record.
  rr.type = addr->is_v6() ? kTypeAAAA : kTypeA;
  rr.ttl = ttl;
  rr.rdata.assign(addr->bytes.begin(), addr->bytes.begin() + static_cast<long>(addr->size()));
  rr.data = addr->String();
  return rr;
}

std::vector<std::uint8_t> PackOrDie(const Message& msg) {
  auto wire = Pack(msg);
  if (!wire) throw std::runtime_error("test responder: " + wire.error().Message());
  return *wire;
}

}  // namespace tessaly::resolver::testing
