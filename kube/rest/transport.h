// HTTP/1.1 transfers to the API server, for the REST client (not for other users): our own client
// over sockets and OpenSSL, answers read by AnswerParser (answer.h).
//
// A Transfer keeps one connection open between its requests, and every wait on that connection
// (connect, TLS handshake, send, receive) polls an event descriptor of the transfer too, so that a
// transfer can be woken and ended from another thread (a stop token, a watch's Close) at once.
// Transfers of whole requests are pooled with their connections; a watch takes a transfer of its
// own for its lifetime. A request on a kept connection that the server had closed meanwhile (it
// answers nothing at all) is sent once more on a new connection.
//
// Every transfer: TLS 1.2 or later, the server checked against the configured authority (or the
// system's) and its name (the host, or the TLS server name when one is set) unless the
// configuration is insecure, the client certificate and key when given, the bearer token (a token
// file is read again when it changes), http and https only, no redirects, no proxies. With a
// credential plugin (exec.h) its token and client certificate win over the configured ones: the
// TLS settings of new connections are made again when its certificate changes, and a whole
// request the server refuses with 401 is sent once more after the plugin ran again. TLS records
// go through memory buffers, so every byte is sent with MSG_NOSIGNAL: a server that went never
// raises SIGPIPE. Nothing here logs, and errors never show headers or the query of the URL.
#pragma once

#include <netdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "base/net/socket.h"
#include "base/net/tls.h"
#include "kube/rest/config.h"
#include "kube/rest/errors.h"
#include "kube/rest/exec.h"
#include "utils/error/error.h"

namespace tessaly::kube::rest::detail {

using rest::ErrRequestCancelled;

struct HttpRequest {
  std::string_view method;  // "GET", "POST", "PUT", "DELETE"
  std::string path;         // from the root of the server, with the query
  const std::string* body = nullptr;
  bool stream = false;  // a watch: no overall time limit
};

// Where a transfer's answer goes.
class Sink {
 public:
  virtual ~Sink() = default;
  // Once, when the status line and headers are in. retry_after: the Retry-After header in seconds
  // (0 when absent).
  virtual void OnStatus(int code, std::int32_t retry_after) = 0;
  // Body bytes; false ends the transfer (it then fails with ErrRequestCancelled).
  virtual bool OnData(std::string_view data) = 0;
};

// How a host name becomes addresses (getaddrinfo's contract): getaddrinfo itself, or a stand-in a
// test puts here. It runs on a thread of its own, which the request does not wait for past its
// time limit or a stop request.
using HostLookupFunc = int (*)(const char* host, const char* service, const addrinfo* hints,
                               addrinfo** found);
inline std::atomic<HostLookupFunc> HostLookup{&::getaddrinfo};

class Transport;
class Connection;
class AnswerParser;
struct Waits;

// A wait on the connection that reached its time: the request's time limit, or the time given to
// a read of a streamed answer (Transport::Read gives it unwrapped).
inline const Error ErrTimedOut = Error::New("timed out");

class Transfer {
 public:
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Ends a running transfer (it fails with ErrRequestCancelled); safe from any thread, and before
  // or after the run.
  void Cancel();
  bool Cancelled() const noexcept { return cancelled_.load(); }

 private:
  friend class Transport;
  Transfer();
  std::atomic<bool> cancelled_{false};
  std::optional<net::WakeUp> wake_;  // what Cancel signals; every wait of a run polls it
  int wake_fd_ = -1;                 // its descriptor (-1: none)
  std::mutex wake_mu_;               // keeps the wake-up from racing the descriptor's closing
  std::unique_ptr<Connection> connection_;  // kept open for the next request
  std::unique_ptr<AnswerParser> answer_;    // of the answer being read
};

struct HttpResponse {
  int code = 0;
  std::int32_t retry_after = 0;
  std::string body;
};

class Transport {
 public:
  // `logger` takes what a credential plugin writes to its standard error.
  static Result<std::unique_ptr<Transport>> New(const Config& config, log::Logger logger = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request on a pooled transfer, its whole answer in memory.
  Result<HttpResponse> Do(const HttpRequest& request, std::stop_token stop);

  // A transfer of its own (for a watch).
  std::unique_ptr<Transfer> NewTransfer() const;
  // Runs a request on `transfer` until it ends; the answer goes to `sink`. An error for a transport
  // failure (refused, TLS, time limit, cancelled); any HTTP status is a success here.
  Error Run(Transfer& transfer, const HttpRequest& request, Sink& sink, std::stop_token stop);

  // A request whose answer is read as its reader asks, on the caller's thread (a watch): Open
  // sends it and reads until the answer's status is in (body bytes that came with it go to the
  // sink too); Read then hands on what arrives next, waiting until `until` at most (for ever when
  // empty), and is false once the answer is complete. Errors as Run's, and ErrTimedOut itself
  // when nothing arrived by `until`.
  Error Open(Transfer& transfer, const HttpRequest& request, Sink& sink, std::stop_token stop);
  Result<bool> Read(Transfer& transfer, const HttpRequest& request, Sink& sink,
                    std::optional<std::chrono::steady_clock::time_point> until);

  // "GET https://host:port/api/v1/..." without the query, for messages.
  std::string Describe(const HttpRequest& request) const;

 private:
  explicit Transport(const Config& config);
  // What a request logs in with: the bearer token to send (empty: none), checked to be one header
  // value, and the plugin's credential it came from, if any.
  struct Login {
    std::string token;
    std::shared_ptr<const ExecCredential> exec;
  };
  Result<Login> Authorization();
  // The configured token, or the token file's content (read again when the file changed).
  Result<std::string> CurrentToken();
  std::unique_ptr<Transfer> Acquire();
  void Release(std::unique_ptr<Transfer> transfer);
  // The TLS settings every connection starts from, made at the first https request (the
  // authority's and the client's files are read then; a failure is tried again next time), and
  // again when the plugin's client certificate is not the one they were made with.
  Result<net::SslCtxPtr> TlsContext(const ExecCredential* exec);
  // How far a read of an answer goes before it returns.
  enum class Until { kDone, kStatus, kSomeBytes };
  // Sends a request and reads its answer up to `until` (Run and Open).
  Error Start(Transfer& transfer, const HttpRequest& request, Sink& sink, std::stop_token stop,
              Until until);
  // One try of a request on the transfer's connection (a new one when it has none); `retry`: it
  // failed on a kept connection before any answer came, and may be sent again on a new one.
  Error Exchange(Transfer& transfer, const std::string& head, const HttpRequest& request,
                 const Login& login, Sink& sink, Until until, bool& retry);
  // Reads the transfer's answer from its connection up to `until`, within `waits`.
  Error Receive(Transfer& transfer, Sink& sink, const Waits& waits, Until until, bool kept,
                bool& retry);
  // The time limit of a request (of a watch: until its answer's status is in).
  Duration Timeout() const;
  // A run's failure as its caller sees it (the connection is not kept).
  Error Failed(Transfer& transfer, const HttpRequest& request, const Error& err) const;

  const Config config_;
  bool tls_ = false;
  std::string host_, port_;  // where to connect
  std::string server_name_;  // the name the certificate is checked against, and sent in SNI
  std::string authority_;    // the Host header
  std::string prefix_;       // the server address's path, before every request's path
  std::string url_base_;     // for messages

  std::mutex tls_mu_;
  net::SslCtxPtr tls_context_;
  std::string tls_client_;  // the plugin's certificate and key tls_context_ was made with

  std::unique_ptr<ExecCredentials> exec_;

  std::mutex token_mu_;
  std::string token_;        // the last token read from bearer_token_file
  std::string token_stamp_;  // the file's identity, size and time of that read

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Transfer>> pool_;
};

}  // namespace tessaly::kube::rest::detail
