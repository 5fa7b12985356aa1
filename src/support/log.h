// The process-wide logger: one record per call, written to standard error in one piece.
//
//   [2025-03-01T09:05:07.042Z INFO ] message
//       continuation lines are indented by four spaces
//
// Records above INFO (DEBUG, TRACE) are dropped before their message is formatted.
// Targets name the emitting module; they are kept at call sites for readers but never written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <fmt/core.h>

namespace tarn::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr Level kMaxLevel = Level::Info;

// Reads one environment variable; nullptr when unset.
using EnvLookup = const char* (*)(const char*);

// The colour decision from the environment and whether standard error is a terminal.
bool decide_colour(EnvLookup env, bool stderr_is_terminal);

// The bytes of one record, including the final line feed.
std::string format_record(Level level, std::string_view message, bool colour,
                          std::chrono::system_clock::time_point when);

// Installs the logger: decides the colour once from the real environment and standard error.
void init_logger();

// Whether the installed logger colours its records (false before init_logger).
bool colour_enabled();

// Formats and writes one record now; write failures are ignored. Throws nothing: without the
// memory to format it, the record goes out plainer (uncoloured, its message unindented).
void write_record(Level level, std::string_view message);

// A record made now and written later, so that work done on other threads logs in the order
// of its items.
struct Record {
  Level level;
  std::string message;
};
inline void write_record(const Record& record) { write_record(record.level, record.message); }

template <typename... Args>
void emit(Level level, std::string_view /*target*/, fmt::format_string<Args...> format, Args&&... args) {
  if (static_cast<int>(level) > static_cast<int>(kMaxLevel)) return;
  write_record(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tarn::log
