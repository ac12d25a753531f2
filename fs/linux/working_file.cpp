// The file a thread is working on: opened once with a read lease, measured,
// switched, and released when the walk is done with it.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// An empty name: the thread holds no file.
static thread_local WorkingFile workingFile = {};

static HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

static int DescriptorOf(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// A writer's open makes the kernel tell the lease holder with SIGIO, whose
// default action ends the process. The lease is given up as soon as the
// file's switch is over, so the notice itself is not needed.
static void IgnoreLeaseBreaks(void) {
  static const int ignoring = (signal(SIGIO, SIG_IGN), 1);
  (void)ignoring;
}

static int OpenWithLease(const char* fileName, WorkingFile* file) {
  struct stat found;
  int fd = OpenRegularFile(fileName, &found);
  if (fd < 0) return 0;
  // The name may lead to another file than the search listed for it: one
  // renamed over it since, perhaps one that another worker has in hand.
  uint64_t listedInode = 0;
  if (FindListedInode(fileName, &listedInode) && listedInode != found.st_ino) {
    close(fd);
    RecordError(ENOENT);  // the file listed is gone
    return 0;
  }
  IgnoreLeaseBreaks();
  if (fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    RecordError(errno);  // EAGAIN: another process has the file open for writing
    close(fd);
    return 0;
  }
  // Looked at once the lease holds, so that no writer changes it meanwhile;
  // and the name may have been given to another file since it was looked up.
  // Also what the file's stamp and its mount's compression take from it.
  struct statx& status = file->statusAtOpen;
  const unsigned int kStatusAtOpen =
      STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_MNT_ID;
  if (statx(fd, "", AT_EMPTY_PATH, kStatusAtOpen, &status) != 0 || !S_ISREG(status.stx_mode) ||
      status.stx_ino != found.st_ino) {
    close(fd);
    RecordError(ENOENT);  // replaced by another file: the one looked up is gone
    return 0;
  }
  file->lockedFromOtherRuns = 0;
  if (!LockFromOtherRuns(file, &status)) {
    close(fd);
    return 0;
  }
  // Written back before anything is measured: data not yet on disk has no
  // extent item, and a rewrite would pass it over.
  if (!FindSharedExtents(fd, &file->sharesExtents)) {
    UnlockFromOtherRuns(file);
    close(fd);
    return 0;
  }
  file->fd = fd;
  file->roomHeld = 0;
  file->spareRoom = 0;
  file->statusAtOpenUnchanged = 1;
  file->inode = status.stx_ino;
  file->size = status.stx_size;
  file->blockSize = status.stx_blksize;
  file->summaryUpToDate = 0;
  file->switchedOnByThisRun = 0;
  file->methodChosen = 0;
  file->marked = 0;
  file->finishedCutSwitch = 0;
  file->releaseFailed = 0;
  // An immutable or append-only file refuses every change of its own, and a
  // rewrite must not go where its owner forbade changes.
  file->immutableOrAppendOnly =
      (status.stx_attributes & (STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND)) != 0;
  return 1;
}

static void CloseWorkingFile(WorkingFile* file) {
  DropCopy(file);
  GiveRoomBack(file->name, file);
  UnlockFromOtherRuns(file);
  close(file->fd);  // gives up the lease
  ReleaseExtentList(&file->extents);
  file->fd = -1;
  file->name[0] = '\0';
}

WorkingFile* OpenWorkingFile(const char* fileName) {
  WorkingFile* file = WorkingFileNamed(fileName);
  if (file != nullptr) return file;
  file = &workingFile;
  if (file->name[0] != '\0') {
    // The engine names no other file before it has released the one in work
    // (fs/filesystem.h). Where it does, the file in work is given up as it
    // was, its switch not made to last.
    assert(!"a call on another file while one is in work on this thread");
    if (file->switchedOnByThisRun) UndoCompression(file);
    CloseWorkingFile(file);
  }
  size_t length = strlen(fileName);
  if (length >= sizeof file->name) {
    RecordError(ENAMETOOLONG);
    return nullptr;
  }
  if (!OpenWithLease(fileName, file)) return nullptr;
  memcpy(file->name, fileName, length + 1);
  if (!ActOnSwitchMark(file)) {
    DWORD error = GetLastError();
    CloseWorkingFile(file);
    RestoreError(error);
    return nullptr;
  }
  return file;
}

WorkingFile* WorkingFileNamed(const char* fileName) {
  WorkingFile* file = &workingFile;
  return file->name[0] != '\0' && strcmp(file->name, fileName) == 0 ? file : nullptr;
}

WorkingFile* WorkingFileOf(HANDLE handle) {
  WorkingFile* file = &workingFile;
  return file->name[0] != '\0' && file->fd == DescriptorOf(handle) ? file : nullptr;
}

int ReadSummaryOf(WorkingFile* file) {
  if (file->summaryUpToDate) return 1;
  file->summaryUpToDate = ReadExtentSummary(file->fd, file->inode, file->size, &file->summary,
                                            &file->extents, &file->facts);
  return file->summaryUpToDate;
}

int QueryFinishedSwitch(const char* fileName, int* compressed, double* roomBefore,
                        double* roomAfter) {
  WorkingFile* file = WorkingFileNamed(fileName);
  if (file == nullptr || !file->finishedCutSwitch || !ReadSummaryOf(file)) return 0;
  *compressed = IsStoredCompressed(file);
  *roomBefore = static_cast<double>(file->roomBeforeFinish);
  *roomAfter = static_cast<double>(DiskBytesHeldBy(&file->extents));
  return 1;
}

int IsStoredCompressed(const WorkingFile* file) { return file->summary.compressedLogicalBytes > 0; }

// A compression that the walk kept: the file takes its copy's extents, or,
// rewritten in place, the property that compresses its later writes too.
static int MakeCompressionLast(WorkingFile* file) {
  if (!file->switchedOnByThisRun) return 1;
  if (file->copy != nullptr) return HandCopyOver(file, kCompressed);
  PropertyBefore before;
  return KeepCompressionForLaterWrites(file->fd, &file->method, &before);
}

int MakeSwitchLastAndRelease(const char* fileName) {
  WorkingFile* file = WorkingFileNamed(fileName);
  if (file == nullptr) {
    GiveRoomBack(fileName, nullptr);  // its turn for room, if it took none
    return 1;
  }
  // The engine undoes a switch that could not be made to last and releases
  // the file once more; however that went, the second release gives the
  // file up as it was.
  if (file->releaseFailed) {
    int undone = !file->switchedOnByThisRun || UndoCompression(file);
    CloseWorkingFile(file);
    return undone;
  }
  if (!MakeCompressionLast(file)) {
    file->releaseFailed = 1;
    return 0;
  }
  CloseWorkingFile(file);
  return 1;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE) {
  // Only reading an existing file is provided. btrfs switches compression on
  // a descriptor opened for reading, so a switch never needs write access
  // here: a request for it comes after a switch was denied, and is denied
  // as well.
  if (desiredAccess != GENERIC_READ || creationDisposition != OPEN_EXISTING) {
    RecordError(creationDisposition == OPEN_EXISTING ? EACCES : EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  WorkingFile* file = OpenWorkingFile(fileName);
  return file == nullptr ? INVALID_HANDLE_VALUE : HandleOf(file->fd);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  WorkingFile* working = WorkingFileOf(file);
  if (working == nullptr) {
    RecordError(EBADF);
    return INVALID_FILE_SIZE;
  }
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(working->size >> 32);
  ClearError();
  return static_cast<DWORD>(working->size);
}

BOOL CloseHandle(HANDLE object) {
  // The working file stays open until the walk releases it.
  if (WorkingFileOf(object) != nullptr) return 1;
  RecordError(EBADF);
  return 0;
}
