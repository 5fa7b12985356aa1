// A generated workspace for the server benchmarks: 1,000 files and about 20 MB in nested
// folders, both syntaxes, each file its own program of 2 to 38 KB.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fmt_corpus.h"

namespace tarn::bench {

inline constexpr size_t kWorkspaceFiles = 1000;

struct SourceFile {
  std::filesystem::path relative;
  std::string text;
};

// Folders as a project has them: a few packages, each with sources, tests and nested utility
// folders.
inline std::vector<std::filesystem::path> workspace_folders() {
  std::vector<std::filesystem::path> out{"."};
  for (const char* package : {"core", "feeds", "risk", "reports", "tools", "ops"}) {
    const std::filesystem::path root = package;
    for (const char* sub : {"", "src", "src/util", "src/util/time", "src/model/io", "test", "test/data"}) {
      out.push_back(root / sub);
    }
  }
  return out;
}

inline std::vector<SourceFile> workspace() {
  constexpr size_t kMinFileBytes = 2 << 10;
  constexpr size_t kFileBytesSpread = 36 << 10;  // sizes run up to kMinFileBytes plus this
  Random r(0xD1B54A32D192ED03ull);
  const std::vector<std::filesystem::path> where = workspace_folders();
  std::vector<SourceFile> files;
  for (size_t i = 0; i < kWorkspaceFiles; ++i) {
    const bool ormel = r.below(2) == 0;
    const size_t bytes = kMinFileBytes + r.below(kFileBytesSpread);
    const std::string name = "module" + std::to_string(i) + (ormel ? ".orm" : ".bri");
    files.push_back({(where[r.below(where.size())] / name).lexically_normal(), program(r, ormel, bytes)});
  }
  return files;
}

inline size_t total_bytes(const std::vector<SourceFile>& files) {
  size_t bytes = 0;
  for (const SourceFile& file : files) bytes += file.text.size();
  return bytes;
}

inline void write_workspace(const std::filesystem::path& root, const std::vector<SourceFile>& files) {
  for (const SourceFile& file : files) {
    const std::filesystem::path path = root / file.relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.text;
  }
}

}  // namespace tarn::bench
