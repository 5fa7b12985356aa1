// Document URIs: one canonical spelling per document, and file paths in both directions.
//
// Editors spell the same file differently ("file:///a%5Bb%5D.orm", "file:///a[b].orm",
// "FILE://localhost/a[b].orm"); the server keys its documents by the canonical form, so all of
// these name one document. In the canonical form of a `file:` URI:
//   - the scheme is lower case, the host is empty for the local machine ("localhost" dropped)
//     and lower case otherwise;
//   - "\" separates segments like "/", "." and ".." segments are resolved;
//   - a byte is percent-encoded (upper-case hex) exactly when it is a control byte, space, a
//     byte above 0x7E, or one of  " # % < > ? \ ` { }  — every other escape is decoded, so
//     "%2F" stays encoded and never becomes a separator.
// Other schemes keep their text after the scheme, with control bytes, space and bytes above 0x7E
// encoded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::server {

// The canonical form of `text`, or nothing when it is not a URI (no scheme, a malformed escape
// or host).
std::optional<std::string> normalize_uri(std::string_view text);

// The local path a `file:` URI names: its path decoded, query and fragment ignored. Nothing
// when the URI is not a local `file:` URI (other scheme, a remote host), or when its path
// decodes to a NUL byte or a "/" inside a segment.
std::optional<std::filesystem::path> uri_to_path(std::string_view uri);

// The canonical `file:` URI of an absolute path (its bytes encoded as above; any bytes are
// allowed, UTF-8 or not). Nothing for a relative path.
std::optional<std::string> path_to_uri(const std::filesystem::path& path);

}  // namespace tarn::server
