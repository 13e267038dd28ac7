/*
 * Carries HTTP/1.1 requests to one API server over plain or TLS sockets, with deadlines and
 * cancellation from other threads. Do takes a pooled Transfer and calls Run. Run and Open both go
 * through Start, which logs in, builds the header block and calls Exchange; that reuses or opens a
 * Connection, writes the request and lets Receive feed an AnswerParser, which passes the answer to
 * a Sink. Connection and parser stay in the Transfer, so Read can continue after Open. They have
 * no lock, so a Transfer serves one run at a time, while separate mutexes guard the token, the TLS
 * context and the pool.
 */
#include "kube/rest/transport.h"

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/net/socket.h"
#include "base/net/tls.h"
#include "kube/rest/answer.h"
#include "utils/file/file.h"

namespace tessaly::kube::rest::detail {

namespace {

using Clock = std::chrono::steady_clock;

// 256 MiB, or 268,435,456 bytes: the most body that BufferSink gathers for Do. Requests with a
// sink of their own, through Run or Open, are not bound by it.
constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;
// Limits the idle transfers that are kept, not the requests that run at once: Acquire makes a new
// transfer when the pool is empty, and Release drops what comes back beyond this number.
constexpr std::size_t kMaxPooled = 16;
// Used by Timeout when the configured limit is zero or negative.
constexpr auto kDefaultTimeout = std::chrono::seconds(30);
// What one read takes off the connection: a TLS record at most holds as much, and a reading
// thread keeps the stack it touched.
constexpr std::size_t kReadBytes = 16 << 10;

// Needed for token files, which often end in a line break: "abc\n" becomes "abc", while the
// untrimmed text would be refused by Authorization as holding a control character. The casts keep
// bytes from 0x80 up from reaching isspace as negative values, which is undefined.
std::string TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The text of OpenSSL's last error on this thread (the queue is emptied).
std::string TlsErrorText() { return net::ErrorText("unknown TLS error"); }

}  // namespace

// What a run may wait for: until its deadline (none: as long as it takes) and while it is not
// cancelled.
struct Waits {
  // Borrowed, so a Waits must not outlive the call that made it.
  const Transfer& transfer;
  int wake_fd;
  // A point in time and not a length, so lookup, connect, handshake, sending and receiving draw on
  // the same allowance instead of each starting afresh.
  std::optional<Clock::time_point> deadline;
};

namespace {

// Waits until `fd` is ready for `events`.
Error WaitFor(int fd, short events, const Waits& waits) {
  // Asked before the poll so that a transfer cancelled earlier stops here, even if the descriptor
  // is ready at once.
  if (waits.transfer.Cancelled()) return ErrRequestCancelled;
  switch (net::WaitReady(fd, events, waits.wake_fd, waits.deadline)) {
    case net::Ready::kReady:
      // A cancel that comes together with readiness wins, so the caller does not go on with
      // another step.
      return waits.transfer.Cancelled() ? ErrRequestCancelled : Error();
    case net::Ready::kWoken:
      return ErrRequestCancelled;
    case net::Ready::kTimedOut:
      return ErrTimedOut;
    case net::Ready::kFailed:
      break;
  }
  // Relies on errno still being the one the failed wait left, so nothing that may change it
  // belongs in between.
  return Errorf("unable to wait for the connection: %s", file::ErrnoText(errno));
}

// SSL_free also releases the two memory buffers once SSL_set_bio has handed them over, so they
// must not be freed again by hand.
struct SslDeleter {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

// A connection to the server: the socket and, for https, the TLS session over memory buffers.
class Connection {
 public:
  // Takes over the descriptor: it is closed with the object, which is why Open wraps a new socket
  // before it tries to connect.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (ssl_) {
      // A parting close_notify, only if it goes at once.
      ERR_clear_error();
      // Writes the notice into the outgoing memory buffer only; the bytes must still be taken out
      // and sent below. There are no waits in a destructor, hence the single send that does not
      // block and whose result is ignored.
      SSL_shutdown(ssl_.get());
      std::string out;
      TakeOutgoing(out);
      if (!out.empty()) (void)::send(fd_, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      // A shutdown may fail, for example after an unfinished handshake. Its errors must not stay
      // in this thread's queue, where a later TLS call of another connection would find them.
      ERR_clear_error();
    }
    ::close(fd_);
  }
  // A copy would close the same descriptor and free the same session twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens a connection to host:port within the waits.
  static Result<std::unique_ptr<Connection>> Open(const std::string& host, const std::string& port,
                                                  const Waits& waits);

  // The TLS handshake, checking the server against `verify_name` unless `insecure`.
  Error StartTls(ssl_ctx_st* context, const std::string& server_name, bool insecure,
                 const Waits& waits);

  Error Write(std::string_view data, const Waits& waits);
  // Appends what arrives next (at least one byte) to `out`; false at the end of the connection.
  Result<bool> Read(std::string& out, const Waits& waits);

  // Whether a kept connection looks fit for another request: open, with nothing unread.
  bool Reusable() const {
    // Bytes already decrypted but unread no longer show on the socket, so poll alone would miss
    // them.
    if (ssl_ && SSL_pending(ssl_.get()) > 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // With a zero timeout poll only looks. A readable socket means that the server closed it or
    // sent something unasked, and either rules the connection out; so does a poll error, since -1
    // is not 0 either.
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  Error SendRaw(std::string_view data, const Waits& waits);
  // Reads from the socket into `out`; false at its end.
  Result<bool> ReceiveRaw(std::string& out, const Waits& waits);
  // Empties the memory buffer in steps of up to 16 KiB; BIO_read gives zero or less once nothing
  // is left. From then on `out` holds the only copy of those bytes.
  void TakeOutgoing(std::string& out) {
    char buf[16 << 10];
    for (int n; (n = BIO_read(wbio_, buf, sizeof buf)) > 0;) out.append(buf, n);
  }
  // If sending fails part of the way, the rest of the taken records is lost and the TLS stream has
  // a gap. The connection must then be dropped, as Failed does.
  Error Flush(const Waits& waits) {
    std::string out;
    TakeOutgoing(out);
    return out.empty() ? Error() : SendRaw(out, waits);
  }
  // After an SSL call failed with `result`: moves the bytes it wants moved, or says why it failed.
  Error Pump(int result, const Waits& waits, bool& closed);

  int fd_;
  std::unique_ptr<SSL, SslDeleter> ssl_;
  // This and wbio_ are seen from the session's side: it reads the server's bytes from rbio_ and
  // leaves its own in wbio_. Pump and Flush carry them between these buffers and the socket.
  BIO* rbio_ = nullptr;  // owned by ssl_
  BIO* wbio_ = nullptr;  // owned by ssl_
};

namespace {

using AddressList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// A lookup of a host name on a thread of its own, which outlives the wait for it when that ends
// first: the thread keeps what it shares with the waiter until it is done.
struct PendingLookup {
  net::WakeUp done_signal;  // signalled once `done` is set
  // Guards done, rc and found, which the lookup thread writes and the waiter reads.
  std::mutex mu;
  bool done = false;
  int rc = 0;
  addrinfo* found = nullptr;  // freed here unless the waiter took it
  ~PendingLookup() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

// The addresses of host:port: a numeric host at once, a name by the host lookup within the
// waits (a stop request or the request's time limit ends the wait; the lookup itself goes on
// unheard on its thread until the system's resolver gives up).
Result<AddressList> LookupAddresses(const std::string& host, const std::string& port,
                                    const Waits& waits) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The first try allows only numeric hosts, so it asks no name server and can run on the caller's
  // thread without holding it up.
  hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (rc == 0) return AddressList(found, &::freeaddrinfo);
  // EAI_NONAME here means that the host is not a numeric address and has to be looked up as a
  // name. Other errors would not be cured by a lookup and end the request.
  if (rc != EAI_NONAME) return Fail(Errorf("unable to resolve %s: %s", host, ::gai_strerror(rc)));

  hints.ai_flags = AI_NUMERICSERV;
  auto pending = std::make_shared<PendingLookup>();
  if (pending->done_signal.fd() < 0) {
    return Fail(Errorf("unable to resolve %s: %s", host, file::ErrnoText(errno)));
  }
  try {
    // The lambda captures copies, not references, because the waiter may return and take its own
    // strings with it while the lookup still runs. The shared pointer keeps the result's place
    // alive until both sides are done.
    std::thread([pending, host, port, hints, lookup = HostLookup.load()] {
      addrinfo* out = nullptr;
      const int result = lookup(host.c_str(), port.c_str(), &hints, &out);
      std::lock_guard lock(pending->mu);
      pending->rc = result;
      // The result is stored before `done` is set and the signal sent, all under the lock, so a
      // woken waiter finds it complete. If the waiter has left, the last owner's destructor frees
      // the list.
      pending->found = result == 0 ? out : nullptr;
      pending->done = true;
      pending->done_signal.Signal();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(Errorf("unable to resolve %s: %s", host, e.what()));
  }
  for (;;) {
    if (Error err = WaitFor(pending->done_signal.fd(), POLLIN, waits)) {
      // Wrapped with %w, so Failed can still tell a cancel or a time-out from a lookup that
      // failed.
      return Fail(Errorf("unable to resolve %s: %w", host, err));
    }
    std::lock_guard lock(pending->mu);
    // A wake-up alone proves nothing; the result counts only once `done` is set.
    if (!pending->done) continue;
    if (pending->rc != 0) {
      return Fail(Errorf("unable to resolve %s: %s", host, ::gai_strerror(pending->rc)));
    }
    // Leaves null behind, so that PendingLookup's destructor does not free the list a second time.
    return AddressList(std::exchange(pending->found, nullptr), &::freeaddrinfo);
  }
}

}  // namespace

// Tries the addresses in the order of the lookup and returns the first that connects. A socket or
// connect failure is remembered in `last` and the next address tried, so the error returned is
// that of the last attempt. A failed attempt's socket is closed when `conn` goes out of scope.
Result<std::unique_ptr<Connection>> Connection::Open(const std::string& host,
                                                     const std::string& port, const Waits& waits) {
  Result<AddressList> addresses = LookupAddresses(host, port, waits);
  if (!addresses) return Fail(addresses.error());
  addrinfo* found = addresses->get();
  Error last;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd = net::NewSocket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (fd < 0) {
      last = Errorf("unable to open a socket: %s", file::ErrnoText(errno));
      continue;
    }
    auto conn = std::make_unique<Connection>(fd);
    int rc = net::StartConnect(fd, a->ai_addr, a->ai_addrlen);
    if (rc == EINPROGRESS) {
      if (Error err = WaitFor(fd, POLLOUT, waits)) {
        // A cancel or a passed deadline holds for the whole request, so trying further addresses
        // would be pointless.
        if (Is(err, ErrRequestCancelled) || Is(err, ErrTimedOut)) return Fail(err);
        last = err;
        continue;
      }
      // A writable socket says only that the attempt is over, not that it succeeded; the outcome
      // has to be asked for.
      rc = net::ConnectOutcome(fd);
    }
    if (rc != 0) {
      last = Errorf("unable to connect to %s port %s: %s", host, port, file::ErrnoText(rc));
      continue;
    }
    net::SetNoDelay(fd);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    return conn;
  }
  return Fail(last ? last : Errorf("unable to connect to %s: no address", host));
}

// Must run once, on a connected socket, before Write or Read. The session takes its own reference
// to the context, so the caller may let go of its own afterwards.
Error Connection::StartTls(ssl_ctx_st* context, const std::string& server_name, bool insecure,
                           const Waits& waits) {
  ERR_clear_error();
  ssl_.reset(SSL_new(context));
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // Until SSL_set_bio the session does not own the buffers, so this path frees them itself and
  // clears the pointers.
  if (!ssl_ || rbio_ == nullptr || wbio_ == nullptr) {
    if (rbio_ != nullptr) BIO_free(rbio_);
    if (wbio_ != nullptr) BIO_free(wbio_);
    rbio_ = wbio_ = nullptr;
    ssl_.reset();
    return Errorf("unable to start TLS: %s", TlsErrorText());
  }
  SSL_set_bio(ssl_.get(), rbio_, wbio_);
  // An empty buffer means "more to come", not an end.
  BIO_ctrl(rbio_, BIO_C_SET_BUF_MEM_EOF_RETURN, -1, nullptr);
  SSL_set_connect_state(ssl_.get());
  // The context checks the server's certificate unless the configuration is insecure.
  if (!net::ExpectPeerName(ssl_.get(), server_name, !insecure)) {
    return Errorf("unable to check the server's name %s", server_name);
  }
  // Each round lets OpenSSL go as far as it can. The first one leaves the client's hello in wbio_
  // and asks for input; Pump sends it and puts the reply in rbio_ for the next round.
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_.get());
    // The client's last handshake message may still lie in the memory buffer, so it is sent before
    // success is reported.
    if (rc == 1) return Flush(waits);
    bool closed = false;
    if (Error err = Pump(rc, waits, closed)) {
      // A refused certificate surfaces as a general handshake failure, and the verify result gives
      // the real reason. It stays X509_V_OK while no certificate was judged, so a network error
      // keeps its own text.
      const long verified = SSL_get_verify_result(ssl_.get());
      if (!insecure && verified != X509_V_OK) {
        return Errorf("the server's certificate is not trusted: %s",
                      X509_verify_cert_error_string(verified));
      }
      return Errorf("the TLS handshake failed: %w", err);
    }
    if (closed) return Error::New("the TLS handshake failed: the server closed the connection");
  }
}

// Returning no error with `closed` unset means that the same SSL call should be tried again.
// SSL_get_error also looks at the thread's error queue, which is why callers clear it before each
// SSL call and call this straight after.
Error Connection::Pump(int result, const Waits& waits, bool& closed) {
  const int code = SSL_get_error(ssl_.get(), result);
  switch (code) {
    case SSL_ERROR_WANT_READ: {
      // Sends before it waits: the server may need these bytes to answer, and without them both
      // sides would wait for each other.
      if (Error err = Flush(waits)) return err;
      std::string in;
      Result<bool> more = ReceiveRaw(in, waits);
      if (!more) return more.error();
      // A connection that ends without a close_notify is reported like one that ends with it.
      // Whether the answer may stop there is decided by the parser's End in Receive.
      if (!*more) {
        closed = true;
        return {};
      }
      BIO_write(rbio_, in.data(), static_cast<int>(in.size()));
      return {};
    }
    case SSL_ERROR_WANT_WRITE:
      return Flush(waits);
    case SSL_ERROR_ZERO_RETURN:
      closed = true;
      return {};
    default: {
      // An alert of the server's may still be on its way out of the buffer: send it.
      const std::string text = TlsErrorText();
      (void)Flush(waits);
      return Error::New(text);
    }
  }
}

// Sends the whole of `data` or fails. One send may take only a part, so the view shrinks by what
// went out, and a full socket buffer leads to a wait for room.
Error Connection::SendRaw(std::string_view data, const Waits& waits) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Error err = WaitFor(fd_, POLLOUT, waits)) return err;
      continue;
    }
    return Errorf("unable to send: %s", file::ErrnoText(errno));
  }
  return {};
}

// Tries the socket first and waits only when it has nothing to give. It returns after one
// successful recv, so a caller gets data as it arrives, not a full buffer.
Result<bool> Connection::ReceiveRaw(std::string& out, const Waits& waits) {
  char buf[kReadBytes];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Error err = WaitFor(fd_, POLLIN, waits)) return Fail(err);
      continue;
    }
    return Fail(Errorf("unable to receive: %s", file::ErrnoText(errno)));
  }
}

// Over TLS the data is first encrypted into the memory buffer, and the Flush at the end sends it.
// Empty data is allowed and sends nothing, which Exchange uses for requests without a body.
Error Connection::Write(std::string_view data, const Waits& waits) {
  if (!ssl_) return SendRaw(data, waits);
  while (!data.empty()) {
    ERR_clear_error();
    // SSL_write takes an int length, so larger data goes in pieces of at most 1 GiB. After a
    // failed call `data` is unchanged, so the retry passes the same bytes, as OpenSSL demands.
    const int n = SSL_write(ssl_.get(), data.data(),
                            static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    bool closed = false;
    if (Error err = Pump(n, waits, closed)) return err;
    if (closed) return Error::New("the server closed the connection");
  }
  return Flush(waits);
}

Result<bool> Connection::Read(std::string& out, const Waits& waits) {
  if (!ssl_) return ReceiveRaw(out, waits);
  char buf[kReadBytes];
  // Some TLS records carry no body bytes, such as session tickets, so one receive may yield
  // nothing to hand on; the loop goes on until there is data or an end.
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    bool closed = false;
    if (Error err = Pump(n, waits, closed)) return Fail(err);
    if (closed) return false;
  }
}

// wake_fd_ is set from wake_, so wake_ must stay declared before it in the class. A descriptor
// that could not be made is not reported here: Start refuses the transfer.
Transfer::Transfer() : wake_(std::in_place), wake_fd_(wake_->fd()) {}

Transfer::~Transfer() {
  connection_.reset();
  // Taken so that Cancel does not signal a wake-up that is being closed; a Cancel that gets the
  // lock afterwards finds wake_ empty.
  std::lock_guard lock(wake_mu_);
  wake_.reset();
  wake_fd_ = -1;
}

void Transfer::Cancel() {
  // The flag is set before the signal, so that a thread woken by it already sees the cancel. Both
  // stay set, and later waits fail as well, until Acquire clears them for a pooled transfer.
  cancelled_.store(true);
  std::lock_guard lock(wake_mu_);
  if (wake_) wake_->Signal();
}

Transport::Transport(const Config& config) : config_(config) {}

Transport::~Transport() = default;

Result<std::unique_ptr<Transport>> Transport::New(const Config& config, log::Logger logger) {
  const std::size_t sep = config.host.find("://");
  const std::string scheme = sep == std::string::npos ? "" : config.host.substr(0, sep);
  if (scheme != "http" && scheme != "https") {
    return Fail(
        Errorf("unable to use the server %s: the address must start with http:// or https://",
               config.host));
  }
  const std::size_t authority_end = config.host.find('/', sep + 3);
  const std::string authority = config.host.substr(
      sep + 3, authority_end == std::string::npos ? std::string::npos : authority_end - sep - 3);
  std::string prefix = authority_end == std::string::npos ? "" : config.host.substr(authority_end);
  while (prefix.ends_with('/')) prefix.pop_back();
  const auto no_host = [&] {
    return Fail(Errorf("unable to use the server %s: the address has no valid host", config.host));
  };
  // Parts of the address are copied into the request line and the Host header, where a space or a
  // line break would change the request. User names, queries and fragments are refused as well.
  if (authority.empty() || config.host.find_first_of("@?# \t\r\n") != std::string::npos ||
      std::any_of(config.host.begin(), config.host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return no_host();
  }
  // host, [v6 address] or either with ":port"
  std::string host = authority;
  std::string port = scheme == "https" ? "443" : "80";
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return no_host();
    host = authority.substr(1, close - 1);
    // Nothing after the bracket keeps the scheme's default port; anything other than a colon and a
    // port is refused.
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return no_host();
      port = authority.substr(close + 2);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string::npos) {
    // The last colon divides host and port, so an IPv6 address has to be written in brackets.
    // "example:" leaves an empty port and is refused below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // The order matters: the checks for empty, length and digits come first, so std::stoi neither
  // throws nor overflows. "99999" gets as far as the range check and fails there, as does "0".
  const bool port_ok =
      !port.empty() && port.size() <= 5 &&
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
      std::stoi(port) > 0 && std::stoi(port) <= 65535;
  if (host.empty() || !port_ok) return no_host();

  std::unique_ptr<Transport> t(new Transport(config));
  t->tls_ = scheme == "https";
  t->host_ = host;
  t->port_ = port;
  t->prefix_ = prefix;
  t->server_name_ = host;
  t->authority_ = authority;
  if (!config.tls_server_name.empty() && t->tls_) {
    // The certificate is checked against (and SNI names) the given name, and the Host header and
    // the messages name it too, while the connection goes to the address of the URL.
    t->server_name_ = config.tls_server_name;
    t->authority_ = config.tls_server_name + ":" + port;
  }
  t->url_base_ = scheme + "://" + t->authority_ + prefix;
  if (config.exec) {
    ExecClusterInfo cluster{.server = config.host,
                            .ca_pem = config.ca_data,
                            .tls_server_name = config.tls_server_name,
                            .insecure = config.insecure};
    // The file is read only when the plugin wants the cluster's details and no inline authority is
    // given. It is read once, here, so the plugin is not told of a later change to it.
    if (config.exec->provide_cluster_info && cluster.ca_pem.empty() && !config.ca_file.empty()) {
      Result<std::string> ca = file::ReadFile(config.ca_file, 1 << 20);
      if (!ca) return Fail(Errorf("unable to read %s: %w", config.ca_file, ca.error()));
      cluster.ca_pem = std::move(*ca);
    }
    t->exec_ =
        std::make_unique<ExecCredentials>(*config.exec, std::move(cluster), std::move(logger));
  }
  return t;
}

std::string Transport::Describe(const HttpRequest& request) const {
  // Without a '?' find gives npos, and substr then keeps the whole path.
  std::string path = request.path.substr(0, request.path.find('?'));
  return std::string(request.method) + " " + url_base_ + path;
}

// The plugin's token comes first, and the configured one fills in when it is empty. The credential
// is kept in the login even then, because TlsContext may need its certificate and Start its
// generation after a 401.
Result<Transport::Login> Transport::Authorization() {
  Login login;
  if (exec_) {
    Result<std::shared_ptr<const ExecCredential>> cred = exec_->Get();
    if (!cred) return Fail(cred.error());
    login.exec = std::move(*cred);
    login.token = login.exec->token;
  }
  if (login.token.empty()) {
    Result<std::string> token = CurrentToken();
    if (!token) return Fail(token.error());
    login.token = std::move(*token);
  }
  // A line break would end the header and start another one of the token's making.
  if (std::any_of(login.token.begin(), login.token.end(), [](char c) {
        // Where char is signed, a byte such as 0xC3 would be negative without the cast and count
        // as a control character.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return Fail(
        login.exec ? Errorf("the bearer token of the %s contains control characters", exec_->Name())
                   : Error::New("the bearer token contains control characters"));
  }
  return login;
}

// Checks the file at each call but reads it only when its stamp has changed. A file that cannot be
// read is an error only if there is neither an earlier token nor a configured one; otherwise the
// older token stays in use.
Result<std::string> Transport::CurrentToken() {
  if (config_.bearer_token_file.empty()) return config_.bearer_token;
  std::lock_guard lock(token_mu_);
  struct stat st {};
  if (::stat(config_.bearer_token_file.c_str(), &st) == 0) {
    // Taken before the read: if the file changes in between, the older stamp is stored with the
    // newer text, and the next call sees a difference and reads again. The inode number shows a
    // file replaced by another of the same size.
    const std::string stamp =
        Sprintf("%d:%d:%d:%d", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (stamp != token_stamp_) {
      Result<std::string> text = file::ReadFile(config_.bearer_token_file, 1 << 20);
      if (text) {
        token_ = TrimSpace(*text);
        // Stored only after a successful read, so that a failed one is tried again at the next
        // call.
        token_stamp_ = stamp;
      } else if (token_.empty() && config_.bearer_token.empty()) {
        return Fail(Errorf("unable to read the bearer token file: %w", text.error()));
      }
    }
  } else if (token_.empty() && config_.bearer_token.empty()) {
    return Fail(Errorf("unable to read the bearer token file %s: %s", config_.bearer_token_file,
                       file::ErrnoText(errno)));
  }
  // A file with nothing but white space trims to an empty token and so also falls back to the
  // configured one.
  return token_.empty() ? config_.bearer_token : token_;
}

// Keeps one context and rebuilds it when the plugin's certificate or key differs from those it was
// made with. Without a plugin certificate the compared text is empty, so one context then serves
// all connections.
Result<net::SslCtxPtr> Transport::TlsContext(const ExecCredential* exec) {
  const bool plugin_cert = exec != nullptr && !exec->cert_pem.empty();
  std::string client = plugin_cert ? exec->cert_pem + '\n' + exec->key_pem : std::string();
  std::lock_guard lock(tls_mu_);
  // A reference of the caller's own: another request may replace the settings meanwhile.
  const auto shared = [this]() -> net::SslCtxPtr {
    // The count is raised under tls_mu_, before a second owner is made of the same pointer;
    // otherwise both would release one reference.
    SSL_CTX_up_ref(tls_context_.get());
    return net::SslCtxPtr(tls_context_.get());
  };
  if (tls_context_ != nullptr && client == tls_client_) return shared();
  // With a plugin certificate the file settings are left empty, so that the plugin's certificate
  // is not paired with a configured key.
  Result<net::SslCtxPtr> ctx = net::NewClientContext({
      .verify = !config_.insecure,
      .ca_data = config_.ca_data,
      .ca_file = config_.ca_file,
      .cert_data = plugin_cert ? std::string_view(exec->cert_pem) : config_.cert_data,
      .cert_file = plugin_cert ? std::string_view() : config_.cert_file,
      .key_data = plugin_cert ? std::string_view(exec->key_pem) : config_.key_data,
      .key_file = plugin_cert ? std::string_view() : config_.key_file,
  });
  if (!ctx) {
    if (plugin_cert) {
      exec_->Refused(exec->generation);  // of no use: the next request runs the plugin again
      return Fail(
          Errorf("unable to use the client certificate of the %s: %w", exec_->Name(), ctx.error()));
    }
    return Fail(ctx.error());
  }
  // Replaced only after a successful build, together with the text it is compared by. Open
  // connections hold references to the former context and go on with it.
  tls_context_ = std::move(*ctx);
  tls_client_ = std::move(client);
  return shared();
}

std::unique_ptr<Transfer> Transport::NewTransfer() const {
  return std::unique_ptr<Transfer>(new Transfer());
}

std::unique_ptr<Transfer> Transport::Acquire() {
  {
    std::lock_guard lock(pool_mu_);
    if (!pool_.empty()) {
      // Takes the transfer returned last, whose kept connection has had the least time to be
      // closed by the server.
      std::unique_ptr<Transfer> t = std::move(pool_.back());
      pool_.pop_back();
      // A transfer may come back to the pool cancelled. Both the flag and the signal must be
      // cleared, or the first wait of the next request would end at once.
      t->cancelled_.store(false);
      t->wake_->Drain();
      return t;
    }
  }
  return NewTransfer();
}

// Also takes transfers after a failure; Failed has removed their connection, so the next request
// opens a new one.
void Transport::Release(std::unique_ptr<Transfer> transfer) {
  std::lock_guard lock(pool_mu_);
  if (pool_.size() < kMaxPooled) pool_.push_back(std::move(transfer));
}

namespace {

// Collects a whole answer.
class BufferSink final : public Sink {
 public:
  explicit BufferSink(HttpResponse& out) : out_(out) {}
  void OnStatus(int code, std::int32_t retry_after) override {
    out_.code = code;
    out_.retry_after = retry_after;
  }
  bool OnData(std::string_view data) override {
    // Checked before the append, so the body does not grow past the limit. The flag tells Do why
    // the transfer ended, which the error alone would not.
    if (out_.body.size() + data.size() > kMaxBodyBytes) {
      too_large = true;
      return false;
    }
    out_.body.append(data);
    return true;
  }
  bool too_large = false;

 private:
  HttpResponse& out_;
};

}  // namespace

// Makes at most two runs. The second follows only a 401 with a plugin configured, and whatever it
// brings, even another 401, goes to the caller as an ordinary response.
Result<HttpResponse> Transport::Do(const HttpRequest& request, std::stop_token stop) {
  std::unique_ptr<Transfer> transfer = Acquire();
  HttpResponse response;
  for (int attempt = 0;; ++attempt) {
    // Drops the code and body of a refused first run, which would otherwise mix with the second
    // answer.
    response = {};
    BufferSink sink(response);
    Error err = Run(*transfer, request, sink, stop);
    // Asked before `err`, because a sink that refuses data makes Run report a cancelled request.
    if (sink.too_large) {
      Release(std::move(transfer));
      return Fail(
          Errorf("%s: the answer is larger than %d bytes", Describe(request), kMaxBodyBytes));
    }
    if (err) {
      Release(std::move(transfer));
      return Fail(err);
    }
    // The plugin's credential was refused (Start marked it used up): once more with a new one,
    // on a new connection, which shows a new client certificate.
    if (response.code != 401 || !exec_ || attempt > 0) break;
    transfer->connection_.reset();
  }
  Release(std::move(transfer));
  return response;
}

Error Transport::Exchange(Transfer& transfer, const std::string& head, const HttpRequest& request,
                          const Login& login, Sink& sink, Until until, bool& retry) {
  retry = false;
  // Set anew at each try, so a request sent again on a new connection has the full limit once
  // more.
  Waits waits{transfer, transfer.wake_fd_,
              Clock::now() + std::chrono::duration_cast<Clock::duration>(Timeout())};
  if (transfer.connection_ && !transfer.connection_->Reusable()) transfer.connection_.reset();
  // A kept connection that the server closed just now fails before any answer: sent again.
  const bool kept = transfer.connection_ != nullptr;
  if (!transfer.connection_) {
    Result<std::unique_ptr<Connection>> conn = Connection::Open(host_, port_, waits);
    if (!conn) return conn.error();
    if (tls_) {
      Result<net::SslCtxPtr> context = TlsContext(login.exec.get());
      if (!context) return context.error();
      if (Error err = (*conn)->StartTls(context->get(), server_name_, config_.insecure, waits)) {
        return err;
      }
    }
    // Stored only after connect and handshake succeeded, so the transfer does not keep a half-made
    // connection; on the returns above it is closed with `conn`.
    transfer.connection_ = std::move(*conn);
  }
  for (const std::string_view part :
       {std::string_view(head), request.body ? std::string_view(*request.body) : ""}) {
    if (Error err = transfer.connection_->Write(part, waits)) {
      // Only a kept connection can have gone stale between requests. On a new one the failure is
      // real, and a cancel or a time-out must not start the work again.
      retry = kept && !Is(err, ErrRequestCancelled) && !Is(err, ErrTimedOut);
      return err;
    }
  }
  if (request.stream) waits.deadline.reset();  // a watch runs as long as the server streams
  // Belongs to the transfer and not to this call, since Read goes on with the same parser after
  // Open has returned.
  transfer.answer_ = std::make_unique<AnswerParser>();
  return Receive(transfer, sink, waits, until, kept, retry);
}

Error Transport::Receive(Transfer& transfer, Sink& sink, const Waits& waits, Until until, bool kept,
                         bool& retry) {
  AnswerParser& parser = *transfer.answer_;
  std::string buffer;
  // For kStatus the loop ends once the headers are in. Body bytes that came in the same read have
  // then already gone to the sink through Feed.
  while (!parser.Done() && !(until == Until::kStatus && parser.HeadDone())) {
    buffer.clear();
    Result<bool> more = transfer.connection_->Read(buffer, waits);
    if (!more) {
      retry = kept && !parser.Started() && !Is(more.error(), ErrRequestCancelled) &&
              !Is(more.error(), ErrTimedOut);
      return more.error();
    }
    if (!*more) {
      // Set before End is asked: when the connection closed without a byte of the answer, End's
      // error comes back with `retry` already decided.
      retry = kept && !parser.Started();
      if (Error err = parser.End()) return err;
      break;
    }
    std::string_view in = buffer;
    if (Error err = parser.Feed(in, sink)) return err;
    if (!in.empty()) {  // bytes past the answer: the connection is out of step, not kept
      transfer.connection_.reset();
      return {};
    }
    // One read is enough for Read's caller, even if it held only a part of the headers or of a
    // chunk.
    if (until == Until::kSomeBytes) break;
  }
  if (parser.Done() && !parser.KeepAlive()) transfer.connection_.reset();
  return {};
}

Duration Transport::Timeout() const {
  return config_.timeout > Duration::zero() ? config_.timeout : Duration(kDefaultTimeout);
}

// The connection is dropped whatever the cause, since unread bytes of this answer would be taken
// for the start of the next.
Error Transport::Failed(Transfer& transfer, const HttpRequest& request, const Error& err) const {
  transfer.connection_.reset();
  // Asked first, because a cancel may show up as another error on its way here. A body the sink
  // refused is reported as a cancel too.
  if (transfer.Cancelled() || Is(err, ErrRequestCancelled) || Is(err, ErrBodyRefused)) {
    return Errorf("%s: %w", Describe(request), ErrRequestCancelled);
  }
  if (Is(err, ErrTimedOut)) {
    // The default limit reads "no answer within 30000ms". ErrTimedOut is not wrapped into this
    // error, so callers of Run and Open cannot match it with Is.
    return Errorf(
        "%s: no answer within %s", Describe(request),
        Sprintf("%dms", std::chrono::duration_cast<std::chrono::milliseconds>(Timeout()).count()));
  }
  return Errorf("%s: %w", Describe(request), err);
}

Error Transport::Run(Transfer& transfer, const HttpRequest& request, Sink& sink,
                     std::stop_token stop) {
  return Start(transfer, request, sink, std::move(stop), Until::kDone);
}

Error Transport::Open(Transfer& transfer, const HttpRequest& request, Sink& sink,
                      std::stop_token stop) {
  return Start(transfer, request, sink, std::move(stop), Until::kStatus);
}

// Takes no stop token, and the one given to Open no longer acts once Open has returned; from then
// on a read is ended through Transfer::Cancel.
Result<bool> Transport::Read(Transfer& transfer, const HttpRequest& request, Sink& sink,
                             std::optional<Clock::time_point> until) {
  // Without a parser, with a complete answer or with the connection gone there is nothing left to
  // read, and that is not an error.
  if (!transfer.answer_ || transfer.answer_->Done() || !transfer.connection_) return false;
  const Waits waits{transfer, transfer.wake_fd_, until};
  bool retry = false;
  if (Error err = Receive(transfer, sink, waits, Until::kSomeBytes, false, retry)) {
    // Returned without going through Failed, which would drop the connection: after a quiet spell
    // the caller can call Read again and continue the same answer.
    if (Is(err, ErrTimedOut) && !transfer.Cancelled()) return Fail(ErrTimedOut);
    return Fail(Failed(transfer, request, err));
  }
  return !transfer.answer_->Done();
}

Error Transport::Start(Transfer& transfer, const HttpRequest& request, Sink& sink,
                       std::stop_token stop, Until until) {
  if (transfer.wake_fd_ < 0) return Errorf("%s: unable to create a transfer", Describe(request));
  // Asked for at each start, so the second run of Do gets a new credential after the first was
  // refused.
  Result<Login> login = Authorization();
  if (!login) return Errorf("%s: %w", Describe(request), login.error());
  const std::string* token = &login->token;

  std::string head;
  head.reserve(256 + request.path.size() + token->size());
  head.append(request.method).append(" ").append(prefix_).append(request.path);
  head.append(" HTTP/1.1\r\nHost: ").append(authority_);
  head.append("\r\nUser-Agent: tessaly\r\nAccept: application/json\r\n");
  if (!token->empty()) head.append("Authorization: Bearer ").append(*token).append("\r\n");
  // A null body sends neither header, while an empty string sends "Content-Length: 0".
  if (request.body != nullptr) {
    head.append("Content-Type: application/json\r\nContent-Length: ")
        .append(std::to_string(request.body->size()))
        .append("\r\n");
  }
  head.append("\r\n");

  // Notes the status for the plugin's credential.
  struct StatusSink final : Sink {
    explicit StatusSink(Sink& to) : inner(to) {}
    void OnStatus(int c, std::int32_t retry_after) override {
      code = c;
      inner.OnStatus(c, retry_after);
    }
    bool OnData(std::string_view data) override { return inner.OnData(data); }
    Sink& inner;
    int code = 0;
  } noted(sink);
  Error err;
  {
    // A stop already requested runs the callback here, before anything is sent. Leaving the block
    // waits for a callback in progress, so that a late one cannot cancel a pooled transfer's next
    // request.
    std::stop_callback on_stop(stop, [&transfer] { transfer.Cancel(); });
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool retry = false;
      err = Exchange(transfer, head, request, *login, noted, until, retry);
      if (!err || !retry) break;
      transfer.connection_.reset();  // the server had closed the kept connection: a new one
    }
  }
  // Names the generation of the credential this request was sent with. It runs before the error is
  // looked at, so a 401 counts even if the rest of the answer then failed.
  if (noted.code == 401 && login->exec) exec_->Refused(login->exec->generation);
  return err ? Failed(transfer, request, err) : Error();
}

}  // namespace tessaly::kube::rest::detail
