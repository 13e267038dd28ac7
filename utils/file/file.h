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
