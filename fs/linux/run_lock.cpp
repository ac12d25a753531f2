// One zoplex run at a time on each file. Read leases are shared, so two runs
// at once (a nightly job overlapping a slow earlier one) would both switch
// the same file and count it twice. Each working file is locked instead by
// a byte of one lock file that every run opens: an open-file-description
// lock taken without waiting, which the kernel gives up when the run ends
// however it ends. Nothing is locked on the user's file itself, so the
// user's own programs never meet the lock.
#include "fs/linux/layer.h"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

static const char kRunLockFile[] = "/run/zoplex.lock";

static int runLockFd = -1;
static std::once_flag runLockOpened;

static void OpenRunLock(void) {
  // Made on first use and never written; where it can't be had (no /run),
  // runs go without the lock.
  runLockFd = open(kRunLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
}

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

int LockFromOtherRuns(WorkingFile* file, const struct statx* status) {
  std::call_once(runLockOpened, OpenRunLock);
  if (runLockFd < 0) return 1;
  file->lockByte = LockByteOf(status);
  if (SetLock(file->lockByte, F_WRLCK) != 0) {
    // EAGAIN: another run holds the file, and it is passed over
    RecordError(errno == EACCES ? EAGAIN : errno);
    return 0;
  }
  file->lockedFromOtherRuns = 1;
  return 1;
}

void UnlockFromOtherRuns(WorkingFile* file) {
  if (!file->lockedFromOtherRuns) return;
  SetLock(file->lockByte, F_UNLCK);
  file->lockedFromOtherRuns = 0;
}
