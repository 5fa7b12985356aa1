#include "cli/fmt_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "cli/error_report.h"
#include "cli/exit.h"
#include "cli/internal/format_files.h"
#include "format/format.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/log.h"
#include "support/machine.h"
#include "support/memory_ledger.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "support/ordered_pipeline.h"
#include "support/temp_files.h"
#include "syntax/parsed_file.h"
#include "syntax/source_file.h"
#include "syntax/source_files.h"
#include "syntax/syntax.h"
#include "syntax/text_counts.h"

namespace tarn::cli {
namespace {

// The message of an orderly stop: what failed, and why.
Error stop_error(std::string_view what, std::string_view why) {
  return Error{std::string(what) + ": " + std::string(why)};
}

// One line on standard error and the shared stop status.
int stop_run(const Error& stop) {
  (void)fs::write_all(STDERR_FILENO, stop.message + "\n");  // nowhere left to say it; the status still tells
  return kStopStatus;
}

Expected<std::vector<glob::GlobEntry>> expect_glob_paths(glob::GlobResult result) {
  if (result.pattern_error) {
    return stop_error("Failed to glob files", glob::describe_pattern_error(*result.pattern_error));
  }
  return std::move(result.entries);
}

// Every match, with the folder the walk starts from; the whole walk is done before any file is
// touched, so files that the run writes are never seen by it.
struct Walk {
  std::vector<glob::GlobEntry> items;
  std::filesystem::path start;
};

Expected<Walk> matched_items(const std::optional<std::string>& pattern) {
  if (pattern) {
    Expected<std::vector<glob::GlobEntry>> items = expect_glob_paths(glob::glob(*pattern));
    if (!items) return std::move(items).error();
    return Walk{std::move(*items), glob::walk_start(*pattern)};
  }
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::current_path(error);
  if (error) return stop_error("Failed to get current directory", os_error_debug(error.value()));
  // The folder is taken literally: wildcard characters in its own name must not make the run
  // walk, and rewrite, the files of some other folder.
  std::vector<glob::GlobEntry> items;
  for (syntax::SourceFileEntry& file : syntax::source_files_below(folder)) {
    items.push_back(glob::GlobEntry{std::move(file.path), file.error});
  }
  return Walk{std::move(items), folder};
}

// The folder with every symbolic link in it resolved. One that cannot be resolved yields no
// matches either; its plain absolute form serves.
std::filesystem::path resolved_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(folder, error);
  return error ? std::filesystem::absolute(folder, error).lexically_normal() : resolved;
}

// Whether `file` lies inside `folder`, both with every symbolic link resolved.
bool lies_inside(const std::filesystem::path& file, const std::filesystem::path& folder) {
  const std::filesystem::path relative = file.lexically_relative(folder);
  return !relative.empty() && fs::stays_inside(relative.native());
}

// The file's mode bits can forbid a write that replacing the file would otherwise allow:
// honour them as a write in place would.
std::error_code check_writable(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return {errno, std::generic_category()};
  return {};
}

// A matched item left as it is, with the warning that says why.
struct Skipped {
  std::string warning;
  // For want of memory or descriptors, which other files in flight may have held.
  bool short_of_resources = false;
};

// A file read and formatted, not yet written.
struct Replacement {
  std::filesystem::path path;  // as the walk found it, for the log
  std::filesystem::path file;  // with every symbolic link resolved: the file to replace
  struct stat as_read {};      // what fstat told of the descriptor the text was read through
  std::string formatted;
  fs::PendingReplacement pending;  // once written beside the file, until it is put in place
  bool written = false;            // `pending` is ready to be put in place
};

// A file that is formatted already: nothing is written, so that its inode, times and links stay
// as they are, and it is logged as formatted all the same.
struct Unchanged {
  std::filesystem::path path;  // as the walk found it, for the log
};

// A text that does not lex or parse: the run stops at it. Its reports and stop message are
// drawn from the errors as they are written: for a text with an error on every line they are
// many times its size.
struct Unformattable {
  std::string file_name;  // as the reports name the file
  syntax::ParsedFile parsed;
  // The printer's, for a text that parsed but has no layout; else the errors are parsed's.
  std::optional<format::FormatError> printer_error;
};

// What reading and formatting one matched item came to. Nothing is written or logged yet, so
// that this can run on any thread.
using Prepared = std::variant<Skipped, Replacement, Unchanged, Unformattable>;

// "Left file unformatted: PATH: not enough memory to format it", for a file too large to format
// in the memory there is; the run goes on.
Skipped not_enough_memory(const std::filesystem::path& path) {
  return Skipped{fmt::format("Left file unformatted: {}: not enough memory to format it", quote_path(path)), true};
}

// A matched file read whole, with what formatting it will hold at its peak estimated from what
// its text holds: the first half of formatting it, which takes little beside the text.
struct ReadText {
  std::filesystem::path path;  // as the walk found it, for the log
  std::filesystem::path file;  // with every symbolic link resolved: the file to replace
  struct stat as_read {};
  syntax::Syntax syntax = syntax::Syntax::Ormel;
  std::string text;
  FormatEstimate estimate;
};

using Read = std::variant<Skipped, ReadText>;

// The text is counted for its estimate, which sets how many files are formatted at once.
Read read_file(const std::filesystem::path& path, const std::filesystem::path& walk_root) {
  const std::optional<syntax::Syntax> syntax = syntax::syntax_for_walked_file(path.native());
  if (!syntax) {
    // An extension that is not UTF-8 is shown as none.
    std::string_view extension = syntax::file_extension(path.native());
    if (!valid_utf8(extension)) extension = {};
    return Skipped{fmt::format("Unsupported language: {}", quote_text(extension))};
  }
  // The file that is read and then replaced, with every symbolic link on the way resolved: a
  // link to a file inside the walk's folder has that file formatted and stays a link. A path
  // that does not resolve (missing, a dangling link) cannot be read either.
  std::error_code resolve_error;
  std::filesystem::path file = std::filesystem::canonical(path, resolve_error);
  if (!resolve_error && !lies_inside(file, walk_root)) {
    return Skipped{fmt::format("Left file unformatted: {}: it leads outside {}", quote_path(path), quote_path(walk_root))};
  }
  struct stat as_read {};
  std::optional<std::string> source;
  syntax::SourceFileError read_error;
  if (!resolve_error) source = syntax::read_source_file(file, &as_read, &read_error);
  if (!source) {
    const bool short_of = read_error.kind == syntax::SourceFileError::Kind::System && short_of_resources(read_error.code);
    return Skipped{fmt::format("Failed to read file: {}", quote_path(path)), short_of};
  }
  const FormatEstimate estimated = estimate_format(syntax::count_text(*source), *syntax);
  return ReadText{path, std::move(file), as_read, *syntax, std::move(*source), estimated};
}

// What reading a matched item came to; a file whose text does not fit stays as it is.
Read read_item(const glob::GlobEntry& item, const std::filesystem::path& walk_root) {
  if (item.error != 0) {
    return Skipped{fmt::format("Failed to glob file: GlobError {{ path: {}, error: {} }}", quote_path(item.path),
                               os_error_debug(item.error))};
  }
  try {
    const RefusableDraws refusable;
    return read_file(item.path, walk_root);
  } catch (const std::bad_alloc&) {
    return not_enough_memory(item.path);
  }
}

Prepared format_read_text(ReadText& read) {
  const std::filesystem::path& path = read.path;
  const syntax::ParsedFile parsed = syntax::parse_file(read.syntax, std::move(read.text));
  if (format::error_kind_of(parsed)) return Unformattable{utf8_lossy(path.native()), parsed, std::nullopt};
  format::FormatOutcome outcome = format::format_parsed(parsed);
  if (auto* error = std::get_if<format::FormatError>(&outcome)) {
    // The text is sound, only its layout is too large: the other files still get theirs.
    if (error->kind == format::FormatError::Kind::OutputTooLarge) {
      return Skipped{fmt::format("Left file unformatted: {}: {}", quote_path(path), error->text)};
    }
    return Unformattable{utf8_lossy(path.native()), parsed, std::move(*error)};
  }
  // The layout has no place for a comment inside an expression; rather than lose one, the
  // file stays as it is.
  format::FormattedText& formatted = std::get<format::FormattedText>(outcome);
  if (formatted.dropped_comment) {
    return Skipped{fmt::format("Left file unformatted: {}: formatting would drop the comment on line {}",
                               quote_path(path), formatted.dropped_comment->line)};
  }
  if (formatted.text == parsed.text()) return Unchanged{path};
  return Replacement{path, std::move(read.file), read.as_read, std::move(formatted.text)};
}

// Formats what read_item read. A file too large to format in the memory there is stays as it
// is, and the run goes on: every block the formatting takes is drawn from the memory account,
// which refuses one that does not fit. Beside other files, that is tried again alone (the
// pipeline's retry); alone, it is the file's outcome.
Prepared format_read(Read& read) {
  if (auto* skipped = std::get_if<Skipped>(&read)) return std::move(*skipped);
  ReadText& text = std::get<ReadText>(read);
  try {
    const RefusableDraws refusable;
    return format_read_text(text);
  } catch (const std::bad_alloc&) {
    return not_enough_memory(text.path);
  }
}

// Why a file that the write left as it is was left so.
std::string_view why_left(fs::Rewrite outcome) {
  switch (outcome) {
    case fs::Rewrite::Done:
    case fs::Rewrite::Unflushed: break;  // the file holds its new text
    // Saved by someone else meanwhile, or swapped for a link: it keeps what it now holds.
    case fs::Rewrite::Changed: return "it changed while formatting";
    case fs::Rewrite::WouldLoseSetUserId:
      return "writing it in place would clear its set-user-ID bit, which this user may not set again";
    case fs::Rewrite::WouldLoseSetGroupId:
      return "writing it in place would clear its set-group-ID bit, which this user may not set again";
    case fs::Rewrite::WouldLoseCapabilities: return "writing it in place would remove its file capabilities";
    case fs::Rewrite::RoomUnknown:
      return "it has holes, and its file system cannot set space aside to know that the formatted text fits";
    case fs::Rewrite::NewBlocks:
      return "writing it in place is safe only on a file system that writes over a file's blocks where they lie "
             "(ext2, ext3, ext4, tmpfs, or XFS with no block shared with a copy)";
  }
  return {};
}

log::Record formatted_record(const std::filesystem::path& path) {
  return log::Record{log::Level::Info, fmt::format("Formatted file: {}", quote_path(path))};
}

// What writing a replacement came to: where it failed, the record that says so, and whether it
// failed for want of disk space, descriptors or memory, which other files in flight may have
// held (it is then tried again alone, with `replacement.as_read` telling the file as this failed
// attempt left it). Where the file holds its new text all the same, `formatted` says so, and
// `failure` is the warning that goes after its record, if there was the memory to make it.
struct WriteOutcome {
  std::optional<log::Record> failure;
  bool short_of_resources = false;
  bool formatted = false;
};

WriteOutcome write_outcome(const Replacement& replacement, std::error_code error, fs::Rewrite outcome) {
  if (error && outcome == fs::Rewrite::Unflushed) {
    // Nothing may keep the file's record from saying that it is formatted, which it is.
    WriteOutcome unflushed{std::nullopt, false, true};
    try {
      unflushed.failure = log::Record{log::Level::Warn,
                                      fmt::format("Formatted file, but failed to flush it: {}: {}",
                                                  quote_path(replacement.path), os_error_debug(error.value()))};
    } catch (const std::bad_alloc&) {
    }
    return unflushed;
  }
  if (error) {
    return WriteOutcome{log::Record{log::Level::Warn,
                                    fmt::format("Failed to write formatted file: {}", os_error_debug(error.value()))},
                        short_of_resources(error.value())};
  }
  if (outcome != fs::Rewrite::Done) {
    return WriteOutcome{log::Record{log::Level::Warn, fmt::format("Left file unformatted: {}: {}",
                                                                  quote_path(replacement.path), why_left(outcome))}};
  }
  return {};
}

// Writes the formatted text beside the file and flushes it, or finds that the file is to be
// written in place; nothing shows yet.
WriteOutcome write_replacement(Replacement& replacement, const std::function<void()>& before_replace) {
  std::error_code error = check_writable(replacement.file);
  fs::Rewrite outcome = fs::Rewrite::Done;
  if (!error) {
    try {
      if (before_replace) before_replace();
      error = fs::prepare_replacement(replacement.file, replacement.formatted, replacement.as_read,
                                      replacement.pending, outcome);
    } catch (const std::bad_alloc&) {
      error = std::error_code(ENOMEM, std::generic_category());
    }
  }
  return write_outcome(replacement, error, outcome);
}

// Puts what write_replacement wrote in place of the file (unless the file changed since it was
// read: the check comes just before the rename), or writes the file in place.
WriteOutcome commit_replacement(Replacement& replacement) {
  fs::Rewrite outcome = fs::Rewrite::Done;
  std::error_code error;
  try {
    error = fs::commit_replacement(replacement.file, replacement.formatted, replacement.as_read, replacement.pending,
                                   outcome);
  } catch (const std::bad_alloc&) {
    error = std::error_code(ENOMEM, std::generic_category());
  }
  return write_outcome(replacement, error, outcome);
}

// Writes the parser's reports and the stop message, a report or a piece of the message at a
// time; the files after it stay untouched.
int stop_at(const Unformattable& unformattable) {
  const syntax::ParsedFile& parsed = unformattable.parsed;
  const std::optional<format::FormatError>& printer_error = unformattable.printer_error;
  // Once standard error fails there is nowhere left to say anything; the status still tells.
  bool failed = false;
  auto write = [&](std::string_view text) { failed = failed || fs::write_all(STDERR_FILENO, text) != 0; };
  // The parser's errors are drawn before the stop; the lexer's are not.
  if (parsed.lex_errors().empty()) {
    for (const syntax::ParseError& error : parsed.parse_errors()) {
      write(error_report(error, unformattable.file_name, parsed));
    }
  }
  write("Failed to format file: ");
  if (printer_error) {
    write(format::format_error_debug(*printer_error));
  } else {
    format::write_error_debug(parsed, write);
  }
  write("\n");
  return kStopStatus;
}

// What no step expected (a fault, or memory short where nothing can go without it) ends the
// run as a stop would, once the steps in flight have ended: the records before the file are
// written, an ERROR names the file, and nothing after it is recorded.
int fail_at(const std::filesystem::path& path, std::string_view what) {
  log::write_record(log::Level::Error, fmt::format("Failed to format file: {}: {}", quote_path(path), what));
  return kFailureStatus;
}

// What one matched item has come to so far in the run, until its record.
struct ItemState {
  std::optional<Read> read;
  std::optional<Prepared> prepared;
  log::Record record;
  std::optional<log::Record> warning;  // after the record: what failed once the file was formatted

  // Frees what the item held. Assigning an empty state alone would not: a string assigned an
  // empty one keeps its block, and a block kept for each recorded item, taken while the items
  // around it were formatted on other threads, holds the heap at their peak.
  void reset() {
    const ItemState gone = std::move(*this);
    *this = ItemState{};
  }
};

// Formats the items on up to `workers` threads and writes the results beside their files on the
// same threads, while this thread decides, puts in place and logs each item in the walk's order:
// a file is replaced only once every item before it is replaced and logged, so a stop, a fault
// or a signal leaves the files after it untouched, and every file replaced has its record.
// `before_replace`, when given, runs in each write step with the item's path as the walk found it.
int format_items(const std::vector<glob::GlobEntry>& items, const std::filesystem::path& walk_root,
                 unsigned workers, const std::function<void(const std::filesystem::path&)>& before_replace) {
  std::vector<ItemState> state(items.size());
  std::optional<Unformattable> stop;
  // The outcome of a step that failed for want of resources is the record where it is final.
  auto outcome_of = [&state](size_t i, WriteOutcome outcome) {
    state[i].record = std::move(*outcome.failure);
    return outcome.short_of_resources ? StepResult::ShortOfResources : StepResult::Done;
  };

  // The folders with renames since the last sync of them.
  std::set<std::filesystem::path> renamed_in;

  PipelineStages stages;
  stages.measure = [&](size_t i) {
    return items[i].error != 0 ? ItemFootprint{} : file_footprint(items[i].path.c_str());
  };
  // Each file is read and its text counted before it is let in to be formatted: its estimated
  // peak sets how many files are formatted at once.
  stages.estimate = [&](size_t i) {
    state[i].read = read_item(items[i], walk_root);
    const auto* text = std::get_if<ReadText>(&*state[i].read);
    return text != nullptr ? text->estimate.peak : 0;
  };
  stages.prepare = [&](size_t i) {
    state[i].prepared = format_read(*state[i].read);
    state[i].read.reset();
    const auto* skipped = std::get_if<Skipped>(&*state[i].prepared);
    return skipped != nullptr && skipped->short_of_resources ? StepResult::ShortOfResources : StepResult::Done;
  };
  stages.decide = [&](size_t i) {
    Prepared& item = *state[i].prepared;
    if (auto* skipped = std::get_if<Skipped>(&item)) {
      state[i].record = log::Record{log::Level::Warn, std::move(skipped->warning)};
      state[i].prepared.reset();
      return Verdict::Record;
    }
    if (auto* unchanged = std::get_if<Unchanged>(&item)) {
      state[i].record = formatted_record(unchanged->path);
      state[i].prepared.reset();
      return Verdict::Record;
    }
    if (std::holds_alternative<Replacement>(item)) return Verdict::Write;
    stop = std::move(std::get<Unformattable>(item));
    return Verdict::Stop;
  };
  stages.write = [&](size_t i) {
    std::function<void()> before;
    if (before_replace) before = [&] { before_replace(items[i].path); };
    Replacement& replacement = std::get<Replacement>(*state[i].prepared);
    WriteOutcome outcome = write_replacement(replacement, before);
    replacement.written = !outcome.failure;
    return outcome.failure ? outcome_of(i, std::move(outcome)) : StepResult::Done;
  };
  stages.commit = [&](size_t i) {
    // Where nothing was written, the record is made already.
    Replacement* replacement = state[i].prepared ? std::get_if<Replacement>(&*state[i].prepared) : nullptr;
    if (replacement == nullptr || !replacement->written) return StepResult::Done;
    // What may throw comes before the file is replaced: once it is, nothing can keep its record
    // from saying so. A folder synced with no rename in it costs only the sync.
    log::Record formatted = formatted_record(replacement->path);
    if (!replacement->pending.in_place) renamed_in.insert(replacement->file.parent_path());
    WriteOutcome outcome = commit_replacement(*replacement);
    if (outcome.failure && !outcome.formatted) return outcome_of(i, std::move(outcome));
    state[i].record = std::move(formatted);
    state[i].warning = std::move(outcome.failure);
    return StepResult::Done;
  };
  stages.make_durable = [&] {
    for (const std::filesystem::path& folder : renamed_in) fs::sync_folder(folder);
    renamed_in.clear();
  };
  size_t recorded = 0;
  stages.record = [&](size_t i) {
    log::write_record(state[i].record);
    if (state[i].warning) log::write_record(*state[i].warning);
    state[i].reset();
    recorded = i + 1;
  };
  stages.forget = [&](size_t i) { state[i].reset(); };
  // What a step throws comes at its item's place, after the records of the items before it. As
  // many files are in flight as the room holds at their estimated peaks.
  try {
    const RunPace pace;
    run_ordered_pipeline(items.size(),
                         PipelineLimits{workers, 0, pace.now(0), [&](size_t in_flight) { return pace.now(in_flight); }},
                         stages);
  } catch (const std::exception& failure) {
    return fail_at(items[recorded].path, failure.what());
  } catch (...) {
    return fail_at(items[recorded].path, "unknown error");
  }
  return stop ? stop_at(*stop) : 0;
}

}  // namespace

// Measured on the texts that cost the most per token (tests/cli/worst_case_texts_test.cc): one
// statement a token, nested calls, lists and functions, one very long line, short strings and
// comments, a statement mix, lexer errors on every line, and nests deeper than a worker's stack.
FormatEstimate estimate_format(const syntax::TextCounts& counts, syntax::Syntax syntax) {
  // The token list (12 bytes a token), the tree and the layout: a unit, a statement or a list
  // item, a list; a lexer error is 104 bytes in a list that grows by doubling. Fitted to the
  // measured peaks with a tenth to spare.
  constexpr syntax::CostsOfCounts kCosts{size_t{64} << 10, 28, 8, 24, 128};
  // The formatted text: the source and an eighth, a space or a line break beside each unit, each
  // operator of a chain broken onto a line of its own (four spaces and its operand), each unit
  // indented by its bracket level; no more than the formatter's limit. Reserved at once, and
  // written: as much again in the page cache.
  const size_t output =
      std::min(format::output_limit_for(counts.bytes), counts.bytes + counts.bytes / 8 + counts.units +
                                                           5 * counts.operators + 2 * counts.indent_sum + 256);
  return FormatEstimate{syntax::cost_of_counts(kCosts, counts, syntax) + 2 * output, output};
}

int format_files(const std::optional<std::string>& glob, unsigned workers,
                 const std::function<void(const std::filesystem::path&)>& before_replace) {
  // Before the workers start, so that they leave the signals to the thread that removes the
  // temporary files in flight.
  temp_files::remove_on_termination_signals();
  Expected<Walk> walk = matched_items(glob);
  if (!walk) return stop_run(walk.error());
  return format_items(walk->items, resolved_folder(walk->start), workers == 0 ? available_cores() : workers,
                      before_replace);
}

int format_files(const std::optional<std::string>& glob, unsigned workers) { return format_files(glob, workers, {}); }

}  // namespace tarn::cli
