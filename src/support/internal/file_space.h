// The calls through which a write in place looks where a file's blocks lie, sets disk space
// aside, writes, cuts the file back and flushes it, for a test to stand in for a file system that
// cannot set space aside or that fails one of these.
#pragma once

#include <sys/types.h>

struct fiemap;

namespace tarn::fs::internal {

// ioctl(FS_IOC_FIEMAP) unless a test sets another: where the blocks of a file on XFS lie, and
// whether another file shares them.
using MapExtentsCall = int (*)(int fd, fiemap* map);
extern MapExtentsCall map_extents;

// fallocate(2) unless a test sets another.
using AllocateCall = int (*)(int fd, int mode, off_t offset, off_t length);
extern AllocateCall allocate;

// pwrite(2) unless a test sets another: every write of the new text, and of the old one put back.
using WriteAtCall = ssize_t (*)(int fd, const void* bytes, size_t size, off_t offset);
extern WriteAtCall write_at;

// ftruncate(2) unless a test sets another: the cut to a shorter new text, and back to the old size.
using CutCall = int (*)(int fd, off_t length);
extern CutCall cut;

// fsync(2) unless a test sets another: the flush of the new text, and of the old one put back.
using FlushCall = int (*)(int fd);
extern FlushCall flush;

}  // namespace tarn::fs::internal
