// One worker at a time on each file, in this run and across runs. Read
// leases are shared, so two workers that reach one file by two names, or two
// runs at once (a nightly job overlapping a slow earlier one), would both
// switch it and count it twice. The files that this run's workers hold are
// kept in one table; and each is locked against other runs by a byte of one
// lock file that every run opens: an open-file-description lock taken without
// waiting, which the kernel gives up when the run ends however it ends.
// Nothing is locked on the user's file itself, so the user's own programs
// never meet the lock.
#include "fs/linux/layer.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static const char kRunLockFile[] = "/run/zoplex.lock";

static int runLockFd = -1;
static std::once_flag runLockOpened;

static void OpenRunLock(void) {
  // Made on first use and never written; where it can't be had (no /run),
  // runs go without the lock.
  runLockFd = open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
}

// A file held by a worker of this run. The lock of one description is this
// whole run's: a byte stays locked while any file held maps to it, so that
// one worker's release never drops another's lock, and two files of this run
// that share a byte never keep each other out.
struct HeldFile {
  uint64_t device;
  uint64_t inode;
  off_t lockByte;
  int held;
};
static std::mutex heldFilesLock;
// A file for each worker, and one for the walk's thread.
static HeldFile heldFiles[kMostWorkers + 1];

// The byte that stands for a file: from its device and inode numbers, the
// same in every run. Two files may share a byte; one of them is then passed
// over while the other is in another run's hands.
static off_t LockByteOf(const struct statx* status) {
  uint64_t key = status->stx_ino;
  key = key * 0x9E3779B97F4A7C15ull ^ status->stx_dev_major;
  key = key * 0x9E3779B97F4A7C15ull ^ status->stx_dev_minor;
  key = key * 0x9E3779B97F4A7C15ull;
  return static_cast<off_t>(key >> 2);  // a positive offset
}

static int SetLock(off_t byte, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(runLockFd, F_OFD_SETLK, &lock);
}

static int IsByteHeld(off_t byte) {
  for (const HeldFile& other : heldFiles)
    if (other.held && other.lockByte == byte) return 1;
  return 0;
}

static HeldFile* FreeEntry(void) {
  for (HeldFile& entry : heldFiles)
    if (!entry.held) return &entry;
  return nullptr;
}

int LockFromOtherRuns(WorkingFile* file, const struct statx* status) {
  std::call_once(runLockOpened, OpenRunLock);
  uint64_t device = makedev(status->stx_dev_major, status->stx_dev_minor);
  off_t byte = LockByteOf(status);
  std::lock_guard<std::mutex> lock(heldFilesLock);
  for (const HeldFile& other : heldFiles) {
    if (other.held && other.device == device && other.inode == status->stx_ino) {
      RecordError(EAGAIN);  // another worker of this run holds it by another name
      return 0;
    }
  }
  HeldFile* entry = FreeEntry();
  if (entry == nullptr) {
    RecordError(EAGAIN);  // more files held at once than threads that work on files
    return 0;
  }
  if (runLockFd >= 0 && !IsByteHeld(byte) && SetLock(byte, F_WRLCK) != 0) {
    // EAGAIN: another run holds the file, and it is passed over
    RecordError(errno == EACCES ? EAGAIN : errno);
    return 0;
  }
  *entry = HeldFile{device, status->stx_ino, byte, 1};
  file->heldPlace = static_cast<int>(entry - heldFiles);
  file->lockedFromOtherRuns = 1;
  return 1;
}

void UnlockFromOtherRuns(WorkingFile* file) {
  if (!file->lockedFromOtherRuns) return;
  std::lock_guard<std::mutex> lock(heldFilesLock);
  HeldFile* entry = &heldFiles[file->heldPlace];
  entry->held = 0;
  file->lockedFromOtherRuns = 0;
  if (runLockFd >= 0 && !IsByteHeld(entry->lockByte)) SetLock(entry->lockByte, F_UNLCK);
}
