// A switch made on a copy. The copy is an unnamed file in the file's
// directory that shares the file's extents (a clone); the copy alone is
// rewritten compressed or uncompressed, while the file keeps its own extents
// untouched. A switch that is to last hands the copy's extents over to the file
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
#include <sys/sysmacros.h>
#include <sys/xattr.h>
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

// The thread's last copy, emptied, kept for the next file of the same
// subvolume (device): an unnamed file made and removed for every file would
// change the subvolume's tree four times more than one emptied and refilled.
// Its device and inode numbers stay its own.
static thread_local int emptyCopyFd = -1;
static thread_local dev_t emptyCopyDevice = 0;
static thread_local uint64_t emptyCopyInode = 0;

static void CloseEmptyCopy(void) {
  if (emptyCopyFd >= 0) close(emptyCopyFd);
  emptyCopyFd = -1;
}

void ReleaseKeptBetweenFiles(void) { CloseEmptyCopy(); }

// An empty unnamed file on the subvolume of the file: the thread's last
// copy, *madeAnew then cleared, or one made now. Its descriptor, or -1 with
// the last error set.
static int TakeEmptyCopy(const WorkingFile* file, dev_t device, int* madeAnew) {
  *madeAnew = 1;
  if (emptyCopyFd >= 0 && emptyCopyDevice == device) {
    int fd = emptyCopyFd;
    emptyCopyFd = -1;
    *madeAnew = 0;
    return fd;
  }
  CloseEmptyCopy();
  return MakeUnnamedFileBeside(file);
}

int MakeCopy(WorkingFile* file) {
  if (!ReadSummaryOf(file)) return 0;
  int madeAnew = 0;
  dev_t device = makedev(file->statusAtOpen.stx_dev_major, file->statusAtOpen.stx_dev_minor);
  int fd = TakeEmptyCopy(file, device, &madeAnew);
  if (fd < 0) return 0;
  struct stat status;
  status.st_dev = emptyCopyDevice;
  status.st_ino = emptyCopyInode;
  if (ioctl(fd, FICLONE, file->fd) != 0 || (madeAnew && fstat(fd, &status) != 0)) {
    RecordError(errno);  // EINVAL, EOPNOTSUPP, EXDEV: no clone between these two
    close(fd);
    return 0;
  }
  WorkingFile* copy = &copyOfWorkingFile;
  ReleaseExtentList(&copy->extents);
  *copy = WorkingFile{};
  copy->fd = fd;
  copy->device = status.st_dev;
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
  // Emptied, the copy references no extent any more; kept for the next file.
  // btrfs marks a file some of whose data did not compress not to be
  // compressed, and kernels may heed the mark over a rewrite's request: it
  // is taken off. A copy whose every byte the rewrite stored compressed,
  // as its summary read it last, was not marked. Closed, the last reference
  // to an unnamed file, it is removed.
  int whollyCompressed = copy->summaryUpToDate && copy->summary.compressedLogicalBytes > 0 &&
                         copy->summary.compressedLogicalBytes == copy->summary.bytesWithData;
  int flags = 0;
  int keep = ftruncate(copy->fd, 0) == 0 && emptyCopyFd < 0 &&
             (whollyCompressed || ioctl(copy->fd, FS_IOC_GETFLAGS, &flags) == 0);
  if (keep && (flags & FS_NOCOMP_FL) != 0) {
    flags &= ~FS_NOCOMP_FL;
    keep = ioctl(copy->fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  if (keep) {
    emptyCopyFd = copy->fd;
    emptyCopyDevice = copy->device;
    emptyCopyInode = copy->inode;
  } else {
    close(copy->fd);
  }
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
// Both lists are sorted by address; a deduplication may cut the file's
// items otherwise than the copy's, so each item is looked for by address.
static int HoldsCopysExtents(const ExtentList* fileExtents, const ExtentList* copyExtents) {
  size_t at = 0;
  for (size_t i = 0; i < fileExtents->count; i++) {
    uint64_t address = fileExtents->extents[i].address;
    while (at < copyExtents->count && copyExtents->extents[at].address < address) at++;
    if (at == copyExtents->count || copyExtents->extents[at].address != address) return 0;
  }
  return 1;
}

static void WriteOwnView(int fd, char* path, size_t room) {
  snprintf(path, room, "/proc/self/fd/%d", fd);
}

// Puts fd in place of the file's descriptor, under the same number: the
// engine holds that number as the file's handle. The old descriptor is
// closed. Nonzero when done; 0 with the last error set.
static int ReplaceDescriptor(WorkingFile* file, int fd) {
  int replaced = dup3(fd, file->fd, O_CLOEXEC) >= 0;
  if (!replaced) RecordError(errno);
  close(fd);
  return replaced;
}

// Opens the file for writing in place of its read-only descriptor, and
// takes a write lease on it, which the kernel grants only while no other
// descriptor of any process has the file open. 1 when held; -1 where
// another process has the file open (its descriptor then read-only or
// write-only, without a lease); 0 with the last error set otherwise.
static int TakeWriteLease(WorkingFile* file) {
  char ownView[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  WriteOwnView(file->fd, ownView, sizeof ownView);
  // The read lease is given up first: this process's own open for writing
  // would break it. A writer that gets in meanwhile keeps the write lease
  // off, or changes the extents, which the hand-over then finds.
  fcntl(file->fd, F_SETLEASE, F_UNLCK);
  int writable = open(ownView, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (writable < 0) {
    // ETXTBSY: a program being run; EWOULDBLOCK: another process's lease
    int inUse = errno == ETXTBSY || errno == EWOULDBLOCK;
    RecordError(inUse ? EAGAIN : errno);
    return inUse ? -1 : 0;
  }
  if (!ReplaceDescriptor(file, writable)) return 0;
  if (fcntl(file->fd, F_SETLEASE, F_WRLCK) != 0) {
    RecordError(EAGAIN);  // another process has the file open
    return -1;
  }
  return 1;
}

// Back to a read-only descriptor of the file with a read lease, which the
// kernel refuses while another process has the file open for writing.
// Nonzero when held; 0 with the last error set.
static int TakeReadLeaseAgain(WorkingFile* file) {
  if ((fcntl(file->fd, F_GETFL) & O_ACCMODE) != O_RDONLY) {
    char ownView[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
    WriteOwnView(file->fd, ownView, sizeof ownView);
    int readable = open(ownView, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (readable < 0) {
      RecordError(errno == EWOULDBLOCK ? EAGAIN : errno);
      return 0;
    }
    if (!ReplaceDescriptor(file, readable)) return 0;
  }
  if (fcntl(file->fd, F_SETLEASE, F_RDLCK) != 0) {
    RecordError(EAGAIN);  // another process writes to the file
    return 0;
  }
  return 1;
}

// Whether the file is still as the copy took it: its dirty data written
// back, the same size and the same extents (any write since moves them);
// under the write lease of a clone, also still without the privileges that
// the clone would take away: file capabilities, set-user-ID and
// set-group-ID.
static int IsAsCopied(WorkingFile* file, LeaseHeld lease) {
  struct statx status;
  if (!WaitForExtents(file->fd) ||
      statx(file->fd, "", AT_EMPTY_PATH, STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME,
            &status) != 0 ||
      status.stx_size != file->size) {
    RecordError(EAGAIN);  // written meanwhile
    return 0;
  }
  ExtentSummary summary;
  ExtentList extents = {nullptr, 0, 0};
  InodeFacts facts;
  int same = ReadExtentSummary(file->fd, file->inode, file->size, &summary, &extents, &facts) &&
             AreSameExtents(&extents, &file->extents) &&
             !(lease == kUnderWriteLease &&
               (facts.hasCapabilities || (status.stx_mode & (S_ISUID | S_ISGID)) != 0));
  ReleaseExtentList(&extents);
  if (!same) {
    RecordError(EAGAIN);  // written meanwhile
    return 0;
  }
  // As the mark records them.
  file->facts = facts;
  file->timesAsCopied[0] = {status.stx_atime.tv_sec, status.stx_atime.tv_nsec};
  file->timesAsCopied[1] = {status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec};
  return 1;
}

// Whether the file's extents are those of placesAsCopied, read afresh.
static int HoldsPlaces(WorkingFile* file, uint64_t places) {
  file->summaryUpToDate = 0;
  return ReadSummaryOf(file) && DigestOfExtentPlaces(&file->extents) == places;
}

// How often a clone that failed is asked, where it failed part way: the
// commit between two attempts frees what the items replaced held.
static const int kCloneAttempts = 2;

// Gives the file the copy's extents, with the times that the mark recorded
// put back whatever the clone did: it moves the modification and change
// times with each item, and only the change time stays moved. Nonzero when
// the kernel made the whole clone; 0 with the last error set, the file then
// holding the copy's extents for a part, or none where placesAsCopied
// still describes it.
static int CloneCopyIntoFile(WorkingFile* file, uint64_t placesAsCopied) {
  file_clone_range range;
  memset(&range, 0, sizeof range);
  range.src_fd = file->copy->fd;  // its whole length: the file's size
  int failure = 0;
  for (int attempt = 1; attempt <= kCloneAttempts; attempt++) {
    failure = ioctl(file->fd, FICLONERANGE, &range) == 0 ? 0 : errno;
    // ENOSPC, EDQUOT: no room for the items
    if (failure == 0 || HoldsPlaces(file, placesAsCopied)) break;
    CommitVolume(file->fd);
  }
  PutMarkedTimesBack(file);
  if (failure != 0) RecordError(failure);
  return failure == 0;
}

// Measures the file after the hand-over: it must hold the copy's extents alone.
// Under a write lease nothing is left to write back: no other descriptor is
// open, and the clone writes no data. Under a read lease a writer may have
// got in after the kernel's lease-break time.
static int HoldsCopy(WorkingFile* file, LeaseHeld lease) {
  file->summaryUpToDate = 0;
  if ((lease == kUnderReadLease && !WaitForExtents(file->fd)) || !ReadSummaryOf(file) ||
      !ReadSummaryOf(file->copy))
    return 0;
  return HoldsCopysExtents(&file->extents, &file->copy->extents) &&
         SizeOnDiskOf(&file->summary) == SizeOnDiskOf(&file->copy->summary);
}

// Sets the property that goes with the copy's extents, stored the way given,
// and notes in before what it was.
static int SetPropertyOfCopy(WorkingFile* file, SwitchWay way, PropertyBefore* before) {
  return way == kCompressed ? KeepCompressionForLaterWrites(file->fd, &file->method, before)
                            : StoreLaterWritesUncompressed(file->fd, before);
}

// A file that other processes only read (a library in use) takes its copy's
// extents by deduplication instead: the kernel compares the two files'
// data as it goes, needs no descriptor open for writing, moves no time
// stamp, and the readers go on reading the same data. It reads both files
// through, so only files up to this size are given it (a writer that comes
// meanwhile waits for one piece, and the pieces done are given back).
static const uint64_t kMostBytesDeduplicated = 64 << 20;
// How often, in all, the kernel's FIDEDUPERANGE calls for one range may be
// answered with EAGAIN or EINTR (the kernel gave way to other work) and asked
// again before the range counts as failed.
static const int kRetriesAfterKernelGaveWay = 3;
// The most that the kernel deduplicates in one call.
static const uint64_t kDeduplicatedPiece = 16 << 20;

// Has the file to reference, from offset on for length bytes, the extents
// of the file open on from, whose data there must be the same. Nonzero when
// it does; 0 with the last error set.
static int DeduplicateRange(int from, int to, uint64_t offset, uint64_t length) {
  alignas(file_dedupe_range)
      uint8_t storage[sizeof(file_dedupe_range) + sizeof(file_dedupe_range_info)];
  file_dedupe_range* range = reinterpret_cast<file_dedupe_range*>(storage);
  int retries = 0;
  while (length > 0) {
    memset(storage, 0, sizeof storage);
    range->src_offset = offset;
    range->src_length = length < kDeduplicatedPiece ? length : kDeduplicatedPiece;
    range->dest_count = 1;
    range->info[0].dest_fd = to;
    range->info[0].dest_offset = offset;
    if (ioctl(from, FIDEDUPERANGE, range) != 0) {
      // EAGAIN, EINTR: the kernel gave way to other work; asked again.
      if ((errno == EAGAIN || errno == EINTR) && ++retries <= kRetriesAfterKernelGaveWay) continue;
      RecordError(errno);
      return 0;
    }
    uint64_t done = range->info[0].bytes_deduped;
    if (range->info[0].status != FILE_DEDUPE_RANGE_SAME || done == 0) {
      RecordError(EAGAIN);  // written meanwhile
      return 0;
    }
    offset += done;
    length = done < length ? length - done : 0;
  }
  return 1;
}

// After a switch that did not happen: where the file holds its own extents
// again, as they were when copied, its property goes back and its mark
// goes. Otherwise the mark stays for the next run, which finishes what a
// clone or deduplication cut off, as it does after a kill: also a file whose
// open found a mark, since placesAsCopied were not the file's own then.
static void LeaveAsBeforeSwitch(WorkingFile* file, uint64_t placesAsCopied,
                                const PropertyBefore* before) {
  if (placesAsCopied != file->mark.placesBefore || !HoldsPlaces(file, placesAsCopied)) return;
  PutPropertyBack(file->fd, before);
  RemoveSwitchMark(file);
}

static int DeduplicateCopyIn(WorkingFile* file, SwitchWay way) {
  if (file->size > kMostBytesDeduplicated || !TakeReadLeaseAgain(file) ||
      !IsAsCopied(file, kUnderReadLease)) {
    RecordError(EAGAIN);  // in use
    return 0;
  }
  // The file's own extents, kept by a clone of their own, to give them back
  // should the deduplication stop part way.
  int original = MakeUnnamedFileBeside(file);
  if (original < 0) return 0;
  if (ioctl(original, FICLONE, file->fd) != 0) {
    RecordError(errno);
    close(original);
    return 0;
  }
  uint64_t placesAsCopied = DigestOfExtentPlaces(&file->extents);
  PropertyBefore before;
  if (!WriteSwitchMark(file, &file->extents, way, kUnderReadLease)) {
    close(original);
    return 0;
  }
  if (!SetPropertyOfCopy(file, way, &before)) {
    DWORD error = GetLastError();
    LeaveAsBeforeSwitch(file, placesAsCopied, &before);
    RestoreError(error);
    close(original);
    return 0;
  }
  // A piece at a time, so that a writer or an interrupt waits for one only.
  uint64_t done = 0;
  while (done < file->size && !IsLeaseBroken(file) && InterruptSignal() == 0) {
    uint64_t piece =
        file->size - done < kDeduplicatedPiece ? file->size - done : kDeduplicatedPiece;
    if (!DeduplicateRange(file->copy->fd, file->fd, done, piece)) break;
    done += piece;
  }
  int deduplicated = done == file->size;
  if (!deduplicated) {
    DWORD error = GetLastError();
    DeduplicateRange(original, file->fd, 0, done);
    LeaveAsBeforeSwitch(file, placesAsCopied, &before);
    RestoreError(error != 0 ? error : ERROR_SHARING_VIOLATION);
  }
  close(original);
  return deduplicated;
}

// How often a whole deduplication of the copy into the file is made, the
// first included, while each is refused as in use and no writer waits for the
// file: on a busy machine the kernel refused the read lease or the
// deduplication now and then for no process of the test's.
static const int kAttemptsWhileInUse = 3;

static int DeduplicateCopyInPatiently(WorkingFile* file, SwitchWay way) {
  for (int attempt = 1;; attempt++) {
    if (DeduplicateCopyIn(file, way)) {
      if (!HoldsCopy(file, kUnderReadLease)) return 0;
      RemoveSwitchMark(file);
      return 1;
    }
    if (attempt == kAttemptsWhileInUse || GetLastError() != ERROR_SHARING_VIOLATION ||
        InterruptSignal() != 0 || file->size > kMostBytesDeduplicated)
      return 0;
    usleep(10000);
  }
}

// Whether the file carries privileges that a write takes away, as its open
// and its summary found it; a clone is made only after IsAsCopied has found
// none once more.
static int HasPrivileges(const WorkingFile* file) {
  return (file->statusAtOpen.stx_mode & (S_ISUID | S_ISGID)) != 0 || file->facts.hasCapabilities;
}

int HandCopyOver(WorkingFile* file, SwitchWay way) {
  if (IsLeaseBroken(file)) {
    RecordError(EAGAIN);  // a writer is waiting for the file
    return 0;
  }
  // A clone into a file drops its file capabilities (security.capability),
  // and its set-user-ID and set-group-ID bits for a process without
  // CAP_FSETID, as any write does; a deduplication drops nothing.
  if (HasPrivileges(file)) return DeduplicateCopyInPatiently(file, way);
  int writeLease = TakeWriteLease(file);
  if (writeLease < 0) return DeduplicateCopyInPatiently(file, way);
  if (writeLease == 0 || !IsAsCopied(file, kUnderWriteLease)) return 0;
  // The mark first, on disk: from here on, a cut at any moment leaves the
  // file for the next run to put right. Then the property: where it can't
  // be set, the file stays as it is.
  uint64_t placesAsCopied = DigestOfExtentPlaces(&file->extents);
  if (!WriteSwitchMark(file, &file->extents, way, kUnderWriteLease)) return 0;
  PropertyBefore before;
  if (!SetPropertyOfCopy(file, way, &before) || !CloneCopyIntoFile(file, placesAsCopied)) {
    DWORD error = GetLastError();
    LeaveAsBeforeSwitch(file, placesAsCopied, &before);
    RestoreError(error);
    return 0;
  }
  if (!HoldsCopy(file, kUnderWriteLease)) {
    RecordError(EIO);  // the kernel reported a clone that it did not make
    return 0;
  }
  RemoveSwitchMark(file);
  return 1;
}
