#include "utils/file/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tessaly::file {

namespace {

Error OsError(std::string_view op, std::string_view path, int errnum) {
  return Error::New(std::string(op) + " " + std::string(path) + ": " + ErrnoText(errnum));
}

std::string RandomSuffix() {
  unsigned char raw[8] = {};
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    // Fall back to something that still differs per call; O_EXCL keeps this safe either way.
    static unsigned counter = 0;
    const auto mix = static_cast<unsigned long long>(::getpid()) * 1000003ULL + ++counter;
    std::memcpy(raw, &mix, sizeof raw);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// Splits "dir/name" into "dir" and "name"; a bare name lives in ".".
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

Error WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Refuses a target that exists and is not a regular file; lstat does not follow a symlink.
Error CheckTarget(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return OsError("stat", path, errno);
  }
  if (!S_ISREG(st.st_mode)) {
    return Error::New("write " + path +
                      ": refusing to replace something that is not a regular file");
  }
  return {};
}

}  // namespace

std::string ErrnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);  // GNU form: may return a static text
  const auto upper = [&](std::size_t i) {
    return i < text.size() && text[i] >= 'A' && text[i] <= 'Z';
  };
  if (upper(0) && !upper(1)) text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset(other.fd_);
    other.fd_ = -1;
  }
  return *this;
}

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0) return 0;
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a pipe from waiting for a writer; it has no effect on regular
  // files.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return Fail(OsError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(OsError("stat", path, errno));
  if (S_ISDIR(st.st_mode)) return Fail(OsError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("read " + path + ": not a regular file"));
  const auto too_large = [&] {
    return Error::New("read " + path + ": file is larger than " + std::to_string(max_bytes) +
                      " bytes");
  };
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return Fail(too_large());

  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  for (;;) {
    // The file may grow while it is read: read one byte past the limit to notice.
    if (used == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) return Fail(too_large());
  out.resize(used);
  return out;
}

Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty()) return Error::New("write : empty file name");
  if (Error err = CheckTarget(path)) return err;
  const auto [dir, base] = SplitPath(path);
  if (base.empty()) return OsError("write", path, EISDIR);

  std::string temp;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 16 && raw_fd < 0; ++attempt) {
    temp = dir + "/." + base + ".tmp-" + RandomSuffix();
    raw_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (raw_fd < 0 && errno != EEXIST) return OsError("write", path, errno);
  }
  if (raw_fd < 0) return OsError("write", path, EEXIST);
  UniqueFd fd(raw_fd);

  auto fail = [&](Error err) {
    ::unlink(temp.c_str());
    return err;
  };
  if (Error err = WriteAll(fd.get(), bytes, path)) return fail(err);
  if (::fsync(fd.get()) != 0) return fail(OsError("sync", path, errno));
  if (fd.Close() != 0) return fail(OsError("close", path, errno));
  // Checked again right before the rename; should something be planted in between, rename still
  // replaces the name itself and never writes through it.
  if (Error err = CheckTarget(path)) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(OsError("rename " + temp, path, errno));
  }
  // Make the rename itself durable; a directory that cannot be synced does not undo the write.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

}  // namespace tessaly::file
