/*
 * Supplies the tool's home folder, a line prompt, UTF-8-checked file reading and the Error
 * builders the package commands share. tarn_home_dir prefers TARNPATH and otherwise uses
 * <home>/tarn. Failures in the home lookup and in prompt_line are Stop errors. report_failure logs
 * its message at once and marks the returned error Done.
 */
#include "pkg/home.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/fs.h"
#include "support/home.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/text.h"
#include "support/utf8.h"

namespace tarn::pkg {
namespace {

// The command cannot go on: the front end writes the message alone and ends with a failure.
Error stop(std::string message) { return Error{std::move(message), ErrorReport::Stop}; }

}  // namespace

Expected<std::filesystem::path> tarn_home_dir() {
  // A TARNPATH that is not valid UTF-8 is ignored rather than refused, falling back to the user's
  // home.
  if (const char* value = std::getenv("TARNPATH"); value != nullptr && valid_utf8(value)) {
    return std::filesystem::path(value);
  }
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return stop("Failed to determine home directory");
  return *home / "tarn";
}

Expected<std::string> prompt_line(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  // Flushing makes the prompt appear before input is waited for.
  std::fflush(stderr);
  // stdin is one process-wide buffered stream, so piped answers are taken line by line.
  std::string line;
  for (;;) {
    // Reading one char at a time stops right after the line feed, leaving later lines in stdin for
    // the next prompt.
    int c = std::getc(stdin);
    if (c == EOF) {
      if (std::ferror(stdin)) {
        // An interrupted read clears the error flag and tries again.
        if (errno == EINTR) {
          std::clearerr(stdin);
          continue;
        }
        if (errno == EBADF) break;  // a closed descriptor reads as the end of input
        return stop("Failed to read input: " + os_error_message(errno));
      }
      break;
    }
    line.push_back(static_cast<char>(c));
    if (c == '\n') break;
  }
  if (!valid_utf8(line)) return stop("Failed to read input: stream did not contain valid UTF-8");
  // The line feed and any surrounding whitespace are trimmed; end of input with nothing typed
  // gives an empty string.
  return std::string(trim_whitespace(line));
}

Expected<std::string> read_text_file(const std::filesystem::path& path) {
  std::string text;
  if (auto error = fs::read_file(path, text)) return wrap_io_error(error);
  if (!valid_utf8(text)) return wrap_io_error_text("stream did not contain valid UTF-8");
  return text;
}

Error wrap_io_error(int os_error) { return Error{os_error_message(os_error)}; }

Error wrap_io_error(std::error_code error) {
  // Only generic and system codes are errno values turned into OS text; other categories keep
  // their own message.
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return wrap_io_error(error.value());
  }
  return Error{error.message()};
}

Error wrap_io_error_text(std::string description) { return Error{std::move(description)}; }

Error wrap_json_error(std::string description, std::optional<JsonPosition> position) {
  if (position) {
    description += " at line " + std::to_string(position->line) + " column " + std::to_string(position->column);
  }
  return Error{std::move(description)};
}

Error wrap_json_error(const nlohmann::json::exception& error) {
  std::string text = error.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: <description>"
  if (auto close = text.find("] "); text.starts_with("[json.exception.") && close != std::string::npos) {
    text.erase(0, close + 2);
  }
  static constexpr std::string_view kAt = "parse error at line ";
  if (text.starts_with(kAt)) {
    std::size_t comma = text.find(", column ");
    std::size_t colon = text.find(": ");
    if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
      try {
        JsonPosition position{std::stoul(text.substr(kAt.size(), comma - kAt.size())),
                              std::stoul(text.substr(comma + 9, colon - comma - 9))};
        return wrap_json_error(text.substr(colon + 2), position);
      } catch (const std::exception&) {
        // fall through to the plain text
      }
    }
  }
  return Error{std::move(text)};
}

Error wrap_http_error(std::string description) { return Error{std::move(description)}; }

Error error_from_message(std::string text) { return Error{std::move(text)}; }

Error report_failure(std::string_view target, std::string message) {
  log::error(target, "{}", escape_controls(message));
  return Error{std::move(message), ErrorReport::Done};
}

}  // namespace tarn::pkg
