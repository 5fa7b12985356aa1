/*
 * Runs single HTTP(S) exchanges through libcurl and follows redirects by hand, so each hop is
 * checked before it is made. perform_exchange drives every public call: send, fetch_json and
 * fetch_to_file each hand it a BodySink that drops, collects, or hashes and stores the body of a
 * successful reply. limits() supplies the byte, speed and time bounds and is read again from the
 * environment for each exchange. url_origin decides, hop by hop, whether the Authorization header
 * and the request body may go along. A failure in any hop ends the exchange with an Error whose
 * URL text has its control characters escaped.
 */
#include "pkg/http.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/core.h>

#include "pkg/json.h"
#include "support/file_descriptor.h"
#include "support/fs.h"
#include "support/quote.h"
#include "support/sha1.h"
#include "support/text.h"

namespace tarn::pkg::http {
namespace {

// libcurl's global setup is not thread-safe and must run before any handle or URL object is made;
// call_once makes the repeated calls from perform_exchange and url_origin harmless.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

Error failure(std::string message) { return Error{std::move(message)}; }

// Receives the body of the final reply; returns false (with a message) to abort the exchange.
using BodySink = std::function<bool(std::string_view chunk, std::string& why)>;

// Shared with on_write through CURLOPT_WRITEDATA. The handle lets the callback read the status of
// the reply, and sink_error carries the sink's reason back out, since libcurl itself only reports
// a generic write error.
struct WriteState {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  std::string sink_error;
};

// libcurl may call this several times per reply with pieces of any size; the status is known once
// the headers are in, so it is read on each call.
size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<WriteState*>(user);
  size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(state->handle, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of redirects and failures are of no use; only a successful reply reaches the sink.
  if (status < 200 || status >= 300) return bytes;
  // A sink that refuses a chunk makes curl_easy_perform stop with CURLE_WRITE_ERROR, while its
  // reason waits in sink_error.
  if (!(*state->sink)(std::string_view(data, bytes), state->sink_error)) return CURL_WRITEFUNC_ERROR;
  return bytes;
}

// Only these five codes are followed; any other 3xx falls through to the status check and, being
// under 400, counts as success.
bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A positive whole number from the environment, or nothing.
std::optional<std::uint64_t> knob(const char* name) {
  // Only plain decimal digits are accepted: a sign, a space, any other character, an empty value
  // or 0 gives nothing. Example: "90" gives 90, while "-5" gives nothing.
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The check comes before the multiplication, so value * 10 + 9 never wraps; a number past the
    // uint64 range gives nothing.
    if (*c < '0' || *c > '9' || value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

void lower_seconds(std::chrono::seconds& figure, const char* name) {
  // Example: with the default of 300 seconds, a value of 5 lowers it to 5, while 900 leaves 300.
  if (auto value = knob(name); value && *value < static_cast<std::uint64_t>(figure.count())) {
    figure = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*value));
  }
}

Status perform_exchange(const Request& request, const BodySink& sink) {
  global_init();
  const Limits figures = limits();
  const std::chrono::seconds low_speed_window = request.low_speed_window.value_or(figures.low_speed_window);
  // The deadline covers the whole exchange, redirects included.
  const auto deadline = std::chrono::steady_clock::now() + figures.json_deadline;
  std::string url = request.url;
  std::string method = request.method;
  std::optional<std::string> body = request.body;
  std::optional<std::string> credential_origin = url_origin(request.credential_origin);

  // hop runs from 0 up to and including max_redirects, so the default of 10 allows the first
  // request plus 10 redirected ones; an 11th redirect ends with "too many redirects".
  for (int hop = 0; hop <= request.max_redirects; ++hop) {
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return failure("failed to create an HTTP client");
    CURL* h = handle.get();
    char error_buffer[CURL_ERROR_SIZE] = {0};
    WriteState state{h, &sink, {}};

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals, which it would otherwise raise for DNS timeouts and which
    // do not mix with threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The loop handles redirects itself, so each hop's headers and body are decided again for its
    // own URL.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, request.verify_tls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, request.verify_tls ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(figures.low_speed_bytes));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(low_speed_window.count()));
    // Each hop gets what is left of the shared deadline. Example: with 300 seconds and a first hop
    // that took 40, the next hop gets about 260000 ms.
    if (request.json_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // libcurl reads a timeout of 0 as no timeout, so a spent deadline has to be caught here.
      if (left.count() <= 0) {
        return failure(fmt::format("no reply within {} seconds for url ({})", figures.json_deadline.count(),
                                   escape_controls(request.url)));
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tarn");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);

    if (method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (body) {
      // libcurl reads the body from this buffer without copying it, so `body` must stay unchanged
      // until curl_easy_perform returns; the explicit size also allows an empty body.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }

    curl_slist* raw_headers = nullptr;
    auto add_header = [&](const std::string& line) { raw_headers = curl_slist_append(raw_headers, line.c_str()); };
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // An empty Expect header stops libcurl from adding "Expect: 100-continue" to requests with a
    // body.
    add_header("Expect:");
    // The origin is taken from the current hop's URL, so a redirect to another scheme, host or
    // port drops the header.
    if (request.authorization && credential_origin && url_origin(url) == credential_origin) {
      add_header("Authorization: " + *request.authorization);
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode code = curl_easy_perform(h);
    // Example: an archive over its cap reports "archive is larger than N bytes" rather than
    // libcurl's write-error text.
    if (code == CURLE_WRITE_ERROR && !state.sink_error.empty()) return failure(state.sink_error);
    if (code != CURLE_OK) {
      std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
      // The URL may come from a registry's document (an archive's address).
      return failure(
          fmt::format("error sending request for url ({}): {}", escape_controls(url), escape_controls(detail)));
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (is_redirect(status)) {
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (location == nullptr) return failure(fmt::format("http status: {} without a location", status));
      // A 303 always becomes a GET without a body, and a 301 or 302 does so after a POST; a 307 or
      // 308 keeps the method and the body, which the check below then holds to the first URL's
      // origin.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
      }
      // A body (a password, a package) is meant for the server it was sent to, never for
      // whichever server that one names.
      if (body && url_origin(location) != url_origin(request.url)) {
        auto origin = url_origin(location);
        return failure(fmt::format("refusing to send the request body to another origin after a redirect: {}",
                                   escape_controls(origin ? *origin : std::string(location))));
      }
      // CURLINFO_REDIRECT_URL gives the Location already resolved against the current URL, so
      // relative locations work too.
      url = location;
      continue;
    }
    // A status under 400 that is not one of the five redirects ends the exchange as success,
    // though the sink only ever saw 2xx bodies.
    if (status >= 400) return failure(fmt::format("http status: {}", status));
    return Ok{};
  }
  return failure(fmt::format("too many redirects for url ({})", escape_controls(request.url)));
}

}  // namespace

// Each figure is taken from the environment only when smaller than its default, so a test can
// shorten the limits but nothing can loosen them.
Limits limits() {
  Limits figures;
  lower_seconds(figures.low_speed_window, "TARN_TEST_LOW_SPEED_SECONDS");
  lower_seconds(figures.json_deadline, "TARN_TEST_JSON_DEADLINE_SECONDS");
  if (auto value = knob("TARN_TEST_MAX_ARCHIVE_BYTES"); value && *value < figures.max_archive_size) {
    figures.max_archive_size = *value;
  }
  return figures;
}

std::optional<std::string> url_origin(const std::string& url) {
  global_init();
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(handle.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string result = text;
    curl_free(text);
    return result;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return lower_ascii(*scheme + "://" + *host + ":" + *port);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned, so each byte of a multibyte UTF-8 character is encoded on its
  // own. Example: "a b" gives "a%20b".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Expected<Request> with_json_body(Request request, const nlohmann::json& body) {
  try {
    // dump throws when a string holds bytes that are not UTF-8, and that exception's text becomes
    // the error.
    request.body = body.dump();
  } catch (const nlohmann::json::exception& e) {
    return failure(e.what());
  }
  // Header names compare without regard to case, so a caller's "content-type" is kept and not
  // doubled.
  bool has_type = std::any_of(request.headers.begin(), request.headers.end(),
                              [](const auto& header) { return lower_ascii(header.first) == "content-type"; });
  if (!has_type) request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  return request;
}

Status send(const Request& request) {
  BodySink discard = [](std::string_view, std::string&) { return true; };
  return perform_exchange(request, discard);
}

Expected<nlohmann::json> fetch_json(const Request& request) {
  std::string text;
  BodySink collect = [&text](std::string_view chunk, std::string& why) {
    // The check runs before appending, so text never grows past kMaxJsonBody; a chunk that would
    // cross it aborts the whole exchange.
    if (text.size() + chunk.size() > kMaxJsonBody) {
      why = fmt::format("reply body is larger than {} bytes", kMaxJsonBody);
      return false;
    }
    text.append(chunk);
    return true;
  };
  if (auto sent = perform_exchange(request, collect); !sent) return std::move(sent).error();
  // The parser recurses once per level, so depth is settled before it sees the text.
  if (auto shallow = check_json_depth(text); !shallow) {
    return failure(fmt::format("error decoding response body: {}", shallow.error().message));
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return failure(fmt::format("error decoding response body: {}", escape_controls(e.what())));
  }
}

Expected<DownloadedFile> fetch_to_file(const Request& archive_request, const std::filesystem::path& folder,
                                       std::uint64_t max_size) {
  Request request = archive_request;
  // This is a copy, so the caller's request keeps its setting; archives are bounded by max_size
  // and the low-speed limit instead.
  request.json_deadline = false;
  std::string pattern = (folder / ".download-XXXXXX").string();
  // mkstemp replaces the X's in `pattern` itself and creates the file for the owner only, so
  // `path` below names the file actually made.
  FileDescriptor file(mkstemp(pattern.data()));
  if (!file.valid()) return failure(os_error_message(errno));
  std::filesystem::path path = pattern;

  Sha1 digest;
  std::uint64_t size = 0;
  BodySink store = [&](std::string_view chunk, std::string& why) {
    // size never passes max_size, so the subtraction cannot wrap. Example: max_size 100, size 90
    // and a chunk of 20: 20 > 10, and the download stops.
    if (chunk.size() > max_size - size) {
      why = fmt::format("archive is larger than {} bytes", max_size);
      return false;
    }
    digest.update(chunk);
    size += chunk.size();
    if (int code = fs::write_all(file.get(), chunk)) {
      why = os_error_message(code);
      return false;
    }
    return true;
  };

  // The descriptor is closed before the file is removed; a removal error is dropped, so the error
  // returned is the one that caused the discard.
  auto discard_file = [&](Error error) -> Expected<DownloadedFile> {
    file.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return error;
  };
  // This check comes after the file exists, so even this failure removes it.
  if (!digest.ready()) return discard_file(failure("failed to start the SHA-1 digest"));
  if (auto sent = perform_exchange(request, store); !sent) return discard_file(std::move(sent).error());
  // fsync pushes the data to disk before the file is handed over; errno is read at once, and close
  // is reached only when fsync succeeded, with its own error then reported.
  const int code = ::fsync(file.get()) != 0 ? errno : file.close();
  if (code != 0) return discard_file(failure(os_error_message(code)));

  return DownloadedFile{path, digest.hex_digest(), size};
}

}  // namespace tarn::pkg::http
