// A switch made on a copy. The copy is an unnamed file in the file's
// directory that shares the file's extents (a clone); the copy alone is
// rewritten compressed or uncompressed, while the file keeps its own extents
// untouched. A switch that is to last swaps the copy's extents into the file
// at once, under a lease that excludes every other open; any other switch
// drops the copy, which frees what only it referenced, and leaves the file
// exactly as it was: its extents, data, times, flags and property.
#include "fs/linux/layer.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// The copy of the thread's working file, while it has one.
static thread_local WorkingFile copyOfWorkingFile = {};

// An unnamed file in the directory that holds the file, for this process
// alone, with the file's own no-copy-on-write flag rather than the
// directory's: btrfs clones only between files that agree on it.
static int MakeUnnamedFileBeside(const WorkingFile* file) {
  int directoryFd = -1;
  const char* name = nullptr;
  if (!HoldDirectoryOf(file->name, &directoryFd, &name)) return -1;
  int fd = openat(directoryFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    RecordError(errno);  // EOPNOTSUPP, EISDIR: no unnamed files here; EACCES
    return -1;
  }
  int flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0) {
    flags &= ~FS_NOCOW_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  return fd;
}

int MakeCopy(WorkingFile* file) {
  if (!ReadSummaryOf(file)) return 0;
  int fd = MakeUnnamedFileBeside(file);
  if (fd < 0) return 0;
  struct stat status;
  if (ioctl(fd, FICLONE, file->fd) != 0 || fstat(fd, &status) != 0) {
    RecordError(errno);  // EINVAL, EOPNOTSUPP, EXDEV: no clone between these two
    close(fd);
    return 0;
  }
  WorkingFile* copy = &copyOfWorkingFile;
  ReleaseExtentList(&copy->extents);
  *copy = WorkingFile{};
  copy->fd = fd;
  copy->inode = status.st_ino;
  copy->size = file->size;
  copy->blockSize = file->blockSize;
  copy->spareRoom = file->spareRoom;
  copy->methodChosen = file->methodChosen;
  copy->method = file->method;
  file->copy = copy;
  return 1;
}

void DropCopy(WorkingFile* file) {
  WorkingFile* copy = file->copy;
  if (copy == nullptr) return;
  // The last reference to an unnamed file: its extents are freed with it.
  close(copy->fd);
  ReleaseExtentList(&copy->extents);
  *copy = WorkingFile{};
  file->copy = nullptr;
}

int IsLeaseBroken(const WorkingFile* file) {
  // While a writer's open breaks the read lease, the kernel reports the
  // lease it is to become: none.
  return fcntl(file->fd, F_GETLEASE) != F_RDLCK;
}

// Whether two lists name the same extents at the same places of the file.
static int AreSameExtents(const ExtentList* left, const ExtentList* right) {
  if (left->count != right->count) return 0;
  for (size_t i = 0; i < left->count; i++) {
    const DiskExtent* a = &left->extents[i];
    const DiskExtent* b = &right->extents[i];
    if (a->address != b->address || a->generation != b->generation ||
        a->fileOffset != b->fileOffset || a->fileBytes != b->fileBytes)
      return 0;
  }
  return 1;
}

// Whether every item of the file points into an extent of the copy.
static int HoldsCopysExtents(const ExtentList* fileExtents, const ExtentList* copyExtents) {
  if (fileExtents->count != copyExtents->count) return 0;
  for (size_t i = 0; i < fileExtents->count; i++)
    if (fileExtents->extents[i].address != copyExtents->extents[i].address) return 0;
  return 1;
}

// Opens the file for writing in place of its read-only descriptor, and
// takes a write lease on it, which the kernel grants only while no other
// descriptor of any process has the file open. Nonzero when held; 0 with
// the last error set, the file then open as before with its read lease, or
// not open at all where even that could not be had again.
static int TakeWriteLease(WorkingFile* file) {
  char ownView[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  snprintf(ownView, sizeof ownView, "/proc/self/fd/%d", file->fd);
  // The read lease is given up first: this process's own open for writing
  // would break it. A writer that gets in meanwhile keeps the write lease
  // off, or changes the extents, which the swap then finds.
  fcntl(file->fd, F_SETLEASE, F_UNLCK);
  int writable = open(ownView, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (writable < 0) {
    RecordError(errno == ETXTBSY || errno == EWOULDBLOCK ? EAGAIN : errno);  // in use
    return 0;
  }
  close(file->fd);
  file->fd = writable;
  if (fcntl(writable, F_SETLEASE, F_WRLCK) != 0) {
    RecordError(EAGAIN);  // another process has the file open
    return 0;
  }
  return 1;
}

// Whether the file is still as the copy took it: its dirty data written
// back, the same size and the same extents (any write since moves them).
static int IsAsCopied(WorkingFile* file) {
  struct statx status;
  if (!WaitForExtents(file->fd) || statx(file->fd, "", AT_EMPTY_PATH, STATX_SIZE, &status) != 0 ||
      status.stx_size != file->size) {
    RecordError(EAGAIN);  // written meanwhile
    return 0;
  }
  ExtentSummary summary;
  ExtentList extents = {nullptr, 0, 0};
  int same = ReadExtentSummary(file->fd, file->inode, file->size, &summary, &extents) &&
             AreSameExtents(&extents, &file->extents);
  ReleaseExtentList(&extents);
  if (!same) RecordError(EAGAIN);  // written meanwhile
  return same;
}

// Gives the file the copy's extents, its times put back: the clone moves
// the modification and change times, and only the change time stays moved.
static int CloneCopyIntoFile(WorkingFile* file) {
  struct statx times;
  if (statx(file->fd, "", AT_EMPTY_PATH, STATX_ATIME | STATX_MTIME, &times) != 0) {
    RecordError(errno);
    return 0;
  }
  file_clone_range range;
  memset(&range, 0, sizeof range);
  range.src_fd = file->copy->fd;  // its whole length: the file's size
  if (ioctl(file->fd, FICLONERANGE, &range) != 0) {
    RecordError(errno);  // ENOSPC: no room for the items
    return 0;
  }
  struct timespec kept[2] = {{times.stx_atime.tv_sec, times.stx_atime.tv_nsec},
                             {times.stx_mtime.tv_sec, times.stx_mtime.tv_nsec}};
  futimens(file->fd, kept);
  return 1;
}

// Measures the file after the swap: it must hold the copy's extents alone.
static int HoldsCopy(WorkingFile* file) {
  file->summaryUpToDate = 0;
  if (!WaitForExtents(file->fd) || !ReadSummaryOf(file) || !ReadSummaryOf(file->copy)) return 0;
  return HoldsCopysExtents(&file->extents, &file->copy->extents) &&
         SizeOnDiskOf(&file->summary) == SizeOnDiskOf(&file->copy->summary);
}

int SwapCopyIn(WorkingFile* file, int compressed) {
  if (IsLeaseBroken(file)) {
    RecordError(EAGAIN);  // a writer is waiting for the file
    return 0;
  }
  if (!TakeWriteLease(file) || !IsAsCopied(file)) return 0;
  // The property first: where it can't be set, the file stays as it is; and
  // once the extents are swapped, nothing is left to fail.
  PropertyBefore before;
  int propertySet = compressed ? KeepCompressionForLaterWrites(file->fd, &file->method, &before)
                               : StoreLaterWritesUncompressed(file->fd, &before);
  if (!propertySet) return 0;
  if (!CloneCopyIntoFile(file)) {
    DWORD error = GetLastError();
    PutPropertyBack(file->fd, &before);
    RestoreError(error);
    return 0;
  }
  if (!HoldsCopy(file)) {
    RecordError(EIO);  // the kernel reported a clone that it did not make
    return 0;
  }
  return 1;
}
