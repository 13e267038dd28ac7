/*
 * Sends one query to a server and returns the checked answer. Exchange validates the network name,
 * the address and the packed size before a socket exists, then takes a Conn through Dial, Write
 * and ReadMessage in that order, and finally compares the id and looks at the truncation flag.
 * Each of these phases has its own deadline, and their waits go through Conn::WaitFor, which also
 * watches the stop event. For tcp-tls the constructor prepares the context once, or keeps the
 * error for Exchange to report. Connection state lives in the local Conn, so concurrent exchanges
 * share only the client's settings and TLS context.
 */
#include "resolver/client.h"

#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "base/net/socket.h"
#include "base/net/tls.h"
#include "resolver/ip_address.h"
#include "utils/conv/hostport.h"
#include "utils/file/file.h"

namespace tessaly::resolver {

namespace {

using Clock = std::chrono::steady_clock;

// The largest answer read over udp: the classic message size, since no extension record offers
// more.
constexpr std::size_t kUdpSize = 512;

// kTls is a stream too. The socket type and the length prefix are chosen by testing for kUdp
// alone, so kTcp and kTls take the same path there.
enum class Transport : std::uint8_t { kUdp, kTcp, kTls };

struct Network {
  Transport transport;
  std::optional<IpAddress::Family> family;  // set for the family-pinned names
};

// Matches the whole name, case included. The empty name is unknown here, so callers treat it
// first: Exchange replaces it with "udp" and KnownNetwork accepts it without a lookup.
std::optional<Network> LookupNetwork(std::string_view net) {
  using F = IpAddress::Family;
  if (net == "udp") return Network{Transport::kUdp, std::nullopt};
  if (net == "udp4") return Network{Transport::kUdp, F::kV4};
  if (net == "udp6") return Network{Transport::kUdp, F::kV6};
  if (net == "tcp") return Network{Transport::kTcp, std::nullopt};
  if (net == "tcp4") return Network{Transport::kTcp, F::kV4};
  if (net == "tcp6") return Network{Transport::kTcp, F::kV6};
  if (net == "tcp-tls") return Network{Transport::kTls, std::nullopt};
  return std::nullopt;
}

struct Endpoint {
  IpAddress ip;
  std::uint16_t port = 0;
};

// Takes a literal IP and a decimal port; names are never resolved. Errors in the brackets or
// colons come from the split unchanged, and the port is checked before the host, so text wrong in
// both reports the port.
Result<Endpoint> ParseHostPort(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = conv::SplitHostPort(address);
  if (!split) return Fail(split.error());
  auto bad = [&](std::string_view why) { return Fail(Errorf("address %v: %v", address, why)); };
  const std::string& port = split->second;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars succeeds on a leading number, so comparing `end` is what rejects "53x". "65536"
  // parses without error and fails only the range test; 65535 passes.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 0xffff) {
    return bad("invalid port");
  }
  auto ip = IpAddress::Parse(split->first);
  if (!ip) return bad("host is not an IP address");
  return Endpoint{*ip, static_cast<std::uint16_t>(value)};
}

// A socket BIO that sends with MSG_NOSIGNAL: a server closing the connection early gives an error,
// not a SIGPIPE to the process.
int BioFd(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// The retry flag makes OpenSSL report SSL_ERROR_WANT_WRITE for a full send buffer, and SslLoop
// then waits and tries again. Without it the same -1 would end the exchange as a system error.
// Flags left by the previous call must be cleared first.
int BioWrite(BIO* bio, const char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::send(BioFd(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return -1;
}

// A return of 0 means the peer closed the stream. It carries no retry flag, so SslLoop ends
// instead of waiting for more.
int BioRead(BIO* bio, char* data, int length) {
  BIO_clear_retry_flags(bio);
  ssize_t n = ::recv(BioFd(bio), data, static_cast<std::size_t>(length), 0);
  if (n >= 0) return static_cast<int>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
  return -1;
}

// OpenSSL flushes the BIO during the handshake and takes 0 as a failure, so flush must return 1
// although nothing is buffered here.
long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int BioPuts(BIO* bio, const char* text) {
  return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

const BIO_METHOD* SocketBioMethod() {
  // The static is initialised once even if several threads start their first TLS connection
  // together. A null result is kept as well, and Handshake turns it into an error.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dns socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, BioWrite);
    BIO_meth_set_read(m, BioRead);
    BIO_meth_set_puts(m, BioPuts);
    BIO_meth_set_ctrl(m, BioCtrl);
    return m;
  }();
  return method;
}

// Goes from the most specific cause to the least. The certificate result comes first because a
// failed verification also leaves a more general handshake error. A system error with an errno of
// 0 says nothing useful and ends as "unexpected EOF".
std::string SslFailureText(SSL* ssl, int code, int saved_errno) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return Sprintf("tls: failed to verify certificate: %v", X509_verify_cert_error_string(verify));
  }
  if (std::string text = net::ErrorText(""); !text.empty()) return Sprintf("tls: %v", text);
  if (code == SSL_ERROR_ZERO_RETURN) return "EOF";
  if (code == SSL_ERROR_SYSCALL && saved_errno != 0) return file::ErrnoText(saved_errno);
  return "unexpected EOF";
}

// Wakes a connection's waits when the caller's stop token is triggered.
struct Wake {
  const net::WakeUp* wake;
  void operator()() const noexcept { wake->Signal(); }
};

// One connection of one exchange. Every call that could block polls the socket together with the
// stop event, up to the deadline of its phase.
class Conn {
 public:
  Conn(std::string_view net, std::string_view address, Transport transport, std::stop_token stop)
      : net_(net), address_(address), transport_(transport) {
    // A token that can never be stopped needs no event; WaitFor then passes -1 as the descriptor
    // to watch.
    if (stop.stop_possible()) {
      stop_.emplace();
      // If a stop was requested already, the callback runs inside this emplace, so the event is
      // signalled before Dial starts.
      if (stop_->fd() >= 0) stop_callback_.emplace(std::move(stop), Wake{&*stop_});
    }
  }
  // Wake keeps the address of `stop_`, and `ssl_` is an owning raw pointer, so a copy would signal
  // the wrong object and free the session twice.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (ssl_ != nullptr) {
      // This needs a completed handshake, because OpenSSL treats a shutdown during one as an
      // error. The socket is still open here, since members are destroyed after this body.
      if (handshake_done_) SSL_shutdown(ssl_);  // best effort close_notify; never waits
      SSL_free(ssl_);
    }
  }

  // Connects udp sockets as well: that fixes the peer, so datagrams from other addresses are not
  // delivered and a refused port shows up as a socket error.
  Error Dial(const Endpoint& to, SSL_CTX* tls, Clock::time_point deadline) {
    sockaddr_storage addr{};
    socklen_t addr_len = 0;
    if (to.ip.is_v6()) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(to.port);
      std::memcpy(&a->sin6_addr, to.ip.bytes.data(), 16);
      addr_len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(to.port);
      std::memcpy(&a->sin_addr, to.ip.bytes.data(), 4);
      addr_len = sizeof *a;
    }
    const int type = transport_ == Transport::kUdp ? SOCK_DGRAM : SOCK_STREAM;
    sock_.reset(net::NewSocket(addr.ss_family, type));
    if (sock_.get() < 0) return Failure("dial", Sprintf("socket: %v", file::ErrnoText(errno)));
    int rc = net::StartConnect(sock_.get(), reinterpret_cast<sockaddr*>(&addr), addr_len);
    if (rc == EINPROGRESS) {
      // A pending connect becomes writable when it ends, whether it succeeded or failed, so the
      // outcome has to be fetched afterwards.
      if (Error err = WaitFor(POLLOUT, deadline, "dial")) return err;
      rc = net::ConnectOutcome(sock_.get());
    }
    if (rc != 0) return Failure("dial", Sprintf("connect: %v", file::ErrnoText(rc)));
    // The handshake gets the same deadline, not a new one: if connecting took 500 ms of 2000, 1500
    // ms remain.
    if (transport_ == Transport::kTls) return Handshake(to.ip, tls, deadline);
    return {};
  }

  Error Write(std::span<const std::uint8_t> message, Clock::time_point deadline) {
    std::vector<std::uint8_t> framed;
    if (transport_ != Transport::kUdp) {
      framed.reserve(message.size() + 2);
      // Streams carry the length first, as two bytes with the high one in front: a message of 300
      // bytes starts with 1, 44. Prefix and message share one buffer so that they can leave in one
      // send.
      framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
      framed.push_back(static_cast<std::uint8_t>(message.size()));
      framed.insert(framed.end(), message.begin(), message.end());
      // From here `message` views `framed`, which must therefore stay unchanged until the loop
      // ends.
      message = framed;
    }
    while (!message.empty()) {
      auto n = WriteSome(message, deadline);
      if (!n) return n.error();
      message = message.subspan(*n);
    }
    return {};
  }

  // Returns the raw bytes of one message without the prefix. Prefix and body share the deadline,
  // so a server that sends slowly gains no extra time. A prefix of 0 gives an empty vector, which
  // is left for Unpack to judge.
  Result<std::vector<std::uint8_t>> ReadMessage(Clock::time_point deadline) {
    if (transport_ == Transport::kUdp) return ReadDatagram(deadline);
    std::uint8_t prefix[2];
    if (Error err = ReadFull(prefix, deadline)) return Fail(err);
    const std::size_t length = static_cast<std::size_t>(prefix[0] << 8 | prefix[1]);
    std::vector<std::uint8_t> message(length);
    if (Error err = ReadFull(message, deadline)) return Fail(err);
    return message;
  }

 private:
  Error Failure(std::string_view op, std::string_view detail) const {
    return Errorf("%v %v %v: %v", op, net_, address_, detail);
  }
  // Wraps with %w, unlike the overload for text, so that callers can still find ErrTimeout or
  // ErrCanceled with Is.
  Error Failure(std::string_view op, const Error& cause) const {
    return Errorf("%v %v %v: %w", op, net_, address_, cause);
  }

  // An empty error means only that the call is worth repeating. Callers loop, because the repeated
  // call may find that it would block again.
  Error WaitFor(short events, Clock::time_point deadline, std::string_view op) {
    switch (net::WaitReady(sock_.get(), events, stop_ ? stop_->fd() : -1, deadline)) {
      case net::Ready::kReady:
        return {};
      case net::Ready::kWoken:
        return Failure(op, ErrCanceled);
      case net::Ready::kTimedOut:
        return Failure(op, ErrTimeout);
      case net::Ready::kFailed:
        break;
    }
    return Failure(op, Sprintf("poll: %v", file::ErrnoText(errno)));
  }

  // Runs one TLS call until it completes, waiting for the socket as OpenSSL asks.
  template <class Op>
  Result<int> SslLoop(Op op, Clock::time_point deadline, std::string_view phase) {
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // could make this call look failed. Zeroing errno likewise lets 0 mean that no system call
      // failed.
      ERR_clear_error();
      errno = 0;
      int ret = op();
      if (ret > 0) return ret;
      const int saved_errno = errno;
      const int code = SSL_get_error(ssl_, ret);
      if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        // The direction follows the code and not the phase: TLS may need to read during SSL_write,
        // or to write during SSL_read.
        if (Error err = WaitFor(code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, phase)) {
          return Fail(err);
        }
        continue;
      }
      return Fail(Failure(phase, SslFailureText(ssl_, code, saved_errno)));
    }
  }

  Error Handshake(const IpAddress& ip, SSL_CTX* tls, Clock::time_point deadline) {
    const BIO_METHOD* method = SocketBioMethod();
    ssl_ = tls != nullptr ? SSL_new(tls) : nullptr;
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (ssl_ == nullptr || bio == nullptr) {
      // BIO_free accepts null. A session that was created stays in `ssl_` and is freed by the
      // destructor.
      BIO_free(bio);
      return Failure("dial", "tls: out of memory");
    }
    // The BIO only borrows the descriptor. Its method has no destroy callback, so freeing it
    // leaves the socket to `sock_`.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(sock_.get())));
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    // Hands the BIO to the session, which frees it from now on; passing it for both directions
    // uses up one reference.
    SSL_set_bio(ssl_, bio, bio);
    // The server is known by its address: its certificate must name that IP.
    if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl_), ip.bytes.data(), ip.size()) != 1) {
      return Failure("dial", "tls: cannot set the expected peer address");
    }
    auto done = SslLoop([&] { return SSL_connect(ssl_); }, deadline, "dial");
    if (!done) return done.error();
    handshake_done_ = true;
    return {};
  }

  // Sends at least one byte or fails, and may send less than asked. `data` must not be empty,
  // which the loop in Write ensures.
  Result<std::size_t> WriteSome(std::span<const std::uint8_t> data, Clock::time_point deadline) {
    if (ssl_ != nullptr) {
      const int len = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
      // After a retry request SSL_write must be repeated with the same arguments; `data` and `len`
      // stay fixed for the whole loop.
      auto n = SslLoop([&] { return SSL_write(ssl_, data.data(), len); }, deadline, "write");
      if (!n) return Fail(n.error());
      return static_cast<std::size_t>(*n);
    }
    for (;;) {
      ssize_t n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(Failure("write", file::ErrnoText(errno)));
      if (Error err = WaitFor(POLLOUT, deadline, "write")) return Fail(err);
    }
  }

  // Fills `out` completely or fails. An empty span returns at once without touching the socket.
  Error ReadFull(std::span<std::uint8_t> out, Clock::time_point deadline) {
    while (!out.empty()) {
      std::size_t got = 0;
      if (ssl_ != nullptr) {
        const int len = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
        auto n = SslLoop([&] { return SSL_read(ssl_, out.data(), len); }, deadline, "read");
        if (!n) return n.error();
        got = static_cast<std::size_t>(*n);
      } else {
        ssize_t n = ::recv(sock_.get(), out.data(), out.size(), 0);
        // `out` is not empty here, so 0 can only mean that the peer closed before the announced
        // bytes arrived.
        if (n == 0) return Failure("read", "unexpected EOF");
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK)
            return Failure("read", file::ErrnoText(errno));
          if (Error err = WaitFor(POLLIN, deadline, "read")) return err;
          continue;
        }
        got = static_cast<std::size_t>(n);
      }
      out = out.subspan(got);
    }
    return {};
  }

  Result<std::vector<std::uint8_t>> ReadDatagram(Clock::time_point deadline) {
    std::vector<std::uint8_t> buf(kUdpSize);
    for (;;) {
      // MSG_TRUNC reports the datagram's full length, so an oversized answer is seen as such.
      ssize_t n = ::recv(sock_.get(), buf.data(), buf.size(), MSG_TRUNC);
      if (n >= 0) {
        // Only 512 bytes were stored: for an answer of 700 bytes `n` is 700, and resizing to it
        // would append zeros instead of the lost tail.
        if (static_cast<std::size_t>(n) > kUdpSize) {
          return Fail(Failure(
              "read", Sprintf("answer of %d bytes exceeds the udp size of %d", n, kUdpSize)));
        }
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        return Fail(Failure("read", file::ErrnoText(errno)));
      if (Error err = WaitFor(POLLIN, deadline, "read")) return Fail(err);
    }
  }

  std::string net_;
  std::string address_;
  Transport transport_;
  std::optional<net::WakeUp>
      stop_;  // declared before the callback that signals it, so it outlives it
  std::optional<std::stop_callback<Wake>> stop_callback_;
  file::UniqueFd sock_;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
};

}  // namespace

// Defined here so that the header needs no OpenSSL types; code that creates a Tls must come after
// this point.
struct Client::Tls {
  net::SslCtxPtr ctx;
};

namespace {

// A failure to set up TLS in this client's words.
Error TlsFailure(const Error& err, const std::string& ca_file) {
  // Null when the error is of another kind. It then falls through to the general message with
  // "unknown error".
  const net::TlsSetupFailure* failure = As<net::TlsSetupFailure>(err);
  const std::string detail =
      failure == nullptr || failure->detail.empty() ? "unknown error" : failure->detail;
  if (failure != nullptr && failure->step == net::TlsStep::kAuthorityFile) {
    return Errorf("tls: %v: %v", Sprintf("cannot load CA file %v", ca_file), detail);
  }
  if (failure != nullptr && failure->step == net::TlsStep::kSystemAuthorities) {
    return Errorf("tls: %v: %v", "cannot load the system CAs", detail);
  }
  return Errorf("tls: %v: %v", "cannot create a context", detail);
}

}  // namespace

// Construction does not report a TLS failure itself: `tls_` stays null and Exchange returns
// `tls_error_`.
Client::Client(std::string net, ClientOptions options)
    : net_(std::move(net)), options_(std::move(options)) {
  if (net_ != "tcp-tls") return;
  Result<net::SslCtxPtr> ctx = net::NewClientContext({.ca_file = options_.ca_file});
  if (!ctx) {
    tls_error_ = TlsFailure(ctx.error(), options_.ca_file);
    return;
  }
  auto tls = std::make_shared<Tls>();
  tls->ctx = std::move(*ctx);
  tls_ = std::move(tls);
}

Result<Message> Client::Exchange(const Message& query, std::string_view address,
                                 std::stop_token stop) const {
  const std::string_view net = net_.empty() ? std::string_view("udp") : std::string_view(net_);
  auto network = LookupNetwork(net);
  if (!network) return Fail(Errorf("dial %v: unknown network %v", net, net));
  auto to = ParseHostPort(address);
  if (!to) return Fail(Errorf("dial %v: %w", net, to.error()));
  if (network->family && *network->family != to->ip.family) {
    return Fail(Errorf("dial %v %v: no suitable address", net, address));
  }
  if (network->transport == Transport::kTls && !tls_) {
    return Fail(Errorf("dial %v %v: %w", net, address, tls_error_));
  }
  auto wire = Pack(query);
  if (!wire) return Fail(wire.error());
  if (network->transport == Transport::kUdp && wire->size() > kUdpSize) {
    return Fail(
        Errorf("dns: query of %d bytes exceeds the udp size of %d", wire->size(), kUdpSize));
  }

  // Closes the connection on every return below, the error paths included.
  Conn conn(net, address, network->transport, std::move(stop));
  // Each deadline is computed as its phase starts, so unused time is not carried over: with the
  // defaults the waits can add up to 2 + 2 + 2 = 6 seconds.
  if (Error err =
          conn.Dial(*to, tls_ ? tls_->ctx.get() : nullptr, Clock::now() + options_.dial_timeout)) {
    return Fail(err);
  }
  if (Error err = conn.Write(*wire, Clock::now() + options_.write_timeout)) return Fail(err);
  auto bytes = conn.ReadMessage(Clock::now() + options_.read_timeout);
  if (!bytes) return Fail(bytes.error());
  auto reply = Unpack(*bytes);
  if (!reply) return Fail(reply.error());
  // A wrong id ends the exchange; no further datagram is read in the hope of a match. It is tested
  // before truncation, so an answer with both faults reports the mismatch.
  if (reply->header.id != query.header.id) {
    return Fail(
        Errorf("%w: answer %d to query %d", ErrIdMismatch, reply->header.id, query.header.id));
  }
  if (reply->header.truncated) return Fail(ErrTruncated);
  return reply;
}

bool KnownNetwork(std::string_view net) { return net.empty() || LookupNetwork(net).has_value(); }

}  // namespace tessaly::resolver
