/*
 * Gives each URI one canonical spelling, so differently written URIs for the same file compare
 * equal as strings. normalize_uri trims the input, checks and lower-cases the scheme, then sends
 * `file:` URIs to normalize_file_uri. That function splits off the fragment and query, reads the
 * host, and rebuilds the path through canonical_file_path and canonical_piece. Other schemes only
 * get their escapes upper-cased and their raw controls and non-ASCII bytes encoded. uri_to_path
 * and path_to_uri both pass through normalize_uri, so they work only on the canonical form.
 */
#include "server/analysis/uri.h"

#include <cctype>
#include <vector>

namespace tarn::server {
namespace {

// Upper-case digits, so every escape this code writes comes out as, for example, "%5B" and never
// "%5b".
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes that a canonical file URI path, query or fragment carries percent-encoded.
bool must_encode(unsigned char byte) {
  // This covers control bytes and space (up to 0x20), DEL, and every non-ASCII byte.
  if (byte <= 0x20 || byte >= 0x7F) return true;
  switch (byte) {
    case '"': case '#': case '%': case '<': case '>': case '?': case '\\': case '`': case '{':
    case '}':
      return true;
    default:
      return false;
  }
}

void append_encoded(std::string& out, unsigned char byte) {
  out += '%';
  // The high nibble is written first: byte 0x5B gives '5' then 'B'.
  out += kHex[byte >> 4];
  out += kHex[byte & 0xF];
}

// Re-spells one piece of a file URI canonically: escapes of bytes that need none are decoded,
// the others kept (upper-case hex), raw bytes that need one are encoded. An escaped "/" stays
// escaped so that it never turns into a separator. False on a malformed escape.
bool canonical_piece(std::string_view piece, std::string& out) {
  for (size_t i = 0; i < piece.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(piece[i]);
    if (byte == '%') {
      // Both hex digits must lie inside the piece: for "a%4" (size 3, i = 1), 3 >= 3 and the piece
      // is rejected.
      if (i + 2 >= piece.size()) return false;
      int high = hex_value(piece[i + 1]);
      int low = hex_value(piece[i + 2]);
      if (high < 0 || low < 0) return false;
      unsigned char decoded = static_cast<unsigned char>(high * 16 + low);
      i += 2;
      // "%41" is written back as a raw 'A', while "%3f" decodes to '?' and is kept as "%3F".
      if (must_encode(decoded) || decoded == '/') {
        append_encoded(out, decoded);
      } else {
        out += static_cast<char>(decoded);
      }
    } else if (must_encode(byte)) {
      append_encoded(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return true;
}

// A "." or ".." segment, also when its dots are written "%2e".
bool is_dot_segment(std::string_view segment, bool two) {
  std::string decoded;
  for (size_t i = 0; i < segment.size(); ++i) {
    // Only "%2e" or "%2E" counts as a dot, so "%2e%2E" is read as "..".
    if (segment[i] == '%' && i + 2 < segment.size() && segment[i + 1] == '2' &&
        to_lower(segment[i + 2]) == 'e') {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == (two ? ".." : ".");
}

// The canonical path of a file URI from its raw path text (segments separated by "/" or "\").
std::optional<std::string> canonical_file_path(std::string_view raw) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  // A leading separator is skipped so it does not produce an empty first segment.
  if (!raw.empty() && (raw[0] == '/' || raw[0] == '\\')) start = 1;
  bool trailing_slash = false;
  // The test uses <= so that the empty segment after a final separator is still examined; `last`
  // ends the loop.
  while (start <= raw.size()) {
    size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view segment = raw.substr(start, end - start);
    bool last = end == raw.size();
    // ".." drops the segment before it and stays at the root when there is none: "/a/b/../c" gives
    // "/a/c". The path now ends on a folder, so a trailing "/" follows.
    if (is_dot_segment(segment, true)) {
      if (!segments.empty()) segments.pop_back();
      trailing_slash = true;
    } else if (is_dot_segment(segment, false)) {
      trailing_slash = true;
    } else if (!last || !segment.empty()) {
      segments.push_back(segment);
      trailing_slash = false;
    } else {
      trailing_slash = true;
    }
    if (last) break;
    start = end + 1;
  }
  std::string path;
  for (std::string_view segment : segments) {
    path += '/';
    if (!canonical_piece(segment, path)) return std::nullopt;
  }
  // An empty or root-only path comes out as "/".
  if (trailing_slash || segments.empty()) path += '/';
  return path;
}

std::optional<std::string> normalize_file_uri(std::string_view rest) {
  // rest: everything after "file:".
  std::string_view fragment;
  std::string_view query;
  bool has_fragment = false;
  bool has_query = false;
  // The fragment is cut first, since a '?' after '#' belongs to the fragment and not to the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
    has_query = true;
  }
  std::string host;
  // There is a host only after two separators; "file:/a" has none and its path is "/a".
  if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
    rest.remove_prefix(2);
    size_t end = rest.find_first_of("/\\");
    if (end == std::string_view::npos) end = rest.size();
    for (char c : rest.substr(0, end)) {
      unsigned char byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
        // A port, credentials or an escaped host have no meaning for a file URI.
        return std::nullopt;
      }
      host += to_lower(c);
    }
    // "localhost" names the local machine, so it becomes the empty host.
    if (host == "localhost") host.clear();
    rest.remove_prefix(end);
  }
  std::optional<std::string> path = canonical_file_path(rest);
  if (!path) return std::nullopt;
  std::string out = "file://" + host + *path;
  if (has_query) {
    out += '?';
    if (!canonical_piece(query, out)) return std::nullopt;
  }
  if (has_fragment) {
    out += '#';
    if (!canonical_piece(fragment, out)) return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_uri(std::string_view text) {
  // Leading and trailing controls and spaces, and tabs and line breaks anywhere, are dropped
  // as a browser would; the rest is taken as written.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  std::string_view input = cleaned;

  // The scheme ends at the first colon and must start with a letter.
  size_t colon = input.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(input[0])) return std::nullopt;
  std::string scheme;
  for (char c : input.substr(0, colon)) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') {
      return std::nullopt;
    }
    scheme += to_lower(c);
  }
  std::string_view rest = input.substr(colon + 1);
  // The comparison uses the lower-cased scheme, so "FILE:" is handled too.
  if (scheme == "file") return normalize_file_uri(rest);

  std::string out = scheme + ":";
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char byte = static_cast<unsigned char>(rest[i]);
    // For other schemes an escape is checked and its digits upper-cased, but it is never decoded.
    if (byte == '%') {
      if (i + 2 >= rest.size() || hex_value(rest[i + 1]) < 0 || hex_value(rest[i + 2]) < 0) {
        return std::nullopt;
      }
      out += '%';
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(rest[i + 1])));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(rest[i + 2])));
      i += 2;
    } else if (byte <= 0x20 || byte >= 0x7F) {
      append_encoded(out, byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::optional<std::filesystem::path> uri_to_path(std::string_view uri) {
  std::optional<std::string> canonical = normalize_uri(uri);
  if (!canonical || !canonical->starts_with("file:///")) return std::nullopt;
  // Cutting 7 characters keeps the leading "/" of the path.
  std::string_view path_text = std::string_view(*canonical).substr(7);
  // In the canonical form a '?' or '#' inside the path is encoded, so a raw one can only start the
  // query or the fragment.
  path_text = path_text.substr(0, path_text.find_first_of("?#"));
  std::string bytes;
  bytes.reserve(path_text.size());
  for (size_t i = 0; i < path_text.size(); ++i) {
    if (path_text[i] == '%') {
      // The canonical form guarantees two hex digits here.
      char decoded = static_cast<char>(hex_value(path_text[i + 1]) * 16 + hex_value(path_text[i + 2]));
      // A decoded '/' would split a segment in two, and a NUL cannot be part of a file path.
      if (decoded == '\0' || decoded == '/') return std::nullopt;
      bytes += decoded;
      i += 2;
    } else {
      bytes += path_text[i];
    }
  }
  // "file:///a/" names the folder a; the path keeps no trailing separator.
  if (bytes.size() > 1 && bytes.back() == '/') bytes.pop_back();
  return std::filesystem::path(bytes);
}

std::optional<std::string> path_to_uri(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // Only absolute paths are accepted; native() yields the path's bytes unchanged.
  if (bytes.empty() || bytes[0] != '/') return std::nullopt;
  std::string out = "file://";
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Encoding '%' here keeps a literal percent in a file name from being read back as an escape.
    if (byte != '/' && must_encode(byte)) {
      append_encoded(out, byte);
    } else {
      out += c;
    }
  }
  return normalize_uri(out);
}

}  // namespace tarn::server
