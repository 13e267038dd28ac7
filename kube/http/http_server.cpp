#include "kube/http/http_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <list>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "utils/conv/hostport.h"
#include "utils/file/file.h"

namespace tessaly::kube {

namespace {

constexpr std::size_t kMaxPemBytes = 1 << 20;
constexpr auto kReloadInterval = std::chrono::seconds(1);

// The text of the last OpenSSL error of this thread, emptying its queue.
std::string SslErrorText() {
  std::string text;
  while (const unsigned long code = ::ERR_get_error()) {
    char buf[256];
    ::ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  return text.empty() ? "no PEM data found" : text;
}

struct X509Free {
  void operator()(X509* x) const { ::X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { ::EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { ::BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A loaded certificate chain (leaf first) and its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// What identifies a version of a file: a change of any of these means it was rewritten.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = -1;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<std::unique_ptr<BIO, BioFree>> ReadPem(const std::string& path) {
  Result<std::string> bytes = file::ReadFile(path, kMaxPemBytes);
  if (!bytes) return tessaly::Fail(bytes.error());
  BIO* bio = ::BIO_new(::BIO_s_mem());
  if (bio == nullptr || ::BIO_write(bio, bytes->data(), static_cast<int>(bytes->size())) !=
                            static_cast<int>(bytes->size())) {
    ::BIO_free(bio);
    return tessaly::Fail(Errorf("read %s: out of memory", path));
  }
  return std::unique_ptr<BIO, BioFree>(bio);
}

Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const TlsFiles& files) {
  auto pair = std::make_shared<KeyPair>();
  Result<std::unique_ptr<BIO, BioFree>> cert_pem = ReadPem(files.cert_file);
  if (!cert_pem) return tessaly::Fail(cert_pem.error());
  ::ERR_clear_error();
  while (X509* x = ::PEM_read_bio_X509(cert_pem->get(), nullptr, nullptr, nullptr)) {
    pair->chain.emplace_back(x);
  }
  ::ERR_clear_error();  // the end of the data reads as an error
  if (pair->chain.empty()) {
    return tessaly::Fail(
        Errorf("unable to read certificate %s: no PEM certificate found", files.cert_file));
  }
  Result<std::unique_ptr<BIO, BioFree>> key_pem = ReadPem(files.key_file);
  if (!key_pem) return tessaly::Fail(key_pem.error());
  pair->key.reset(::PEM_read_bio_PrivateKey(key_pem->get(), nullptr, nullptr, nullptr));
  if (pair->key == nullptr) {
    return tessaly::Fail(
        Errorf("unable to read private key %s: %s", files.key_file, SslErrorText()));
  }
  if (::X509_check_private_key(pair->chain.front().get(), pair->key.get()) != 1) {
    ::ERR_clear_error();
    return tessaly::Fail(Errorf("the private key %s does not match the certificate %s",
                                files.key_file, files.cert_file));
  }
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

// The serving certificate: loaded at start, re-read when its files change.
class CertificateStore {
 public:
  CertificateStore(TlsFiles files, log::Logger logger)
      : files_(std::move(files)), log_(std::move(logger)) {}

  Error Load() {
    const FileStamp cert = StampOf(files_.cert_file);
    const FileStamp key = StampOf(files_.key_file);
    Result<std::shared_ptr<const KeyPair>> pair = LoadKeyPair(files_);
    if (!pair) return pair.error();
    std::lock_guard lock(mu_);
    current_ = *pair;
    cert_stamp_ = cert;
    key_stamp_ = key;
    checked_ = std::chrono::steady_clock::now();
    return {};
  }

  // The pair to hand a new connection, after a look at the files when the last one is a second
  // old or more.
  std::shared_ptr<const KeyPair> Current() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - checked_ >= kReloadInterval) {
      checked_ = now;
      const FileStamp cert = StampOf(files_.cert_file);
      const FileStamp key = StampOf(files_.key_file);
      if (cert != cert_stamp_ || key != key_stamp_) {
        // Remembered either way: a broken pair is reported once, and looked at again when one of
        // its files changes once more.
        cert_stamp_ = cert;
        key_stamp_ = key;
        Result<std::shared_ptr<const KeyPair>> pair = LoadKeyPair(files_);
        if (pair) {
          current_ = *pair;
          log_.Info("serving certificate reloaded", "cert", files_.cert_file);
        } else {
          log_.Error("unable to reload the serving certificate, keeping the one in use", "error",
                     pair.error());
        }
      }
    }
    return current_;
  }

  // The handshake hook: sets this connection's certificate chain and key.
  static int Select(SSL* ssl, void* arg) {
    const std::shared_ptr<const KeyPair> pair = static_cast<CertificateStore*>(arg)->Current();
    if (pair == nullptr || ::SSL_use_certificate(ssl, pair->chain.front().get()) != 1 ||
        ::SSL_use_PrivateKey(ssl, pair->key.get()) != 1) {
      return 0;
    }
    ::SSL_clear_chain_certs(ssl);
    for (std::size_t i = 1; i < pair->chain.size(); ++i) {
      if (::SSL_add1_chain_cert(ssl, pair->chain[i].get()) != 1) return 0;
    }
    return 1;
  }

 private:
  const TlsFiles files_;
  const log::Logger log_;
  std::mutex mu_;
  std::shared_ptr<const KeyPair> current_;
  FileStamp cert_stamp_;
  FileStamp key_stamp_;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::ranges::equal(key, name, [](char a, char b) {
          const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
          };
          return lower(a) == lower(b);
        })) {
      return value;
    }
  }
  return {};
}

std::optional<std::string_view> HttpRequest::Param(std::string_view key) const {
  for (const auto& [k, value] : params) {
    if (k == key) return std::string_view(value);
  }
  return std::nullopt;
}

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = conv::SplitHostPort(address);
  if (!split) return tessaly::Fail(split.error());
  const std::string& port = split->second;
  int number = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (digits) number = std::stoi(port);
  if (!digits || number > 65535) {
    return tessaly::Fail(Errorf("address %s: invalid port", address));
  }
  return ListenAddress{std::move(split->first), number};
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a client has for the head and body of one request (the TLS handshake of a new
// connection included), for the next request on a kept-alive connection to begin, and for taking
// an answer. Each connection has a thread of its own, up to kMaxConnections; a slow or idle client
// holds its own thread until its deadline and no other. At the cap, the connection that has waited
// longest for a request head is closed to make room for a new one, so that idle sockets cannot
// keep real clients out; a new connection finds no room only while every connection is serving a
// request.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kKeepAliveIdle = std::chrono::seconds(2);
constexpr auto kWriteDeadline = std::chrono::seconds(5);
constexpr std::size_t kMaxConnections = 256;
// How long the acceptor waits for the thread of a connection it closed to end.
constexpr auto kMakeRoomWait = std::chrono::seconds(1);
constexpr std::size_t kMaxHeadBytes = 64 << 10;
constexpr std::size_t kMaxChunkLine = 1024;
constexpr std::size_t kMaxHeaderFields = 256;
// After a refusal with the body unread: what is still coming is read and dropped for a moment, so
// that the client sees the answer rather than a reset connection.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 8 << 20;

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target with its segments decoded; nullopt for a target that is not an
// absolute path or a segment that does not decode to one name.
std::optional<std::string> DecodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::string out;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = std::min(target.find('/', start), target.size());
    std::optional<std::string> segment =
        conv::DecodePathSegment(target.substr(start, slash - start));
    if (!segment) return std::nullopt;
    out += '/';
    out += *segment;
    if (slash == target.size()) return out;
    start = slash + 1;
  }
}

// A query part with its escapes decoded and "+" read as a blank; an escape that is not one is
// kept as it stands.
std::string DecodeQueryPart(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return out;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::size_t amp = std::min(query.find('&'), query.size());
    const std::string_view part = query.substr(0, amp);
    query.remove_prefix(std::min(amp + 1, query.size()));
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    out.emplace_back(
        DecodeQueryPart(part.substr(0, eq)),
        eq == std::string_view::npos ? std::string() : DecodeQueryPart(part.substr(eq + 1)));
  }
  return out;
}

// One accepted connection, plain or TLS, on a non-blocking socket: every wait has a deadline and
// ends as well when the server stops (writes excepted, so an answer being sent is finished).
class Connection {
 public:
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~Connection() {
    if (ssl_ != nullptr) ::SSL_free(ssl_);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Handshake(SSL_CTX* ctx, SteadyClock::time_point deadline) {
    ssl_ = ::SSL_new(ctx);
    if (ssl_ == nullptr || ::SSL_set_fd(ssl_, fd_) != 1) return false;
    ::SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (;;) {
      const int r = ::SSL_accept(ssl_);
      if (r == 1) return true;
      if (!WaitSsl(r, deadline, true)) {
        ::ERR_clear_error();
        return false;
      }
    }
  }

  // Some bytes (at most `n`): > 0 read, 0 at the end of the stream, -1 on an error, the deadline
  // or the stop.
  long Read(char* buf, std::size_t n, SteadyClock::time_point deadline) {
    for (;;) {
      if (ssl_ != nullptr) {
        const int r = ::SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
        if (r > 0) return r;
        if (::SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return 0;
        if (!WaitSsl(r, deadline, true)) {
          ::ERR_clear_error();
          return -1;
        }
        continue;
      }
      const ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, deadline, true)) return -1;
    }
  }

  bool WriteAll(std::string_view data, SteadyClock::time_point deadline) {
    while (!data.empty()) {
      if (ssl_ != nullptr) {
        const int r = ::SSL_write(ssl_, data.data(),
                                  static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
        if (r > 0) {
          data.remove_prefix(static_cast<std::size_t>(r));
        } else if (!WaitSsl(r, deadline, false)) {
          ::ERR_clear_error();
          return false;
        }
        continue;
      }
      const ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
      } else if (errno == EINTR) {
        continue;
      } else if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLOUT, deadline, false)) {
        return false;
      }
    }
    return true;
  }

  // Whether the client closed its side of the connection, or it broke.
  bool Gone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Ends the sending side, then drops what the client still sends for a moment.
  void Linger() {
    if (ssl_ != nullptr) {
      (void)::SSL_shutdown(ssl_);
      ::ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
    const auto until = SteadyClock::now() + kLingerTime;
    char buf[16384];
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
      const ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        dropped += static_cast<std::size_t>(r);
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
      if (!Wait(POLLIN, until, true)) return;
    }
  }

 private:
  bool WaitSsl(int result, SteadyClock::time_point deadline, bool stop_ends) {
    switch (::SSL_get_error(ssl_, result)) {
      case SSL_ERROR_WANT_READ:
        return Wait(POLLIN, deadline, stop_ends);
      case SSL_ERROR_WANT_WRITE:
        return Wait(POLLOUT, deadline, stop_ends);
      default:
        return false;
    }
  }

  bool Wait(short events, SteadyClock::time_point deadline, bool stop_ends) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
      if (left.count() <= 0) return false;
      pollfd fds[2] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}};
      const int n = ::poll(fds, stop_ends ? 2 : 1,
                           static_cast<int>(std::min<std::int64_t>(left.count(), 60000)));
      if (n < 0 && errno != EINTR) return false;
      if (n <= 0) continue;
      if (stop_ends && (fds[1].revents & POLLIN) != 0) return false;
      if (fds[0].revents != 0) return true;
    }
  }

  const int fd_;
  const int stop_fd_;
  SSL* ssl_ = nullptr;
};

// Reads requests off a connection through a buffer.
class RequestReader {
 public:
  explicit RequestReader(Connection& c) : conn_(c) {}

  enum class Got : std::uint8_t { kRequest, kClosed, kBad, kTooLarge, kHeadTooLarge };

  // Waits `idle` for a request to begin, then the request deadline for all of its head.
  Got Head(std::string& head, SteadyClock::duration idle, SteadyClock::time_point& deadline) {
    if (Buffered() == 0 && !Fill(SteadyClock::now() + idle)) return Got::kClosed;
    deadline = SteadyClock::now() + kRequestDeadline;
    for (;;) {
      const std::size_t end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) {
        head = buf_.substr(pos_, end + 2 - pos_);
        pos_ = end + 4;
        return Got::kRequest;
      }
      if (Buffered() > kMaxHeadBytes) return Got::kHeadTooLarge;
      if (!Fill(deadline)) return Got::kClosed;
    }
  }

  // Exactly `n` bytes into `out`.
  bool Exact(std::size_t n, std::string& out, SteadyClock::time_point deadline) {
    while (Buffered() < n) {
      if (!Fill(deadline)) return false;
    }
    out.append(buf_, pos_, n);
    pos_ += n;
    Compact();
    return true;
  }

  // A line ending in CRLF, without it; false when it is longer than `max`.
  bool Line(std::string& out, std::size_t max, SteadyClock::time_point deadline) {
    for (;;) {
      const std::size_t end = buf_.find("\r\n", pos_);
      if (end != std::string::npos && end - pos_ <= max) {
        out = buf_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return true;
      }
      if (Buffered() > max + 2) return false;
      if (!Fill(deadline)) return false;
    }
  }

  // A chunked body, counted against `max` as it comes.
  Got Chunked(std::string& body, std::size_t max, SteadyClock::time_point deadline) {
    for (;;) {
      std::string line;
      if (!Line(line, kMaxChunkLine, deadline)) return Got::kBad;
      const std::string_view size_text = Trim(std::string_view(line).substr(0, line.find(';')));
      if (size_text.empty() || size_text.size() > 15) return Got::kBad;
      std::size_t size = 0;
      for (const char c : size_text) {
        const int d = HexDigit(c);
        if (d < 0) return Got::kBad;
        size = size * 16 + static_cast<std::size_t>(d);
      }
      if (size == 0) break;
      if (size > max || body.size() > max - size) return Got::kTooLarge;
      if (!Exact(size, body, deadline)) return Got::kBad;
      std::string crlf;
      if (!Line(crlf, 0, deadline)) return Got::kBad;
    }
    // Trailers, up to the empty line.
    std::size_t trailers = 0;
    for (;;) {
      std::string line;
      if (!Line(line, kMaxChunkLine, deadline)) return Got::kBad;
      if (line.empty()) return Got::kRequest;
      if (++trailers > 64) return Got::kBad;
    }
  }

 private:
  std::size_t Buffered() const { return buf_.size() - pos_; }
  void Compact() {
    if (pos_ > (64 << 10) && pos_ * 2 > buf_.size()) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
  }
  bool Fill(SteadyClock::time_point deadline) {
    Compact();
    char chunk[16384];
    const long n = conn_.Read(chunk, sizeof chunk, deadline);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  Connection& conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The parts of a request head the server looks at.
struct Head {
  std::string method;
  std::string target;
  bool http10 = false;
  std::string content_type;
  std::optional<std::size_t> content_length;
  bool chunked = false;
  bool close = false;
  bool keep_alive = false;  // HTTP/1.0 asking to keep the connection
  bool expect_continue = false;
  std::vector<std::pair<std::string, std::string>> fields;
};

// Parses a head; an error text for a head that is refused with 400 (or 501 for a transfer coding
// other than chunked, 505 for another protocol version).
std::optional<std::pair<int, std::string>> ParseHead(std::string_view text, Head& head) {
  const auto bad = [](std::string why) { return std::optional(std::pair{400, std::move(why)}); };
  const std::size_t eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return bad("malformed request line");
  }
  head.method = std::string(line.substr(0, sp1));
  head.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  const std::string_view version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty()) return bad("malformed request line");
  for (const char c : head.method) {
    if (c < 'A' || c > 'Z') return bad("malformed method");
  }
  if (version == "HTTP/1.0") {
    head.http10 = true;
  } else if (version != "HTTP/1.1") {
    return std::optional(std::pair{505, std::string("unsupported protocol version")});
  }
  std::size_t content_lengths = 0;
  bool transfer_encoding = false;
  std::size_t pos = eol == std::string_view::npos ? text.size() : eol + 2;
  while (pos < text.size()) {
    std::size_t end = text.find("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view field = text.substr(pos, end - pos);
    pos = end + 2;
    if (field.empty()) continue;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' ||
        field.front() == '\t' || field[colon - 1] == ' ' || field[colon - 1] == '\t') {
      return bad("malformed header field");
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = Trim(field.substr(colon + 1));
    if (head.fields.size() >= kMaxHeaderFields) return bad("too many header fields");
    head.fields.emplace_back(name, value);
    if (EqualFold(name, "Content-Length")) {
      if (++content_lengths > 1) return bad("more than one Content-Length");
      if (value.empty() || value.size() > 18 ||
          !std::ranges::all_of(value, [](char c) { return c >= '0' && c <= '9'; })) {
        return bad("invalid Content-Length");
      }
      head.content_length = static_cast<std::size_t>(std::stoull(std::string(value)));
    } else if (EqualFold(name, "Transfer-Encoding")) {
      if (transfer_encoding) return bad("more than one Transfer-Encoding");
      transfer_encoding = true;
      if (!EqualFold(value, "chunked")) {
        return std::optional(std::pair{501, std::string("unsupported transfer encoding")});
      }
      head.chunked = true;
    } else if (EqualFold(name, "Content-Type")) {
      head.content_type = std::string(value);
    } else if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) head.close = true;
      if (EqualFold(value, "keep-alive")) head.keep_alive = true;
    } else if (EqualFold(name, "Expect")) {
      if (!EqualFold(value, "100-continue")) {
        return std::optional(std::pair{417, std::string("unsupported expectation")});
      }
      head.expect_continue = true;
    }
  }
  if (head.chunked && head.content_length) {
    return bad("both Content-Length and Transfer-Encoding");
  }
  if (head.chunked && head.http10) return bad("chunked body in an HTTP/1.0 request");
  return std::nullopt;
}

// The answer's own header fields, each line ended.
std::string ExtraHeaders(const HttpResponse& r) {
  std::string out;
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    for (const char c : value) {
      out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    out += "\r\n";
  }
  return out;
}

std::string Serialize(const HttpResponse& r, bool close, bool head_only) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(ReasonPhrase(r.status)) +
      "\r\nContent-Type: " + r.content_type +
      "\r\nContent-Length: " + std::to_string(r.body.size()) +
      "\r\nX-Content-Type-Options: nosniff\r\nConnection: " + (close ? "close" : "keep-alive") +
      "\r\n" + ExtraHeaders(r) + "\r\n";
  if (!head_only) out += r.body;
  return out;
}

// The head of a streamed answer: chunked for HTTP/1.1, ended by the close for HTTP/1.0.
std::string StreamHead(const HttpResponse& r, bool close, bool chunked) {
  return "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(ReasonPhrase(r.status)) +
         "\r\nContent-Type: " + r.content_type + (chunked ? "\r\nTransfer-Encoding: chunked" : "") +
         "\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-cache, private\r\nConnection: " +
         (close ? "close" : "keep-alive") + "\r\n" + ExtraHeaders(r) + "\r\n";
}

// The stream of one answer over its connection.
class ConnectionStream final : public HttpStream {
 public:
  ConnectionStream(Connection& conn, bool chunked, std::stop_token stopping)
      : conn_(conn), chunked_(chunked), stopping_(std::move(stopping)) {}

  bool Write(std::string_view data) override {
    if (failed_) return false;
    if (data.empty()) return true;
    std::string out;
    if (chunked_) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      out.reserve(data.size() + 32);
      out += size;
      out += data;
      out += "\r\n";
      data = out;
    }
    failed_ = !conn_.WriteAll(data, SteadyClock::now() + kWriteDeadline);
    return !failed_;
  }
  bool ClientGone() override { return failed_ || conn_.Gone(); }
  std::stop_token Stopping() const override { return stopping_; }

  // Ends the stream; false when the connection cannot go on.
  bool Finish() {
    if (failed_ || !chunked_) return false;
    return conn_.WriteAll("0\r\n\r\n", SteadyClock::now() + kWriteDeadline);
  }

 private:
  Connection& conn_;
  const bool chunked_;
  const std::stop_token stopping_;
  bool failed_ = false;
};

HttpResponse ErrorText(int status) {
  std::string text = status == 413   ? "request body too large\n"
                     : status == 404 ? "404 page not found\n"
                                     : Sprintf("HTTP status %d\n", status);
  return {status, "text/plain; charset=utf-8", std::move(text)};
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { ::SSL_CTX_free(c); }
};

// A connection as the acceptor sees it. Waiting means it has not sent a complete request head
// since it was accepted or since its last answer (a TLS handshake included); such a connection
// may be closed (`closed`, by a shutdown of its socket) to admit a new one.
struct Slot {
  int fd = -1;
  SteadyClock::time_point waiting_since;
  bool waiting = true;
  bool closed = false;
};

}  // namespace

struct HttpServer::Impl {
  Impl(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  // Runs one of the user's callbacks for `request`; one that throws is logged and answered with
  // 500.
  template <class R, class F>
  R Guarded(const HttpRequest& request, F&& call) const {
    try {
      return call();
    } catch (const std::exception& e) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New(e.what()));
    } catch (...) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New("unknown exception"));
    }
    return HttpResponse{500, "text/plain; charset=utf-8",
                        "internal error while serving the request\n"};
  }

  HttpResponse Dispatch(const HttpRequest& request) const {
    return Guarded<HttpResponse>(request, [&] { return handler(request); });
  }

  // Serves one connection until the client is done, a deadline passes, the server stops or the
  // acceptor closes it while it waits for a request head.
  void ServeConnection(Connection& conn, Slot& slot) const {
    if (tls_ctx != nullptr &&
        !conn.Handshake(tls_ctx.get(), SteadyClock::now() + kRequestDeadline)) {
      return;
    }
    RequestReader reader(conn);
    SteadyClock::duration idle = kRequestDeadline;  // a new connection's first request
    for (;;) {
      std::string text;
      SteadyClock::time_point deadline;
      RequestReader::Got got = reader.Head(text, idle, deadline);
      if (got == RequestReader::Got::kClosed || !Serving(slot)) return;
      if (got == RequestReader::Got::kHeadTooLarge) return Refuse(conn, RefusalText(431));
      Head head;
      if (std::optional<std::pair<int, std::string>> bad = ParseHead(text, head)) {
        return Refuse(conn, Form({bad->first, "text/plain; charset=utf-8", bad->second + "\n"}));
      }
      std::optional<std::string> path = DecodePath(head.target);
      if (!path && !options.pass_undecodable_paths) return Refuse(conn, RefusalText(400));
      HttpRequest request{head.method, path.value_or(""),       head.content_type,     {},
                          head.target, ParseQuery(head.target), std::move(head.fields)};
      if (options.admit) {
        if (std::optional<HttpResponse> refused = Admit(request)) return Refuse(conn, *refused);
      }
      if (head.content_length && *head.content_length > options.max_body) {
        return Refuse(conn, RefusalText(413));
      }
      if (head.expect_continue && (head.chunked || head.content_length.value_or(0) > 0)) {
        if (!conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n", SteadyClock::now() + kWriteDeadline)) {
          return;
        }
      }
      if (head.chunked) {
        got = reader.Chunked(request.body, options.max_body, deadline);
        if (got == RequestReader::Got::kTooLarge) return Refuse(conn, RefusalText(413));
        if (got != RequestReader::Got::kRequest) return Refuse(conn, RefusalText(400));
      } else if (head.content_length.value_or(0) > 0) {
        if (!reader.Exact(*head.content_length, request.body, deadline)) return;
      }
      const HttpResponse response = Dispatch(request);
      const bool close =
          response.close || head.close || (head.http10 && !head.keep_alive) || stopping.load();
      const bool head_only = head.method == "HEAD";
      if (response.stream && !head_only) {
        // HTTP/1.0 has no chunks: the end of the connection ends the stream.
        const bool chunked = !head.http10;
        if (!conn.WriteAll(StreamHead(response, close || !chunked, chunked),
                           SteadyClock::now() + kWriteDeadline)) {
          return;
        }
        ConnectionStream out(conn, chunked, stop_source.get_token());
        if (!RunStream(response, out, request) || !out.Finish() || close) return;
      } else if (!conn.WriteAll(Serialize(response, close, head_only),
                                SteadyClock::now() + kWriteDeadline) ||
                 close) {
        return;
      }
      Waiting(slot);
      idle = kKeepAliveIdle;
    }
  }

  // A head has come in: the connection is serving, unless the acceptor closed it meanwhile.
  bool Serving(Slot& slot) const {
    std::lock_guard lock(mu);
    slot.waiting = false;
    return !slot.closed;
  }
  void Waiting(Slot& slot) const {
    std::lock_guard lock(mu);
    slot.waiting = true;
    slot.waiting_since = SteadyClock::now();
  }

  // Under `mu`: closes the connection that has waited longest for a request head; false when
  // every connection is serving a request (or was closed already).
  bool CloseLongestWaiting() {
    Slot* oldest = nullptr;
    for (Slot& slot : slots) {
      if (slot.waiting && !slot.closed &&
          (oldest == nullptr || slot.waiting_since < oldest->waiting_since)) {
        oldest = &slot;
      }
    }
    if (oldest == nullptr) return false;
    oldest->closed = true;
    // Its thread sees the end of the stream in its wait and leaves (what it may still send, a TLS
    // alert, reaches the client); the descriptor stays open until the thread has taken the slot
    // off the list.
    ::shutdown(oldest->fd, SHUT_RD);
    return true;
  }

  std::optional<HttpResponse> Admit(const HttpRequest& request) const {
    return Guarded<std::optional<HttpResponse>>(request, [&] { return options.admit(request); });
  }

  // Runs a stream to its end; false when it failed (the connection is then ended).
  bool RunStream(const HttpResponse& response, HttpStream& out, const HttpRequest& request) const {
    try {
      response.stream(out);
      return true;
    } catch (const std::exception& e) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New(e.what()));
    } catch (...) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New("unknown exception"));
    }
    return false;
  }

  // A refusal of the server's own, in the form the options give it.
  HttpResponse RefusalText(int status) const { return Form(ErrorText(status)); }
  HttpResponse Form(HttpResponse plain) const {
    if (!options.refusal) return plain;
    try {
      return options.refusal(plain);
    } catch (...) {
      return plain;
    }
  }

  // Answers a request whose body is not read, and ends the connection.
  void Refuse(Connection& conn, const HttpResponse& response) const {
    if (conn.WriteAll(Serialize(response, true, false), SteadyClock::now() + kWriteDeadline)) {
      conn.Linger();
    }
  }

  void SetPort(int p) {
    {
      std::lock_guard lock(mu);
      port = p;
    }
    cv.notify_all();
  }

  Result<std::unique_ptr<SSL_CTX, SslCtxFree>> NewTlsContext() {
    std::unique_ptr<SSL_CTX, SslCtxFree> ctx(::SSL_CTX_new(::TLS_server_method()));
    if (ctx == nullptr) return tessaly::Fail(Error::New(SslErrorText()));
    ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    ::SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                         SSL_OP_CIPHER_SERVER_PREFERENCE);
    ::SSL_CTX_set_cert_cb(ctx.get(), &CertificateStore::Select, certificates.get());
    return ctx;
  }

  const HttpServerOptions options;
  const HttpHandler handler;
  std::shared_ptr<CertificateStore> certificates;
  std::unique_ptr<SSL_CTX, SslCtxFree> tls_ctx;
  std::atomic<bool> stopping{false};
  std::stop_source stop_source;  // requested with `stopping`, for streams

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  int port = 0;
  bool served = false;
  std::size_t connections = 0;  // threads serving a connection
  std::list<Slot> slots;        // one per such thread
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

int HttpServer::WaitForPort(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [this] { return impl_->port != 0; });
  return impl_->port;
}

namespace {

// A listening socket on host:port (an empty host: every IPv4 interface); the error names errno.
Result<int> Listen(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int gai =
      ::getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), service.c_str(), &hints, &found);
  if (gai != 0) return tessaly::Fail(Error::New(::gai_strerror(gai)));
  int last_errno = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      ::freeaddrinfo(found);
      return fd;
    }
    last_errno = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  return tessaly::Fail(Error::New(file::ErrnoText(last_errno != 0 ? last_errno : EADDRNOTAVAIL)));
}

int BoundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

}  // namespace

Error HttpServer::Serve(std::stop_token stop) {
  Impl& impl = *impl_;
  const HttpServerOptions& o = impl.options;
  {
    std::lock_guard lock(impl.mu);
    if (impl.served) return Errorf("the %s was started already", o.name);
    impl.served = true;
  }
  Result<ListenAddress> where = ParseListenAddress(o.address);
  if (!where) return Errorf("unable to start the %s: %w", o.name, where.error());

  if (o.tls) {
    impl.certificates = std::make_shared<CertificateStore>(*o.tls, o.logger);
    if (Error err = impl.certificates->Load()) {
      return Errorf("unable to start the %s: %w", o.name, err);
    }
    auto ctx = impl.NewTlsContext();
    if (!ctx)
      return Errorf("unable to start the %s: unable to set up TLS: %w", o.name, ctx.error());
    impl.tls_ctx = std::move(*ctx);
  }

  Result<int> listener = Listen(where->host, where->port);
  if (!listener) {
    return Errorf("unable to start the %s: listen tcp %s: %w", o.name, o.address, listener.error());
  }
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    ::close(*listener);
    return Errorf("unable to start the %s: %s", o.name, file::ErrnoText(errno));
  }
  const auto wake = [&impl, stop_fd] {
    impl.stopping = true;
    impl.stop_source.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(stop_fd, &one, sizeof one);
  };
  impl.SetPort(BoundPort(*listener));
  o.logger.Info("serving", "server", o.name, "address", o.address);

  bool failed = false;
  {
    std::stop_callback on_stop(stop, wake);
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{*listener, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) break;
      const int fd = ::accept4(*listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
          continue;
        // Out of descriptors or memory for a moment: the clients waiting are taken a little later
        // (or none, once the server stops).
        pollfd stopping{stop_fd, POLLIN, 0};
        ::poll(&stopping, 1, 50);
        continue;
      }
      std::list<Slot>::iterator slot;
      {
        std::unique_lock lock(impl.mu);
        if (impl.connections >= kMaxConnections && impl.CloseLongestWaiting()) {
          impl.cv.wait_for(lock, kMakeRoomWait,
                           [&impl] { return impl.connections < kMaxConnections; });
        }
        if (impl.connections >= kMaxConnections) {
          ::close(fd);
          continue;
        }
        ++impl.connections;
        slot = impl.slots.insert(impl.slots.end(), Slot{fd, SteadyClock::now()});
      }
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Takes the slot off the list before the descriptor closes, so that the acceptor never
      // shuts down a descriptor number that was given to another file meanwhile.
      const auto release = [&impl, slot] {
        // Notified under the lock: once the count is down, Serve may return and the server go.
        std::lock_guard lock(impl.mu);
        impl.slots.erase(slot);
        --impl.connections;
        impl.cv.notify_all();
      };
      try {
        std::thread([&impl, fd, stop_fd, slot, release] {
          // A write to a client that went (OpenSSL's alerts and close_notify go out through
          // write(2), without MSG_NOSIGNAL) fails with EPIPE here rather than ending the process.
          sigset_t pipe;
          sigemptyset(&pipe);
          sigaddset(&pipe, SIGPIPE);
          pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
          Connection conn(fd, stop_fd);
          impl.ServeConnection(conn, *slot);
          release();
        }).detach();
      } catch (const std::system_error&) {
        release();
        ::close(fd);
      }
    }
  }
  ::close(*listener);
  wake();
  // Requests in progress finish; waiting connections see the stop at once.
  {
    std::unique_lock lock(impl.mu);
    impl.cv.wait(lock, [&impl] { return impl.connections == 0; });
  }
  ::close(stop_fd);
  impl.SetPort(0);
  if (failed) return Errorf("the %s stopped serving on %s", o.name, o.address);
  return {};
}

}  // namespace tessaly::kube
