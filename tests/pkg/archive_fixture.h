// Gzip tar archives written entry by entry, for tests that serve or unpack packages.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/run_process.h"

namespace tarn::pkg::testing {

// One archive entry to write: a file (with contents), a folder, or a symbolic link.
struct Entry {
  Entry(std::string entry_path, char entry_kind = 'f', std::string contents = "")
      : path(std::move(entry_path)), kind(entry_kind), data(std::move(contents)) {}

  std::string path;
  char kind = 'f';  // f, d, l (link to `data`), c (character device)
  std::string data;
};

inline std::string make_tgz(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, path.c_str());
  for (const Entry& item : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_perm(entry, item.kind == 'd' ? 0755 : 0644);
    if (item.kind == 'f') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
    } else if (item.kind == 'd') {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (item.kind == 'l') {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, item.data.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdev(entry, makedev(1, 3));
    }
    archive_write_header(writer, entry);
    if (item.kind == 'f') archive_write_data(writer, item.data.data(), item.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return tarn::testing::read_whole(path);
}

}  // namespace tarn::pkg::testing
