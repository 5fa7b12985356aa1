// Paths in and out of package archives: links that lead outside the package are not packed,
// and the "./" entries of archives made from inside a folder unpack in place.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "archive_fixture.h"
#include "pkg/download.h"
#include "pkg_harness.h"

namespace tarn::pkg::testing {
namespace {

// The entries of a gzip tar archive: path to contents ("<dir>" for folders).
std::map<std::string, std::string> archive_entries(const stdfs::path& path) {
  std::map<std::string, std::string> entries;
  struct archive* reader = archive_read_new();
  archive_read_support_filter_gzip(reader);
  archive_read_support_format_tar(reader);
  // The block size is how much libarchive reads at a time. On failure the test is marked failed
  // but still gets an empty map, so later lookups fail as mismatches and do not crash. The reader
  // has to be freed here because this path returns early.
  if (archive_read_open_filename(reader, path.c_str(), 65536) != ARCHIVE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    archive_read_free(reader);
    return entries;
  }
  struct archive_entry* entry = nullptr;
  // Reading stops at the end of the archive or at the first header that is not ARCHIVE_OK, so a
  // damaged archive gives only the entries before the damage.
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    std::string contents;
    // Folders get the "<dir>" marker. Every other kind goes through the data branch, which yields
    // an empty string for an entry that carries no data, such as a link.
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      contents = "<dir>";
    } else {
      char buffer[4096];
      la_ssize_t n = 0;
      // archive_read_data returns the byte count, 0 at the end of the entry or a negative code on
      // error; the loop stops on either of the last two.
      while ((n = archive_read_data(reader, buffer, sizeof buffer)) > 0) {
        contents.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // A path that appears twice keeps the contents of its last entry.
    entries[archive_entry_pathname(entry)] = contents;
  }
  archive_read_free(reader);
  return entries;
}

TEST_F(PkgBinaryTest, PackLeavesOutLinksToOutsideThePackage) {
  // This config holds a token that must never reach the archive; src/link.orm links to it below.
  write_whole(home_ / "_config" / "tarnrc.json", R"({"@default/":{"token":"secret-token"}})");
  write_whole(root_ / "elsewhere" / "key.txt", "private key");
  write_whole(project_ / "tarn.json", R"({"name":"util","version":"1.0.0"})");
  write_whole(project_ / "README.md", "# util\n");
  write_whole(project_ / "src" / "a.orm", "a: 1\n");
  write_whole(project_ / ".tarninclude", "cfg/*\nlinked/*\n");
  stdfs::create_symlink(home_ / "_config" / "tarnrc.json", project_ / "src" / "link.orm");
  // A relative link that stays inside the package; it is expected to be packed with README.md's
  // contents.
  stdfs::create_symlink("../README.md", project_ / "src" / "inner.orm");
  // A folder link out of the package. The file under it is reported by its path through the link,
  // "linked/key.txt".
  stdfs::create_directory_symlink(root_ / "elsewhere", project_ / "linked");

  RunResult run = tarn({"pack"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("WARN  not packing \"src/link.orm\": it is a link to a place outside the package folder"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("WARN  not packing \"linked/key.txt\""), std::string::npos) << run.err;
  auto entries = archive_entries(project_ / "util-1.0.0.tgz");
  EXPECT_EQ(entries.count("src/link.orm"), 0u);
  EXPECT_EQ(entries.count("linked/key.txt"), 0u);
  EXPECT_EQ(entries["src/inner.orm"], "# util\n");  // a link inside is packed as its file
  EXPECT_EQ(entries["src/a.orm"], "a: 1\n");
  // Every entry is scanned so that neither outside file turns up under any name, including through
  // the inner link.
  for (const auto& [path, contents] : entries) {
    EXPECT_EQ(contents.find("secret-token"), std::string::npos) << path;
    EXPECT_EQ(contents.find("private key"), std::string::npos) << path;
  }
}

TEST_F(PkgBinaryTest, PackWarnsOfEachNameThatIsNotUtf8) {
  write_whole(project_ / "tarn.json", R"({"name":"util","version":"1.0.0"})");
  write_whole(project_ / "src" / "a.orm", "a: 1\n");
  write_whole(project_ / "src" / "b\xff.orm", "b: 1\n");
  // Here the invalid byte is in the folder name. The warning names the folder "cfg/c\xe9", not the
  // file inside it.
  write_whole(project_ / "cfg" / "c\xe9" / "d.json", "{}");
  // A second pattern meeting the same name does not repeat the warning.
  write_whole(project_ / ".tarninclude", "src/*.orm\n");

  RunResult run = tarn({"pack"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The log shows the invalid byte as a \x escape. Each warning must appear exactly once: a second
  // search that starts just past the first hit must fail.
  for (const std::string warning : {"WARN  not packing \"src/b\\xff.orm\": its name is not valid UTF-8\n",
                                    "WARN  not packing \"cfg/c\\xe9\": its name is not valid UTF-8\n"}) {
    const std::size_t at = run.err.find(warning);
    EXPECT_NE(at, std::string::npos) << warning << run.err;
    EXPECT_EQ(run.err.find(warning, at + 1), std::string::npos) << warning << run.err;
  }
  auto entries = archive_entries(project_ / "util-1.0.0.tgz");
  // Only tarn.json and src/a.orm are packed. The two invalid names are left out, and so is
  // .tarninclude, which its own pattern does not match.
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["src/a.orm"], "a: 1\n");
  EXPECT_EQ(entries["tarn.json"], R"({"name":"util","version":"1.0.0"})");
}

TEST(ArchivePaths, DotEntriesNameThePackageFolder) {
  ScratchDir scratch("tarn-dot");
  // As `tar -C dir -czf x.tgz .` writes it.
  make_tgz(scratch.path() / "dot.tgz",
           {{"./", 'd'}, {"./src/", 'd'}, {"./src/a.orm", 'f', "a: 1\n"}, {"./tarn.json", 'f', "{}"}, {".", 'd'}});
  // The entries "./" and "." both name the destination itself, so "./src/a.orm" unpacks to
  // dest/src/a.orm.
  ASSERT_TRUE(unpack_archive(scratch.path() / "dot.tgz", scratch.path() / "dest"));
  EXPECT_EQ(read_whole(scratch.path() / "dest" / "src" / "a.orm"), "a: 1\n");
  EXPECT_EQ(read_whole(scratch.path() / "dest" / "tarn.json"), "{}");

  // A regular file named "." or "./." would replace the destination folder, so unpacking fails
  // with a message naming the entry.
  for (const char* path : {".", "./."}) {
    make_tgz(scratch.path() / "file.tgz", {{path, 'f', "x"}});
    auto unpacked = unpack_archive(scratch.path() / "file.tgz", scratch.path() / "other");
    ASSERT_FALSE(unpacked) << path;
    EXPECT_EQ(unpacked.error().message, std::string("refusing to unpack '") + path +
                                            "': a file cannot take the place of the package folder");
  }
  // Both paths climb above the destination once normalized: "./a/../../x" goes into a, back out,
  // then out of dest. They must be refused, and nothing may appear at up/x, where either would
  // land.
  for (const char* path : {"./../x", "./a/../../x"}) {
    make_tgz(scratch.path() / "up.tgz", {{path, 'f', "x"}});
    EXPECT_FALSE(unpack_archive(scratch.path() / "up.tgz", scratch.path() / "up" / "dest")) << path;
    EXPECT_FALSE(stdfs::exists(scratch.path() / "up" / "x")) << path;
  }
}

}  // namespace
}  // namespace tarn::pkg::testing
