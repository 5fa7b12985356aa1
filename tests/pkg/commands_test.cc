// Runs of the real tarn binary in a scratch package folder with a scratch TARNPATH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg_harness.h"

namespace tarn::pkg::testing {
namespace {

// The exact text init writes when every answer is empty. It has two-space indents, empty strings,
// a git repository with an empty url, type ormel, and a trailing newline. The default name is the
// folder's name, as the My_Lib refusal case shows.
constexpr const char* kInitManifest =
    "{\n  \"name\": \"my-lib\",\n  \"version\": \"0.0.1\",\n  \"description\": \"\",\n  \"author\": \"\",\n"
    "  \"repository\": {\n    \"type\": \"git\",\n    \"url\": \"\"\n  },\n  \"type\": \"ormel\",\n"
    "  \"dependencies\": {},\n  \"publishConfig\": null\n}\n";

// Prefixes every line with four spaces and ends it with "\n". For example, "a\nb" becomes "    a\n
// b\n". A final newline in the input adds no empty line, because the loop stops at the end of the
// text, and empty input gives an empty string.
std::string indent(const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = std::min(text.find('\n', start), text.size());
    out += "    " + text.substr(start, end - start) + "\n";
    start = end + 1;
  }
  return out;
}

TEST_F(PkgBinaryTest, InitWithEmptyAnswersWritesTheFourEntries) {
  // Six empty lines: five take the default of each question, and the last accepts the "Is this
  // OK?" prompt, whose default is YES.
  RunResult run = tarn({"init"}, "\n\n\n\n\n\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(read_whole(project_ / "tarn.json"), kInitManifest);
  EXPECT_EQ(read_whole(project_ / "README.md"), "# my-lib\n\n- author: \n");
  EXPECT_EQ(read_whole(project_ / "tarn_index.json"), "{}");
  EXPECT_TRUE(stdfs::is_directory(project_ / "src"));
  // The log previews the manifest without its final newline, each line indented. The prompts run
  // together on one line because the piped answers are not echoed.
  std::string manifest = kInitManifest;
  manifest.pop_back();
  EXPECT_EQ(run.err,
            "package name: (my-lib) description: author: git repository: package type: (ormel) "
            "INFO  About to write to tarn.json\nINFO  \n" +
                indent(manifest) + "Is this OK? (YES/no) ");
}

TEST_F(PkgBinaryTest, InitAnswersAreTrimmedAndUsed) {
  // The name comes padded with spaces and ends in "\r\n"; both must be trimmed. "Yes" confirms.
  RunResult run = tarn({"init"}, "  @acme/util \r\nA lib\nAnn\nhttps://g/x\nbrisel\nYes\n");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string manifest = read_whole(project_ / "tarn.json");
  EXPECT_NE(manifest.find("\"name\": \"@acme/util\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"url\": \"https://g/x\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"type\": \"brisel\""), std::string::npos) << manifest;
  EXPECT_EQ(read_whole(project_ / "README.md"), "# @acme/util\n\n- author: Ann\n");
}

TEST_F(PkgBinaryTest, InitRefusalsWriteNothing) {
  // folder is the package folder created for the case, whose name is the default package name.
  // log_tail is what stderr must end with.
  struct Case {
    const char* folder;
    const char* input;
    int exit_code;
    const char* log_tail;
  } cases[] = {
      {"My_Lib", "\n", 1, "package name: (My_Lib) ERROR pkg error: only allows lower cases(a-z) and hyphen(-) as the package name\n"},
      {"my-lib", "\n\n\n\nOrmel\n", 1, "ERROR pkg error: only support ormel or brisel package type\n"},
      {"my-lib", "\n\n\n\n\nno\n", 0, "Is this OK? (YES/no) "},
      // An answer that is not UTF-8 stops the command with one line and no "pkg error".
      {"my-lib", "\xFF\n", 1, "package name: (my-lib) Failed to read input: stream did not contain valid UTF-8\n"},
      {"my-lib", "\n\n\xC3\n", 1, "author: Failed to read input: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    // Each case uses its own fresh folder under root_. The emptiness check at the end reads that
    // folder, so a refused init, or a "no" that still exits 0, must leave it untouched.
    project_ = root_ / c.folder;
    stdfs::create_directories(project_);
    RunResult run = tarn({"init"}, c.input);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.folder << run.err;
    // ends_with is used because earlier prompts come before the line under test.
    EXPECT_TRUE(run.err.ends_with(c.log_tail)) << run.err;
    EXPECT_TRUE(stdfs::is_empty(project_)) << c.folder;
  }
}

// Without TARNPATH and without any home directory, the commands that need the tool home stop
// with one line before they do anything else.
TEST_F(PkgBinaryTest, CommandsThatNeedTheToolHomeStopWithoutOne) {
  if (!tarn::testing::can_run_without_home()) GTEST_SKIP() << "needs root and a user id without a home";
  const std::vector<std::vector<std::string>> commands = {
      {"install", "--global", "util"}, {"config", "registry=http://localhost:1/"}, {"search", "util"}};
  for (const std::vector<std::string>& command : commands) {
    // The argument list is built by hand, not through tarn(), so that launch_without_home can
    // supply the environment; the subcommand goes after "pkg".
    std::vector<std::string> argv = {TARN_BIN, "pkg"};
    argv.insert(argv.end(), command.begin(), command.end());
    const RunResult run =
        tarn::testing::run_process(argv, tarn::testing::launch_without_home(project_, {{"NO_COLOR", "1"}}));
    // Exit code 127 is taken to mean the binary could not be started as that user, so the test
    // skips instead of failing.
    if (run.exit_code == 127) GTEST_SKIP() << "tarn is out of reach of the user without a home";
    EXPECT_EQ(run.exit_code, 1) << command[0];
    EXPECT_EQ(run.err, "Failed to determine home directory\n") << command[0];
    EXPECT_EQ(run.out, "") << command[0];
  }
}

TEST_F(PkgBinaryTest, InitOverwriteNeedsYes) {
  struct Case {
    const char* answer;
    bool overwrites;
  } cases[] = {{"YES", true}, {"yes", true}, {"y", false}, {"", false}};
  for (const Case& c : cases) {
    write_whole(project_ / "tarn.json", "old\n");
    RunResult run = tarn({"init"}, std::string("\n\n\n\n\n") + c.answer + "\n\n");
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("tarn.json already exists, overwrite: (yes/No) "), std::string::npos);
    // An overwritten file equals kInitManifest exactly; a kept one still reads "old\n". The exit
    // code is 0 either way.
    EXPECT_EQ(read_whole(project_ / "tarn.json") == kInitManifest, c.overwrites) << c.answer;
  }
}

TEST_F(PkgBinaryTest, ConfigTexts) {
  stdfs::path file = home_ / "_config" / "tarnrc.json";
  RunResult run = tarn({"config", "registry=http://r/a=b", "user=bob", "registry", "--scope", "acme"});
  // The texts that could be applied are; the refused ones make the command fail, each told once.
  ASSERT_EQ(run.exit_code, 1) << run.err;
  // The log shows the valid field applied and persisted before the errors for the refused
  // arguments, each reported once.
  EXPECT_EQ(run.err,
            "INFO  update 'registry' of tarnrc.json\nINFO  persist update to tarnrc.json\n"
            "ERROR unknown config field: user\nINFO  allowed config fields: token, registry\n"
            "ERROR requires '=' to separate field and value\n");
  // The file lists all three fields of the scope, including user, even though config cannot set
  // it; it is written with mode 0600.
  EXPECT_EQ(read_whole(file),
            "{\n  \"@acme/\": {\n    \"registry\": \"http://r/a=b\",\n    \"token\": \"\",\n    \"user\": \"\"\n  }\n}");
  struct stat info {};
  ::stat(file.c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // An empty value clears the token. Without --scope it goes to "@default/", next to the existing
  // "@acme/" entry.
  run = tarn({"config", "token="});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "INFO  Empty value for token, removing existing value\nINFO  persist update to tarnrc.json\n");
  EXPECT_NE(read_whole(file).find("\"@default/\": {\n    \"registry\": \"\",\n    \"token\": \"\",\n    \"user\": \"\"\n  }"),
            std::string::npos);

  // Only unknown fields: nothing is created.
  stdfs::remove_all(home_);
  // With only unknown fields the command fails before creating the home folder.
  run = tarn({"config", "user=bob"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ERROR unknown config field: user\nINFO  allowed config fields: token, registry\n");
  EXPECT_FALSE(stdfs::exists(home_));

  // "My" is normalized to "@My/" and then refused for its capital letter.
  run = tarn({"config", "token=x", "--scope", "My"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ERROR pkg error: only allows lower cases(a-z) and hyphen(-) as the scope name\n");

  // A file that is not a JSON map stops the command with the parser's message, and the file is
  // left as it was.
  write_whole(file, "[]");
  run = tarn({"config", "token=x"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "ERROR pkg error: invalid type: sequence, expected a map at line 1 column 2\n");
  EXPECT_EQ(read_whole(file), "[]");
}

TEST_F(PkgBinaryTest, VersionBumpsAndKeepsTheManifestWhenItCannot) {
  write_whole(project_ / "tarn.json", kInitManifest);
  // A minor bump goes from 0.0.1 to 0.1.0. The rest of the manifest comes back byte for byte,
  // because kInitManifest is already in the layout tarn writes.
  RunResult run = tarn({"version", "minor"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "INFO  roll up version\nINFO  from - 0.0.1\nINFO  to   - 0.1.0\n");
  std::string expected = kInitManifest;
  // The version string is 5 characters, so exactly "0.0.1" is replaced.
  expected.replace(expected.find("0.0.1"), 5, "0.1.0");
  EXPECT_EQ(read_whole(project_ / "tarn.json"), expected);

  // A two-part version cannot be bumped; the command fails and leaves the file unchanged.
  const std::string short_version = "{\"name\": \"a\", \"version\": \"1.2\"}";
  write_whole(project_ / "tarn.json", short_version);
  run = tarn({"version", "patch"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ERROR pkg error: version '1.2' needs three dot-separated parts"), std::string::npos) << run.err;
  EXPECT_EQ(read_whole(project_ / "tarn.json"), short_version);
}

TEST_F(PkgBinaryTest, ManifestRequiredCommandsWithoutManifest) {
  // A missing manifest is a failure: `tarn pkg publish && deploy` must stop there.
  for (std::vector<std::string> command :
       {std::vector<std::string>{"version", "patch"}, {"uninstall"}, {"pack"}, {"publish"}}) {
    RunResult run = tarn(command);
    EXPECT_EQ(run.exit_code, 1) << command[0];
    EXPECT_EQ(run.err, "ERROR tarn.json not found\n") << command[0];
  }
  RunResult install = tarn({"install", "util"});
  EXPECT_EQ(install.exit_code, 1);
  EXPECT_EQ(install.err, "ERROR tarn.json not found, use 'tarn pkg init' to init the package first\n");
  EXPECT_TRUE(stdfs::is_empty(project_));
}

TEST_F(PkgBinaryTest, UninstallRemovesDependenciesAndPrunesTheIndex) {
  write_whole(project_ / "tarn.json",
              R"({"name": "app", "version": "1.0.0", "dependencies": {"@acme/util": "1.0.0", "keep": "2.0.0"}})");
  write_whole(project_ / "tarn_index.json",
              R"({"@acme/util": {"dependencies": {"only-util": "1"}}, "only-util": {},
                  "keep": {"dependencies": {"shared": "1"}}, "shared": {"v": 1}, "stray": {}})");
  // A name that is no dependency fails the command, and the others are still removed.
  RunResult run = tarn({"uninstall", "@acme/util@1.0.0", "nope"});
  // "nope" makes the command fail, but the dependency that does exist is still removed.
  ASSERT_EQ(run.exit_code, 1) << run.err;
  EXPECT_EQ(run.err, "INFO  remove @acme/util from dependencies\nERROR 'nope' not found in dependencies\n");
  // The manifest is rewritten with every field present, filling in defaults: an empty description
  // and author, a null repository and an empty type.
  EXPECT_EQ(read_whole(project_ / "tarn.json"),
            "{\n  \"name\": \"app\",\n  \"version\": \"1.0.0\",\n  \"description\": \"\",\n  \"author\": \"\",\n"
            "  \"repository\": null,\n  \"type\": \"\",\n  \"dependencies\": {\n    \"keep\": \"2.0.0\"\n  },\n"
            "  \"publishConfig\": null\n}\n");
  // Entries no longer reachable from the remaining dependencies are dropped: @acme/util, only-util
  // and stray. keep and shared, which keep uses, remain.
  EXPECT_EQ(read_whole(project_ / "tarn_index.json"),
            "{\n  \"keep\": {\n    \"dependencies\": {\n      \"shared\": \"1\"\n    }\n  },\n"
            "  \"shared\": {\n    \"v\": 1\n  }\n}");

  const std::string before = read_whole(project_ / "tarn.json");
  // A name that cannot be parsed fails the whole command before any change, so even keep stays.
  // With "nope" above, the valid names were still removed.
  run = tarn({"uninstall", "keep", "Bad_Name"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.ends_with("ERROR pkg error: failed to parse package name - Bad_Name\n")) << run.err;
  EXPECT_EQ(read_whole(project_ / "tarn.json"), before);

  // Removing keep also drops shared, its only user, which leaves an empty index.
  run = tarn({"uninstall", "keep"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "INFO  remove keep from dependencies\n");
  EXPECT_EQ(read_whole(project_ / "tarn_index.json"), "{}");
}

TEST_F(PkgBinaryTest, PathPrintsTheSourceFolder) {
  RunResult run = tarn({"path"});
  EXPECT_EQ(run.exit_code, 0);
  // The printed path is the canonical project folder plus "src", even though src does not exist.
  // The check below shows that nothing is created.
  EXPECT_EQ(run.out, (stdfs::canonical(project_) / "src").string() + "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(stdfs::is_empty(project_));

  run = tarn({"adduser"});
  EXPECT_EQ(run.err, "INFO  Create your account at the registry website\n");
}

TEST_F(PkgBinaryTest, PackWritesTheListedEntriesReadableByTar) {
  write_whole(project_ / "tarn.json", R"({"name": "@acme/util", "version": "1.0.0"})");
  write_whole(project_ / "tarn_index.json", "{}");
  write_whole(project_ / "README.md", "# util\n");
  write_whole(project_ / "src" / "a.orm", std::string(100, 'x'));
  write_whole(project_ / "src" / "lib" / "inner.orm", "y");
  write_whole(project_ / "docs" / "guide.md", "g");
  write_whole(project_ / "LICENSE", "MIT");
  write_whole(root_ / "outside.txt", "secret");
  // The patterns cover a duplicate, a blank line, "  LICENSE  \r" that must be trimmed, two paths
  // outside the package that get warnings, and "[", which is ignored without a warning.
  write_whole(project_ / ".tarninclude", "docs/*\n\n  LICENSE  \r\ndocs/*\n../outside.txt\n/etc/hostname\n[\n");

  RunResult run = tarn({"pack"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  RunResult listing = run_program({"/bin/tar", "-tzf", "util-1.0.0.tgz"}, project_, {}, "");
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  // tar lists the entries sorted. The folder src/lib gets its own entry, while src does not.
  EXPECT_EQ(listing.out,
            "LICENSE\nREADME.md\ndocs/guide.md\nsrc/a.orm\nsrc/lib/\ntarn.json\ntarn_index.json\n");

  auto size = [&](const char* path) { return std::to_string(stdfs::file_size(project_ / path)); };
  std::uintmax_t folder = 0;
  struct stat info {};
  ::stat((project_ / "src" / "lib").c_str(), &info);
  // A folder's row shows the st_size that stat reports for it, so the expected value is read the
  // same way.
  folder = static_cast<std::uintmax_t>(info.st_size);
  // The total of the rows: LICENSE 3, README.md 7, docs/guide.md 1, src/a.orm 100, the folder's
  // st_size, tarn.json's size and tarn_index.json 2.
  std::uintmax_t unpacked = 3 + 7 + 1 + 100 + folder + stdfs::file_size(project_ / "tarn.json") + 2;
  auto row = [](std::string bytes, std::string path) {
    // The byte count is right-aligned in 10 columns and the path padded to 30. For example, "3"
    // gets 9 leading spaces.
    return "INFO  " + std::string(10 - bytes.size(), ' ') + bytes + " | " + path + std::string(30 - path.size(), ' ') + "\n";
  };
  EXPECT_EQ(run.err,
            "INFO  \xF0\x9F\x93\xA6  util@1.0.0\n"
            "WARN  ignoring .tarninclude pattern \"../outside.txt\": it reaches outside the package folder\n"
            "WARN  ignoring .tarninclude pattern \"/etc/hostname\": it reaches outside the package folder\n"
            "INFO  === Tarball Contents === \n" +
                row("3", "LICENSE") + row("7", "README.md") + row("1", "docs/guide.md") + row("100", "src/a.orm") +
                row(std::to_string(folder), "src/lib") + row(size("tarn.json"), "tarn.json") +
                row("2", "tarn_index.json") +
                "INFO  === Tarball Details === \nINFO  filename:      util-1.0.0.tgz\nINFO  package size:  " +
                size("util-1.0.0.tgz") + "\nINFO  unpacked size: " + std::to_string(unpacked) +
                "\nINFO  total files:   7\n");

  // The gzip header carries no time and the "unknown" system byte.
  std::string archive = read_whole(project_ / "util-1.0.0.tgz");
  EXPECT_EQ(archive.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));

  // A second run replaces the archive and does not pack the first one into it.
  write_whole(project_ / ".tarninclude", "*\n");
  run = tarn({"pack"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  listing = run_program({"/bin/tar", "-tzf", "util-1.0.0.tgz"}, project_, {}, "");
  // "*" matches everything in the folder, yet the archive being written is not listed inside
  // itself.
  EXPECT_EQ(listing.out.find("util-1.0.0.tgz"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find(".tarninclude\n"), std::string::npos) << listing.out;
}

}  // namespace
}  // namespace tarn::pkg::testing
