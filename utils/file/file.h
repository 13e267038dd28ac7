// Whole-file reads and writes with the checks that settings and generated files need.
//
// Errors read like the system's own: "open /etc/x.yaml: no such file or directory" (the operation,
// the path, and the operating system's text in lower case).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::file {

// The operating system's text for an error number the way the system's messages spell it: the
// first letter in lower case unless it starts an initialism ("no such file or directory", "remote
// I/O error", "RFS specific error").
std::string ErrnoText(int errnum);

// Owns an open descriptor (or none, -1) and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  // Closes the descriptor held (if any) and takes over `fd`.
  void reset(int fd = -1) noexcept;
  // Closes now and returns what close(2) returned (0 when nothing was held); later destruction
  // does nothing.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// Reads the whole of a regular file. A directory, device, pipe or socket is refused without
// reading from it (so a pipe cannot block the caller), and so is a file larger than `max_bytes`.
Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes);

// Replaces `path` with a file holding `bytes`, so that readers see either the old or the new
// contents. The bytes go to a new file next to the target, created exclusively (O_CREAT|O_EXCL|
// O_NOFOLLOW) with `mode` (reduced by the umask, never widened), synced, and renamed over the
// target. A symlink or another file planted at the target name is therefore never followed or
// written through; a target that exists and is not a regular file (a symlink, a directory, ...) is
// refused.
Error WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace tessaly::file
