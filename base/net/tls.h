// TLS over OpenSSL for the servers and clients of this system: the one place contexts are made
// (server and client, TLS 1.2 and later), PEM certificates and keys read from files or from
// memory, and the text of OpenSSL's errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error/error.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct x509_store_st;
struct evp_pkey_st;

namespace tessaly::net {

struct SslCtxFree {
  void operator()(ssl_ctx_st* ctx) const noexcept;
};
struct X509Free {
  void operator()(x509_st* cert) const noexcept;
};
struct PkeyFree {
  void operator()(evp_pkey_st* key) const noexcept;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxFree>;
using X509Ptr = std::unique_ptr<x509_st, X509Free>;
using PkeyPtr = std::unique_ptr<evp_pkey_st, PkeyFree>;

// Which error of OpenSSL's queue tells the cause: the first one queued, or the last.
enum class Queued : std::uint8_t { kFirst, kLast };
// The text of an error in this thread's OpenSSL queue, which is emptied; `fallback` when the
// queue holds none.
std::string ErrorText(std::string_view fallback, Queued which = Queued::kFirst);

// The certificates of PEM data in their order; when it holds none, OpenSSL's queue keeps why.
std::vector<X509Ptr> ReadCertificates(std::string_view pem);
// The private key of PEM data; null when it holds none (the cause is left in OpenSSL's queue).
PkeyPtr ReadPrivateKey(std::string_view pem);
// Adds the certificates of PEM data to `store`; how many it took.
int AddCertificates(x509_store_st* store, std::string_view pem);

// A serving certificate chain (leaf first) and its private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};
// Reads and checks a pair of PEM files; the error names the file at fault.
Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const std::string& cert_file,
                                                   const std::string& key_file);
// Sets a session's certificate chain and key; false when OpenSSL refuses them.
bool UseKeyPair(ssl_st* ssl, const KeyPair& pair);

// A server context: TLS 1.2 and later, no compression or renegotiation, the server's cipher
// order; `select(ssl, arg)` gives each handshake its certificate (1: done, 0: fail it).
Result<SslCtxPtr> NewServerContext(int (*select)(ssl_st*, void*), void* arg);

// What a client trusts and shows.
struct ClientTlsOptions {
  bool verify = true;          // false: the server is not checked at all
  std::string_view ca_data;    // PEM authorities; else
  std::string_view ca_file;    // a PEM file of them; else the system's
  std::string_view cert_data;  // the client's chain as PEM; else
  std::string_view cert_file;  // a PEM file of it
  std::string_view key_data;   // its key as PEM; else
  std::string_view key_file;   // a PEM file of it
};

// The step of a client context that failed, with OpenSSL's text (empty when it had none), as the
// payload of NewClientContext's errors for callers that word them their own way.
enum class TlsStep : std::uint8_t {
  kContext,
  kAuthorityData,
  kAuthorityFile,
  kSystemAuthorities,
  kCertificateData,
  kCertificateFile,
  kKeyData,
  kKeyFile,
  kKeyMismatch,
};
struct TlsSetupFailure {
  TlsStep step;
  std::string detail;
};

// A client context: TLS 1.2 and later, the server's certificate checked against the authorities
// unless `verify` is off, the client certificate and key when given (and checked to belong
// together). Nothing of a key's bytes reaches an error.
Result<SslCtxPtr> NewClientContext(const ClientTlsOptions& options);

// Names the server a client session checks its certificate against: an IP address by the
// certificate's addresses, a host name by its names (and asked for by SNI). False when OpenSSL
// refuses the name.
bool ExpectPeerName(ssl_st* ssl, const std::string& name, bool verify);

}  // namespace tessaly::net
