#include "cli/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/log.h"
#include "support/utf8.h"
#include "syntax/report.h"
#include "syntax/token.h"

namespace tarn::cli {
namespace {

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> read_source_file(const std::filesystem::path& path, struct stat* read) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(info.st_size) > syntax::kMaxSourceBytes) return std::nullopt;

  std::string text;
  // One byte more than the size, so that a file that grew since the stat is still read whole
  // without a second allocation in the common case.
  text.resize(static_cast<size_t>(info.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == text.size()) {
      if (text.size() > syntax::kMaxSourceBytes) return std::nullopt;
      text.resize(text.size() * 2);
    }
    const ssize_t n = ::read(file.fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > syntax::kMaxSourceBytes) return std::nullopt;
  text.resize(used);
  if (!valid_utf8(text)) return std::nullopt;
  if (read != nullptr) *read = info;
  return text;
}

std::string error_report(const syntax::ParseError& error, std::string_view file_name,
                         const syntax::ParsedFile& file) {
  return syntax::render_report(syntax::report_parse_errors(error, file_name), file.lines(),
                               log::colour_enabled());
}

}  // namespace tarn::cli
