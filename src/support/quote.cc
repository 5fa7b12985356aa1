/*
 * Builds quoted and escaped renderings of text and paths, and messages for errno values. The
 * quoting functions decode one UTF-8 character at a time with utf8_char_at and pass each valid one
 * to append_char. Each byte that does not decode is replaced, as \xHH for paths or as U+FFFD
 * otherwise, and the walk resumes at the next byte. The os_error functions combine the system's
 * text, a kind name and the number in different layouts.
 */
#include "support/quote.h"

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "support/utf8.h"

namespace tarn {
namespace {

void append_char(std::string& out, uint32_t code, std::string_view raw) {
  switch (code) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  // This covers the C0 range, DEL and the C1 range 0x80–0x9F; tab, CR, LF and NUL were already
  // handled by the switch above.
  const bool control = code < 0x20 || (code >= 0x7F && code < 0xA0);
  if (control) {
    out += fmt::format("\\u{{{:x}}}", code);
  } else {
    out += raw;
  }
}

// An invalid byte advances by exactly one, so the following bytes are decoded afresh. Example:
// "a\xFFb" gives a\xffb as a path, and a, U+FFFD, b as text.
void append_quoted(std::string& out, std::string_view text, bool bytes_as_hex) {
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (!c.valid) {
      const auto b = static_cast<unsigned char>(text[i]);
      // Texts are valid UTF-8 by construction; only paths can carry stray bytes.
      out += bytes_as_hex ? fmt::format("\\x{:02x}", b) : std::string("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    append_char(out, c.code, text.substr(i, c.length));
    i += c.length;
  }
}

std::string quote(std::string_view text, bool bytes_as_hex) {
  std::string out = "\"";
  append_quoted(out, text, bytes_as_hex);
  out += '"';
  return out;
}

}  // namespace

std::string quote_text(std::string_view text) { return quote(text, false); }

void append_quoted_body(std::string& out, std::string_view text) { append_quoted(out, text, false); }

std::string quote_path(const std::filesystem::path& path) { return quote(path.native(), true); }

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Only control characters go through append_char, so `"` and `\` pass through raw here, unlike in
// quote_text.
std::string escape_controls(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    if (!c.valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const bool control = c.code < 0x20 || (c.code >= 0x7F && c.code < 0xA0);
    if (control) {
      append_char(out, c.code, text.substr(i, c.length));
    } else {
      out += text.substr(i, c.length);
    }
    i += c.length;
  }
  return out;
}

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

std::string os_error_message(int code) { return fmt::format("{} (os error {})", os_error_text(code), code); }

// Both EACCES and EPERM map to PermissionDenied, and any number not listed maps to Uncategorized.
std::string_view os_error_kind(int code) {
  switch (code) {
    case E2BIG: return "ArgumentListTooLong";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case EBUSY: return "ResourceBusy";
    case ECONNABORTED: return "ConnectionAborted";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EDEADLK: return "Deadlock";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EEXIST: return "AlreadyExists";
    case EFBIG: return "FileTooLarge";
    case EHOSTUNREACH: return "HostUnreachable";
    case EINTR: return "Interrupted";
    case EINVAL: return "InvalidInput";
    case EISDIR: return "IsADirectory";
    case ELOOP: return "FilesystemLoop";
    case ENOENT: return "NotFound";
    case ENOMEM: return "OutOfMemory";
    case ENOSPC: return "StorageFull";
    case ENOSYS: return "Unsupported";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case ENETDOWN: return "NetworkDown";
    case ENETUNREACH: return "NetworkUnreachable";
    case ENOTCONN: return "NotConnected";
    case ENOTDIR: return "NotADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EPIPE: return "BrokenPipe";
    case EROFS: return "ReadOnlyFilesystem";
    case ESPIPE: return "NotSeekable";
    case ESTALE: return "StaleNetworkFileHandle";
    case ETIMEDOUT: return "TimedOut";
    case ETXTBSY: return "ExecutableFileBusy";
    case EXDEV: return "CrossesDevices";
    case EINPROGRESS: return "InProgress";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case EAGAIN: return "WouldBlock";
    default: return "Uncategorized";
  }
}

std::string os_error_debug(int code) {
  // The system text is passed through quote_text, so the message field is escaped and quoted.
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, os_error_kind(code),
                     quote_text(os_error_text(code)));
}

}  // namespace tarn
