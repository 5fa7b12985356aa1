// `tarn fmt` end to end: the real executable over a scratch tree, and a run over one file with
// something happening to the file between its read and its replacement.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "cli/fmt_command.h"
#include "cli/format_one_file.h"
#include "cli/run_tarn.h"
#include "common/run_process.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;

// Called with each folder that fsync syncs, where a test has set it.
std::function<void(const fs::path&)> folder_synced;
std::mutex folder_synced_mutex;

}  // namespace
}  // namespace tarn::testing

// The libraries are linked into this test binary statically, so their calls to fsync come here:
// the system call, and before it a call to folder_synced where a test has set it and `fd` is a
// folder. Shows which folders a run syncs and when, without tracing the process.
extern "C" int fsync(int fd) {
  {
    const int saved = errno;
    const std::lock_guard<std::mutex> lock(tarn::testing::folder_synced_mutex);
    struct stat info {};
    if (tarn::testing::folder_synced && ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
      tarn::testing::folder_synced(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd)));
    }
    errno = saved;
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace tarn::testing {
namespace {

// Texts whose formatted form is certain: the top level writes one statement per line, each
// followed by ";", and an assignment puts one space after its ":".
constexpr const char* kBriselSource = "x:1";
constexpr const char* kOrmelSource = "y:2";
constexpr const char* kBriselFormatted = "x: 1;\n";
constexpr const char* kOrmelFormatted = "y: 2;\n";

class FmtCommand : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(root_.c_str(), 0777); }

  fs::path write(const std::string& name, const std::string& text) {
    fs::path path = root_ / name;
    write_whole(path, text);
    return path;
  }

  std::string read(const std::string& name) { return read_whole(root_ / name); }

  // Runs `tarn fmt ARGS` in `cwd` (the scratch tree by default). `unprivileged` drops root's
  // rights first, so that permission bits bind as they do for a user.
  RunResult fmt(const std::vector<std::string>& args = {}, const fs::path& cwd = {}, bool unprivileged = false,
                std::function<void()> before = {}) {
    std::vector<std::string> argv{TARN_BIN, "fmt"};
    argv.insert(argv.end(), args.begin(), args.end());
    Launch how{cwd.empty() ? root_ : cwd, {{"NO_COLOR", "1"}}, false, [=] {
                 if (before) before();
                 if (unprivileged && ::geteuid() == 0 && !become_user(kNobody, kNobody)) {
                   ::_exit(99);
                 }
               }};
    return run_process(argv, how);
  }

  // Whether a run without root's rights can reach the scratch tree and start the executable
  // (neither when a folder above them is closed to others, as in a checkout made in a private
  // temporary folder).
  bool unprivileged_can_reach_tree() {
    return run_forked(
               [&] {
                 if (::geteuid() == 0 && !become_user(kNobody, kNobody)) return 1;
                 const bool tree = ::access(root_.c_str(), R_OK | W_OK | X_OK) == 0;
                 return tree && ::access(TARN_BIN, X_OK) == 0 ? 0 : 1;
               },
               {})
               .exit_code == 0;
  }

  // The records of a run as "LEVEL message", and any other line of standard error as it is.
  static std::vector<std::string> records(const RunResult& run) { return lines_of(strip_timestamps(run.err)); }

  // How the formatted text reaches the file.
  enum class Route {
    Replaced,
    // Written in place by a member of the group of a group-writable file owned by root, the
    // changes made with root's rights. Only root can set this up.
    InPlaceAsGroupMember,
    // Written in place by the owner of the file and of its folder, who made the folder
    // read-only and opens it for a moment to change the file. Root runs it as another user.
    InPlaceInReadOnlyFolder,
  };
  void expect_changes_kept(Route route);

  std::string quoted(const std::string& name) const { return "\"" + (root_ / name).string() + "\""; }

  ScratchDir scratch_{"tarn-fmt"};
  fs::path root_ = scratch_.path();
};

using Lines = std::vector<std::string>;

TEST_F(FmtCommand, DefaultPatternsTakeAllOrmFilesThenAllBriFilesEachDepthFirst) {
  write("a.orm", kOrmelSource);
  write("b.bri", kBriselSource);
  write("sub/c.orm", kOrmelSource);
  write("z.orm", kOrmelSource);
  write(".x.orm", kOrmelSource);   // hidden files are matched too
  write("sub/d.bri", kBriselSource);
  write("notes.txt", "x:1");
  RunResult run = fmt();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run), (Lines{"INFO  Formatted file: " + quoted(".x.orm"), "INFO  Formatted file: " + quoted("a.orm"),
                                 "INFO  Formatted file: " + quoted("sub/c.orm"), "INFO  Formatted file: " + quoted("z.orm"),
                                 "INFO  Formatted file: " + quoted("b.bri"), "INFO  Formatted file: " + quoted("sub/d.bri")}));
  EXPECT_EQ(run.out, "");
  for (const char* name : {"a.orm", "sub/c.orm", "z.orm", ".x.orm"}) EXPECT_EQ(read(name), kOrmelFormatted) << name;
  for (const char* name : {"b.bri", "sub/d.bri"}) EXPECT_EQ(read(name), kBriselFormatted) << name;
  EXPECT_EQ(read("notes.txt"), "x:1");
}

TEST_F(FmtCommand, GivenPatternIsRelativeToTheCurrentFolderAndSkipsWhatItCannotFormat) {
  write("notes.txt", "x:1");
  write("Makefile", "x:1");
  write(".orm", "x:1");          // a leading dot alone is no extension
  write("upper.ORM", "x:1");     // extensions compare exactly
  write("dir.orm/inner.txt", "");
  write("bytes.orm", "x: \"\xff\"");
  write("ok.bri", kBriselSource);
  RunResult run = fmt({"*"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run), (Lines{"WARN  Unsupported language: \"\"",     // .orm
                                 "WARN  Unsupported language: \"\"",     // Makefile
                                 "WARN  Failed to read file: \"bytes.orm\"",
                                 "WARN  Failed to read file: \"dir.orm\"",
                                 "WARN  Unsupported language: \"txt\"",
                                 "INFO  Formatted file: \"ok.bri\"",
                                 "WARN  Unsupported language: \"ORM\""}));
  EXPECT_EQ(read("ok.bri"), kBriselFormatted);
  EXPECT_EQ(read("notes.txt"), "x:1");
  EXPECT_EQ(read("upper.ORM"), "x:1");
}

// A file whose text is formatted already is left untouched, and logged as formatted: it keeps
// its inode, times and links, on one worker as on several. A file that needs formatting is still
// written, and keeps its mode.
TEST_F(FmtCommand, FormattedFileIsNotWrittenAgain) {
  struct Case {
    const char* name;
    const char* text;
    bool hard_link;  // a second name for the file, which the pattern does not match
    bool written;
  } cases[] = {
      {"formatted already", kBriselFormatted, false, false},
      {"formatted already, with a second hard link", kBriselFormatted, true, false},
      {"not formatted yet", kBriselSource, false, true},
  };
  // Long past, so that any write shows in the modification time.
  const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
  for (unsigned workers : {1u, 8u}) {
    fs::remove_all(root_);
    fs::create_directories(root_);
    Lines expected;
    std::vector<struct stat> before;
    for (size_t k = 0; k < std::size(cases); ++k) {
      const std::string name = "c" + std::to_string(k) + ".bri";
      const fs::path path = write(name, cases[k].text);
      if (cases[k].hard_link) fs::create_hard_link(path, root_ / ("link" + std::to_string(k)));
      ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), past, 0), 0);
      before.emplace_back();
      ASSERT_EQ(::stat(path.c_str(), &before.back()), 0);
      expected.push_back("INFO  Formatted file: \"" + name + "\"");
    }
    const size_t entries = std::distance(fs::directory_iterator(root_), fs::directory_iterator());

    RunResult run = run_forked([&] { return cli::format_files("c*.bri", workers); }, Launch{root_, {}, false, {}});
    EXPECT_EQ(run.exit_code, 0) << workers;
    EXPECT_EQ(records(run), expected) << workers;
    for (size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      const std::string what = std::string(c.name) + " on " + std::to_string(workers);
      const fs::path path = root_ / ("c" + std::to_string(k) + ".bri");
      struct stat after {};
      ASSERT_EQ(::stat(path.c_str(), &after), 0) << what;
      EXPECT_EQ(read_whole(path), kBriselFormatted) << what;
      EXPECT_EQ(after.st_mode & 07777, 0640u) << what;
      if (c.written) {
        EXPECT_NE(after.st_mtim.tv_sec, past[1].tv_sec) << what;
        continue;
      }
      EXPECT_EQ(after.st_ino, before[k].st_ino) << what;
      EXPECT_EQ(after.st_nlink, before[k].st_nlink) << what;
      EXPECT_EQ(after.st_mtim.tv_sec, before[k].st_mtim.tv_sec) << what;
      EXPECT_EQ(after.st_mtim.tv_nsec, before[k].st_mtim.tv_nsec) << what;
      EXPECT_EQ(after.st_ctim.tv_sec, before[k].st_ctim.tv_sec) << what;
      EXPECT_EQ(after.st_ctim.tv_nsec, before[k].st_ctim.tv_nsec) << what;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), entries)
        << workers << ": nothing left behind";
  }
}

TEST_F(FmtCommand, TextsThatDoNotFormatStopTheRun) {
  struct Case {
    const char* name;
    const char* text;
    const char* stop;  // the start of the last line of standard error
  } cases[] = {
      {"blank.bri", "\n", "Failed to format file: ParseToken(\""},  // white space alone does not lex
      {"blank.orm", " \n\t\n", "Failed to format file: ParseToken(\""},
      {"empty.orm", "", "Failed to format file: ParseExpr(\"found end of input expected statements\")"},
      {"bad.bri", "x: (1;", "Failed to format file: ParseExpr(\""},
  };
  for (const Case& c : cases) {
    write(c.name, c.text);
    RunResult run = fmt({c.name});
    EXPECT_NE(run.exit_code, 0) << c.name;
    Lines lines = records(run);
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().rfind(c.stop, 0), 0u) << c.name << ": " << lines.back();
    EXPECT_EQ(read(c.name), c.text) << c.name;
  }
  // The parser's report comes before the stop; the lexer's errors get none.
  EXPECT_NE(fmt({"bad.bri"}).err.find("bad.bri"), std::string::npos);
  EXPECT_EQ(fmt({"blank.bri"}).err.find("-->"), std::string::npos);

  write("empty.bri", "");
  RunResult run = fmt({"empty.bri"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(read("empty.bri"), "\n");
}

// Each parser error is drawn as a report naming the file, in the parser's order, before the
// stop message; nothing else is written.
TEST_F(FmtCommand, ParserReportsPrecedeTheStop) {
  write("bad.bri", "x: (1;");
  RunResult run = fmt({"bad.bri"});
  EXPECT_NE(run.exit_code, 0);
  const std::string error =
      "found end of input expected inline_expr, something else, or 'Punc')'' in binary at 3..6 in "
      "assignment at 0..6";
  EXPECT_EQ(run.err, "error: " + error + "\n"
                     " --> bad.bri:1:7\n"
                     "  |\n"
                     "1 | x: (1;\n"
                     "  |       ^ found end of input expected inline_expr, something else, or 'Punc')''\n"
                     "  |    ^^^ while parsing this binary\n"
                     "  | ^^^^^^ while parsing this assignment\n"
                     "Failed to format file: ParseExpr(\"" + error + "\")\n");

  write("several.orm", "a(): 1\nf: function(x, mod) { x }\nx: )\n");
  run = fmt({"several.orm"});
  size_t at = 0;
  for (const char* place : {" --> several.orm:1:2\n", " --> several.orm:2:16\n", " --> several.orm:3:4\n",
                            "Failed to format file: ParseExpr("}) {
    at = run.err.find(place, at);
    ASSERT_NE(at, std::string::npos) << place << " in order in:\n" << run.err;
  }
}

TEST_F(FmtCommand, StopLeavesEarlierFilesRewrittenAndLaterOnesUntouched) {
  write("1.bri", kBriselSource);
  write("2.bri", "x: (1;");
  write("3.bri", kBriselSource);
  RunResult run = fmt({"*.bri"});
  EXPECT_NE(run.exit_code, 0);
  Lines lines = records(run);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "INFO  Formatted file: \"1.bri\"");
  EXPECT_EQ(lines.back().rfind("Failed to format file: ParseExpr(", 0), 0u) << lines.back();
  EXPECT_NE(run.err.find("2.bri"), std::string::npos) << "the parser's report names the file";
  EXPECT_EQ(read("1.bri"), kBriselFormatted);
  EXPECT_EQ(read("2.bri"), "x: (1;");
  EXPECT_EQ(read("3.bri"), kBriselSource);
}

TEST_F(FmtCommand, BadPatternStopsBeforeAnyFileIsRead) {
  write("a[.bri", kBriselSource);
  RunResult run = fmt({"a[.bri"});
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.err, "Failed to glob files: unclosed character class at position 1\n");
  EXPECT_EQ(read("a[.bri"), kBriselSource);
}

TEST_F(FmtCommand, PatternThatMatchesNothingSaysNothing) {
  RunResult run = fmt({"nothing/**/*.orm"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  run = fmt();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
}

TEST_F(FmtCommand, CurrentFolderNameIsNeverAPattern) {
  // As patterns these folders would stand for a1 and for every folder starting with x.
  for (const char* folder : {"a[1]", "x*"}) {
    write(std::string(folder) + "/in.bri", kBriselSource);
  }
  write("a1/other.bri", kBriselSource);
  write("xy/other.bri", kBriselSource);
  for (const char* folder : {"a[1]", "x*"}) {
    RunResult run = fmt({}, root_ / folder);
    EXPECT_EQ(run.exit_code, 0) << folder;
    EXPECT_EQ(records(run), Lines{"INFO  Formatted file: " + quoted(std::string(folder) + "/in.bri")}) << folder;
    EXPECT_EQ(read(std::string(folder) + "/in.bri"), kBriselFormatted);
  }
  EXPECT_EQ(read("a1/other.bri"), kBriselSource);
  EXPECT_EQ(read("xy/other.bri"), kBriselSource);
}

// A wildcard character that stands in a class of its own matches itself alone, so a file whose
// name holds wildcards can be formatted by itself: the pattern that the runs over one file take.
TEST_F(FmtCommand, WildcardInAClassOfItsOwnMatchesOnlyItself) {
  // Beside names that the same patterns would match with their wildcards left as they are ("b[.bri"
  // would not parse).
  const std::vector<std::string> names{"a[1].bri", "a1.bri", "*.bri",    "?.bri",
                                       "q.bri",    "b[.bri", "x*y?.bri", "xzy1.bri"};
  for (const std::string name : {"a[1].bri", "*.bri", "?.bri", "b[.bri", "x*y?.bri"}) {
    for (const std::string& each : names) write(each, kBriselSource);
    RunResult run = fmt({literal_pattern(name)});
    EXPECT_EQ(run.exit_code, 0) << name << ": " << run.err;
    EXPECT_EQ(records(run), Lines{"INFO  Formatted file: \"" + name + "\""}) << name;
    for (const std::string& each : names) {
      EXPECT_EQ(read(each), each == name ? kBriselFormatted : kBriselSource) << name << " formatting " << each;
    }
  }
}

TEST_F(FmtCommand, LinkToAnAncestorIsNotWalked) {
  write("sub/a.bri", kBriselSource);
  fs::create_symlink(root_, root_ / "sub" / "up");
  RunResult run = fmt();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run), Lines{"INFO  Formatted file: " + quoted("sub/a.bri")});
}

TEST_F(FmtCommand, MissingCurrentFolderStops) {
  fs::path gone = root_ / "gone";
  fs::create_directory(gone);
  RunResult run = fmt({}, gone, false, [gone] { ::rmdir(gone.c_str()); });
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.err,
            "Failed to get current directory: Os { code: 2, kind: NotFound, message: \"No such file or directory\" }\n");
}

TEST_F(FmtCommand, UnreadableFolderIsAWarningAndTheWalkGoesOn) {
  if (!unprivileged_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to an unprivileged run";
  write("a.bri", kBriselSource);
  write("locked/b.bri", kBriselSource);
  write("z.bri", kBriselSource);
  ::chmod((root_ / "locked").c_str(), 0);
  for (const char* name : {"a.bri", "z.bri"}) ::chmod((root_ / name).c_str(), 0666);
  RunResult run = fmt({}, {}, true);
  ::chmod((root_ / "locked").c_str(), 0755);
  EXPECT_EQ(run.exit_code, 0);
  const std::string locked = "WARN  Failed to glob file: GlobError { path: " + quoted("locked") +
                             ", error: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" } }";
  // Each of the two walks meets the folder.
  EXPECT_EQ(records(run), (Lines{locked, "INFO  Formatted file: " + quoted("a.bri"), locked,
                                 "INFO  Formatted file: " + quoted("z.bri")}));
}

// Only the file's own mode bits keep it from being written: one that may be written is written
// in place where its folder allows no new file beside it.
TEST_F(FmtCommand, FileThatCannotBeWrittenKeepsItsContent) {
  if (!unprivileged_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to an unprivileged run";
  write("ro.bri", kBriselSource);
  ::chmod((root_ / "ro.bri").c_str(), 0444);  // the folder allows a replacement, the file does not
  write("shut/in.bri", kBriselSource);
  ::chmod((root_ / "shut" / "in.bri").c_str(), 0666);
  write("shut/ro.bri", kBriselSource);
  ::chmod((root_ / "shut" / "ro.bri").c_str(), 0444);
  ::chmod((root_ / "shut").c_str(), 0555);    // the folder allows no new file
  write("ok.bri", kBriselSource);
  ::chmod((root_ / "ok.bri").c_str(), 0666);
  struct stat before {};
  ASSERT_EQ(::stat((root_ / "shut" / "in.bri").c_str(), &before), 0);
  RunResult run = fmt({"**/*.bri"}, {}, true);
  ::chmod((root_ / "shut").c_str(), 0755);
  EXPECT_EQ(run.exit_code, 0);
  const std::string denied =
      "WARN  Failed to write formatted file: Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }";
  EXPECT_EQ(records(run), (Lines{"INFO  Formatted file: \"ok.bri\"", denied, "INFO  Formatted file: \"shut/in.bri\"",
                                 denied}));
  EXPECT_EQ(read("ro.bri"), kBriselSource);
  EXPECT_EQ(read("shut/ro.bri"), kBriselSource);
  EXPECT_EQ(read("shut/in.bri"), kBriselFormatted);
  EXPECT_EQ(read("ok.bri"), kBriselFormatted);
  struct stat after {};
  ASSERT_EQ(::stat((root_ / "shut" / "in.bri").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0666u);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "shut"), fs::directory_iterator()), 2);
}

TEST_F(FmtCommand, FileThatWouldLoseACommentIsLeftAsItIs) {
  const std::string ormel = "if (c) { // why\n  x: 1;\n}\n";
  const std::string brisel = "a: 1;\nx: 1 + /* kept */ 2;\n";
  write("a.orm", ormel);
  write("b.bri", brisel);
  write("c.bri", "// stays\nx:1\n");
  RunResult run = fmt();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run),
            (Lines{"WARN  Left file unformatted: " + quoted("a.orm") + ": formatting would drop the comment on line 1",
                   "WARN  Left file unformatted: " + quoted("b.bri") + ": formatting would drop the comment on line 2",
                   "INFO  Formatted file: " + quoted("c.bri")}));
  EXPECT_EQ(read("a.orm"), ormel);
  EXPECT_EQ(read("b.bri"), brisel);
  EXPECT_EQ(read("c.bri"), "// stays\nx: 1;\n");
}

// A file changed in any way between its read and its write keeps what it now holds, whether
// it would have been replaced or written in place.
void FmtCommand::expect_changes_kept(Route route) {
  const bool in_place = route != Route::Replaced;
  constexpr gid_t kGroup = 4242;
  const fs::path victim = root_ / "victim.txt";
  write_whole(victim, "secret:1");
  const bool root_runs = ::geteuid() == 0;
  struct Case {
    const char* name;
    const char* walked;  // the path the walk found: the file, or a link to it
    std::function<void(const fs::path& file)> meanwhile;
    std::optional<std::string> after;  // what the file holds in the end; none: it is gone
    bool needs_root = false;  // a change the user cannot make
  } cases[] = {
      {"untouched", "f.bri", [](const fs::path&) {}, kBriselFormatted},
      {"saved in place", "f.bri", [](const fs::path& file) { write_whole(file, "x:12"); }, "x:12"},
      {"saved in place at the same size", "f.bri", [](const fs::path& file) { write_whole(file, "z:1"); }, "z:1"},
      {"saved at the same size, its modification time put back", "f.bri",
       [](const fs::path& file) {
         // Past the clock tick of the change time set when the file was made.
         std::this_thread::sleep_for(std::chrono::milliseconds(20));
         write_whole(file, "z:1");
         const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
         ::utimensat(AT_FDCWD, file.c_str(), past, 0);
       },
       "z:1"},
      {"made read-only", "f.bri", [](const fs::path& file) { ::chmod(file.c_str(), 0444); }, kBriselSource},
      {"made private", "f.bri", [](const fs::path& file) { ::chmod(file.c_str(), 0600); }, kBriselSource},
      {"given to another owner", "f.bri", [](const fs::path& file) { (void)::chown(file.c_str(), kNobody, kNobody); },
       kBriselSource, true},
      {"saved by a rename", "f.bri",
       [](const fs::path& file) {
         write_whole(file.string() + ".new", "x:1");
         fs::rename(file.string() + ".new", file);
       },
       "x:1"},
      {"removed", "f.bri", [](const fs::path& file) { fs::remove(file); }, std::nullopt},
      {"swapped for a link", "f.bri",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(victim, file);
       },
       "secret:1"},
      {"reached through a link, saved in place", "l.bri", [](const fs::path& file) { write_whole(file, "x:12"); },
       "x:12"},
      {"reached through a link, swapped for a link", "l.bri",
       [&](const fs::path& file) {
         fs::remove(file);
         fs::create_symlink(victim, file);
       },
       "secret:1"},
  };
  int index = 0;
  for (const Case& c : cases) {
    if (c.needs_root && (!root_runs || route == Route::InPlaceInReadOnlyFolder)) continue;
    const fs::path folder = root_ / ("case" + std::to_string(index++));
    const fs::path file = folder / "f.bri";
    write_whole(file, kBriselSource);
    if (route == Route::InPlaceAsGroupMember) {
      ASSERT_EQ(::chown(file.c_str(), 0, kGroup), 0) << c.name;
      ASSERT_EQ(::chmod(file.c_str(), 0664), 0) << c.name;
      ASSERT_EQ(::chmod(folder.c_str(), 0777), 0) << c.name;
    }
    if (route == Route::InPlaceInReadOnlyFolder && root_runs) {
      ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0) << c.name;
      ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0) << c.name;
    }
    // A time long past, so that a change made at once still shows in the modification time.
    const timespec past[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), past, 0), 0);
    fs::create_symlink("f.bri", folder / "l.bri");
    if (route == Route::InPlaceInReadOnlyFolder) {
      ASSERT_EQ(::chmod(folder.c_str(), 0555), 0) << c.name;
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);

    // The run walks the case's folder for the one name, as `tarn fmt NAME` there would.
    RunResult run = run_forked(
        [&] {
          switch (route) {
            case Route::Replaced:
              return format_one_file(c.walked, [&](const fs::path&) { c.meanwhile(file); });
            case Route::InPlaceAsGroupMember:
              if (!become_user(kNobody, kNobody, {kGroup}, true)) return 126;
              return format_one_file(c.walked, [&](const fs::path&) { as_root([&] { c.meanwhile(file); }); });
            case Route::InPlaceInReadOnlyFolder:
              if (root_runs && !become_user(kNobody, kNobody)) return 126;
              return format_one_file(c.walked, [&](const fs::path&) {
                ::chmod(folder.c_str(), 0755);
                c.meanwhile(file);
                ::chmod(folder.c_str(), 0555);
              });
          }
          return 125;
        },
        Launch{folder, {}, false, {}});
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(run.exit_code, 0) << c.name;
    const bool formatted = c.after == kBriselFormatted;
    const std::string walked = c.walked;
    const std::string record =
        formatted ? "INFO  Formatted file: \"" + walked + "\""
                  : "WARN  Left file unformatted: \"" + walked + "\": it changed while formatting";
    EXPECT_EQ(records(run), Lines{record}) << c.name;
    if (c.after) {
      EXPECT_EQ(read_whole(file), *c.after) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << c.name;
    }
    if (formatted) {
      struct stat after {};
      ASSERT_EQ(::stat(file.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino == before.st_ino, in_place) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(folder / "l.bri")) << c.name;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name == "f.bri" || name == "l.bri") << c.name << ": left behind " << name;
    }
  }
  EXPECT_EQ(read_whole(victim), "secret:1");
}

TEST_F(FmtCommand, FileChangedBetweenTheReadAndTheReplaceKeepsWhatItNowHolds) {
  expect_changes_kept(Route::Replaced);
}

TEST_F(FmtCommand, FileChangedBeforeAWriteInPlaceKeepsWhatItNowHolds) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can make a file that another user writes in place; the form in a read-only "
                    "folder runs without root";
  }
  if (!unprivileged_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to an unprivileged run";
  expect_changes_kept(Route::InPlaceAsGroupMember);
}

TEST_F(FmtCommand, FileChangedBeforeAWriteInPlaceInAReadOnlyFolderKeepsWhatItNowHolds) {
  if (!unprivileged_can_reach_tree()) GTEST_SKIP() << "the scratch tree is closed to an unprivileged run";
  expect_changes_kept(Route::InPlaceInReadOnlyFolder);
}

// The temporary file that takes a file's place is open to its owner alone while the new text is
// written into it, whatever the mode of the file it replaces: it gets that mode only once it
// holds the whole text. A thread waits for the folder's watch, set just before the replacement,
// to tell of the temporary file, and then follows its mode and size.
TEST_F(FmtCommand, TemporaryFileIsPrivateWhileItsTextIsWritten) {
  std::string text, formatted;
  for (int i = 0; i < 1000000; ++i) {
    text += "x:1;";
    formatted += kBriselFormatted;
  }
  const fs::path file = write("f.bri", text);
  // Where the thread comes too late to see the file before it holds the whole text, there is
  // nothing to judge: the run is tried again.
  constexpr int kNothingSeen = 3;
  for (int attempt = 0; attempt < 5; ++attempt) {
    write_whole(file, text);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    RunResult run = run_forked(
        [&] {
          const int watch = ::inotify_init1(IN_CLOEXEC);
          const int folder = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
          if (watch < 0 || folder < 0) return 126;
          size_t while_written = 0;  // looks at the file before it held the whole text
          std::optional<std::string> wider;
          std::thread watcher([&] {
            pollfd ready{watch, POLLIN, 0};
            alignas(inotify_event) char events[4096];
            // The watch is set only once the file is formatted, which under a sanitizer takes a while.
            if (::poll(&ready, 1, 120000) != 1 || ::read(watch, events, sizeof events) <= 0) return;
            const int temp = ::openat(folder, reinterpret_cast<const inotify_event*>(events)->name, O_RDONLY);
            if (temp < 0) return;
            // Until it takes another mode than 0600: the file's own, or one it had from the start.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            struct stat now {};
            while (::fstat(temp, &now) == 0 && std::chrono::steady_clock::now() < deadline) {
              const bool whole = static_cast<size_t>(now.st_size) == formatted.size();
              if (!whole) ++while_written;
              if ((now.st_mode & 07777) == 0600) continue;
              if (!whole) wider = fmt::format("mode {:o} at {} bytes", now.st_mode & 07777, now.st_size);
              break;
            }
            ::close(temp);
          });
          const int status = format_one_file("f.bri", [&](const fs::path&) {
            if (::inotify_add_watch(watch, root_.c_str(), IN_CREATE) < 0) ::_exit(126);
          });
          watcher.join();
          if (status != 0) return 125;
          if (wider) {
            std::printf("%s\n", wider->c_str());
            return 1;
          }
          return while_written > 0 ? 0 : kNothingSeen;
        },
        Launch{root_, {}, false, {}});
    ASSERT_TRUE(read_whole(file) == formatted) << "not formatted: " << run.err;
    if (run.exit_code == kNothingSeen) continue;
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return;
  }
  FAIL() << "the watcher never saw the temporary file before it held the whole text";
}

TEST_F(FmtCommand, LinkLeadingOutsideTheWalksFolderIsLeftAlone) {
  write("tree/in.bri", kBriselSource);
  write("tree/data/target.txt", kBriselSource);  // reached only through the link
  fs::create_symlink("data/target.txt", root_ / "tree" / "link_in.bri");
  write("outside.txt", kBriselSource);
  fs::create_symlink("../outside.txt", root_ / "tree" / "link_out.bri");
  const fs::path real_root = fs::canonical(root_);
  const std::string tree = "\"" + (real_root / "tree").string() + "\"";
  struct Case {
    const char* name;
    fs::path cwd;
    std::vector<std::string> args;
    Lines records;
    bool outside_formatted;
  } cases[] = {
      {"default patterns", root_ / "tree", {},
       Lines{"INFO  Formatted file: " + quoted("tree/in.bri"), "INFO  Formatted file: " + quoted("tree/link_in.bri"),
             "WARN  Left file unformatted: " + quoted("tree/link_out.bri") + ": it leads outside " + tree},
       false},
      {"pattern below the current folder", root_, {"tree/*.bri"},
       Lines{"INFO  Formatted file: \"tree/in.bri\"", "INFO  Formatted file: \"tree/link_in.bri\"",
             "WARN  Left file unformatted: \"tree/link_out.bri\": it leads outside " + tree},
       false},
      // The walk starts at the current folder here, and the link's file lies inside it.
      {"pattern starting with a wildcard", root_, {"*/link_out.bri"},
       Lines{"INFO  Formatted file: \"tree/link_out.bri\""}, true},
  };
  for (const Case& c : cases) {
    for (const char* name : {"tree/in.bri", "tree/data/target.txt", "outside.txt"}) write(name, kBriselSource);
    RunResult run = fmt(c.args, c.cwd);
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(records(run), c.records) << c.name;
    EXPECT_EQ(read("outside.txt"), c.outside_formatted ? kBriselFormatted : kBriselSource) << c.name;
    if (!c.outside_formatted) {
      EXPECT_EQ(read("tree/data/target.txt"), kBriselFormatted) << c.name;
    }
    EXPECT_TRUE(fs::is_symlink(root_ / "tree" / "link_in.bri")) << c.name;
    EXPECT_TRUE(fs::is_symlink(root_ / "tree" / "link_out.bri")) << c.name;
  }
}

TEST_F(FmtCommand, SetIdAndStickyBitsAreKeptWithThePermissionBits) {
  const mode_t modes[] = {04755, 02750, 01644, 06711, 0640};
  struct Run {
    const char* name;
    bool files_of_nobody;
    bool unprivileged;
  } runs[] = {
      {"own files", false, false},
      {"another user's files", true, false},
      {"as that user", true, true},
  };
  for (const Run& r : runs) {
    if (r.files_of_nobody && ::geteuid() != 0) continue;  // only root gives files away
    if (r.unprivileged && !unprivileged_can_reach_tree()) continue;
    std::vector<fs::path> files;
    for (mode_t mode : modes) {
      fs::path path = write("m" + std::to_string(files.size()) + ".bri", kBriselSource);
      if (r.files_of_nobody) {
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
      }
      ASSERT_EQ(::chmod(path.c_str(), mode), 0);
      files.push_back(path);
    }
    RunResult run = fmt({"m*.bri"}, {}, r.unprivileged);
    EXPECT_EQ(run.exit_code, 0) << r.name << "\n" << run.err;
    for (size_t i = 0; i < files.size(); ++i) {
      struct stat info {};
      ASSERT_EQ(::stat(files[i].c_str(), &info), 0);
      EXPECT_EQ(read_whole(files[i]), kBriselFormatted) << r.name << " " << std::oct << modes[i];
      EXPECT_EQ(info.st_mode & 07777, modes[i]) << r.name << " " << std::oct << modes[i];
      EXPECT_EQ(info.st_uid, r.files_of_nobody ? kNobody : ::geteuid()) << r.name;
    }
  }
}

// Nested 8,000 deep, a 128 KB file would print about 128 MB of indent; the run leaves it
// as it is and formats the files after it.
TEST_F(FmtCommand, FileWhoseLayoutPassesTheOutputLimitIsLeftAsItIs) {
  std::string deep;
  for (int i = 0; i < 8000; ++i) deep += "f: function() {";
  deep += "1" + std::string(8000, '}') + "\n";
  write("a.orm", deep);
  write("b.orm", kOrmelSource);
  RunResult run = fmt();
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run),
            (Lines{"WARN  Left file unformatted: " + quoted("a.orm") +
                       ": the formatted text would pass the limit of 67108864 bytes",
                   "INFO  Formatted file: " + quoted("b.orm")}));
  EXPECT_EQ(read("a.orm"), deep);
  EXPECT_EQ(read("b.orm"), kOrmelFormatted);
}

TEST_F(FmtCommand, PipeNamedLikeASourceIsRefusedNotWaitedOn) {
  ASSERT_EQ(::mkfifo((root_ / "p.bri").c_str(), 0666), 0);
  RunResult run = fmt({"p.bri"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(records(run), Lines{"WARN  Failed to read file: \"p.bri\""});
}

// Each folder that had a file replaced is synced after its last replacement, so that the renames
// outlast a crash: on one worker and on several, with files in nested folders and in the walk's
// folder.
TEST_F(FmtCommand, EveryFolderWithAReplacedFileIsSyncedAfterItsLastReplacement) {
  const std::map<std::string, int> files_in = {{".", 1}, {"a", 3}, {"a/b", 2}, {"c", 1}};
  for (const unsigned workers : {1u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    fs::remove_all(root_);
    fs::create_directories(root_ / "a/b");
    fs::create_directories(root_ / "c");
    for (const auto& [folder, count] : files_in) {
      for (int k = 0; k < count; ++k) write(folder + "/f" + std::to_string(k) + ".orm", kOrmelSource);
    }
    // Tells, for each folder synced, how many of its files held their formatted text when it was
    // last synced.
    const RunResult run = run_forked(
        [&] {
          std::map<std::string, int> formatted_at_last_sync;
          const fs::path root = fs::canonical(root_);
          folder_synced = [&](const fs::path& folder) {
            const std::string name = folder.lexically_relative(root).string();
            int formatted = 0;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
              // Not the temporary files of the writes ahead, which hold formatted text too.
              const bool source = entry.path().extension() == ".orm";
              formatted += source && read_whole(entry.path()) == kOrmelFormatted ? 1 : 0;
            }
            formatted_at_last_sync[name] = formatted;
          };
          const int status = cli::format_files(std::nullopt, workers);
          {
            const std::lock_guard<std::mutex> lock(folder_synced_mutex);
            folder_synced = nullptr;
          }
          for (const auto& [folder, formatted] : formatted_at_last_sync) {
            std::printf("%s: %d\n", folder.c_str(), formatted);
          }
          return status;
        },
        Launch{root_, {{"NO_COLOR", "1"}}, false, {}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    Lines expected;
    for (const auto& [folder, count] : files_in) expected.push_back(folder + ": " + std::to_string(count));
    EXPECT_EQ(lines_of(run.out), expected) << "the folders synced, and their files formatted at their last sync";
  }
}

// Many files in nested folders, formatted by one worker and by several: the same records in the
// same order, and a file that does not parse stops the run where it stands in the walk. The
// files before it are rewritten; it and every file after it keep their content and their inode,
// though the other workers have read and formatted some of them already.
TEST_F(FmtCommand, RunOnManyWorkersLogsAndWritesAsOneWorkerDoes) {
  struct File {
    std::string name;
    std::string text;
    std::string formatted;  // what a run that reaches it leaves in it
    std::string record;     // its record in such a run
  };
  // In the walk's order: every .orm file, then every .bri file, each folder's files before its
  // subfolder's. Sizes differ, so that the workers finish out of order.
  std::vector<File> files;
  for (const char* extension : {".orm", ".bri"}) {
    const bool ormel = std::string(extension) == ".orm";
    for (int folder = 0; folder < 4; ++folder) {
      for (int k = 0; k < 8; ++k) {
        const std::string name = "p" + std::to_string(folder) + "/" + (k < 6 ? "f" : "q/g") + std::to_string(k) +
                                 extension;
        std::string text, formatted;
        for (size_t n = 1 + (files.size() * 37) % 300; n > 0; --n) {
          text += ormel ? "y:2;\n" : "x:1;\n";
          formatted += ormel ? kOrmelFormatted : kBriselFormatted;
        }
        files.push_back({name, text, formatted, "INFO  Formatted file: " + quoted(name)});
      }
    }
  }
  files[5].text = files[5].formatted = "y: \"\xff\"\n";
  files[5].record = "WARN  Failed to read file: " + quoted(files[5].name);
  files[9].text = files[9].formatted = "if (c) { // why\n  x: 1;\n}\n";
  files[9].record = "WARN  Left file unformatted: " + quoted(files[9].name) +
                    ": formatting would drop the comment on line 1";

  const size_t kNoStop = files.size();
  for (size_t stop : {kNoStop, size_t{0}, size_t{20}, size_t{45}, files.size() - 1}) {
    std::optional<Lines> one_worker;
    for (unsigned workers : {1u, 3u, 8u}) {
      const std::string what = "stop at " + std::to_string(stop) + ", " + std::to_string(workers) + " workers";
      fs::remove_all(root_);
      fs::create_directories(root_);
      std::vector<std::string> texts;
      std::vector<ino_t> inodes;
      for (size_t i = 0; i < files.size(); ++i) {
        texts.push_back(i != stop ? files[i].text : files[i].name.ends_with(".orm") ? "y: (2;" : "x: (1;");
        write(files[i].name, texts[i]);
        struct stat info {};
        ASSERT_EQ(::stat((root_ / files[i].name).c_str(), &info), 0);
        inodes.push_back(info.st_ino);
      }

      RunResult run = run_forked([&] { return cli::format_files(std::nullopt, workers); }, Launch{root_, {}, false, {}});
      const Lines lines = records(run);
      if (stop == kNoStop) {
        EXPECT_EQ(run.exit_code, 0) << what;
      } else {
        EXPECT_NE(run.exit_code, 0) << what;
        ASSERT_FALSE(lines.empty()) << what;
        EXPECT_EQ(lines.back().rfind("Failed to format file: ParseExpr(", 0), 0u) << what << ": " << lines.back();
        EXPECT_NE(run.err.find(files[stop].name), std::string::npos) << what << ": the parser's report names the file";
      }
      Lines before;
      for (size_t i = 0; i < std::min(stop, files.size()); ++i) before.push_back(files[i].record);
      ASSERT_GE(lines.size(), before.size()) << what;
      EXPECT_EQ(Lines(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(before.size())), before) << what;
      if (stop == kNoStop) {
        EXPECT_EQ(lines.size(), before.size()) << what;
      }
      if (one_worker) {
        EXPECT_EQ(lines, *one_worker) << what;
      } else {
        one_worker = lines;
      }

      for (size_t i = 0; i < files.size(); ++i) {
        const std::string content = read(files[i].name);
        if (i < stop) {
          EXPECT_EQ(content, files[i].formatted) << what << ": " << files[i].name;
          continue;
        }
        struct stat info {};
        ASSERT_EQ(::stat((root_ / files[i].name).c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, inodes[i]) << what << ": " << files[i].name << " was replaced";
        EXPECT_EQ(content, texts[i]) << what << ": " << files[i].name;
      }
      EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root_), fs::recursive_directory_iterator()),
                static_cast<ptrdiff_t>(files.size() + 8))
          << what << ": the files and the folders, nothing left behind";
    }
  }
}

}  // namespace
}  // namespace tarn::testing
