/*
 * Builds each log record as one string and writes it to standard error with a single write_all
 * call. init_logger reads the environment once and stores the colour choice, which every later
 * record uses. format_record stamps the record with UTC time to the millisecond and pads the level
 * name. If building the string runs out of memory, write_record sends a plain header from a stack
 * buffer, then the message, in three writes.
 */
#include "support/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "support/fs.h"

namespace tarn::log {
namespace {

// Only init_logger sets this, so records stay uncoloured before it runs.
bool g_colour = false;

// An empty value counts as unset, so NO_COLOR= leaves colour to the later checks.
bool set_non_empty(EnvLookup env, const char* name) {
  const char* value = env(name);
  return value != nullptr && value[0] != '\0';
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN ";
    case Level::Info: return "INFO ";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?????";
}

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1m\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

constexpr std::string_view kSubtle = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// The first match wins. NO_COLOR beats CLICOLOR_FORCE, and CLICOLOR=0 beats a terminal. Example: a
// terminal with TERM=dumb and CI unset gets false.
bool decide_colour(EnvLookup env, bool stderr_is_terminal) {
  if (set_non_empty(env, "NO_COLOR")) return false;
  if (set_non_empty(env, "CLICOLOR_FORCE")) return true;
  const char* clicolor = env("CLICOLOR");
  if (clicolor != nullptr && std::string_view(clicolor) == "0") return false;
  if (!stderr_is_terminal) return false;
  if (clicolor != nullptr) return true;
  const char* term = env("TERM");
  if (term != nullptr && std::string_view(term) != "dumb") return true;
  return env("CI") != nullptr;
}

std::string format_record(Level level, std::string_view message, bool colour,
                          std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  // floor keeps millis in 0..999 even before the epoch: -1.5 s gives secs -2 and millis 500.
  const auto secs = floor<seconds>(since_epoch);
  const auto millis = duration_cast<milliseconds>(since_epoch - secs).count();
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);

  std::string out;
  out.reserve(message.size() + 48);
  auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
  };
  styled(kSubtle, "[");
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  styled(level_style(level), level_name(level));
  styled(kSubtle, "]");
  out += ' ';
  // A newline is followed by four spaces, so a message ending in '\n' leaves an indented blank
  // line.
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void init_logger() {
  g_colour = decide_colour([](const char* name) -> const char* { return std::getenv(name); },
                           isatty(STDERR_FILENO) == 1);
}

bool colour_enabled() { return g_colour; }

void write_record(Level level, std::string_view message) {
  const auto when = std::chrono::system_clock::now();
  // A record that cannot be written is dropped.
  try {
    (void)fs::write_all(STDERR_FILENO, format_record(level, message, g_colour, when));
    return;
  } catch (const std::bad_alloc&) {
  }
  // Without the memory to build it, the record goes out uncoloured and its message as it is:
  // a caller that has just changed a file still gets to say so.
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  const std::string_view name = level_name(level);
  char header[64];
  const int length = std::snprintf(header, sizeof header, "[%04d-%02d-%02dT%02d:%02d:%02d.%03dZ %.*s] ",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                   static_cast<int>(millis), static_cast<int>(name.size()), name.data());
  // A failed or truncated header drops the whole record.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof header) return;
  (void)fs::write_all(STDERR_FILENO, std::string_view(header, static_cast<size_t>(length)));
  (void)fs::write_all(STDERR_FILENO, message);
  (void)fs::write_all(STDERR_FILENO, "\n");
}

}  // namespace tarn::log
