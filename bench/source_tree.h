// Generated source trees for the benchmarks that work on whole projects: many files in nested
// folders, both syntaxes, each file its own program of 2 to 38 KB.
#pragma once

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fmt_corpus.h"
#include "summary_main.h"

namespace tarn::bench {

struct SourceFile {
  std::filesystem::path relative;
  std::string text;
};

// Folders as a project has them: each package with the same sub-folders ("" is the package's
// own folder), after the project's root.
inline std::vector<std::filesystem::path> project_folders(std::initializer_list<const char*> packages,
                                                          std::initializer_list<const char*> subs) {
  std::vector<std::filesystem::path> out{"."};
  for (const char* package : packages) {
    const std::filesystem::path root = package;
    for (const char* sub : subs) out.push_back(root / sub);
  }
  return out;
}

// `count` files, each put in one of `folders` at random; the same seed gives the same tree.
inline std::vector<SourceFile> source_tree(uint64_t seed, size_t count,
                                           const std::vector<std::filesystem::path>& folders) {
  constexpr size_t kMinFileBytes = 2 << 10;
  constexpr size_t kFileBytesSpread = 36 << 10;  // sizes run up to kMinFileBytes plus this
  Random r(seed);
  std::vector<SourceFile> files;
  for (size_t i = 0; i < count; ++i) {
    const bool ormel = r.below(2) == 0;
    const size_t bytes = kMinFileBytes + r.below(kFileBytesSpread);
    const std::string name = "module" + std::to_string(i) + (ormel ? ".orm" : ".bri");
    files.push_back({(folders[r.below(folders.size())] / name).lexically_normal(), program(r, ormel, bytes)});
  }
  return files;
}

// The server benchmarks' workspace: 1,000 files, about 20 MB.
inline constexpr size_t kWorkspaceFiles = 1000;
inline std::vector<SourceFile> workspace() {
  return source_tree(0xD1B54A32D192ED03ull, kWorkspaceFiles,
                     project_folders({"core", "feeds", "risk", "reports", "tools", "ops"},
                                     {"", "src", "src/util", "src/util/time", "src/model/io", "test", "test/data"}));
}

// The trees of the parallel runs' benchmarks: a few large files, where the bytes in flight
// bound the run, or many one-line files, where the cost per file does.
struct TreeShape {
  const char* id;    // in the benchmark's name
  const char* name;  // in the summary
  size_t files;
  size_t file_bytes;  // 0: one line each
};
inline constexpr TreeShape kLargeAndSmallTrees[] = {
    {"8x30MB", "8 x 30 MB", 8, size_t{30} << 20},
    {"4x100MB", "4 x 100 MB", 4, size_t{100} << 20},
    {"20000x1line", "20,000 one-line files", 20000, 0},
};

// Large files at the root, alternately ormel and brisel; one-line files in 100 folders of 200,
// each line unformatted ("v1:1+1") so that fmt writes every file.
inline std::vector<SourceFile> shaped_tree(const TreeShape& shape) {
  Random r(0x94D049BB133111EBull);
  std::vector<SourceFile> files;
  for (size_t i = 0; i < shape.files; ++i) {
    const bool ormel = i % 2 == 0;
    const std::string name = "module" + std::to_string(i) + (ormel ? ".orm" : ".bri");
    if (shape.file_bytes == 0) {
      const std::string value = std::to_string(i);
      files.push_back({std::filesystem::path("pkg" + std::to_string(i / 200)) / name, "v" + value + ":" + value + "+1\n"});
    } else {
      files.push_back({name, program(r, ormel, shape.file_bytes)});
    }
  }
  return files;
}

// The tree of one shape, generated once for the runs in a row that use it.
inline const std::vector<SourceFile>& cached_tree(const TreeShape& shape) {
  static const TreeShape* cached_shape = nullptr;
  static std::vector<SourceFile> files;
  if (cached_shape != &shape) {
    files = shaped_tree(shape);
    cached_shape = &shape;
  }
  return files;
}

inline std::string case_name(const char* command, const TreeShape& shape, bool one_core) {
  return std::string(command) + ", " + shape.name + (one_core ? ", one core" : ", all cores");
}

// Registers `run` for every shape, on every core and on one: two runs of each large tree, three
// of the many small files.
template <typename Run>
void register_shaped_trees(const char* name, Run run) {
  for (const TreeShape& shape : kLargeAndSmallTrees) {
    for (const bool one_core : {false, true}) {
      const std::string id = std::string(name) + "/" + shape.id + (one_core ? "/one_core" : "/all_cores");
      benchmark::RegisterBenchmark(id.c_str(), run, shape, one_core)
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond)
          ->Iterations(shape.file_bytes != 0 ? 2 : 3);
    }
  }
}

inline size_t total_bytes(const std::vector<SourceFile>& files) {
  size_t bytes = 0;
  for (const SourceFile& file : files) bytes += file.text.size();
  return bytes;
}

inline void write_tree(const std::filesystem::path& root, const std::vector<SourceFile>& files) {
  for (const SourceFile& file : files) {
    const std::filesystem::path path = root / file.relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.text;
  }
}

// One case of the parallel runs' benchmarks: `run_once(root)` runs `command` of the real
// executable once on the tree written at `root` (afresh and synced before each run where the
// command rewrites it) and says how it went.
template <typename RunOnce>
void run_shaped_case(benchmark::State& state, const char* command, const TreeShape& shape, bool one_core,
                     bool rewrites, RunOnce run_once) {
  const std::vector<SourceFile>& files = cached_tree(shape);
  const std::filesystem::path root = std::filesystem::temp_directory_path() /
                                     (std::string("tarn-shaped-bench-") + command + "-" + std::to_string(::getpid()));
  if (!rewrites) write_tree(root, files);
  CaseRuns& runs = case_runs(case_name(command, shape, one_core));
  for (auto _ : state) {
    if (rewrites) {
      write_tree(root, files);
      ::sync();
    }
    const TarnRun run = run_once(root);
    if (!run.ok) {
      state.SkipWithError("the run failed on the generated tree");
      break;
    }
    state.SetIterationTime(run.seconds);
    runs.seconds.push_back(run.seconds);
    runs.peak_kb = std::max(runs.peak_kb, run.peak_kb);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes(files)));
  std::filesystem::remove_all(root);
}

}  // namespace tarn::bench
