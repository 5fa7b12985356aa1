// `tarn fmt`, the server's `initialize` and `tarn parse` in memory-limited control groups, where
// the kernel ends a process that passes the limit instead of failing its allocation: on every
// core fmt and initialize give what one core gives and are never killed, whatever the texts; a
// text that cannot fit is a warning; file cache, active or inactive, is room; a group full of
// page cache does not hold fmt back to one core's pace; and parse refuses input without end.
#include <sched.h>
#include <signal.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/group_runs.h"
#include "cli/run_tarn.h"
#include "common/memory_group.h"
#include "common/run_process.h"
#include "common/short_statements.h"
#include "support/machine.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// How a run of `command` under `limit`, `times_peak` one core's peak, is named in the log.
std::string limited_run(const std::string& command, size_t limit, double times_peak, bool one_core) {
  return command + ", limit " + std::to_string(limit / kMiB) + " MiB (" + std::to_string(times_peak).substr(0, 3) +
         "x), " + cores(one_core);
}

// Files f0.orm, f1.orm... each holding `text`, alone in `root`; synced, so that no run pays for
// writing them back.
void write_tree(const fs::path& root, int files, const std::string& text) {
  fs::remove_all(root);
  fs::create_directories(root);
  for (int k = 0; k < files; ++k) write_whole(root / ("f" + std::to_string(k) + ".orm"), text);
  ::sync();
}

// `depth` levels of `open` around "1", each closed by `close`, then `end`.
std::string nest(const std::string& open, const std::string& close, const std::string& end, size_t depth) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += close;
  return text + end;
}

// The texts that cost the most beside their size: short statements; a lexer error on every line
// (the run stops at the first file); one operator chain a file long, which nests as deep as it
// is long; small files whose layout grows to the formatter's limit, and nests of 100,000 levels.
std::vector<Tree> costly_trees() {
  std::vector<Tree> trees(5);
  trees[0].what = "short statements";
  for (int k = 0; k < 8; ++k) trees[0].files.emplace_back("f" + std::to_string(k) + ".orm", short_statements(4 * kMiB).text);
  trees[1].what = "a lexer error on every line";
  for (int k = 0; k < 4; ++k) trees[1].files.emplace_back("f" + std::to_string(k) + ".orm", repeated("a \x01;\n", 875000));
  trees[2].what = "one operator chain a file";
  for (int k = 0; k < 8; ++k) trees[2].files.emplace_back("f" + std::to_string(k) + ".orm", "x:a" + repeated("+a", 4 * kMiB) + ";\n");
  trees[3].what = "layouts at the formatter's limit, and deep nests";
  for (int k = 0; k < 6; ++k) {
    trees[3].files.emplace_back("l" + std::to_string(k) + ".orm", repeated(nest("[", "]", "\n", 1500), 100000));
  }
  trees[3].files.emplace_back("deep.orm", nest("(", ")", "\n", 100000));
  trees[3].files.emplace_back("deep.bri", nest("[", "]", ";\n", 100000));
  // Texts whose counts do not show their cost, so that their estimates are far below it: a run of
  // zeros the lexer takes as a token each; names side by side, which brisel nests as deep as the
  // line is long; and an operator chain behind what looks like a comment but is an operator.
  trees[4].what = "texts whose counts do not show their cost";
  for (int k = 0; k < 4; ++k) trees[4].files.emplace_back("z" + std::to_string(k) + ".orm", "x: " + std::string(1000000, '0') + ";\n");
  for (int k = 0; k < 2; ++k) trees[4].files.emplace_back("j" + std::to_string(k) + ".bri", "x: " + repeated("a ", 1000000) + "\n");
  for (int k = 0; k < 2; ++k) trees[4].files.emplace_back("c" + std::to_string(k) + ".orm", "x: a+//" + repeated("+a", 1000000) + ";\n");
  return trees;
}

// The limits are multiples of one core's peak in a group without a limit: one core fits in
// each, and every core must fit too, giving one core's records, files and status.
TEST_F(InMemoryGroup, FmtOnEveryCoreEndsAsOnOneCoreUnderEachLimit) {
  const fs::path root = scratch_.path() / "tree";
  const std::vector<Tree> trees = costly_trees();
  for (const Tree& tree : trees) {
    SCOPED_TRACE(tree.what);
    const auto fmt_in = [&](MemoryGroup& group, bool one_core) {
      write_files(root, tree);
      return group.run({TARN_BIN, "fmt"}, launch(root, one_core));
    };
    std::unique_ptr<MemoryGroup> unlimited = group(std::nullopt);
    ASSERT_TRUE(unlimited);
    const GroupRun alone = fmt_in(*unlimited, true);
    note(std::string("fmt, ") + tree.what + ", no limit, one core", alone);
    ASSERT_EQ(alone.result.signal, 0) << describe(alone) << "\n" << alone.result.err;
    ASSERT_FALSE(records(alone).empty()) << alone.result.err;
    if (alone.peak == 0) GTEST_SKIP() << "the kernel keeps no peak of a group's usage here";
    const std::vector<std::string> formatted = texts_of(root, tree);

    const struct {
      double times_peak;
      bool one_core;
    } cases[] = {{1.1, true}, {1.1, false}, {1.5, false}, {2.5, true}, {2.5, false}};
    for (const auto& c : cases) {
      const size_t limit = static_cast<size_t>(c.times_peak * static_cast<double>(alone.peak));
      const std::string what = limited_run(std::string("fmt, ") + tree.what, limit, c.times_peak, c.one_core);
      SCOPED_TRACE(what);
      std::unique_ptr<MemoryGroup> limited = group(limit);
      ASSERT_TRUE(limited);
      const GroupRun run = fmt_in(*limited, c.one_core);
      note(what, run);
      EXPECT_EQ(run.result.signal, 0) << describe(run);
      EXPECT_FALSE(run.oom_kill) << describe(run);
      EXPECT_EQ(run.result.exit_code, alone.result.exit_code) << describe(run);
      EXPECT_EQ(records(run), records(alone));
      EXPECT_TRUE(texts_of(root, tree) == formatted) << "the files differ from one core's";
    }
  }
}

// The costly trees as the server's workspace: `initialize` on every core answers, with one core's
// records, under each limit one core fits in.
TEST_F(InMemoryGroup, InitializeOnEveryCoreAnswersAsOnOneCoreUnderEachLimit) {
  const fs::path root = scratch_.path() / "workspace";
  const std::vector<Tree> trees = costly_trees();
  for (const Tree* tree : {&trees[0], &trees[1], &trees[4]}) {
    SCOPED_TRACE(tree->what);
    write_files(root, *tree);
    const std::string session = initialize_session(root);
    const auto initialize_in = [&](MemoryGroup& group, bool one_core) {
      return group.run({TARN_BIN, "server"}, launch(root, one_core), session);
    };

    std::unique_ptr<MemoryGroup> unlimited = group(std::nullopt);
    ASSERT_TRUE(unlimited);
    const GroupRun alone = initialize_in(*unlimited, true);
    note(std::string("initialize, ") + tree->what + ", no limit, one core", alone);
    ASSERT_EQ(alone.result.exit_code, 0) << describe(alone) << "\n" << alone.result.err;
    ASSERT_EQ(answered(alone.result.out), (std::vector<int>{0, 1})) << alone.result.out;
    if (alone.peak == 0) GTEST_SKIP() << "the kernel keeps no peak of a group's usage here";

    const struct {
      double times_peak;
      bool one_core;
    } cases[] = {{1.1, true}, {1.1, false}, {1.5, false}, {2.5, false}};
    for (const auto& c : cases) {
      const size_t limit = static_cast<size_t>(c.times_peak * static_cast<double>(alone.peak));
      const std::string what = limited_run(std::string("initialize, ") + tree->what, limit, c.times_peak, c.one_core);
      SCOPED_TRACE(what);
      std::unique_ptr<MemoryGroup> limited = group(limit);
      ASSERT_TRUE(limited);
      const GroupRun run = initialize_in(*limited, c.one_core);
      note(what, run);
      EXPECT_EQ(run.result.signal, 0) << describe(run);
      EXPECT_FALSE(run.oom_kill) << describe(run);
      EXPECT_EQ(run.result.exit_code, 0) << describe(run);
      EXPECT_EQ(answered(run.result.out), (std::vector<int>{0, 1}));
      if (c.times_peak < 1.5 && !c.one_core) {
        // Near one core's need every core may leave out one file more: the analyses kept from the
        // others lie in the heaps of the workers that made them, which keep part of what was
        // freed in them. The records are one core's but for such warnings.
        const auto without_left_out = [](Lines lines) {
          std::erase_if(lines, [](const std::string& line) { return line.find("not enough memory to analyze") != std::string::npos; });
          return lines;
        };
        EXPECT_EQ(without_left_out(records(run)), without_left_out(records(alone)));
        continue;
      }
      EXPECT_EQ(records(run), records(alone));
    }
  }
}

// A group whose usage is almost all clean page cache, which the kernel gives up when asked: the
// run on every core is not held to one core's pace. Timed, so tried a few times before failing.
TEST_F(InMemoryGroup, FmtInAGroupFullOfPageCacheIsFasterOnEveryCore) {
  // The walk, the decisions, the renames and the records run on one thread whatever the count of
  // workers, and the kernel takes back the group's cache as the files come in: on two cores, with
  // other work on the machine, every core took 0.84 to 1.04 of one core's time, against a bound
  // of 0.8. Three cores passed; four took 0.41 to 0.72 on a shared machine, the least count whose
  // gain stands clear of what other processes take. The cores are those the run may use (the
  // affinity mask, the control group's processor quota), not those the machine has.
  constexpr unsigned kLeastCores = 4;
  if (const unsigned granted = available_cores(); granted < kLeastCores) {
    GTEST_SKIP() << "this process may run on " << granted << " core" << (granted == 1 ? "" : "s") << ", fewer than "
                 << kLeastCores << ": too few for every core to be clearly faster than one";
  }
  struct statfs where {};
  if (::statfs(scratch_.path().c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the temporary folder is in memory: its pages are no cache the kernel can give up";
  }
  constexpr size_t kLimit = 1200 * kMiB, kCache = kLimit - 64 * kMiB;
  constexpr int kFiles = 16;
  std::unique_ptr<MemoryGroup> full = group(kLimit);
  ASSERT_TRUE(full);
  // Written afresh from inside the group before each run, so that its pages are charged to the
  // group, and synced, so that they are clean. Pages read again would count as in use (the
  // kernel's active list), as a container's runtime counts them too.
  const fs::path cache = scratch_.path() / "cache";
  const auto fill = [&] {
    fs::remove(cache);
    const GroupRun filled = full->run_forked([&] {
      const std::string chunk(kMiB, 'c');
      FILE* out = std::fopen(cache.c_str(), "wb");
      for (size_t written = 0; out != nullptr && written < kCache; written += chunk.size()) {
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return 1;
      }
      return out != nullptr && std::fflush(out) == 0 && ::fsync(fileno(out)) == 0 && std::fclose(out) == 0 ? 0 : 1;
    });
    ASSERT_EQ(filled.result.exit_code, 0) << describe(filled);
  };

  const ShortStatements program = short_statements(4 * kMiB);
  const fs::path root = scratch_.path() / "tree";
  const auto fmt_seconds = [&](bool one_core) {
    write_tree(root, kFiles, program.text);
    fill();
    EXPECT_GE(full->file_cache(), kCache * 9 / 10) << "the group's usage is not mostly page cache";
    const GroupRun run = full->run({TARN_BIN, "fmt"}, launch(root, one_core));
    note("fmt, a group full of page cache, " + cores(one_core), run);
    EXPECT_EQ(run.result.exit_code, 0) << describe(run);
    EXPECT_FALSE(run.oom_kill) << describe(run);
    EXPECT_EQ(records(run).size(), size_t{kFiles}) << run.result.err;
    return run.seconds;
  };
  std::string tries;
  bool faster = false;
  for (int attempt = 0; attempt < 3 && !faster && !HasFailure(); ++attempt) {
    const double one = fmt_seconds(true), every = fmt_seconds(false);
    faster = every < 0.8 * one;
    tries += "\n  one core " + std::to_string(one) + " s, every core " + std::to_string(every) + " s";
  }
  EXPECT_TRUE(faster) << "every core is not clearly faster than one:" << tries;
}

// Input without end, or larger than the group's limit, is refused with the record of an unreadable
// file and status 0, as under an address-space limit, before the kernel would end the process.
TEST_F(InMemoryGroup, ParseRefusesInputWithoutEndWithinTheLimit) {
  constexpr size_t kLimit = 1000 * kMiB;
  const fs::path sparse = scratch_.path() / "sparse.orm";
  write_whole(sparse, "");
  fs::resize_file(sparse, std::uintmax_t{3} << 30);  // 3 GB that take no disk space
  const struct {
    const char* name;
    std::string path;
    bool endless_pipe;  // standard input is a pipe whose writer never stops
  } cases[] = {
      {"a device without end", "/dev/zero", false},
      {"a pipe without end", "/dev/stdin", true},
      {"a sparse file of 3 GB", sparse.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch how{scratch_.path(), {{"NO_COLOR", "1"}}, false, {}};
    if (c.endless_pipe) {
      how.before_start = take_endless_pipe;
    }
    std::unique_ptr<MemoryGroup> limited = group(kLimit);
    ASSERT_TRUE(limited);
    const GroupRun run = limited->run({TARN_BIN, "parse", c.path}, how);
    note(std::string("parse, limit 1000 MiB, ") + c.name, run);
    EXPECT_EQ(run.result.signal, 0) << describe(run);
    EXPECT_FALSE(run.oom_kill) << describe(run);
    EXPECT_EQ(run.result.exit_code, 0) << describe(run);
    EXPECT_EQ(run.result.out, "");
    EXPECT_NE(run.result.err.find("Failed to read file: \"" + c.path + "\""), std::string::npos) << run.result.err;
  }
}

// A text that cannot fit even alone is a warning, never the kernel's end of the process: `fmt`
// leaves that file and goes on, on one core and on every core, and `parse` ends normally.
TEST_F(InMemoryGroup, ATextThatCannotFitIsAWarning) {
  constexpr size_t kLimit = 600 * kMiB;
  const std::string small = short_statements(4096).text;
  Tree tree{"small files around one of 100 MB", {}};
  for (int k = 0; k < 5; ++k) tree.files.emplace_back("a" + std::to_string(k) + ".orm", small);
  tree.files.emplace_back("b.orm", short_statements(100 * kMiB).text);
  for (int k = 0; k < 5; ++k) tree.files.emplace_back("c" + std::to_string(k) + ".orm", small);
  const fs::path root = scratch_.path() / "tree";
  Lines expected;
  for (const auto& file : tree.files) {
    const std::string path = "\"" + (root / file.first).string() + "\"";
    expected.push_back(file.first == "b.orm" ? record("WARN ", "Left file unformatted: " + path + ": not enough memory to format it")
                                             : record("INFO ", "Formatted file: " + path));
  }
  for (const bool one_core : {true, false}) {
    const std::string what = "fmt, limit 600 MiB, " + std::string(tree.what) + ", " + cores(one_core);
    SCOPED_TRACE(what);
    std::unique_ptr<MemoryGroup> limited = group(kLimit);
    ASSERT_TRUE(limited);
    write_files(root, tree);
    const GroupRun run = limited->run({TARN_BIN, "fmt"}, launch(root, one_core));
    note(what, run);
    EXPECT_EQ(run.result.signal, 0) << describe(run);
    EXPECT_FALSE(run.oom_kill) << describe(run);
    EXPECT_EQ(run.result.exit_code, 0) << describe(run);
    EXPECT_EQ(records(run), expected);
    EXPECT_TRUE(read_whole(root / "b.orm") == tree.files[5].second) << "the large file changed";
  }

  // parse: the large text does not fit in 1000 MiB; a text of a lexer error on every line does.
  const fs::path errors = scratch_.path() / "errors.orm";
  write_whole(errors, repeated("a \x01;\n", 3500000));
  const struct {
    const char* name;
    fs::path path;
    bool fits;
  } cases[] = {{"100 MB of short statements", root / "b.orm", false}, {"3.5 MB of lexer errors", errors, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MemoryGroup> limited = group(1000 * kMiB);
    ASSERT_TRUE(limited);
    const GroupRun run = limited->run({TARN_BIN, "parse", c.path.string()}, launch(scratch_.path(), false));
    note(std::string("parse, limit 1000 MiB, ") + c.name, run);
    EXPECT_EQ(run.result.signal, 0) << describe(run);
    EXPECT_FALSE(run.oom_kill) << describe(run);
    EXPECT_EQ(run.result.exit_code, 0) << describe(run);
    const bool refused =
        run.result.err.find("Failed to parse file: \"" + c.path.string() + "\": not enough memory") != std::string::npos;
    EXPECT_EQ(refused, !c.fits) << run.result.err.substr(0, 2000);
  }
}

// The framed messages of a session that initializes the server on `root`, asks for the
// workspace's symbols named like `query`, then ends it.
std::string symbol_session(const fs::path& root, const std::string& query) {
  std::string session = initialize_session(root);
  const size_t shutdown = session.find("Content-Length", session.find("\"initialized\""));
  const std::string body =
      nlohmann::json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "workspace/symbol"}, {"params", {{"query", query}}}}
          .dump();
  return session.insert(shutdown, "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// How many symbols the answer to request 2 holds; -1 without one.
int symbols_answered(const std::string& out) {
  const size_t at = out.find("\"id\":2");
  if (at == std::string::npos) return -1;
  const size_t body = out.rfind("\r\n\r\n", at);
  const size_t end = out.find("Content-Length", at);
  const nlohmann::json message =
      nlohmann::json::parse(out.substr(body + 4, end == std::string::npos ? std::string::npos : end - body - 4), nullptr,
                            false);
  return message.is_object() && message.contains("result") && message["result"].is_array()
             ? static_cast<int>(message["result"].size())
             : -1;
}

// File cache read twice sits on the kernel's active list, the usual state after a checkout and a
// build, or a second run: it is room all the same, which the kernel takes back before it ends a
// process. A large file in a group full of such cache is formatted, parsed and analysed.
TEST_F(InMemoryGroup, FileCacheReadTwiceIsRoom) {
  struct statfs where {};
  if (::statfs(scratch_.path().c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the temporary folder is in memory: its pages are no cache the kernel can give up";
  }
  const fs::path root = scratch_.path() / "tree";
  const ShortStatements program = short_statements(40 * kMiB);
  const auto write_big = [&] {
    fs::remove_all(root);
    fs::create_directories(root);
    write_whole(root / "big.orm", program.text);
    ::sync();
  };
  const std::string session = symbol_session(root, "x1");
  // Each run's peak alone, in a group without a limit.
  size_t peak = 0;
  {
    std::unique_ptr<MemoryGroup> unlimited = group(std::nullopt);
    ASSERT_TRUE(unlimited);
    write_big();
    for (const GroupRun& run : {unlimited->run({TARN_BIN, "parse", "big.orm"}, launch(root, true)),
                                unlimited->run({TARN_BIN, "server"}, launch(root, true), session),
                                unlimited->run({TARN_BIN, "fmt"}, launch(root, true))}) {
      ASSERT_EQ(run.result.exit_code, 0) << describe(run);
      peak = std::max(peak, run.peak);
    }
  }
  if (peak == 0) GTEST_SKIP() << "the kernel keeps no peak of a group's usage here";
  const size_t limit = peak + peak / 4;
  std::unique_ptr<MemoryGroup> full = group(limit);
  ASSERT_TRUE(full);
  // Written from inside the group, so that its pages are charged there, synced, so that they are
  // clean, and read twice, so that they are active.
  const fs::path cache = scratch_.path() / "cache";
  const auto fill = [&] {
    fs::remove(cache);
    const size_t bytes = limit - 64 * kMiB;
    const GroupRun filled = full->run_forked([&] {
      const std::string chunk(kMiB, 'c');
      FILE* out = std::fopen(cache.c_str(), "wb");
      for (size_t written = 0; out != nullptr && written < bytes; written += chunk.size()) {
        if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return 1;
      }
      if (out == nullptr || std::fflush(out) != 0 || ::fsync(fileno(out)) != 0 || std::fclose(out) != 0) return 1;
      // Read a piece at a time: held whole, the text would not fit beside its own cache.
      for (int pass = 0; pass < 2; ++pass) {
        FILE* in = std::fopen(cache.c_str(), "rb");
        if (in == nullptr) return 1;
        std::string piece(kMiB, '\0');
        while (std::fread(piece.data(), 1, piece.size(), in) == piece.size()) {
        }
        std::fclose(in);
      }
      return 0;
    });
    ASSERT_EQ(filled.result.exit_code, 0) << describe(filled);
  };
  const std::string what = "limit " + std::to_string(limit / kMiB) + " MiB, full of cache read twice";

  write_big();
  fill();
  const GroupRun parsed = full->run({TARN_BIN, "parse", "big.orm"}, launch(root, false));
  note("parse, " + what, parsed);
  EXPECT_EQ(parsed.result.exit_code, 0) << describe(parsed);
  EXPECT_FALSE(parsed.oom_kill) << describe(parsed);
  EXPECT_EQ(parsed.result.err, "");
  EXPECT_TRUE(parsed.result.out.starts_with("Program:\n")) << parsed.result.out.substr(0, 200);

  fill();
  const GroupRun served = full->run({TARN_BIN, "server"}, launch(root, false), session);
  note("initialize and workspace/symbol, " + what, served);
  EXPECT_EQ(served.result.exit_code, 0) << describe(served);
  EXPECT_FALSE(served.oom_kill) << describe(served);
  EXPECT_GT(symbols_answered(served.result.out), 0) << served.result.err;

  fill();
  const GroupRun formatted = full->run({TARN_BIN, "fmt"}, launch(root, false));
  note("fmt, " + what, formatted);
  EXPECT_EQ(formatted.result.exit_code, 0) << describe(formatted);
  EXPECT_FALSE(formatted.oom_kill) << describe(formatted);
  EXPECT_EQ(records(formatted), Lines{record("INFO ", "Formatted file: \"" + (root / "big.orm").string() + "\"")});
  EXPECT_TRUE(read_whole(root / "big.orm") == program.formatted);
}

}  // namespace
}  // namespace tarn::testing
