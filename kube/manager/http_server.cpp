/*
 * Serves HTTP or HTTPS on one address through a single handler, and picks up a TLS certificate
 * replaced on disk without a restart. Serve parses the address, loads the certificate, configures
 * the library's server and binds on the calling thread; a second thread then accepts while the
 * caller waits for the stop token. The mutex in Impl guards the port and the progress flags that
 * these threads and WaitForPort share. Each TLS handshake asks the certificate store for the
 * current pair, and that request is also what triggers a reload.
 */
#include "kube/manager/http_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "kube/manager/wait.h"
#include "utils/conv/hostport.h"
#include "utils/file/file.h"

namespace tessaly::kube {

namespace {

// The library keeps a connection on one pool thread while it stays open, so four clients are
// served at once and further ones queue.
constexpr std::size_t kWorkers = 4;
// 1 << 20 is 1048576 bytes, far inside the int that BIO_write takes as a length.
constexpr std::size_t kMaxPemBytes = 1 << 20;
constexpr time_t kKeepAliveSeconds = 2;  // also bounds how long a stop waits for idle clients
constexpr auto kReloadInterval = std::chrono::seconds(1);

// The text of the last OpenSSL error of this thread, emptying its queue.
std::string SslErrorText() {
  std::string text;
  // Errors come out oldest first and each overwrites the text, so the newest one remains.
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
  // The -1 defaults stand for a file that stat cannot reach. No real file has a negative size, so
  // one that appears or vanishes changes the stamp.
  off_t size = -1;
  std::int64_t mtime_ns = -1;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp StampOf(const std::string& path) {
  // stat follows symbolic links, so a link switched to another file shows a different device or
  // inode although the path is the same.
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
  // Each call takes the next certificate from the same buffer and returns null when it finds no
  // more. File order is kept, so the leaf has to come first in the file.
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
  // Only the leaf has to fit the key. This also catches a pair read halfway through a replacement,
  // with a new certificate beside the old key.
  if (::X509_check_private_key(pair->chain.front().get(), pair->key.get()) != 1) {
    ::ERR_clear_error();
    return tessaly::Fail(Errorf("the private key %s does not match the certificate %s",
                                files.key_file, files.cert_file));
  }
  // The pair is const from here on, so handshakes on several threads can share it without a lock
  // of its own.
  return std::shared_ptr<const KeyPair>(std::move(pair));
}

// The serving certificate: loaded at start, re-read when its files change.
class CertificateStore {
 public:
  CertificateStore(TlsFiles files, log::Logger logger)
      : files_(std::move(files)), log_(std::move(logger)) {}

  Error Load() {
    // The stamps are taken before the contents are read. Taken afterwards, a rewrite in between
    // would leave old contents filed under the new stamp, and the next check would see no change.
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
    // The lock is held over a reload too, so one handshake does the work and others arriving
    // meanwhile wait for its result.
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
        // Say the certificate is replaced first and the key two seconds later: a check in between
        // finds a mismatch and keeps the old pair, then the key's new stamp brings another load,
        // which succeeds.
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
    // The local shared_ptr keeps the pair alive if a reload replaces current_ meanwhile. OpenSSL
    // takes its own references below, so the pair may be released once this returns.
    const std::shared_ptr<const KeyPair> pair = static_cast<CertificateStore*>(arg)->Current();
    if (pair == nullptr || ::SSL_use_certificate(ssl, pair->chain.front().get()) != 1 ||
        ::SSL_use_PrivateKey(ssl, pair->key.get()) != 1) {
      // Zero makes OpenSSL fail this handshake; other connections go on.
      return 0;
    }
    ::SSL_clear_chain_certs(ssl);
    // Starts at 1 because chain[0] is the leaf, set above. The add1 form takes a new reference,
    // whereas add0 would take over the one the pair owns.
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

void SetBody(httplib::Response& res, int status, const std::string& body,
             const std::string& content_type) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(body, content_type);
}

}  // namespace

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  Result<std::pair<std::string, std::string>> split = conv::SplitHostPort(address);
  if (!split) return tessaly::Fail(split.error());
  const std::string& port = split->second;
  int number = 0;
  // The length test keeps stoi to at most 99999, which fits an int: "70000" passes here and fails
  // the range test below, while "123456" is refused without being converted. Port 0 is accepted
  // and makes Serve bind any free port.
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; });
  if (digits) number = std::stoi(port);
  if (!digits || number > 65535) {
    return tessaly::Fail(Errorf("address %s: invalid port", address));
  }
  return ListenAddress{std::move(split->first), number};
}

struct HttpServer::Impl {
  Impl(HttpServerOptions o, HttpHandler h) : options(std::move(o)), handler(std::move(h)) {}

  // Runs on the pool's threads, so the handler has to cope with concurrent calls.
  void Dispatch(const httplib::Request& req, httplib::Response& res) const {
    HttpRequest request{req.method, req.path, req.get_header_value("Content-Type"), req.body};
    HttpResponse response;
    try {
      response = handler(request);
    } catch (const std::exception& e) {
      options.logger.Error("request handler failed", "path", request.path, "error",
                           Error::New(e.what()));
      response = {500, "text/plain; charset=utf-8", "internal error while serving the request\n"};
    }
    SetBody(res, response.status, response.body, response.content_type);
  }

  void Configure(httplib::Server& http) const {
    http.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    http.set_payload_max_length(options.max_body);
    http.set_keep_alive_timeout(kKeepAliveSeconds);
    http.set_read_timeout(5, 0);
    http.set_write_timeout(5, 0);
    const auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res);
    };
    http.Get(".*", dispatch);
    http.Post(".*", dispatch);
    http.Put(".*", dispatch);
    http.Patch(".*", dispatch);
    http.Delete(".*", dispatch);
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) {
      SetBody(res, 500, "internal error while serving the request\n", "text/plain; charset=utf-8");
    });
    http.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          // The library calls this for statuses of 400 and above, the handler's own included. A
          // response that has a body is left as it is; an empty one gets a text, for a 400 "HTTP
          // status 400".
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          const std::string text = res.status == 413   ? "request body too large\n"
                                   : res.status == 404 ? "404 page not found\n"
                                                       : Sprintf("HTTP status %d\n", res.status);
          SetBody(res, res.status, text, "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        }));
  }

  void SetPort(int p) {
    {
      std::lock_guard lock(mu);
      port = p;
    }
    cv.notify_all();
  }

  const HttpServerOptions options;
  const HttpHandler handler;
  std::shared_ptr<CertificateStore> certificates;

  mutable std::mutex mu;
  mutable std::condition_variable_any cv;
  // 0 while no port is announced, which is the value WaitForPort waits to see change.
  int port = 0;
  bool serving_done = false;
  // Set at the first Serve and not reset, so an object serves once, even if that start failed.
  bool served = false;
};

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() = default;

int HttpServer::WaitForPort(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [this] { return impl_->port != 0; });
  return impl_->port;
}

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

  std::unique_ptr<httplib::Server> http;
  if (o.tls) {
    impl.certificates = std::make_shared<CertificateStore>(*o.tls, o.logger);
    if (Error err = impl.certificates->Load()) {
      return Errorf("unable to start the %s: %w", o.name, err);
    }
    // The TLS context keeps this raw pointer. Impl owns the store, so it outlives the server
    // object, which is local to this call.
    CertificateStore* store = impl.certificates.get();
    auto tls = std::make_unique<httplib::SSLServer>([store](SSL_CTX& ctx) {
      ::SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
      ::SSL_CTX_set_options(
          &ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
      ::SSL_CTX_set_cert_cb(&ctx, &CertificateStore::Select, store);
      return true;
    });
    if (!tls->is_valid()) {
      return Errorf("unable to start the %s: unable to set up TLS: %s", o.name, SslErrorText());
    }
    http = std::move(tls);
  } else {
    http = std::make_unique<httplib::Server>();
  }
  impl.Configure(*http);

  const std::string host = where->host.empty() ? "0.0.0.0" : where->host;
  // Cleared so that a bind failing without setting errno is not reported with the text of an older
  // error.
  errno = 0;
  int port = where->port;
  if (port == 0) {
    port = http->bind_to_any_port(host);
  } else if (!http->bind_to_port(host, port)) {
    port = -1;
  }
  if (port <= 0) {
    const int errnum = errno;
    return Errorf("unable to start the %s: listen tcp %s: %s", o.name, o.address,
                  errnum != 0 ? file::ErrnoText(errnum) : std::string("unable to bind"));
  }
  // The port is announced before the accept loop starts; the socket already listens, so an early
  // client waits in the backlog.
  impl.SetPort(port);
  o.logger.Info("serving", "server", o.name, "address", o.address);

  std::jthread serving([&impl, &http] {
    http->listen_after_bind();
    {
      // The flag changes under the mutex so that the waiting thread cannot miss it between testing
      // it and going to sleep.
      std::lock_guard lock(impl.mu);
      impl.serving_done = true;
    }
    impl.cv.notify_all();
  });
  bool ended_early = false;
  {
    std::unique_lock lock(impl.mu);
    // Until the stop token, or the serving thread ending by itself.
    impl.cv.wait(lock, stop, [&impl] { return impl.serving_done; });
    // When the loop has ended and a stop was requested as well, the stop wins and Serve returns no
    // error.
    ended_early = impl.serving_done && !stop.stop_requested();
  }
  // stop() does nothing until the library has begun to accept; repeat until the loop has ended.
  for (;;) {
    {
      std::lock_guard lock(impl.mu);
      if (impl.serving_done) break;
    }
    http->stop();
    // An empty token is never signalled, so the pause between attempts does not depend on `stop`,
    // which has usually been requested by now.
    SleepFor({}, std::chrono::milliseconds(5));
  }
  // The thread uses http and impl by reference, so it must be finished before http is destroyed at
  // return.
  serving.join();
  impl.SetPort(0);
  if (ended_early) return Errorf("the %s stopped serving on %s", o.name, o.address);
  return {};
}

}  // namespace tessaly::kube
