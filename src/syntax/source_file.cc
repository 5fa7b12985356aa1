#include "syntax/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>

#include "support/file_descriptor.h"
#include "support/fs.h"
#include "support/memory_ledger.h"
#include "support/utf8.h"
#include "syntax/token.h"

namespace tarn::syntax {
namespace {

std::optional<std::string> fail(SourceFileError* error, SourceFileError::Kind kind, int code = 0) {
  if (error != nullptr) *error = SourceFileError{kind, code};
  return std::nullopt;
}

// Whether a pipe or a character device is read or refused.
enum class Streams : bool { Refuse, Read };

// What a read of a pipe or a device starts with, since its size is not known beforehand.
constexpr size_t kFirstStreamBuffer = size_t{1} << 16;

// The most a read takes in: one byte past the cap tells a text that is too large.
constexpr size_t kMost = kMaxSourceBytes + 1;

std::optional<std::string> read_source(const std::filesystem::path& path, Streams streams, struct stat* read,
                                       SourceFileError* error) {
  using Kind = SourceFileError::Kind;
  // Refusing a pipe must not wait for its writer to open it; reading one must, or a named
  // pipe whose writer comes a moment later would read as empty.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (streams == Streams::Refuse) flags |= O_NONBLOCK;
  const FileDescriptor file(open_retrying(path.c_str(), flags));
  if (!file.valid()) return fail(error, Kind::System, errno);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(error, Kind::System, errno);
  if (S_ISDIR(info.st_mode)) return fail(error, Kind::System, EISDIR);
  const bool stream = S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode);
  if (!S_ISREG(info.st_mode) && !(stream && streams == Streams::Read)) return fail(error, Kind::NotRegular);
  if (static_cast<uint64_t>(info.st_size) > kMaxSourceBytes) return fail(error, Kind::TooLarge);

  std::string text;
  int code = 0;
  bool too_large_for_memory = false;
  // A text that does not fit in the memory there is (a large file, or a pipe without end) is a
  // failed read like any other: each block it takes is drawn from the memory account, which
  // refuses one that would pass its cap, where the kernel would end the process instead.
  const size_t first = stream ? kFirstStreamBuffer : static_cast<size_t>(info.st_size);
  try {
    const RefusableDraws refusable;
    // The size the stat gave: a file that has not changed since is read into one allocation;
    // one that grew since grows the text as below.
    text.reserve(first);
    // Never more than one byte past the cap: a device without end stops there, and the text
    // grows by doubling up to that size and no further.
    code = fs::read_pieces(file.get(), [&text](std::string_view piece) {
      piece = piece.substr(0, kMost - text.size());
      if (text.capacity() - text.size() < piece.size()) {
        text.reserve(std::min(std::max(2 * text.capacity(), text.size() + piece.size()), kMost));
      }
      text.append(piece);
      return text.size() < kMost;
    });
  } catch (const std::bad_alloc&) {
    too_large_for_memory = true;
  }
  if (too_large_for_memory) code = ENOMEM;
  if (code != 0) return fail(error, Kind::System, code);
  if (text.size() > kMaxSourceBytes) return fail(error, Kind::TooLarge);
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
