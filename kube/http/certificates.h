// The serving certificate of an HTTPS server: read at start, and again when its files change.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/net/tls.h"
#include "kube/http/http_server.h"
#include "utils/error/error.h"

namespace tessaly::kube::http_detail {

// What identifies a version of a file: a change of any of these means it was rewritten.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtime_ns = -1;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class CertificateStore {
 public:
  CertificateStore(TlsFiles files, log::Logger logger)
      : files_(std::move(files)), log_(std::move(logger)) {}

  // Reads the pair; the error names the file at fault.
  Error Load();
  // The pair to hand a new connection, after a look at the files when the last one is a second
  // old or more.
  std::shared_ptr<const net::KeyPair> Current();
  // The handshake hook (`arg` is the store): sets this connection's certificate chain and key.
  static int Select(ssl_st* ssl, void* arg);

 private:
  const TlsFiles files_;
  const log::Logger log_;
  std::mutex mu_;
  std::shared_ptr<const net::KeyPair> current_;
  FileStamp cert_stamp_;
  FileStamp key_stamp_;
  std::chrono::steady_clock::time_point checked_;
};

}  // namespace tessaly::kube::http_detail
