// Generated source trees for the benchmarks that work on whole projects: many files in nested
// folders, both syntaxes, each file its own program of 2 to 38 KB.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "fmt_corpus.h"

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

}  // namespace tarn::bench
