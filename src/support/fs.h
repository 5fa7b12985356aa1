// Whole-file reads, whole-file writes (crash-safe or in place), folders with their parents,
// and the existence test.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tarn::fs {

// Writes all of `bytes` to `fd`, again after an interruption by a signal; returns 0, or the
// errno of the write that failed. Async-signal-safe.
int write_all(int fd, std::string_view bytes);

// Whether the path's metadata can be read, following symbolic links. Any failure (missing,
// a folder on the way that cannot be searched, a dangling link) reads as absent.
bool path_exists(const std::filesystem::path& path);

// Reads `fd` from its offset to its end, handing the bytes to `take` a piece at a time, and
// stops early, as at the end, once `take` returns false. A read interrupted by a signal is
// tried again. Returns 0, or the errno of the read that failed.
int read_pieces(int fd, const std::function<bool(std::string_view)>& take);

// Reads the file whole into `out`. Returns an empty error code on success.
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// Writes `bytes` as the whole of the file at `path`, which is created (0666 minus the umask)
// or truncated first. Not crash-safe: for files that every run writes afresh.
std::error_code write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces the file at `path` by `bytes` so that readers see either the old or the new
// contents, never a mixture: the bytes go to a temporary file in the same folder, are
// flushed to disk, and the temporary file is renamed over `path`.
//
// `mode` is the widest set of permission bits the file may have afterwards. A new file
// gets 0666 minus the umask, limited to `mode`; an existing file keeps its own bits,
// limited to `mode` (so 0600 tightens a file that was readable by others, 0777 keeps whatever
// permission bits it had, and 07777 its set-ID and sticky bits too where the process may set
// them), and its owner and group where the process may set them. When `path` is a
// symbolic link, the file it points to is replaced.
std::error_code write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode = 0777);

// Replaces a file that was read before, as write_file_atomic does, with `read` what fstat told
// of the descriptor it was read through. The new file gets all that the old one has but its
// text: owner, group, mode bits (set-ID and sticky bits included) and every extended attribute,
// POSIX ACLs among them. Where the process cannot give it all of these, or may not create a file
// in the folder, the text is written into the file itself (which keeps its inode and so its
// hard links too), with space for it taken before the first byte is written.
// Just before the rename, or the write in place, `path` must still name that same file (a
// symbolic link in its last component is not followed) as the read saw it: the same size,
// modification and change times, mode, owner and group. Otherwise the file is left as it now
// is, nothing is left behind, and `changed` is set. `path` is replaced itself, never the target
// of a link.
std::error_code replace_read_file(const std::filesystem::path& path, std::string_view bytes, const struct stat& read,
                                  bool& changed);

// Whether `relative`, joined to a folder, names something inside that folder: it is not
// absolute, has no ".." component and holds no NUL byte. For names that come from outside
// (a manifest's dependencies, an import text) and become path components.
bool stays_inside(std::string_view relative);

// Creates `path` and its missing parents. Folders created here get 0777 minus the umask,
// limited to `mode`; with `tighten`, an existing `path` loses the bits outside `mode`.
// A folder (or a link to one) that exists already is accepted. Otherwise the error is that of
// the mkdir of the folder that could not be made: anything else standing in its place (a
// regular file, a dangling link) gives EEXIST, a file in the place of one of its parents
// ENOTDIR.
std::error_code create_directories(const std::filesystem::path& path, mode_t mode = 0777,
                                   bool tighten = false);

}  // namespace tarn::fs
