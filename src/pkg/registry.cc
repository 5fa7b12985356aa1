/*
 * Provides the registry helpers shared by the pkg commands: request URLs with bearer or basic
 * authorization, fetching and checking version documents, the login exchange with its hidden
 * password prompt, and the search table. Requests for a scope start from registry_for_scope, whose
 * endpoint supplies the registry URL, token and user. read_password shares two file-scope globals
 * with a signal handler, so that an interrupted prompt restores the terminal.
 */
#include "pkg/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>
#include <openssl/evp.h>

#include "pkg/home.h"
#include "pkg/json.h"
#include "support/file_descriptor.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"

namespace tarn::pkg {
namespace {

constexpr std::string_view kTarget = "tarn_pkg::registry";

}  // namespace

std::string package_url(const RegistryEndpoint& endpoint, const PackageSpec& pkg_ref) {
  // The registry URL is used as it stands, so "@acme/util" is appended directly after it.
  return endpoint.registry + pkg_ref.full_name();
}

http::Request bearer_request(const RegistryEndpoint& endpoint, std::string method, std::string url) {
  http::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.authorization = "Bearer " + endpoint.token;
  // The request records the registry that the token belongs to, alongside the authorization value.
  request.credential_origin = endpoint.registry;
  return request;
}

std::string base64_encode(std::string_view bytes) {
  // Four characters are reserved per started group of three bytes, plus one for the terminator
  // that EVP_EncodeBlock writes. For example, 5 bytes reserve 9, and the result is resized to the
  // returned 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                               reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  // Example: user "u" and password "p" encode "u:p" after "Basic ".
  return "Basic " + base64_encode(std::string(user) + ":" + std::string(password));
}

Expected<nlohmann::json> fetch_version_document(std::string_view spec_text) {
  auto pkg_ref = parse_package_spec(spec_text);
  if (!pkg_ref) return std::move(pkg_ref).error();
  auto endpoint = registry_for_scope(pkg_ref->scope);
  if (!endpoint) return std::move(endpoint).error();
  std::string url = package_url(*endpoint, *pkg_ref);

  // With a version, the version document URL is tried first. Any failure there is logged at debug
  // level, and the package document is used instead.
  if (!pkg_ref->version.empty()) {
    auto direct = http::fetch_json(bearer_request(*endpoint, "GET", url + "/" + pkg_ref->version));
    if (direct) return std::move(direct).value();
    log::debug(kTarget, "version document: {}; trying the package document", direct.error().message);
  }
  auto package = http::fetch_json(bearer_request(*endpoint, "GET", url));
  if (!package) return wrap_http_error(std::move(package).error().message);

  const nlohmann::json& document = *package;
  const nlohmann::json* versions = nullptr;
  if (document.is_object()) {
    auto it = document.find("versions");
    if (it != document.end() && it->is_object()) versions = &*it;
  }
  if (!pkg_ref->version.empty()) {
    // A requested version missing from the package document is an error, and the direct request's
    // failure message is not passed on.
    if (versions != nullptr && versions->contains(pkg_ref->version)) return versions->at(pkg_ref->version);
    return error_from_message(fmt::format("'{}{}@{}' not found", pkg_ref->scope, pkg_ref->name, pkg_ref->version));
  }
  const std::string* latest = nullptr;
  // Without a version, the latest dist-tag picks it. When string_member finds no latest, the
  // command fails with "no latest version found".
  if (document.is_object() && document.contains("dist-tags")) latest = string_member(document["dist-tags"], "latest");
  if (latest == nullptr) return error_from_message("no latest version found");
  if (versions == nullptr || !versions->contains(*latest)) return nlohmann::json();
  const nlohmann::json& tagged = versions->at(*latest);
  // The tag chose this version; a document claiming another is not the one that was chosen.
  if (std::string version = string_or_empty(tagged, "version"); version != *latest) {
    return error_from_message(fmt::format("the latest tag of '{}' names {}, but its document is version {}",
                                          pkg_ref->full_name(), escape_controls(*latest), escape_controls(version)));
  }
  return tagged;
}

Expected<VersionIdentity> version_identity(const nlohmann::json& document, const PackageSpec* requested) {
  std::string name = string_or_empty(document, "name");
  std::string version = string_or_empty(document, "version");
  // A name with a version part is refused here: the document names the version separately.
  if (!is_full_package_name(name)) return error_from_message("failed to parse package name - " + escape_controls(name));
  auto pkg_ref = parse_package_spec(name);
  if (!pkg_ref) return std::move(pkg_ref).error();
  if (!is_package_version(version)) {
    return error_from_message(
        fmt::format("invalid version '{}' in the document of '{}'", escape_controls(version), name));
  }
  pkg_ref->version = version;
  if (requested != nullptr) {
    bool same_name = requested->full_name() == name;
    bool same_version = requested->version.empty() || requested->version == version;
    if (!same_name || !same_version) {
      std::string asked = requested->full_name() + (requested->version.empty() ? "" : "@" + requested->version);
      return error_from_message(fmt::format("registry sent '{}@{}' when '{}' was asked for", name, version, asked));
    }
  }
  return VersionIdentity{std::move(*pkg_ref)};
}

namespace {

// The terminal whose echo is off while a password is read; restored on SIGINT and SIGTERM
// so that an interrupted prompt does not leave the terminal silent.
int g_tty_fd = -1;
// This is the copy of the terminal settings that the handler writes back. It is valid only while
// g_tty_fd is not -1.
termios g_saved_tty;

void restore_tty_and_reraise(int signal_number) {
  // After restoring the terminal, the default action is put back and the signal is raised again,
  // so the process still ends as that signal dictates.
  if (g_tty_fd >= 0) tcsetattr(g_tty_fd, TCSANOW, &g_saved_tty);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

}  // namespace

Expected<std::string> read_password(std::string_view prompt) {
  // The prompt uses the controlling terminal rather than standard input, so redirected input is
  // never read as the password.
  const FileDescriptor tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty.valid()) return wrap_io_error(errno);
  const int fd = tty.get();

  // Echo goes off before the prompt appears, so that nothing typed after it is shown.
  termios saved;
  // When the descriptor has no terminal settings, the password is read with echo unchanged and no
  // handlers installed.
  bool have_termios = tcgetattr(fd, &saved) == 0;
  struct sigaction old_int, old_term;
  if (have_termios) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL keeps the newline echoed, so the cursor moves on after the hidden input.
    quiet.c_lflag |= ECHONL;
    g_tty_fd = fd;
    g_saved_tty = saved;
    struct sigaction action {};
    action.sa_handler = restore_tty_and_reraise;
    sigemptyset(&action.sa_mask);
    // The handlers are installed before echo goes off, and the saved settings are already in the
    // globals, so a signal at any point finds them in place.
    sigaction(SIGINT, &action, &old_int);
    sigaction(SIGTERM, &action, &old_term);
    tcsetattr(fd, TCSANOW, &quiet);
  }
  // restore undoes all three changes and clears g_tty_fd. It runs on every exit once the prompt
  // write has been tried.
  auto restore = [&] {
    if (!have_termios) return;
    tcsetattr(fd, TCSANOW, &saved);
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGTERM, &old_term, nullptr);
    g_tty_fd = -1;
  };

  if (int code = fs::write_all(fd, prompt)) {
    restore();
    return wrap_io_error(code);
  }

  std::string line;
  int read_error = 0;
  bool ended = false;
  while (true) {
    char c;
    // Reading one byte at a time stops at the line feed, so nothing typed after it is consumed.
    // Interrupted reads are retried.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      read_error = errno;
      break;
    }
    if (n == 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    line += c;
  }

  restore();
  if (read_error != 0) return wrap_io_error(read_error);
  // End of file before a line feed is an error, so a closed terminal never yields a cut-short
  // password.
  if (!ended) return wrap_io_error_text("unexpected end of file");
  // A trailing carriage return is dropped for terminals that send CR LF.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Status login(const Login& args) {
  std::string scope = normalize_scope(args.scope);
  std::string registry;
  if (args.registry) {
    registry = *args.registry;
    // A given registry gets a trailing slash, so "base" and "base/" both lead to URLs like
    // "base/-/user/...".
    if (registry.empty() || registry.back() != '/') registry += '/';
  } else {
    auto endpoint = registry_for_scope(scope);
    if (!endpoint) return std::move(endpoint).error();
    registry = endpoint->registry;
  }

  auto answer = prompt_line("Username: ");
  if (!answer) return std::move(answer).error();
  const std::string user = std::move(answer).value();
  auto password = read_password("Password: ");
  if (!password) return std::move(password).error();
  // The scope name is checked only after both prompts, so a bad scope fails before anything is
  // sent.
  if (auto checked = check_scope_name(scope); !checked) return checked;

  http::Request request;
  request.method = "PUT";
  // The user name is percent-encoded into the path, while the JSON body carries it raw along with
  // the password. The same pair also goes into the Basic authorization value.
  request.url = registry + "-/user/org.couchdb.user:" + http::percent_encode(user);
  request.authorization = basic_authorization(user, *password);
  request.credential_origin = registry;
  request.headers = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  nlohmann::json body = {{"name", user}, {"password", *password}};
  auto with_body = http::with_json_body(std::move(request), body);
  if (!with_body) return wrap_json_error(std::move(with_body).error().message);

  auto reply = http::fetch_json(*with_body);
  if (!reply) {
    return report_failure(kTarget, fmt::format("failed to authenticate as '{}': {}", user, reply.error().message));
  }
  log::info(kTarget, "you are authenticated as '{}'", user);

  // A token kept from another registry or user would be sent where it does not belong, so a
  // reply without one clears it.
  const std::string* token = string_member(*reply, "token");
  if (token == nullptr) log::warn(kTarget, "the registry sent no token; the stored token of {} is removed", scope);
  // The token is written first, then user, then registry. A failure stops the sequence, and the
  // fields written before it stay stored.
  if (auto set = set_registry_field("token", token ? *token : std::string(), scope); !set) return set;
  if (auto set = set_registry_field("user", user, scope); !set) return set;
  if (auto set = set_registry_field("registry", registry, scope); !set) return set;
  return Ok{};
}

namespace {

// Cut to `width` Unicode scalar values and padded with spaces to that many.
std::string fit_column(std::string_view text, std::size_t width) {
  std::string out;
  std::size_t count = 0;
  // This counts Unicode scalar values, not bytes. For example, "héllo" at width 3 keeps "hél", and
  // "ab" at width 3 gets one trailing space.
  for (std::size_t i = 0; i < text.size() && count < width; ++count) {
    const std::size_t length = utf8_char_at(text, i).length;
    out.append(text.substr(i, length));
    i += length;
  }
  out.append(width - count, ' ');
  return out;
}

void log_search_row(const std::string (&cells)[6]) {
  // These are the column widths in scalar values for name, description, author, date, version and
  // keywords, joined by " | ".
  static constexpr std::size_t kWidths[6] = {20, 20, 20, 10, 10, 10};
  std::string row;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) row += " | ";
    row += fit_column(cells[i], kWidths[i]);
  }
  log::info(kTarget, "{}", row);
}

std::string nested_string(const nlohmann::json& value, const char* outer, const char* inner) {
  if (!value.is_object()) return {};
  auto it = value.find(outer);
  if (it == value.end()) return {};
  // Returns value[outer][inner] as text, or an empty string when value is not an object or lacks
  // outer.
  return string_or_empty(*it, inner);
}

}  // namespace

Status search(const Search& args) {
  std::string scope = normalize_scope(args.scope);
  auto endpoint = registry_for_scope(scope);
  if (!endpoint) return std::move(endpoint).error();

  http::Request request;
  // No authorization is set on the search request, and the query is percent-encoded into the text
  // parameter.
  request.url = endpoint->registry + "-/v1/search?text=" + http::percent_encode(args.query);
  auto reply = http::fetch_json(request);
  if (!reply) return wrap_http_error(std::move(reply).error().message);

  // The header row is logged even when the reply holds no objects array, in which case nothing
  // else is printed.
  log_search_row({"NAME", "DESCRIPTION", "AUTHOR", "DATE", "VERSION", "KEYWORDS"});
  if (!reply->is_object() || !reply->contains("objects") || !(*reply)["objects"].is_array()) return Ok{};
  for (const auto& object : (*reply)["objects"]) {
    nlohmann::json package = object.is_object() && object.contains("package") ? object["package"] : nlohmann::json();
    std::string keywords;
    bool first_keyword = true;
    // Keywords are joined by single spaces, and entries that are not strings are skipped.
    if (package.is_object() && package.contains("keywords") && package["keywords"].is_array()) {
      for (const auto& keyword : package["keywords"]) {
        if (!keyword.is_string()) continue;
        if (!first_keyword) keywords += ' ';
        first_keyword = false;
        keywords += keyword.get<std::string>();
      }
    }
    // Every cell is the registry's text: control characters are escaped before it reaches a terminal.
    log_search_row({escape_controls(string_or_empty(package, "name")),
                    escape_controls(string_or_empty(package, "description")),
                    escape_controls(nested_string(package, "author", "name")),
                    escape_controls(nested_string(package, "time", "modified")),
                    escape_controls(nested_string(package, "dist-tags", "latest")), escape_controls(keywords)});
  }
  return Ok{};
}

}  // namespace tarn::pkg
