#include "cli/parse_command.h"

#include <unistd.h>

#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/error_report.h"
#include "cli/exit.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/memory_ledger.h"
#include "support/quote.h"
#include "syntax/parsed_file.h"
#include "syntax/source_file.h"
#include "syntax/tree_printer.h"

namespace tarn::cli {
namespace {

using namespace tarn::syntax;

// When a standard stream cannot be written: one message on standard error (attempted even
// when that is the stream that failed); returns the shared stop status.
int write_failure(std::string_view stream, int error) {
  std::string message = "Failed to write to " + std::string(stream) + ": " +
                        os_error_message(error) + "\n";
  (void)fs::write_all(STDERR_FILENO, message);
  return kStopStatus;
}

// Buffers standard output; after a failed write it takes no more lines.
class StdoutLines {
 public:
  // False once standard output has failed.
  bool add(std::string_view line) {
    buffer_.append(line);
    buffer_.push_back('\n');
    return buffer_.size() < kFlushAt || flush();
  }
  // Writes what is left; returns 0, or the errno of the write that failed.
  int finish() {
    flush();
    return failure_;
  }

 private:
  bool flush() {
    if (failure_ == 0) failure_ = fs::write_all(STDOUT_FILENO, buffer_);
    buffer_.clear();
    return failure_ == 0;
  }

  static constexpr size_t kFlushAt = 1 << 16;
  std::string buffer_;
  int failure_ = 0;
};

// Reports the errors of `source` and prints its tree; returns the exit status.
int parse_source(const std::string& file, std::string source) {
  const ParsedFile parsed = parse_file(syntax_for_file_name(file), std::move(source));
  for (std::span<const ParseError> errors : {parsed.lex_errors(), parsed.parse_errors()}) {
    for (const ParseError& error : errors) {
      if (int failure = fs::write_all(STDERR_FILENO, error_report(error, file, parsed))) {
        return write_failure("standard error", failure);
      }
    }
  }
  const ExprTree* tree = parsed.tree();
  if (tree == nullptr) return 0;

  StdoutLines out;
  out.add("Program:");
  print_ast_tree_lines(*tree, tree->root(), 2, [&](std::string_view line) { return out.add(line); });
  if (int failure = out.finish()) return write_failure("standard output", failure);
  return 0;
}

}  // namespace

int parse_and_print(const std::string& file) {
  std::optional<std::string> source = syntax::read_named_source_file(file);
  if (!source) {
    log::error("tarn", "Failed to read file: {}", quote_text(file));
    return 0;
  }
  // A text read whole whose tokens or tree do not fit in the memory there is: each block is drawn
  // from the memory account first, which refuses one that would pass its cap, where in a control
  // group the kernel would end the process rather than fail the allocation.
  try {
    const RefusableDraws refusable;
    return parse_source(file, std::move(*source));
  } catch (const std::bad_alloc&) {
    log::error("tarn", "Failed to parse file: {}: not enough memory", quote_text(file));
    return 0;
  }
}

}  // namespace tarn::cli
