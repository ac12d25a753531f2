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

// Each thread locks through a description of the lock file of its own, made
// on first use and never written: the kernel then keeps two threads' locks
// apart as it keeps two runs', and a lock is taken and given back without
// any lock of this process held. Where the file can't be had (no /run), runs
// go without the lock.
static thread_local int runLockFd = -2;  // -2 until opened, -1 where it can't be

static int ThreadRunLock(void) {
  if (runLockFd == -2)
    runLockFd = open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  return runLockFd;
}

// A file held by a worker of this run, so that two workers that reach one
// file by two names never both work on it, lock file or not.
struct HeldFile {
  uint64_t device;
  uint64_t inode;
  int held;
};
static std::mutex heldFilesLock;
// A file for each worker, and one for the walk's thread.
static HeldFile heldFiles[kMostWorkers + 1];

// The byte that stands for a file: from its device and inode numbers, the
// same in every run. Two files may share a byte; one of them is then passed
// over while the other is in the hands of another run or another thread.
static off_t LockByteOf(const struct statx* status) {
  uint64_t key = status->stx_ino;
  key = key * 0x9E3779B97F4A7C15ull ^ status->stx_dev_major;
  key = key * 0x9E3779B97F4A7C15ull ^ status->stx_dev_minor;
  key = key * 0x9E3779B97F4A7C15ull;
  return static_cast<off_t>(key >> 2);  // a positive offset
}

static int SetLock(int fd, off_t byte, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock);
}

static HeldFile* FreeEntry(void) {
  for (HeldFile& entry : heldFiles)
    if (!entry.held) return &entry;
  return nullptr;
}

// Takes the file into the table of this run's files; 0 with the last error
// set where another worker holds it.
static int NoteHeldFile(WorkingFile* file, uint64_t device, uint64_t inode) {
  std::lock_guard<std::mutex> lock(heldFilesLock);
  for (const HeldFile& other : heldFiles) {
    if (other.held && other.device == device && other.inode == inode) {
      RecordError(EAGAIN);  // another worker of this run holds it by another name
      return 0;
    }
  }
  HeldFile* entry = FreeEntry();
  if (entry == nullptr) {
    RecordError(EAGAIN);  // more files held at once than threads that work on files
    return 0;
  }
  *entry = HeldFile{device, inode, 1};
  file->heldPlace = static_cast<int>(entry - heldFiles);
  return 1;
}

static void DropHeldFile(const WorkingFile* file) {
  std::lock_guard<std::mutex> lock(heldFilesLock);
  heldFiles[file->heldPlace].held = 0;
}

int LockFromOtherRuns(WorkingFile* file, const struct statx* status) {
  uint64_t device = makedev(status->stx_dev_major, status->stx_dev_minor);
  if (!NoteHeldFile(file, device, status->stx_ino)) return 0;
  file->lockByte = LockByteOf(status);
  int fd = ThreadRunLock();
  if (fd >= 0 && SetLock(fd, file->lockByte, F_WRLCK) != 0) {
    // EAGAIN: another run holds the file, and it is passed over
    RecordError(errno == EACCES ? EAGAIN : errno);
    DropHeldFile(file);
    return 0;
  }
  file->lockedFromOtherRuns = 1;
  return 1;
}

void UnlockFromOtherRuns(WorkingFile* file) {
  if (!file->lockedFromOtherRuns) return;
  int fd = ThreadRunLock();
  if (fd >= 0) SetLock(fd, file->lockByte, F_UNLCK);
  DropHeldFile(file);
  file->lockedFromOtherRuns = 0;
}
