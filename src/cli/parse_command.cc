#include "cli/parse_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "cli/exit.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/parsed_file.h"
#include "syntax/report.h"
#include "syntax/tree_printer.h"

namespace tarn::cli {
namespace {

using namespace tarn::syntax;

std::optional<std::string> read_utf8_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::error_code size_error;
  if (std::filesystem::file_size(path, size_error) > kMaxSourceBytes && !size_error) {
    return std::nullopt;
  }
  std::string text;
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    // Spans cannot hold positions past this: such a file is refused like an unreadable one.
    if (text.size() > kMaxSourceBytes) return std::nullopt;
  }
  // A directory opens but fails on the first read.
  if (in.bad() || (!in.eof())) return std::nullopt;
  if (!valid_utf8(text)) return std::nullopt;
  return text;
}

// The orderly stop when a standard stream cannot be written: one message on standard error
// (attempted even when that is the stream that failed) and the shared stop status.
[[noreturn]] void stop_on_write_failure(std::string_view stream, int error) {
  std::string message = "Failed to write to " + std::string(stream) + ": " +
                        os_error_message(error) + "\n";
  (void)fs::write_all(STDERR_FILENO, message);
  std::exit(kStopStatus);
}

void write_report(const ParseError& error, const std::string& file, const ParsedFile& parsed) {
  std::string text = render_report(report_parse_errors(error, file, parsed.text()), parsed.lines(),
                                   log::colour_enabled());
  if (int failure = fs::write_all(STDERR_FILENO, text)) {
    stop_on_write_failure("standard error", failure);
  }
}

// Buffers standard output and stops the run when it cannot be written.
class StdoutLines {
 public:
  bool add(std::string_view line) {
    buffer_.append(line);
    buffer_.push_back('\n');
    if (buffer_.size() >= kFlushAt) flush();
    return true;
  }
  void flush() {
    if (int failure = fs::write_all(STDOUT_FILENO, buffer_)) {
      stop_on_write_failure("standard output", failure);
    }
    buffer_.clear();
  }

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  std::string buffer_;
};

}  // namespace

void parse_and_print(const std::string& file) {
  std::optional<std::string> source = read_utf8_file(file);
  if (!source) {
    log::error("tarn", "Failed to read file: {}", quote_text(file));
    return;
  }

  const ParsedFile parsed = parse_file(syntax_for_file_name(file), std::move(*source));
  for (const ParseError& error : parsed.lex_errors()) write_report(error, file, parsed);
  for (const ParseError& error : parsed.parse_errors()) write_report(error, file, parsed);
  const ExprTree* tree = parsed.tree();
  if (tree == nullptr) return;

  StdoutLines out;
  out.add("Program:");
  print_ast_tree_lines(*tree, tree->root(), 2,
                       [&](std::string_view line) { return out.add(line); });
  out.flush();
}

}  // namespace tarn::cli
