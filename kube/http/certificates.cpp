/*
 * Holds the key pair in use and swaps it when the stamp of either file changes. Load has to
 * succeed once before Current has a pair to give; from then on handshakes call Select, which asks
 * Current, and that call does the reloading, so no thread of its own is needed. The mutex guards
 * the pair, the stamps and the time of the last look.
 */
#include "kube/http/certificates.h"

#include <sys/stat.h>

namespace tessaly::kube::http_detail {

namespace {

constexpr auto kReloadInterval = std::chrono::seconds(1);

FileStamp StampOf(const std::string& path) {
  struct stat st {};
  // A file that cannot be looked at gets the default stamp, whose size of -1 no real file has, so
  // its vanishing and its return both count as changes.
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size,
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

Error CertificateStore::Load() {
  // The stamps are taken before the files are read: a change during the read then differs from the
  // stored stamp and is picked up by the next look.
  const FileStamp cert = StampOf(files_.cert_file);
  const FileStamp key = StampOf(files_.key_file);
  Result<std::shared_ptr<const net::KeyPair>> pair =
      net::LoadKeyPair(files_.cert_file, files_.key_file);
  if (!pair) return pair.error();
  std::lock_guard lock(mu_);
  current_ = *pair;
  cert_stamp_ = cert;
  key_stamp_ = key;
  checked_ = std::chrono::steady_clock::now();
  return {};
}

std::shared_ptr<const net::KeyPair> CertificateStore::Current() {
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
      Result<std::shared_ptr<const net::KeyPair>> pair =
          net::LoadKeyPair(files_.cert_file, files_.key_file);
      if (pair) {
        current_ = *pair;
        log_.Info("serving certificate reloaded", "cert", files_.cert_file);
      } else {
        log_.Error("unable to reload the serving certificate, keeping the one in use", "error",
                   pair.error());
      }
    }
  }
  // The shared pointer keeps the pair alive for its holder even if a reload replaces current_
  // meanwhile.
  return current_;
}

int CertificateStore::Select(ssl_st* ssl, void* arg) {
  const std::shared_ptr<const net::KeyPair> pair = static_cast<CertificateStore*>(arg)->Current();
  return pair != nullptr && net::UseKeyPair(ssl, *pair) ? 1 : 0;
}

}  // namespace tessaly::kube::http_detail
