#include "server/analysis/workspace.h"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "server/analysis/uri.h"
#include "support/fs.h"
#include "support/home.h"
#include "support/json_member.h"
#include "support/log.h"
#include "support/machine.h"
#include "support/memory_ledger.h"
#include "support/ordered_pipeline.h"
#include "support/quote.h"
#include "support/utf8.h"
#include "syntax/source_file.h"
#include "syntax/source_files.h"

namespace tarn::server {
namespace {

constexpr std::string_view kAnalyzerTarget = "tarn_server::analyzer";

// Whether `path` is a symbolic link whose target lies outside `resolved_folder` (a folder
// with its links resolved; empty when it could not be resolved, which counts as outside).
bool links_outside(const std::filesystem::path& path,
                   const std::filesystem::path& resolved_folder) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return false;
  const std::filesystem::path target = std::filesystem::canonical(path, error);
  // A dangling link names nothing to read.
  if (error) return false;
  if (resolved_folder.empty()) return true;
  const std::filesystem::path relative = target.lexically_relative(resolved_folder);
  return relative.empty() || !fs::stays_inside(relative.native());
}

// The files of one scan in the order the scan meets them, each with the records written before
// it (the file's own "analyzing" line among them). The files are then analysed on every core,
// while the records are written and the states stored in that same order, so that the log and
// the documents come out as a file-by-file scan would leave them.
class ScanPlan {
 public:
  template <typename... Args>
  void log(log::Level level, fmt::format_string<Args...> format, Args&&... args) {
    records_.push_back(log::Record{level, fmt::format(format, std::forward<Args>(args)...)});
  }

  // Plans the analysis of one source file found by the scan.
  void add_source(const std::filesystem::path& path, syntax::Syntax syntax) {
    files_.push_back(File{syntax, path, records_.size(), std::nullopt});
  }

  void run(Analyzer& analyzer, size_t workers) {
    const PositionEncoding encoding = analyzer.position_encoding;
    // What one file has come to so far in the scan, until its record.
    struct ItemState {
      std::optional<std::string> text;  // read and counted before the file is let in
      AnalysisEstimate estimate;
      // Empty for a file that could not be analysed: in the memory there is, or for `failure`.
      std::optional<FileAnalysis> analysis;
      std::optional<std::string> failure;

      void reset() { *this = ItemState{}; }
    };
    std::vector<ItemState> state(files_.size());
    size_t written = 0;
    // Built before the first file is read: what the process holds then is the scan's base.
    RunPace pace;
    auto write_records_until = [&](size_t end) {
      for (; written < end; ++written) log::write_record(records_[written]);
    };
    PipelineStages stages;
    // Only the size: an analysis only reads, so two names of one file may be analysed side by side.
    stages.measure = [&](size_t i) { return ItemFootprint{file_footprint(files_[i].path.c_str()).bytes, std::nullopt}; };
    // Each file is read and its text counted before it is let in to be analysed: its estimated
    // peak sets how many files are analysed at once.
    stages.estimate = [&](size_t i) -> size_t {
      ItemState& item = state[i];
      item.reset();
      try {
        const RefusableDraws refusable;
        FileAnalysis unread;
        item.text = read_file_apart(files_[i].path, unread);
        if (!item.text) {
          item.analysis = std::move(unread);
          return 0;
        }
        item.estimate = estimate_analysis(syntax::count_text(*item.text), files_[i].syntax);
        return item.estimate.peak;
      } catch (const std::bad_alloc&) {
        item.reset();
        return 0;
      }
    };
    stages.prepare = [&](size_t i) {
      ItemState& item = state[i];
      try {
        // Named here, on the workers, rather than in the walk: naming each file is a good part
        // of a scan of many small ones. A dependency below a relative library root has a
        // relative path; its URI needs the whole.
        std::error_code ignored;
        files_[i].uri = path_to_uri(std::filesystem::absolute(files_[i].path, ignored));
        if (!files_[i].uri) return StepResult::Done;
        if (!item.text) {
          // Not read for want of memory: tried again alone, and left out with the warning that
          // names it where it still does not fit.
          if (item.analysis && item.analysis->read_errno == ENOMEM) item.analysis.reset();
          if (!item.analysis) return StepResult::ShortOfResources;
          return short_of_resources(item.analysis->read_errno) ? StepResult::ShortOfResources : StepResult::Done;
        }
        // Every block the analysis takes is drawn from the memory account, which refuses one that
        // does not fit: beside other files, the file is tried again alone; alone, it is left out.
        const RefusableDraws refusable;
        item.analysis = analyze_text_apart(files_[i].syntax, std::move(*item.text), encoding);
        item.text.reset();
      } catch (const std::bad_alloc&) {
        item.text.reset();
        item.analysis.reset();
        return StepResult::ShortOfResources;
      } catch (const std::exception& failure) {
        // One file's fault costs that file, not the scan or the server.
        item.analysis.reset();
        item.failure = failure.what();
        return StepResult::Done;
      } catch (...) {
        item.analysis.reset();
        item.failure = "unknown error";
        return StepResult::Done;
      }
      return short_of_resources(item.analysis->read_errno) ? StepResult::ShortOfResources : StepResult::Done;
    };
    stages.record = [&](size_t i) {
      ItemState& item = state[i];
      write_records_until(files_[i].records_before);
      if (item.failure) {
        log::error(kAnalyzerTarget, "skipping file, failed to analyze it: {}: {}", display_path(files_[i].path),
                   *item.failure);
      } else if (!files_[i].uri) {
        log::write_record(log::Record{log::Level::Error,
                                      fmt::format("cannot name {} as a file URI", display_path(files_[i].path))});
      } else if (!item.analysis) {
        log::warn(kAnalyzerTarget, "skipping file, not enough memory to analyze it: {}", display_path(files_[i].path));
      } else {
        // The stored analysis stays for good: no longer room the files in flight give back.
        if (item.analysis->state) pace.keep(item.estimate.kept);
        store_file_analysis(analyzer, std::move(*files_[i].uri), std::move(*item.analysis));
      }
      item.reset();
    };
    stages.forget = [&](size_t i) { state[i].reset(); };
    // As many files in flight as the room holds at their estimated peaks.
    run_ordered_pipeline(files_.size(),
                         PipelineLimits{workers, 0, pace.now(0), [&](size_t in_flight) { return pace.now(in_flight); }},
                         stages);
    write_records_until(records_.size());
  }

 private:
  struct File {
    syntax::Syntax syntax;
    std::filesystem::path path;
    size_t records_before;            // how many records precede the file's analysis
    std::optional<std::string> uri;  // named by the prepare step; empty where there is none
  };
  std::vector<log::Record> records_;
  std::vector<File> files_;
};

// Every source file below `folder` (syntax::source_files_below), by the rule of a walk: a name
// that is only a dot and an extension holds none. A symbolic link to a file outside `folder` is
// passed over with a warning (a record of `plan`): the scan reads what lies below the folder
// and nothing else.
template <typename OnError, typename OnFile>
void for_each_source(const std::filesystem::path& folder, ScanPlan& plan, OnError on_error,
                     OnFile on_file) {
  std::error_code error;
  // A folder that is missing or no folder is not an unreadable one.
  if (!std::filesystem::is_directory(folder, error)) return;
  std::filesystem::path resolved_folder = std::filesystem::canonical(folder, error);
  if (error) resolved_folder.clear();
  for (const syntax::SourceFileEntry& file : syntax::source_files_below(folder)) {
    if (file.error != 0) {
      on_error(file.path, file.error);
      continue;
    }
    const std::optional<syntax::Syntax> syntax = syntax::syntax_for_walked_file(file.path.native());
    if (!syntax) continue;
    if (links_outside(file.path, resolved_folder)) {
      plan.log(log::Level::Warn, "skipping link to a file outside {}: {}", display_path(folder),
               display_path(file.path));
      continue;
    }
    on_file(file.path, *syntax);
  }
}

}  // namespace

// Measured on the texts that cost the most per token (tests/cli/worst_case_texts_test.cc), as the
// formatter's estimate is, and fitted to their peaks with a tenth to spare: the analysis keeps
// two offsets a token for the token boundaries, 20 bytes a semantic token, 8 a reference, the
// call sites and the call graph beside the tree, most of it per statement and list item, and the
// tables of names, which grow with the names a text defines (numbered statements, x1, x2...).
AnalysisEstimate estimate_analysis(const syntax::TextCounts& counts, syntax::Syntax syntax) {
  constexpr syntax::CostsOfCounts kCosts{size_t{64} << 10, 24, 80, 80, 160};
  constexpr size_t kKeptPerUnit = 16;
  const size_t kept = counts.bytes + kKeptPerUnit * counts.units;
  return AnalysisEstimate{syntax::cost_of_counts(kCosts, counts, syntax) + kept, kept};
}

std::filesystem::path library_root() {
  if (const char* value = std::getenv("TARNPATH"); value != nullptr && valid_utf8(value)) {
    return std::filesystem::path(value);
  }
  if (std::optional<std::filesystem::path> home = home_dir()) return *home / "tarn";
  return std::filesystem::path(".") / "tarn";
}

std::filesystem::path library_root(const Analyzer& analyzer) {
  return analyzer.library_root_override ? *analyzer.library_root_override : library_root();
}

std::optional<std::filesystem::path> dependency_source(const std::filesystem::path& library,
                                                       std::string_view name,
                                                       std::string_view version) {
  if (!fs::stays_inside(name) || !fs::stays_inside(version)) return std::nullopt;
  return library / std::filesystem::path(name) / std::filesystem::path(version) / "src";
}

void scan_workspace(Analyzer& analyzer, const std::filesystem::path& root, size_t workers) {
  log::info(kAnalyzerTarget, "analyzing project path: {}", display_path(root));
  analyzer.project_root = root;
  ScanPlan plan;
  for_each_source(
      root, plan,
      [&plan](const std::filesystem::path& path, int error) {
        plan.log(log::Level::Error, "error globbing file: {}: {}", display_path(path),
                 os_error_message(error));
      },
      [&plan](const std::filesystem::path& path, syntax::Syntax syntax) {
        plan.log(log::Level::Info, "analyzing file: {}", display_path(path));
        plan.add_source(path, syntax);
      });
  plan.run(analyzer, workers);
}

void scan_dependencies(Analyzer& analyzer, const std::filesystem::path& project, size_t workers) {
  std::filesystem::path manifest_path = project / "tarn.json";
  if (!fs::path_exists(manifest_path)) return;
  log::info(kAnalyzerTarget, "found tarn.json, analyzing dependencies");
  // Read as a source is, a regular file of UTF-8 text: a pipe would block the read.
  const std::optional<std::string> text = syntax::read_source_file(manifest_path);
  if (!text) return;
  // An ordinary (sorted) object visits the names in ascending byte order.
  const nlohmann::json manifest = nlohmann::json::parse(*text, nullptr, false);
  // Text that is no JSON parses to a discarded value, which is no object either.
  const nlohmann::json* dependencies = json_member(manifest, "dependencies");
  if (dependencies == nullptr || !dependencies->is_object()) return;

  // The root as given: a relative one (even an empty one) is read from the current folder.
  const std::filesystem::path library = library_root(analyzer);
  ScanPlan plan;
  for (const auto& [name, value] : dependencies->items()) {
    std::string version = value.is_string() ? value.get<std::string>() : std::string();
    const std::optional<std::filesystem::path> sources = dependency_source(library, name, version);
    if (!sources) {
      plan.log(log::Level::Warn, "skipping dependency outside the library: {}@{}",
               utf8_lossy(name), utf8_lossy(version));
      continue;
    }
    analyzer.dependencies[name] = version;
    if (!fs::path_exists(*sources)) {
      plan.log(log::Level::Info, "dependency src not found: {}", display_path(*sources));
      continue;
    }
    plan.log(log::Level::Info, "analyzing dependency: {}@{}", name, version);
    for_each_source(
        *sources, plan, [](const std::filesystem::path&, int) {},
        [&plan](const std::filesystem::path& path, syntax::Syntax syntax) {
          plan.log(log::Level::Info, "analyzing dep file: {}", display_path(path));
          plan.add_source(path, syntax);
        });
  }
  plan.run(analyzer, workers);
}

}  // namespace tarn::server
