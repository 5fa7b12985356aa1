#include "cli/fmt_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "cli/error_report.h"
#include "cli/exit.h"
#include "format/format.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/glob.h"
#include "support/log.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "support/worker_pool.h"
#include "syntax/parsed_file.h"
#include "syntax/source_file.h"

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
  // The folder is joined literally: wildcard characters in its own name must not make the
  // run walk, and rewrite, the files of some other folder.
  Expected<std::vector<glob::GlobEntry>> items = expect_glob_paths(glob::glob_in(folder, "**/*.orm"));
  if (!items) return std::move(items).error();
  Expected<std::vector<glob::GlobEntry>> bri = expect_glob_paths(glob::glob_in(folder, "**/*.bri"));
  if (!bri) return std::move(bri).error();
  items->insert(items->end(), std::make_move_iterator(bri->begin()), std::make_move_iterator(bri->end()));
  return Walk{std::move(*items), folder};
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

// The text after the file name's last dot; empty when there is no dot but a leading one, or
// when the extension is not UTF-8.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string extension = name.substr(dot + 1);
  return valid_utf8(extension) ? extension : std::string();
}

// The file's mode bits can forbid a write that replacing the file would otherwise allow:
// honour them as a write in place would.
std::error_code check_writable(const std::filesystem::path& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return {errno, std::generic_category()};
  return {};
}

// A WARN or INFO record for the log, made wherever the outcome is known and written by the
// main thread, in the walk's order.
struct Record {
  log::Level level;
  std::string message;
};

// A matched item left as it is, with the warning that says why.
struct Skipped {
  std::string warning;
};

// A file read and formatted, not yet written.
struct Replacement {
  std::filesystem::path path;  // as the walk found it, for the log
  std::filesystem::path file;  // with every symbolic link resolved: the file to replace
  struct stat as_read {};      // what fstat told of the descriptor the text was read through
  std::string formatted;
};

// A text that does not lex or parse: the run stops at it.
struct Unformattable {
  std::string reports;  // the parser's annotated reports, for standard error before the stop
  Error stop;
};

// What reading and formatting one matched item came to. Nothing is written or logged yet, so
// that this can run on any thread.
using Prepared = std::variant<Skipped, Replacement, Unformattable>;

Prepared prepare_file(const std::filesystem::path& path, const std::filesystem::path& walk_root) {
  const std::string extension = extension_of(path);
  const std::optional<syntax::Syntax> syntax = syntax::syntax_for_extension(extension);
  if (!syntax) return Skipped{fmt::format("Unsupported language: {}", quote_text(extension))};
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
  if (!resolve_error) source = syntax::read_source_file(file, &as_read);
  if (!source) return Skipped{fmt::format("Failed to read file: {}", quote_path(path))};

  const syntax::ParsedFile parsed = syntax::parse_file(*syntax, std::move(*source));
  std::optional<format::DroppedComment> dropped;
  format::FormatResult result = format::format_parsed(parsed, &dropped);
  if (auto* error = std::get_if<format::FormatError>(&result)) {
    // The text is sound, only its layout is too large: the other files still get theirs.
    if (error->kind == format::FormatError::Kind::OutputTooLarge) {
      return Skipped{fmt::format("Left file unformatted: {}: {}", quote_path(path), error->text)};
    }
    Unformattable unformattable{{}, stop_error("Failed to format file", format::format_error_debug(*error))};
    // The parser's errors are drawn before the stop; the lexer's are not.
    if (error->kind == format::FormatError::Kind::ParseExpr) {
      const std::string file_name = utf8_lossy(path.native());
      for (const syntax::ParseError& parse_error : parsed.parse_errors()) {
        unformattable.reports += error_report(parse_error, file_name, parsed);
      }
    }
    return unformattable;
  }
  // The layout has no place for a comment inside an expression; rather than lose one, the
  // file stays as it is.
  if (dropped) {
    return Skipped{fmt::format("Left file unformatted: {}: formatting would drop the comment on line {}",
                               quote_path(path), dropped->line)};
  }
  return Replacement{path, std::move(file), as_read, std::move(std::get<std::string>(result))};
}

Prepared prepare_item(const glob::GlobEntry& item, const std::filesystem::path& walk_root) {
  if (item.error != 0) {
    return Skipped{fmt::format("Failed to glob file: GlobError {{ path: {}, error: {} }}", quote_path(item.path),
                               os_error_debug(item.error))};
  }
  return prepare_file(item.path, walk_root);
}

// Puts the formatted text in place of the file, flushed to disk, unless the file changed since
// it was read (the check comes just before the rename).
Record write_replacement(const Replacement& replacement, const std::function<void()>& before_replace) {
  std::error_code error = check_writable(replacement.file);
  // A file saved by someone else meanwhile, or swapped for a link, keeps what it now holds.
  bool changed = false;
  if (!error) {
    if (before_replace) before_replace();
    error = fs::replace_read_file(replacement.file, replacement.formatted, replacement.as_read, changed);
  }
  if (error) return {log::Level::Warn, fmt::format("Failed to write formatted file: {}", os_error_debug(error.value()))};
  if (changed) {
    return {log::Level::Warn,
            fmt::format("Left file unformatted: {}: it changed while formatting", quote_path(replacement.path))};
  }
  return {log::Level::Info, fmt::format("Formatted file: {}", quote_path(replacement.path))};
}

// Writes the parser's reports and the stop message; the files after it stay untouched.
int stop_at(const Unformattable& unformattable) {
  (void)fs::write_all(STDERR_FILENO, unformattable.reports);
  return stop_run(unformattable.stop);
}

// Formats the items on `workers` threads and writes the results on as many more, while this
// thread logs each item's record in the walk's order. A file is written only once every item
// before it is known not to stop the run, so a stop leaves the files after it untouched. At
// most `window` items are between their read and their record at any time.
int format_items(const std::vector<glob::GlobEntry>& items, const std::filesystem::path& walk_root,
                 unsigned workers) {
  workers = static_cast<unsigned>(std::clamp<size_t>(workers, 1, std::max<size_t>(items.size(), 1)));
  const size_t window = 4 * static_cast<size_t>(workers);

  // Item i lives in ring[i % window] from its submission until its record is logged.
  struct Slot {
    std::optional<Prepared> prepared;  // the formatter's result, until this thread takes it
    std::optional<Record> record;      // set once the item is written or left alone
  };
  std::vector<Slot> ring(window);
  auto slot = [&](size_t i) -> Slot& { return ring[i % window]; };
  std::mutex mutex;
  std::condition_variable progress;  // a slot got its result or its record
  // Declared last, so that their threads are gone before the ring is.
  WorkerPool formatters(workers);
  WorkerPool writers(workers);

  size_t end = items.size();  // the items that get a record: all, or those before a stop
  size_t submitted = 0;       // items handed to the formatters
  size_t decided = 0;         // items whose result this thread has taken
  size_t logged = 0;          // items whose record is written
  std::optional<Unformattable> stop;
  while (logged < end) {
    for (; submitted < end && submitted - logged < window; ++submitted) {
      formatters.submit([&, i = submitted] {
        Prepared prepared = prepare_item(items[i], walk_root);
        std::lock_guard<std::mutex> lock(mutex);
        slot(i).prepared = std::move(prepared);
        progress.notify_one();
      });
    }
    std::optional<Prepared> next;  // the result of item `decided`
    std::vector<Record> records;   // the records of the items from `logged` on
    {
      std::unique_lock<std::mutex> lock(mutex);
      const auto next_ready = [&] { return decided < std::min(submitted, end) && slot(decided).prepared.has_value(); };
      progress.wait(lock, [&] { return next_ready() || slot(logged).record.has_value(); });
      if (next_ready()) next = std::exchange(slot(decided).prepared, std::nullopt);
      for (size_t i = logged; i < end && slot(i).record; ++i) {
        records.push_back(std::move(*slot(i).record));
        slot(i).record.reset();
      }
    }
    for (const Record& record : records) log::write_record(record.level, record.message);
    logged += records.size();
    if (!next) continue;

    const size_t i = decided++;
    if (auto* skipped = std::get_if<Skipped>(&*next)) {
      std::lock_guard<std::mutex> lock(mutex);
      slot(i).record = Record{log::Level::Warn, std::move(skipped->warning)};
    } else if (auto* replacement = std::get_if<Replacement>(&*next)) {
      writers.submit([&, i, formatted = std::move(*replacement)] {
        Record record = write_replacement(formatted, {});
        std::lock_guard<std::mutex> lock(mutex);
        slot(i).record = std::move(record);
        progress.notify_one();
      });
    } else {
      stop = std::move(std::get<Unformattable>(*next));
      end = i;
    }
  }
  return stop ? stop_at(*stop) : 0;
}

}  // namespace

int format_file(const std::filesystem::path& path, const std::filesystem::path& walk_root,
                const std::function<void()>& before_replace) {
  Prepared prepared = prepare_file(path, walk_root);
  if (auto* unformattable = std::get_if<Unformattable>(&prepared)) return stop_at(*unformattable);
  if (auto* skipped = std::get_if<Skipped>(&prepared)) {
    log::write_record(log::Level::Warn, skipped->warning);
    return 0;
  }
  const Record record = write_replacement(std::get<Replacement>(prepared), before_replace);
  log::write_record(record.level, record.message);
  return 0;
}

int format_files(const std::optional<std::string>& glob, unsigned workers) {
  Expected<Walk> walk = matched_items(glob);
  if (!walk) return stop_run(walk.error());
  return format_items(walk->items, resolved_folder(walk->start), workers == 0 ? available_cores() : workers);
}

}  // namespace tarn::cli
