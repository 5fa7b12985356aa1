// The owner of an open file descriptor, which closes it on every way out; the open that makes
// one, and the error a failed system call leaves.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace tarn {

// The error of the system call that just failed, from errno.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

// open(2), again after an interruption by a signal (opening a pipe or a slow device can be).
// Returns the descriptor, or -1 with errno set.
int open_retrying(const char* path, int flags, mode_t mode = 0);

class FileDescriptor {
 public:
  // Takes `fd` over; a negative one (a failed open) owns nothing.
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes `fd` over; an error of that close is lost.
  void reset(int fd = -1);
  // Closes the descriptor now, for callers to whom a failed close means lost data (a write
  // that the file system reports only then). Returns 0, or the errno of the close. An
  // interrupted close has still released the descriptor, so it is not tried again.
  int close();

 private:
  int fd_;
};

}  // namespace tarn
