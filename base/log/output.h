// Where handlers write: standard error, standard output or an opened file.
//
// Each Write is one write(2) of the whole line under the output's own lock (the remainder of a
// short write follows at once, still under the lock), so lines of concurrent writers never
// interleave. All handlers writing to standard error share one Output, and so one lock; the same
// holds for standard output.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "utils/error/error.h"

namespace tessaly::log {

class Output {
 public:
  // The process's standard error and standard output; these are never closed.
  static std::shared_ptr<Output> Stderr();
  static std::shared_ptr<Output> Stdout();
  // Opens (creating when missing, mode rw-rw---- less the creation mask) a file for appending. The
  // error reads like "open /x/y: no such file or directory".
  static Result<std::shared_ptr<Output>> OpenFile(const std::string& path);
  // Takes over an open descriptor, which is closed when the output goes away.
  static std::shared_ptr<Output> Adopt(int fd, std::string name);

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  // Writes `data` completely or returns the write error.
  Error Write(std::string_view data);
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  Output(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {}

  const int fd_;
  const std::string name_;
  const bool owned_;
  std::mutex mu_;
};

}  // namespace tessaly::log
