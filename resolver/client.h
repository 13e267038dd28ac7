// The DNS client: one query, one new connection, over udp, tcp or tcp-tls.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "resolver/message.h"
#include "utils/error/error.h"

namespace tessaly::resolver {

// A phase of an exchange (dialing, writing, reading) did not finish within its time-out.
inline const Error ErrTimeout = Error::New("i/o timeout");
// The caller's stop token was triggered while the exchange waited.
inline const Error ErrCanceled = Error::New("operation was canceled");
// The answer does not carry the id of the query.
inline const Error ErrIdMismatch = Error::New("dns: id mismatch");
// The server set the truncation flag: the answer is incomplete.
inline const Error ErrTruncated = Error::New("dns: response truncated");

struct ClientOptions {
  std::chrono::milliseconds dial_timeout{2000};  // connecting, and the TLS handshake for tcp-tls
  std::chrono::milliseconds write_timeout{2000};
  std::chrono::milliseconds read_timeout{2000};
  // PEM file of the certificate authorities that tcp-tls servers are verified against; empty for
  // the system's store.
  std::string ca_file;
};

// The values of `net` that Client dials, as a list for messages; "" stands for "udp".
inline constexpr std::string_view kNetworks = "udp, tcp, tcp-tls, udp4, udp6, tcp4, tcp6";
bool KnownNetwork(std::string_view net);

class Client {
 public:
  // `net` is "udp" (also for ""), "tcp", "tcp-tls" (TLS 1.2 or later over TCP, the server verified
  // against the CAs and identified by its IP address), or "udp4", "udp6", "tcp4", "tcp6" to pin the
  // address family. Any other text makes every exchange fail when it dials.
  explicit Client(std::string net = "", ClientOptions options = {});

  const std::string& net() const { return net_; }
  const ClientOptions& options() const { return options_; }

  // Sends `query` to `address` ("ip:port", "[ipv6]:port") over a new connection and returns the
  // answer. Each phase is bounded by its time-out; a stop request ends the wait at once. Messages
  // travel over udp at the classic size of 512 bytes, without extension records.
  Result<Message> Exchange(const Message& query, std::string_view address,
                           std::stop_token stop = {}) const;

 private:
  struct Tls;

  std::string net_;
  ClientOptions options_;
  std::shared_ptr<const Tls> tls_;  // set up once for tcp-tls, shared by copies and by threads
  Error tls_error_;
};

}  // namespace tessaly::resolver
