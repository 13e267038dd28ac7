// HTTP transfers to the API server over libcurl, for the REST client (not for other users).
//
// A Transfer is one curl easy handle driven by a multi handle of its own, so that a transfer can be
// woken and ended from another thread (a stop token, a watch's Close) at once rather than at the
// next progress tick. Transfers of whole requests are pooled and keep their connections; a watch
// takes a transfer of its own for its lifetime.
//
// Every transfer: TLS 1.2 or later, the server checked against the configured authority (or the
// system's) unless the configuration is insecure, the client certificate and key when given, the
// bearer token (a token file is read again when it changes), http and https only, no redirects,
// no signals. Nothing here logs, and errors never show headers or the query of the URL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kube/rest/config.h"
#include "kube/rest/errors.h"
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

class Transport;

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
  void* multi_ = nullptr;
  void* easy_ = nullptr;
  std::atomic<bool> cancelled_{false};
  std::mutex wake_mu_;  // keeps the wake-up from racing the handles' destruction
};

struct HttpResponse {
  int code = 0;
  std::int32_t retry_after = 0;
  std::string body;
};

class Transport {
 public:
  static Result<std::unique_ptr<Transport>> New(const Config& config);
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

  // "GET https://host:port/api/v1/..." without the query, for messages.
  std::string Describe(const HttpRequest& request) const;

 private:
  explicit Transport(const Config& config);
  // The bearer token to send (empty: none), checked to be one header value.
  Result<std::string> Authorization();
  // The configured token, or the token file's content (read again when the file changed).
  Result<std::string> CurrentToken();
  std::unique_ptr<Transfer> Acquire();
  void Release(std::unique_ptr<Transfer> transfer);

  const Config config_;
  std::string url_base_;    // what paths are appended to
  std::string connect_to_;  // CURLOPT_CONNECT_TO entry when tls_server_name is set

  std::mutex token_mu_;
  std::string token_;        // the last token read from bearer_token_file
  std::string token_stamp_;  // the file's identity, size and time of that read

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Transfer>> pool_;
};

}  // namespace tessaly::kube::rest::detail
