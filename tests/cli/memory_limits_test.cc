// `tarn fmt`, `tarn parse` and the server's scan of a workspace under real memory limits, on every
// core, on two cores and on one core: in a memory-limited control group, where the kernel ends a
// process that passes the limit instead of failing its allocation, and under a limit on the
// address space, where the allocation fails. Whatever the limit, no run is ended by a signal, and
// the count of cores changes nothing of what a run gives: fmt's records, the bytes it leaves in
// each file and its status; the scan's answers and the files it leaves out for want of memory;
// parse's status and error output. The limits are mostly multiples of one core's peak in a group
// without a limit, measured first for the same command and tree; some are fixed sizes.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cli/group_runs.h"
#include "cli/run_tarn.h"
#include "common/memory_group.h"
#include "common/run_process.h"
#include "common/short_statements.h"
#include "fmt_corpus.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// Keeps the calling process (a forked child, before its exec) to the first two processors it may
// run on, as `taskset -c 0,1` would on a machine that grants them all.
void keep_to_two_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) ::_exit(126);
  cpu_set_t two;
  CPU_ZERO(&two);
  int kept = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
    if (CPU_ISSET(cpu, &set)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  }
  if (::sched_setaffinity(0, sizeof two, &two) != 0) ::_exit(126);
}

// The processors a run may use.
struct Cores {
  const char* name;
  void (*keep)();  // null: every core this process may use
};

// One core first: the others are held to what it gives.
constexpr Cores kOneCore{"one core", keep_to_one_core};
constexpr Cores kConfigurations[] = {kOneCore, {"two cores", keep_to_two_cores}, {"every core", nullptr}};

enum class Command { Fmt, Scan, Parse };

std::string command_name(Command command) {
  switch (command) {
    case Command::Fmt:
      return "fmt";
    case Command::Scan:
      return "scan";
    case Command::Parse:
      return "parse";
  }
  return "?";
}

// What a run gives that the count of cores must not change.
struct Outcome {
  int exit_code = -1;
  Lines log;                       // fmt: its records; parse: its error output; scan: the files it left out
  std::vector<int> answered;       // scan: the requests answered
  std::vector<std::string> files;  // fmt: the bytes of each file after the run
  bool operator==(const Outcome&) const = default;
};

// The files' bytes are too many to print: their sizes and hashes stand for them.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  *out << "status " << outcome.exit_code << "; " << outcome.log.size() << " log lines:";
  for (size_t i = 0; i < outcome.log.size() && i < 40; ++i) *out << "\n    " << outcome.log[i].substr(0, 300);
  if (outcome.log.size() > 40) *out << "\n    ...";
  *out << "\n  answered:";
  for (const int id : outcome.answered) *out << " " << id;
  *out << "\n  files:";
  for (const std::string& text : outcome.files) *out << " " << text.size() << "B#" << std::hash<std::string>{}(text) % 100000;
}

constexpr std::string_view kLeftOutForMemory = "skipping file, not enough memory to analyze it: ";

// The files a scan's log says it left out for want of memory, in order of their paths.
Lines left_out(const std::string& log) {
  Lines paths;
  for (const std::string& line : lines_of(log)) {
    const size_t at = line.find(kLeftOutForMemory);
    if (at != std::string::npos) paths.push_back(line.substr(at + kLeftOutForMemory.size()));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Outcome outcome_of(Command command, const GroupRun& run, const fs::path& root, const Tree& tree) {
  Outcome outcome;
  outcome.exit_code = run.result.exit_code;
  switch (command) {
    case Command::Fmt:
      outcome.log = records(run);
      outcome.files = texts_of(root, tree);
      break;
    case Command::Scan:
      outcome.log = left_out(run.result.err);
      outcome.answered = answered(run.result.out);
      break;
    case Command::Parse:
      outcome.log = records(run);
      break;
  }
  return outcome;
}

// The texts. Each statement-mix file is tests/common/short_statements.h's text, the costliest per
// byte of what people write.

Tree small_then_large() {
  return {"a small file, then one of 30 MB",
          {{"a-small.orm", short_statements(4096).text}, {"b-large.orm", short_statements(30 * kMiB).text}}};
}

Tree statement_mix(const char* what, int files, size_t bytes) {
  Tree tree{what, {}};
  const std::string text = short_statements(bytes).text;
  for (int k = 0; k < files; ++k) tree.files.emplace_back("f" + std::to_string(k) + ".orm", text);
  return tree;
}

Tree fifty_megabytes() { return statement_mix("50 MB of short statements", 1, 50 * kMiB); }
Tree two_of_four_megabytes() { return statement_mix("two files of 4 MB of short statements", 2, 4 * kMiB); }
Tree four_small_files() { return statement_mix("four files of 200 KB of short statements", 4, 200 * 1024); }
// A workspace like the benchmarks': files of 2 to 38 KB of either syntax, with three of 4 MB.
Tree a_workspace_with_three_large_files() {
  Tree tree{"600 files of 2 to 38 KB of either syntax, and three of 4 MB", {}};
  bench::Random r(7);
  for (int k = 0; k < 600; ++k) {
    const bool ormel = r.below(2) == 0;
    const size_t bytes = (2 << 10) + r.below(36 << 10);
    tree.files.emplace_back("module" + std::to_string(k) + (ormel ? ".orm" : ".bri"), bench::program(r, ormel, bytes));
  }
  for (int k = 0; k < 3; ++k) tree.files.emplace_back("large" + std::to_string(k) + ".orm", bench::program(r, true, 4 * kMiB));
  return tree;
}

// One operator chain broken over `lines` lines: either each line ends with the operator
// (`x:a+`, then `a+`) or each line starts with it (`x:a`, then `+a`). It nests as deep as it is
// long. Files of 300,000 lines (900 KB) rather than 1,000,000 keep the runs within the time the
// suite has; the depth, what these texts test, is well past any worker's stack either way.
constexpr size_t kChainLines = 300000;

std::string chain_broken_over_lines(bool operator_last) {
  if (operator_last) return "x:a+\n" + repeated("a+\n", 3 * (kChainLines - 2)) + "a;\n";
  return "x:a\n" + repeated("+a\n", 3 * (kChainLines - 1)) + ";\n";
}

Tree chains_broken_over_lines(int files) {
  Tree tree{"operator chains broken over lines", {}};
  for (int k = 0; k < files; ++k) tree.files.emplace_back("c" + std::to_string(k) + ".orm", chain_broken_over_lines(k % 2 == 0));
  return tree;
}

Tree eight_chains_broken_over_lines() { return chains_broken_over_lines(8); }
Tree four_chains_broken_over_lines() { return chains_broken_over_lines(4); }

// Constants, one a line, each a new name: `threshold_N:V;`, N counting up across the files.
Tree constants(const char* what, int files, size_t bytes) {
  Tree tree{what, {}};
  size_t n = 0;
  for (int k = 0; k < files; ++k) {
    std::string text;
    while (text.size() < bytes) {
      text += "threshold_" + std::to_string(n) + ":" + std::to_string(n * 7919 % 100000) + ";\n";
      ++n;
    }
    tree.files.emplace_back("k" + std::to_string(k) + ".orm", std::move(text));
  }
  return tree;
}

Tree three_files_of_constants() { return constants("three files of 4 MB of constants", 3, 4 * kMiB); }
Tree one_large_file_of_constants() { return constants("one file of 20 MB of constants", 1, 20 * kMiB); }

// `select a from` nested 100,000 deep in its own `from`.
Tree nested_selects() {
  Tree tree{"selects nested in their from", {}};
  const std::string text = repeated("select a from ", 14 * 100000) + "t\n";
  for (int k = 0; k < 8; ++k) tree.files.emplace_back("s" + std::to_string(k) + ".orm", text);
  return tree;
}

// Brisel chains of 2 MB: names side by side, which brisel nests as deep as the line is long, and
// operator chains.
Tree brisel_chains() {
  Tree tree{"brisel chains", {}};
  for (int k = 0; k < 4; ++k) {
    tree.files.emplace_back("n" + std::to_string(k) + ".bri", "x: " + repeated("a ", 2 * kMiB) + "\n");
    tree.files.emplace_back("o" + std::to_string(k) + ".bri", "x:a" + repeated("+a", 2 * kMiB) + ";\n");
  }
  return tree;
}

// Each tree built once for the whole run of the binary: several cases share one.
const Tree& tree_of(Tree (*make)()) {
  static std::map<Tree (*)(), Tree> built;
  auto found = built.find(make);
  if (found == built.end()) found = built.emplace(make, make()).first;
  return found->second;
}

// Drops a file's pages from the page cache, but for those a process maps.
void drop_from_page_cache(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A case: a command on a tree, at each of some limits, on each count of cores.
struct LimitCase {
  const char* name;
  Command command;
  Tree (*tree)();
  std::vector<double> times_peak = {};         // group limits, as multiples of one core's peak without a limit
  std::vector<size_t> group_mib = {};          // group limits, in MiB
  std::vector<size_t> address_space_mib = {};  // limits on the address space (RLIMIT_AS), in MiB
  const char* parse_file = nullptr;            // the file of the tree that parse reads
  const char* always_done = nullptr;           // a file of the tree that every run formats or analyses
  // Only that no run is killed: where every file is near the least memory it needs, one core
  // itself differs from run to run in which it leaves out.
  bool only_never_killed = false;
  // The executable's pages dropped from the page cache before each run in a group, so that the
  // group reads them in as its own, as where the program's code was not yet read on the machine.
  bool code_first_read_in_group = false;

  bool needs_group() const { return !times_peak.empty() || !group_mib.empty(); }
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

// A limit on a run: the memory of its control group, or its address space.
struct Limit {
  bool address_space = false;
  size_t bytes = 0;
  double times_peak = 0;  // 0: a fixed size

  std::string text() const {
    std::string text = (address_space ? "address space " : "group ") + std::to_string(bytes / kMiB) + " MiB";
    if (times_peak != 0) text += " (" + std::to_string(times_peak).substr(0, 4) + "x one core's peak)";
    return text;
  }
};

// Near what one core needs (below one and a half times its peak), a scan on more cores may leave
// out one file more than one core does: the analyses kept from files made beside others lie in
// their workers' heaps, and what the kernel and those heaps hold beside the account leaves the
// file that then runs alone a MiB or two less than one core has. Everything else is one core's:
// the status, the answers, and every file one core leaves out.
bool scan_alike_near_one_cores_need(const Outcome& outcome, const Outcome& one_core) {
  if (outcome.exit_code != one_core.exit_code || outcome.answered != one_core.answered) return false;
  // Both lists are in order of their paths.
  return outcome.log.size() <= one_core.log.size() + 1 &&
         std::includes(outcome.log.begin(), outcome.log.end(), one_core.log.begin(), one_core.log.end());
}

const LimitCase kCases[] = {
    // One core leaves the large file out for want of memory at these limits: every count of cores
    // must do the same, not be killed, and still format or analyse the small one.
    {.name = "FmtOfASmallFileThenALargeOne",
     .command = Command::Fmt,
     .tree = small_then_large,
     .times_peak = {0.6, 0.8},
     .always_done = "a-small.orm"},
    {.name = "ScanOfASmallFileThenALargeOne",
     .command = Command::Scan,
     .tree = small_then_large,
     .times_peak = {0.6, 0.8},
     .always_done = "a-small.orm"},
    {.name = "FmtOfChainsBrokenOverLines",
     .command = Command::Fmt,
     .tree = eight_chains_broken_over_lines,
     .times_peak = {1.1, 1.5, 2, 2.5}},
    {.name = "ScanOfConstantsEachANewName",
     .command = Command::Scan,
     .tree = three_files_of_constants,
     .times_peak = {1.1, 1.5}},
    {.name = "ScanOfOneLargeFileOfConstantsAlone",
     .command = Command::Scan,
     .tree = one_large_file_of_constants,
     .times_peak = {0.5, 0.8, 0.9}},
    {.name = "ScanOfSelectsNestedInTheirFrom",
     .command = Command::Scan,
     .tree = nested_selects,
     .times_peak = {1.5, 1.9}},
    {.name = "ScanOfBriselChains", .command = Command::Scan, .tree = brisel_chains, .times_peak = {1.05}},
    // A large file alone, swept from far too little memory for it to enough.
    {.name = "FmtOfFiftyMegabytesSwept",
     .command = Command::Fmt,
     .tree = fifty_megabytes,
     .group_mib = {250, 300, 350, 400, 450, 600}},
    {.name = "ParseOfFiftyMegabytesSwept",
     .command = Command::Parse,
     .tree = fifty_megabytes,
     .group_mib = {250, 300, 350, 400, 450, 600},
     .parse_file = "f0.orm"},
    {.name = "ScanOfFiftyMegabytesSwept",
     .command = Command::Scan,
     .tree = fifty_megabytes,
     .group_mib = {250, 300, 350, 400, 450, 600}},
    // Groups barely larger than the process itself.
    {.name = "FmtOfTwoFilesInSmallGroups",
     .command = Command::Fmt,
     .tree = two_of_four_megabytes,
     .group_mib = {30, 35, 40, 45}},
    {.name = "ScanOfSmallFilesInATinyGroup", .command = Command::Scan, .tree = four_small_files, .group_mib = {20}},
    // The analyses kept fill the group, and the program's own code is read again and again.
    {.name = "ScanOfManySmallFilesInSmallGroups",
     .command = Command::Scan,
     .tree = a_workspace_with_three_large_files,
     .group_mib = {16, 24, 32, 48},
     .only_never_killed = true,
     .code_first_read_in_group = true},
    {.name = "FmtOfSmallFilesInTinyGroups", .command = Command::Fmt, .tree = four_small_files, .group_mib = {5, 8}},
    {.name = "ParseOfASmallFileInATinyGroup",
     .command = Command::Parse,
     .tree = four_small_files,
     .group_mib = {8},
     .parse_file = "f1.orm"},
    // Under a limit on the address space an allocation fails rather than the process being ended:
    // deep recursions on worker stacks and fresh stacks must fail as cleanly.
    {.name = "FmtOfChainsBrokenOverLinesInALimitedAddressSpace",
     .command = Command::Fmt,
     .tree = four_chains_broken_over_lines,
     .address_space_mib = {600, 1000, 1600}},
    {.name = "FmtOfSelectsNestedInTheirFromInALimitedAddressSpace",
     .command = Command::Fmt,
     .tree = nested_selects,
     .address_space_mib = {300, 400}},
};

class MemoryLimits : public InMemoryGroup, public ::testing::WithParamInterface<LimitCase> {
 protected:
  void SetUp() override {
    // A limit on the address space needs no group.
    if (GetParam().needs_group()) InMemoryGroup::SetUp();
  }

  // Runs the case's command on `tree` in `root` on `cores`: under `limit`, or in a group without
  // one. fmt gets a fresh copy of the tree each time.
  static std::optional<GroupRun> run_once(const LimitCase& c, const Tree& tree, const fs::path& root, const Cores& cores,
                                          const std::optional<Limit>& limit) {
    if (c.command == Command::Fmt) write_files(root, tree);
    std::vector<std::string> argv{TARN_BIN};
    std::string input;
    switch (c.command) {
      case Command::Fmt:
        argv.push_back("fmt");
        break;
      case Command::Scan:
        argv.push_back("server");
        input = initialize_session(root);
        break;
      case Command::Parse:
        argv.insert(argv.end(), {"parse", (root / c.parse_file).string()});
        break;
    }
    Launch how = launch(root, false);
    const std::optional<rlim_t> address_space =
        limit && limit->address_space ? std::optional<rlim_t>(limit->bytes) : std::nullopt;
    how.before_start = [keep = cores.keep, address_space] {
      if (keep) keep();
      if (address_space) {
        const rlimit bound{*address_space, *address_space};
        if (::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(126);
      }
    };
    if (address_space) {
      GroupRun run;
      const auto start = std::chrono::steady_clock::now();
      run.result = run_process(argv, how, input);
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      return run;
    }
    std::unique_ptr<MemoryGroup> limited = group(limit ? std::optional<size_t>(limit->bytes) : std::nullopt);
    if (!limited) return std::nullopt;
    if (c.code_first_read_in_group) drop_from_page_cache(TARN_BIN);
    return limited->run(argv, how, input);
  }
};

TEST_P(MemoryLimits, EndsAlikeOnEveryCountOfCoresAndIsNeverKilled) {
  const LimitCase& c = GetParam();
  const Tree& tree = tree_of(c.tree);
  const fs::path root = scratch_.path() / "tree";
  if (c.command != Command::Fmt) write_files(root, tree);
  const std::string command = command_name(c.command) + ", " + tree.what;

  std::vector<Limit> limits;
  if (!c.times_peak.empty()) {
    const std::optional<GroupRun> alone = run_once(c, tree, root, kOneCore, std::nullopt);
    ASSERT_TRUE(alone);
    note(command + ", no limit, one core", *alone);
    ASSERT_EQ(alone->result.signal, 0) << describe(*alone) << "\n" << alone->result.err.substr(0, 2000);
    if (c.command == Command::Scan) {
      ASSERT_EQ(answered(alone->result.out), (std::vector<int>{0, 1})) << alone->result.out.substr(0, 2000);
    }
    if (alone->peak == 0) GTEST_SKIP() << "the kernel keeps no peak of a group's usage here";
    for (const double times : c.times_peak) {
      limits.push_back({false, static_cast<size_t>(times * static_cast<double>(alone->peak)), times});
    }
  }
  for (const size_t mib : c.group_mib) limits.push_back({false, mib * kMiB, 0});
  for (const size_t mib : c.address_space_mib) limits.push_back({true, mib * kMiB, 0});

  for (const Limit& limit : limits) {
    SCOPED_TRACE(limit.text());
    std::optional<Outcome> one_core;
    for (const Cores& cores : kConfigurations) {
      const std::string what = command + ", " + limit.text() + ", " + cores.name;
      SCOPED_TRACE(what);
      const std::optional<GroupRun> run = run_once(c, tree, root, cores, limit);
      ASSERT_TRUE(run);
      note(what, *run);
      EXPECT_EQ(run->result.signal, 0) << describe(*run) << "\n" << run->result.err.substr(0, 2000);
      EXPECT_FALSE(run->oom_kill) << describe(*run);
      const Outcome outcome = outcome_of(c.command, *run, root, tree);
      if (c.always_done != nullptr) {
        const std::string path = (root / c.always_done).string();
        if (c.command == Command::Fmt) {
          EXPECT_NE(std::find(outcome.log.begin(), outcome.log.end(), record("INFO ", "Formatted file: \"" + path + "\"")),
                    outcome.log.end())
              << describe(*run) << "\n" << run->result.err.substr(0, 2000);
        } else {
          EXPECT_EQ(std::find(outcome.log.begin(), outcome.log.end(), path), outcome.log.end()) << describe(*run);
        }
      }
      if (c.only_never_killed) continue;
      if (!one_core) {
        one_core = outcome;
      } else if (c.command == Command::Scan && !limit.address_space && limit.times_peak > 0 && limit.times_peak < 1.5) {
        EXPECT_TRUE(scan_alike_near_one_cores_need(outcome, *one_core))
            << cores.name << " gives what one core does not; " << describe(*run) << "\n"
            << ::testing::PrintToString(outcome) << "\none core:\n" << ::testing::PrintToString(*one_core);
      } else {
        EXPECT_EQ(outcome, *one_core) << cores.name << " gives what one core does not; " << describe(*run);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, MemoryLimits, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Files written from inside a group, not yet written back, fill it almost to its limit: dirty page
// cache, which the kernel can give up only once it is on disk. fmt run right after, in the same
// group, must still read and format a large file on every count of cores.
using GroupFullOfDirtyPages = InMemoryGroup;

TEST_F(GroupFullOfDirtyPages, FmtStillFormatsALargeFile) {
  struct statfs where {};
  if (::statfs(scratch_.path().c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC) {
    GTEST_SKIP() << "the temporary folder is in memory: its pages are never written back to free the group";
  }
  constexpr size_t kLimit = 1200 * kMiB, kDirty = 1100 * kMiB, kFileBytes = 100 * kMiB;
  const ShortStatements program = short_statements(kFileBytes);
  const Tree tree{"100 MB of short statements", {{"big.orm", program.text}}};
  const fs::path root = scratch_.path() / "tree", dirty = scratch_.path() / "dirty";
  const Lines formatted{record("INFO ", "Formatted file: \"" + (root / "big.orm").string() + "\"")};
  for (const Cores& cores : kConfigurations) {
    const std::string what = "fmt, 100 MB, group 1200 MiB with 1100 MiB dirty, " + std::string(cores.name);
    SCOPED_TRACE(what);
    write_files(root, tree);
    std::unique_ptr<MemoryGroup> full = group(kLimit);
    ASSERT_TRUE(full);
    // In files of 100 MiB, neither synced nor flushed to disk by the writer.
    fs::remove_all(dirty);
    fs::create_directories(dirty);
    const GroupRun filled = full->run_forked([&] {
      const std::string chunk(kMiB, 'd');
      for (size_t file = 0, written = 0; written < kDirty; ++file) {
        FILE* out = std::fopen((dirty / ("d" + std::to_string(file))).c_str(), "wb");
        if (out == nullptr) return 1;
        for (size_t in_file = 0; in_file < 100 * kMiB && written < kDirty; in_file += kMiB, written += kMiB) {
          if (std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return 1;
        }
        if (std::fclose(out) != 0) return 1;
      }
      return 0;
    });
    ASSERT_EQ(filled.result.exit_code, 0) << describe(filled) << "\n" << filled.result.err;
    Launch how = launch(root, false);
    how.before_start = cores.keep;
    const GroupRun run = full->run({TARN_BIN, "fmt"}, how);
    note(what, run);
    EXPECT_EQ(run.result.signal, 0) << describe(run);
    EXPECT_FALSE(run.oom_kill) << describe(run);
    EXPECT_EQ(run.result.exit_code, 0) << describe(run);
    EXPECT_EQ(records(run), formatted) << describe(run);
    EXPECT_TRUE(read_whole(root / "big.orm") == program.formatted) << "the file is not the formatter's text";
    fs::remove_all(dirty);
  }
}

}  // namespace
}  // namespace tarn::testing
