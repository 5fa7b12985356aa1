// A blocking HTTP(S) client for registry requests: one exchange per call, redirects followed here
// so that credentials never leave the origin they belong to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace tarn::pkg::http {

// JSON reply bodies larger than this are refused.
inline constexpr std::size_t kMaxJsonBody = 10485760;

// What every exchange is held to, so that no server can keep a command running or fill the
// disk. The production figures are the defaults; `limits()` may lower them.
struct Limits {
  // An exchange that moves fewer than `low_speed_bytes` per second, on average over
  // `low_speed_window`, ends with an error.
  std::uint64_t low_speed_bytes = 1024;
  std::chrono::seconds low_speed_window{60};
  // The whole of a JSON exchange, from connecting to the last byte of the reply.
  std::chrono::seconds json_deadline{300};
  // Archive downloads stop with an error once they pass this many bytes.
  std::uint64_t max_archive_size = std::uint64_t{1} << 30;
};

// The production figures, each lowered (never raised) by the environment variables
// TARN_TEST_LOW_SPEED_SECONDS, TARN_TEST_JSON_DEADLINE_SECONDS and TARN_TEST_MAX_ARCHIVE_BYTES
// when they hold a positive number. They exist so that tests of these limits run in seconds.
Limits limits();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent on every hop
  // Value of the Authorization header; sent only while the request stays on the origin
  // (scheme, host, port) of `credential_origin`. Unset means no Authorization at all.
  std::optional<std::string> authorization;
  std::string credential_origin;
  std::optional<std::string> body;
  bool verify_tls = true;
  std::chrono::seconds connect_timeout{30};
  // Replaces the low-speed window of limits() for this exchange.
  std::optional<std::chrono::seconds> low_speed_window;
  // Whether the JSON deadline applies. Transfers of archives, whose size has no fixed bound
  // below the archive cap, go without it and rely on the low-speed limit.
  bool json_deadline = true;
  int max_redirects = 10;
};

// The origin of a URL as "scheme://host:port" with the scheme's default port filled in and the
// host lower-cased; nullopt when the URL does not parse.
std::optional<std::string> url_origin(const std::string& url);

// Percent-encodes every byte except unreserved characters (A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// The request with `body` as compact JSON text; Content-Type becomes
// "application/json; charset=utf-8" unless the request already names one. Fails (with the JSON
// writer's message) only when the value holds text that is not UTF-8.
Expected<Request> with_json_body(Request request, const nlohmann::json& body);

// Makes the exchange and ignores the reply body. Fails on connection, TLS and URL errors and
// on a final status of 400 or more ("http status: N").
Status send(const Request& request);

// As send, then reads the body whole (at most kMaxJsonBody bytes) and parses it as JSON.
Expected<nlohmann::json> fetch_json(const Request& request);

struct DownloadedFile {
  std::filesystem::path path;  // a new file inside the folder given to fetch_to_file
  std::string sha1_hex;        // 40 lower-case hexadecimal digits
  std::uint64_t size = 0;
};

// As send, with the body streamed into a new temporary file in `folder` while it is hashed,
// without the JSON deadline. A body longer than `max_size` ends the exchange with an error.
// The caller owns the file; on failure nothing is left behind.
Expected<DownloadedFile> fetch_to_file(const Request& request, const std::filesystem::path& folder,
                                       std::uint64_t max_size);

}  // namespace tarn::pkg::http
