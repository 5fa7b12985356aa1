#include "syntax/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/utf8.h"
#include "syntax/token.h"

namespace tarn::syntax {
namespace {

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<std::string> fail(SourceFileError* error, SourceFileError::Kind kind, int code = 0) {
  if (error != nullptr) *error = SourceFileError{kind, code};
  return std::nullopt;
}

// Whether a pipe or a character device is read or refused.
enum class Streams : bool { Refuse, Read };

// What a read of a pipe or a device starts with, since its size is not known beforehand.
constexpr size_t kFirstStreamBuffer = size_t{1} << 16;

std::optional<std::string> read_source(const std::filesystem::path& path, Streams streams, struct stat* read,
                                       SourceFileError* error) {
  using Kind = SourceFileError::Kind;
  // Refusing a pipe must not wait for its writer to open it; reading one must, or a named
  // pipe whose writer comes a moment later would read as empty.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (streams == Streams::Refuse) flags |= O_NONBLOCK;
  FileDescriptor file{::open(path.c_str(), flags)};
  if (file.fd < 0) return fail(error, Kind::System, errno);
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(error, Kind::System, errno);
  if (S_ISDIR(info.st_mode)) return fail(error, Kind::System, EISDIR);
  const bool stream = S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode);
  if (!S_ISREG(info.st_mode) && !(stream && streams == Streams::Read)) return fail(error, Kind::NotRegular);
  if (static_cast<uint64_t>(info.st_size) > kMaxSourceBytes) return fail(error, Kind::TooLarge);

  std::string text;
  // One byte more than the size, so that a file that grew since the stat is still read whole
  // without a second allocation in the common case.
  text.resize(stream ? kFirstStreamBuffer : static_cast<size_t>(info.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > kMaxSourceBytes) return fail(error, Kind::TooLarge);
      // Never more than one byte past the cap: a device without end stops there.
      text.resize(std::min(text.size() * 2, kMaxSourceBytes + 1));
    }
    const ssize_t n = ::read(file.fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(error, Kind::System, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > kMaxSourceBytes) return fail(error, Kind::TooLarge);
  text.resize(used);
  if (!valid_utf8(text)) return fail(error, Kind::NotUtf8);
  if (read != nullptr) *read = info;
  return text;
}

}  // namespace

std::optional<std::string> read_source_file(const std::filesystem::path& path, struct stat* read,
                                            SourceFileError* error) {
  return read_source(path, Streams::Refuse, read, error);
}

std::optional<std::string> read_named_source_file(const std::filesystem::path& path, SourceFileError* error) {
  return read_source(path, Streams::Read, nullptr, error);
}

}  // namespace tarn::syntax
