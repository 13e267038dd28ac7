/*
 * Builds OpenSSL contexts for both ends of a connection. For a server, LoadKeyPair parses and
 * checks a certificate chain and its key into a shared KeyPair, and the callback given to
 * NewServerContext can put such a pair on a connection with UseKeyPair. For a client,
 * NewClientContext loads the authorities and then the client's own certificate, and ExpectPeerName
 * sets the name on each connection before its handshake. OpenSSL queues errors per thread, so much
 * of the code here clears or drains that queue to keep an old failure out of a later message.
 */
#include "base/net/tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "utils/file/file.h"

namespace tessaly::net {

namespace {

// 1,048,576 bytes, for the files LoadKeyPair reads. The client's files are opened by OpenSSL
// itself and don't pass through this limit.
constexpr std::size_t kMaxPemBytes = 1 << 20;

struct BioFree {
  void operator()(BIO* b) const noexcept { ::BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The BIO reads the caller's bytes in place, without a copy, so they must outlive it.
BioPtr MemoryBio(std::string_view bytes) {
  return BioPtr(::BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

Result<std::string> ReadPemFile(const std::string& path) {
  Result<std::string> bytes = file::ReadFile(path, kMaxPemBytes);
  if (!bytes) return tessaly::Fail(bytes.error());
  return bytes;
}

Error SetupFailure(TlsStep step, std::string message, std::string detail = {}) {
  return Error::WithPayload(std::move(message), TlsSetupFailure{step, std::move(detail)});
}

// inet_pton takes bare addresses only: "::1" counts as one, "[::1]" and "localhost" do not. The 16
// bytes of an in6_addr hold either family's result, which is not used.
bool IsAddress(const std::string& host) {
  in6_addr any{};
  return ::inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

}  // namespace

void SslCtxFree::operator()(ssl_ctx_st* ctx) const noexcept { ::SSL_CTX_free(ctx); }
void X509Free::operator()(x509_st* cert) const noexcept { ::X509_free(cert); }
void PkeyFree::operator()(evp_pkey_st* key) const noexcept { ::EVP_PKEY_free(key); }

// Drains the whole queue whichever error is wanted: from errors A, B and C, kFirst gives A and
// kLast gives C. An empty queue gives the fallback.
std::string ErrorText(std::string_view fallback, Queued which) {
  std::string text;
  while (const unsigned long code = ::ERR_get_error()) {
    if (which == Queued::kFirst && !text.empty()) continue;  // the rest add nothing readable
    char buf[256];
    ::ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  return text.empty() ? std::string(fallback) : text;
}

std::vector<X509Ptr> ReadCertificates(std::string_view pem) {
  std::vector<X509Ptr> out;
  const BioPtr bio = MemoryBio(pem);
  if (bio == nullptr) return out;
  // Reads on until a read fails, so a damaged certificate ends the list and those before it are
  // kept, in file order. Each X509 read is owned by the vector.
  while (X509* cert = ::PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    out.emplace_back(cert);
  }
  // The end of the data reads as an error; without any certificate, the error is the cause.
  if (!out.empty()) ::ERR_clear_error();
  return out;
}

// A failure leaves its errors queued, for the caller to put in a message or to clear.
PkeyPtr ReadPrivateKey(std::string_view pem) {
  const BioPtr bio = MemoryBio(pem);
  if (bio == nullptr) return nullptr;
  return PkeyPtr(::PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

int AddCertificates(x509_store_st* store, std::string_view pem) {
  int added = 0;
  for (const X509Ptr& cert : ReadCertificates(pem)) {
    // The store takes a reference of its own, so the certificates may be freed when the loop ends.
    added += ::X509_STORE_add_cert(store, cert.get()) == 1 ? 1 : 0;
  }
  ::ERR_clear_error();
  return added;
}

Result<std::shared_ptr<const KeyPair>> LoadKeyPair(const std::string& cert_file,
                                                   const std::string& key_file) {
  auto pair = std::make_shared<KeyPair>();
  Result<std::string> cert_pem = ReadPemFile(cert_file);
  if (!cert_pem) return tessaly::Fail(cert_pem.error());
  ::ERR_clear_error();
  // The order of the file matters: the first certificate must be the one the key belongs to, and
  // the others are sent after it as its chain.
  pair->chain = ReadCertificates(*cert_pem);
  if (pair->chain.empty()) {
    ::ERR_clear_error();
    return tessaly::Fail(
        Errorf("unable to read certificate %s: no PEM certificate found", cert_file));
  }
  Result<std::string> key_pem = ReadPemFile(key_file);
  if (!key_pem) return tessaly::Fail(key_pem.error());
  pair->key = ReadPrivateKey(*key_pem);
  if (pair->key == nullptr) {
    // ReadCertificates cleared the queue once it had found a certificate, so the text here comes
    // from parsing the key.
    return tessaly::Fail(Errorf("unable to read private key %s: %s", key_file,
                                ErrorText("no PEM data found", Queued::kLast)));
  }
  if (::X509_check_private_key(pair->chain.front().get(), pair->key.get()) != 1) {
    ::ERR_clear_error();
    return tessaly::Fail(
        Errorf("the private key %s does not match the certificate %s", key_file, cert_file));
  }
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

// The connection takes its own references to the certificates and the key, so the pair keeps its
// own and can serve many connections. On false the connection may hold part of the pair.
bool UseKeyPair(ssl_st* ssl, const KeyPair& pair) {
  if (pair.chain.empty() || ::SSL_use_certificate(ssl, pair.chain.front().get()) != 1 ||
      ::SSL_use_PrivateKey(ssl, pair.key.get()) != 1) {
    return false;
  }
  ::SSL_clear_chain_certs(ssl);
  // Starts at 1 because the certificate at 0 is already set as the connection's own. A chain of
  // three adds two here.
  for (std::size_t i = 1; i < pair.chain.size(); ++i) {
    if (::SSL_add1_chain_cert(ssl, pair.chain[i].get()) != 1) return false;
  }
  return true;
}

// The context holds no certificate: OpenSSL calls `select` with `arg` during each handshake, and
// it must put one on the connection and return 1, or 0 to end the handshake with an alert. `arg`
// is kept as a bare pointer and must stay valid as long as handshakes use it.
Result<SslCtxPtr> NewServerContext(int (*select)(ssl_st*, void*), void* arg) {
  SslCtxPtr ctx(::SSL_CTX_new(::TLS_server_method()));
  if (ctx == nullptr)
    return tessaly::Fail(Error::New(ErrorText("no PEM data found", Queued::kLast)));
  ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  ::SSL_CTX_set_options(
      ctx.get(), SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  ::SSL_CTX_set_cert_cb(ctx.get(), select, arg);
  return ctx;
}

namespace {

// Takes one source only: the data before the file, and the system's authorities when neither is
// given. With data or a file, the system's are not loaded in addition.
Error LoadAuthorities(SSL_CTX* ctx, const ClientTlsOptions& o) {
  if (!o.ca_data.empty()) {
    // One usable certificate is enough; the call fails only when none could be added.
    if (AddCertificates(::SSL_CTX_get_cert_store(ctx), o.ca_data) == 0) {
      return SetupFailure(TlsStep::kAuthorityData,
                          "the certificate authority data holds no PEM certificate");
    }
  } else if (!o.ca_file.empty()) {
    const std::string path(o.ca_file);
    if (::SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr) != 1) {
      // Taken with an empty fallback, so that the payload's detail stays empty when OpenSSL gave
      // no reason, while the message still says "unknown TLS error".
      std::string detail = ErrorText("");
      return SetupFailure(TlsStep::kAuthorityFile,
                          Sprintf("unable to read the certificate authority file %s: %s", path,
                                  detail.empty() ? "unknown TLS error" : detail),
                          detail);
    }
  } else if (::SSL_CTX_set_default_verify_paths(ctx) != 1) {
    std::string detail = ErrorText("");
    return SetupFailure(TlsStep::kSystemAuthorities,
                        Sprintf("unable to read the system's certificate authorities: %s",
                                detail.empty() ? "unknown TLS error" : detail),
                        detail);
  }
  return {};
}

// The certificate and the key each choose data before file on their own, so certificate data may
// be paired with a key file.
Error UseClientCertificate(SSL_CTX* ctx, const ClientTlsOptions& o) {
  if (!o.cert_data.empty()) {
    std::vector<X509Ptr> chain = ReadCertificates(o.cert_data);
    if (chain.empty() || ::SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
      return SetupFailure(
          TlsStep::kCertificateData,
          Sprintf("unable to use the client certificate data: %s", ErrorText("unknown TLS error")));
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
      // Unlike SSL_add1_chain_cert, this call takes over the caller's reference when it succeeds,
      // so the pointer must let go of it or the certificate would be freed twice. When it fails,
      // the vector still owns and frees it.
      if (::SSL_CTX_add_extra_chain_cert(ctx, chain[i].get()) == 1) (void)chain[i].release();
    }
    ::ERR_clear_error();
  } else if (!o.cert_file.empty()) {
    const std::string path(o.cert_file);
    // Reads the client's certificate first and then any chain certificates after it in the same
    // file.
    if (::SSL_CTX_use_certificate_chain_file(ctx, path.c_str()) != 1) {
      return SetupFailure(TlsStep::kCertificateFile,
                          Sprintf("unable to use the client certificate file %s: %s", path,
                                  ErrorText("unknown TLS error")));
    }
  }
  if (!o.key_data.empty()) {
    // The context keeps its own reference to the key, so this one may be freed at the end of the
    // block.
    const PkeyPtr key = ReadPrivateKey(o.key_data);
    if (key == nullptr || ::SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
      ::ERR_clear_error();  // the library's text could quote the key's bytes: not shown
      return SetupFailure(TlsStep::kKeyData, "unable to use the client key data");
    }
  } else if (!o.key_file.empty()) {
    const std::string path(o.key_file);
    if (::SSL_CTX_use_PrivateKey_file(ctx, path.c_str(), SSL_FILETYPE_PEM) != 1) {
      ::ERR_clear_error();
      return SetupFailure(TlsStep::kKeyFile, Sprintf("unable to use the client key file %s", path));
    }
  }
  const bool has_cert = !o.cert_data.empty() || !o.cert_file.empty();
  const bool has_key = !o.key_data.empty() || !o.key_file.empty();
  // The check fails when either half is absent, so a client without a certificate must not reach
  // it.
  if (has_cert && has_key && ::SSL_CTX_check_private_key(ctx) != 1) {
    ::ERR_clear_error();
    return SetupFailure(TlsStep::kKeyMismatch,
                        "the client key does not belong to the client certificate");
  }
  return {};
}

}  // namespace

Result<SslCtxPtr> NewClientContext(const ClientTlsOptions& options) {
  ::ERR_clear_error();
  SslCtxPtr ctx(::SSL_CTX_new(::TLS_client_method()));
  if (ctx == nullptr || ::SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    std::string detail = ErrorText("");
    return tessaly::Fail(SetupFailure(
        TlsStep::kContext,
        Sprintf("unable to set up TLS: %s", detail.empty() ? "unknown TLS error" : detail),
        detail));
  }
  // Without verification the authorities are not even read, so a bad authority file goes
  // unreported, and a client context's default mode lets the handshake go on whatever certificate
  // the server shows. The client's own certificate is loaded either way.
  if (options.verify) {
    if (Error err = LoadAuthorities(ctx.get(), options)) return tessaly::Fail(err);
    ::SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  }
  if (Error err = UseClientCertificate(ctx.get(), options)) return tessaly::Fail(err);
  return ctx;
}

// Must run before the handshake, which sends the name and checks the certificate against it.
bool ExpectPeerName(ssl_st* ssl, const std::string& name, bool verify) {
  const bool address = IsAddress(name);
  // The server name extension carries host names, not literal addresses. It is sent without
  // verification too, since a server may choose its certificate by it.
  if (!address) {
    ::SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(name.c_str()));
  }
  if (!verify) return true;
  // The parameters belong to the connection and must not be freed here.
  X509_VERIFY_PARAM* param = ::SSL_get0_param(ssl);
  return (address ? ::X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                  : ::X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0)) == 1;
}

}  // namespace tessaly::net
