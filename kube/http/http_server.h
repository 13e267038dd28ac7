// The HTTP(S) listener under the manager's servers (metrics, health probes, webhooks) and the local
// API server: one handler for every request, served on "host:port" until a stop token is requested.
//
// HTTP/1.1 with keep-alive; each connection is served by a thread of its own (at most 256 at
// once), so a slow or idle client holds up no other. At the cap a new connection is admitted by
// closing the one that has waited longest for a request head (idle since it was accepted or since
// its last answer), or, when none waits, by ending the stream that has gone on longest (a watch
// resumes on a new connection); only while all 256 are serving requests that are not streams is a
// new one closed. A request's head and body (and a new connection's TLS handshake) must arrive
// within 5 s, a kept-alive connection is closed after 2 s without a new request, and an answer
// (each chunk of a stream) must be taken within 5 s: a client that stops reading loses its
// answer, and holds no lock or thread of another connection meanwhile. Bodies are
// counted as they are read, whatever their framing (Content-Length or chunked): past `max_body`
// the answer is 413. A head with more than one Content-Length, with both Content-Length and
// Transfer-Encoding, with a transfer coding other than chunked, or with a path holding an escaped
// "/" is refused (400, 501) and the connection closed. Range headers are ignored: an answer is
// always whole.
//
// A handler may answer with a stream (`HttpResponse::stream`): the answer goes out chunked, a
// chunk per write, each to be taken within the write deadline, for as long as the stream
// function runs; it holds its connection's thread and no other. The stream is told when the
// server stops and can look whether its client went away.
//
// With TLS files set it speaks HTTPS only, TLS 1.2 and later. The certificate and key are read at
// start (a missing or unusable pair is the error of Serve, naming the file) and again whenever
// either file changes (size, modification time or inode, looked at on every new connection and at
// most once a second): a new pair that loads and matches replaces the old one for the connections
// that follow; a broken one is logged and the old pair stays in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "utils/error/error.h"

namespace tessaly::kube {

struct HttpRequest {
  std::string method;
  std::string path;          // without the query, its segments decoded
  std::string content_type;  // the Content-Type header as sent
  std::string body;
  std::string target;  // the request target as sent (path and query, escapes kept)
  // The query's parameters in their order, decoded ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> params;
  // The header fields in their order, names as sent, values without surrounding blanks.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header field (names compared without case); empty when absent.
  std::string_view Header(std::string_view name) const;
  // The first value of a query parameter; nullopt when absent.
  std::optional<std::string_view> Param(std::string_view key) const;
};

// Where a streamed answer is written.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  // Sends `data` as one chunk at once; false once the client does not take it within the write
  // deadline or has gone (the stream should then end).
  virtual bool Write(std::string_view data) = 0;
  // Whether the client has closed its side of the connection (or it broke).
  virtual bool ClientGone() = 0;
  // Requested when the server stops.
  virtual std::stop_token Stopping() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  // When set, the answer is this stream instead of `body`.
  std::function<void(HttpStream&)> stream;
  // The connection ends after this answer.
  bool close = false;
  // More header fields (name, value) in their order; control characters of a value are written
  // as blanks, so nothing a value holds can end the head.
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// "host:port" with an empty host for every interface and "[::1]:80" for an IPv6 host.
struct ListenAddress {
  std::string host;  // empty: every interface
  int port = 0;      // 0: any free port
};
Result<ListenAddress> ParseListenAddress(std::string_view address);

struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

struct HttpServerOptions {
  std::string name;                             // "metrics server": how errors and records name it
  std::string address;                          // "host:port"
  std::size_t max_body = std::size_t{1} << 20;  // larger request bodies are answered 413
  std::optional<TlsFiles> tls;
  log::Logger logger;
  // Called with a request's head (no body yet) before anything of its body is read or a
  // "100 Continue" sent; an answer returned is sent instead, and the connection closed.
  std::function<std::optional<HttpResponse>(const HttpRequest&)> admit;
  // The form of the server's own refusals (400, 408, 413, 431, 501, ...): given the plain text
  // answer, the one to send. Unset: the plain text one.
  std::function<HttpResponse(const HttpResponse&)> refusal;
  // A path whose segments do not decode to names (an escaped "/", ".", "..", a bad escape) is
  // handed to the handler with an empty `path` instead of being refused with 400.
  bool pass_undecodable_paths = false;
  // A socket listening already, served in place of `address` (which then only names it in
  // records); the server takes it over, and closes it whether it serves or not.
  int listener = -1;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens and serves until `stop` is requested (requests in progress end first), logging
  // "serving" with the address (with port 0: the port bound). An address that cannot be bound or
  // unusable TLS files are an error naming them. Once.
  Error Serve(std::stop_token stop);
  // The port it listens on, waiting at most `limit` for it to be bound; 0 when it is not (yet)
  // listening. For tests that listen on port 0.
  int WaitForPort(std::chrono::milliseconds limit) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessaly::kube
