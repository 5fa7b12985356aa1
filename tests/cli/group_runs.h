// What the tests that run the built tarn executable in memory-limited control groups share: where
// and on which processors a run starts, what it wrote to its log, the server session that scans a
// workspace, the trees of files they format or scan, and a fixture that makes the groups and
// skips where none can be made.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/run_tarn.h"
#include "common/memory_group.h"
#include "common/run_process.h"

namespace tarn::testing {

using Lines = std::vector<std::string>;

inline constexpr size_t kMiB = size_t{1} << 20;

// Keeps the calling process (a forked child, before its exec) to the last processor it may run
// on: a run on one core.
inline void keep_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(126);
  int last = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) last = cpu;
  }
  CPU_ZERO(&set);
  CPU_SET(last, &set);
  if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(126);
}

inline Launch launch(const std::filesystem::path& cwd, bool one_core) {
  Launch how{cwd, {{"NO_COLOR", "1"}}, false, {}};
  if (one_core) how.before_start = keep_to_one_core;
  how.deadline = std::chrono::seconds(120);
  return how;
}

inline std::string cores(bool one_core) { return one_core ? "one core" : "every core"; }

inline Lines records(const GroupRun& run) { return lines_of(strip_timestamps(run.result.err)); }

// A record as records() gives it: `level` as the log pads it ("INFO ", "WARN "), then the message.
inline std::string record(const std::string& level, const std::string& message) {
  return strip_timestamps("[2000-01-01T00:00:00.000Z " + level + "] " + message);
}

// The framed messages of a session that initializes the server on `root`, then ends it.
inline std::string initialize_session(const std::filesystem::path& root) {
  const auto framed = [](const nlohmann::json& message) {
    const std::string body = message.dump();
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  return framed({{"jsonrpc", "2.0"},
                 {"id", 0},
                 {"method", "initialize"},
                 {"params", {{"rootUri", "file://" + root.string()}, {"capabilities", nlohmann::json::object()}}}}) +
         framed({{"jsonrpc", "2.0"}, {"method", "initialized"}, {"params", nlohmann::json::object()}}) +
         framed({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "shutdown"}}) +
         framed({{"jsonrpc", "2.0"}, {"method", "exit"}});
}

// The ids of the requests the server's framed output answers with a result.
inline std::vector<int> answered(const std::string& out) {
  std::vector<int> ids;
  constexpr std::string_view kHeader = "Content-Length: ";
  for (size_t at = out.find(kHeader); at != std::string::npos; at = out.find(kHeader, at)) {
    const size_t length = std::strtoul(out.c_str() + at + kHeader.size(), nullptr, 10);
    const size_t body = out.find("\r\n\r\n", at);
    if (body == std::string::npos || body + 4 + length > out.size()) break;
    const nlohmann::json message = nlohmann::json::parse(out.substr(body + 4, length), nullptr, false);
    if (message.is_object() && message.contains("result") && message.contains("id") && message["id"].is_number()) {
      ids.push_back(message["id"].get<int>());
    }
    at = body + 4 + length;
  }
  return ids;
}

inline std::string repeated(const std::string& unit, size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += unit;
  return text;
}

// A tree of files, each holding one text, and what `tarn fmt` leaves in each.
struct Tree {
  const char* what;
  std::vector<std::pair<std::string, std::string>> files;  // name, text
};

// The files of `tree`, alone in `root`; synced, so that no run pays for writing them back.
inline void write_files(const std::filesystem::path& root, const Tree& tree) {
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  for (const auto& [name, text] : tree.files) write_whole(root / name, text);
  ::sync();
}

// The texts of the files in `root`, by name.
inline std::vector<std::string> texts_of(const std::filesystem::path& root, const Tree& tree) {
  std::vector<std::string> texts;
  for (const auto& file : tree.files) texts.push_back(read_whole(root / file.first));
  return texts;
}

class InMemoryGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    if (!MemoryGroup::make(std::nullopt, why_not)) GTEST_SKIP() << why_not;
  }

  // A group limited to `limit` bytes, or not limited.
  static std::unique_ptr<MemoryGroup> group(std::optional<size_t> limit) {
    std::string why_not;
    std::unique_ptr<MemoryGroup> made = MemoryGroup::make(limit, why_not);
    if (!made) ADD_FAILURE() << why_not;
    return made;
  }

  // One line per run on standard output, passed or not: what each limit did to each run.
  static void note(const std::string& what, const GroupRun& run) {
    std::printf("  %-44s %s\n", what.c_str(), describe(run).c_str());
    std::fflush(stdout);
  }

  ScratchDir scratch_{"tarn-memory-group"};
};

}  // namespace tarn::testing
