/*
 * Gives log handlers a shared descriptor that takes one write at a time. The factories settle
 * ownership: the standard streams are created once and never closed, while opened and adopted
 * descriptors are closed with the last shared pointer to them.
 */
#include "base/log/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/file/file.h"

namespace tessaly::log {

// The standard streams live for the whole process, also while static objects are destroyed.
std::shared_ptr<Output> Output::Stderr() {
  static const auto* const out = new std::shared_ptr<Output>(new Output(2, "/dev/stderr", false));
  return *out;
}

std::shared_ptr<Output> Output::Stdout() {
  static const auto* const out = new std::shared_ptr<Output>(new Output(1, "/dev/stdout", false));
  return *out;
}

Result<std::shared_ptr<Output>> Output::OpenFile(const std::string& path) {
  int fd;
  do {
    // O_APPEND puts each write at the file's current end, even when other processes append too.
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, file::ErrnoText(errno)));
  return std::shared_ptr<Output>(new Output(fd, path, true));
}

std::shared_ptr<Output> Output::Adopt(int fd, std::string name) {
  return std::shared_ptr<Output>(new Output(fd, std::move(name), true));
}

Output::~Output() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Error Output::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %s: %s", name_, file::ErrnoText(errno));
    }
    // Without this return, `data` would never shrink and the loop would not end.
    if (n == 0) return Errorf("write %s: nothing written", name_);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tessaly::log
