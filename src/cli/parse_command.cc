#include "cli/parse_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/exit.h"
#include "cli/source_file.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/quote.h"
#include "syntax/parsed_file.h"
#include "syntax/report.h"
#include "syntax/tree_printer.h"

namespace tarn::cli {
namespace {

using namespace tarn::syntax;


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
  std::optional<std::string> source = read_source_file(file);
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
