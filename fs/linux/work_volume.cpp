// The work subvolume: where this run makes its copies (file_copy.cpp), one
// for each mount that the walk meets, made in the walk's top directory for
// the top's mount and in the directory of the first file copied for any
// other mount. A copy's clone, rewrites and truncation then change the work
// subvolume's tree rather than the file's own subvolume's, whose root the
// workers otherwise wait for in turn. btrfs clones between subvolumes of one
// mount; across two mounts it answers EXDEV, so the copies of a file are
// opened through the file's own mount.
//
// Wherever quotas are on, the copies stay beside the file: a new subvolume
// gets a qgroup of its own with no limit, and simple quotas charge an extent
// for ever to the subvolume that wrote it, so the copy's writes would escape
// the quota of the file's subvolume, which the room budget (room.cpp) reads
// and which the file is charged under once it takes the copy's extents. They
// stay beside it as well where the subvolume can't be made or used: a
// read-only mount or subvolume, a directory this process may not change, a
// volume without subvolumes, a clone refused.
//
// The run holds a shared flock on the subvolume's root for its whole life
// and removes the subvolume at its end, its copies closed first. A run
// killed leaves its subvolume behind, empty of names (the copies are unnamed,
// and btrfs frees them); a later run whose walk lists it removes it, once an
// exclusive flock tells that no live run holds it.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// ".zoplex-copies.", then what tells the run apart: its process and the time it
// made its first subvolume, then the mount's id.
static const char kWorkVolumePrefix[] = ".zoplex-copies.";
enum { kRunPrefixRoom = 64, kWorkVolumeNameRoom = kRunPrefixRoom + 32 };

struct WorkVolume {
  uint64_t mountId;
  int usable;    // copies of the mount's files are made in it; else beside each file
  int parentFd;  // the directory that holds it, -1 where none was made
  int rootFd;    // its root directory, which the shared flock is held on
  dev_t device;
  char name[kWorkVolumeNameRoom];
};

static std::mutex workVolumesLock;
// Past the table's room a mount's copies stay beside the files: many mounts
// are rare.
static WorkVolume workVolumes[32];
static size_t workVolumeCount = 0;
// The prefix of the names of this run's subvolumes, set with the first.
static char runPrefix[kRunPrefixRoom] = "";

// The id of the mount that fd was opened through; nonzero when told.
static int ReadMountId(int fd, uint64_t* mountId) {
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) != 0 ||
      (status.stx_mask & STATX_MNT_ID) == 0)
    return 0;
  *mountId = status.stx_mnt_id;
  return 1;
}

int IsWorkVolumeName(const char* name) {
  return strncmp(name, kWorkVolumePrefix, sizeof kWorkVolumePrefix - 1) == 0;
}

static int IsThisRunsName(const char* name) {
  return runPrefix[0] != '\0' && strncmp(name, runPrefix, strlen(runPrefix)) == 0;
}

// The directory that the mount's subvolume is made in, open for the ioctl:
// the walk's top where it is on that mount, else the file's directory.
static int OpenParentFor(const WorkingFile* file, uint64_t mountId) {
  int topFd = OpenWalkTop(O_RDONLY | O_DIRECTORY);
  uint64_t topMountId = 0;
  if (topFd >= 0 && ReadMountId(topFd, &topMountId) && topMountId == mountId) return topFd;
  if (topFd >= 0) close(topFd);
  int directoryFd = -1;
  const char* name = nullptr;
  if (!HoldDirectoryOf(file->name, &directoryFd, &name)) return -1;
  return openat(directoryFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Whether name in parentFd is still the directory open on rootFd: a later
// run's walk may have removed it between its creation and the lock.
static int IsStillNamed(int parentFd, const char* name, int rootFd) {
  struct stat named;
  struct stat held;
  return fstatat(parentFd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(rootFd, &held) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// Makes the mount's subvolume in parentFd and holds it; nonzero when it is
// made, locked and on the mount.
static int MakeWorkVolumeIn(int parentFd, WorkVolume* volume) {
  if (runPrefix[0] == '\0') {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    snprintf(runPrefix, sizeof runPrefix, "%s%d.%llx.", kWorkVolumePrefix,
             static_cast<int>(getpid()),
             static_cast<unsigned long long>(now.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(now.tv_nsec));
  }
  snprintf(volume->name, sizeof volume->name, "%s%llu", runPrefix,
           static_cast<unsigned long long>(volume->mountId));
  btrfs_ioctl_vol_args args;
  memset(&args, 0, sizeof args);
  strncpy(args.name, volume->name, sizeof args.name - 1);
  // EROFS, EPERM, EACCES: not here; ENOTTY: no subvolumes
  if (ioctl(parentFd, BTRFS_IOC_SUBVOL_CREATE, &args) != 0) return 0;
  volume->parentFd = parentFd;
  int rootFd = openat(parentFd, volume->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return 0;  // removed at once by another run's walk
  volume->rootFd = rootFd;
  struct stat status;
  uint64_t rootMountId = 0;
  if (flock(rootFd, LOCK_SH | LOCK_NB) != 0 || !IsStillNamed(parentFd, volume->name, rootFd) ||
      fchmod(rootFd, 0700) != 0 || fstat(rootFd, &status) != 0 ||
      !ReadMountId(rootFd, &rootMountId) || rootMountId != volume->mountId)
    return 0;
  volume->device = status.st_dev;
  return 1;
}

static void SetUpWorkVolume(const WorkingFile* file, WorkVolume* volume) {
  volume->usable = 0;
  volume->parentFd = -1;
  volume->rootFd = -1;
  if (!AreQuotasSurelyOff(file->fd)) return;
  int parentFd = OpenParentFor(file, volume->mountId);
  if (parentFd < 0) return;
  volume->usable = MakeWorkVolumeIn(parentFd, volume);
  if (volume->parentFd < 0) close(parentFd);
}

int FindWorkVolume(const WorkingFile* file, dev_t* device) {
  if (!file->mountKnown) return -1;
  uint64_t mountId = file->mountId;
  std::lock_guard<std::mutex> lock(workVolumesLock);
  WorkVolume* volume = nullptr;
  for (size_t i = 0; i < workVolumeCount && volume == nullptr; i++)
    if (workVolumes[i].mountId == mountId) volume = &workVolumes[i];
  if (volume == nullptr) {
    if (workVolumeCount == sizeof workVolumes / sizeof *workVolumes) return -1;
    volume = &workVolumes[workVolumeCount++];
    volume->mountId = mountId;
    SetUpWorkVolume(file, volume);
  }
  if (!volume->usable) return -1;
  *device = volume->device;
  return volume->rootFd;
}

void LeaveWorkVolume(int rootFd) {
  std::lock_guard<std::mutex> lock(workVolumesLock);
  for (size_t i = 0; i < workVolumeCount; i++)
    if (workVolumes[i].rootFd == rootFd) workVolumes[i].usable = 0;
}

void RemoveLeftoverWorkVolume(int directoryFd, const char* name) {
  {
    std::lock_guard<std::mutex> lock(workVolumesLock);
    if (IsThisRunsName(name)) return;
  }
  int rootFd = openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return;
  struct stat status;
  // Only a subvolume's root; a snapshot shows an empty directory in place of one.
  // EWOULDBLOCK: a live run's.
  if (fstat(rootFd, &status) == 0 && status.st_ino == BTRFS_FIRST_FREE_OBJECTID &&
      flock(rootFd, LOCK_EX | LOCK_NB) == 0)
    unlinkat(directoryFd, name, AT_REMOVEDIR);  // ENOTEMPTY: someone put names in it; kept
  close(rootFd);
}

void ReleaseKeptForRun(void) {
  ReleaseKeptBetweenFiles();
  std::lock_guard<std::mutex> lock(workVolumesLock);
  for (size_t i = 0; i < workVolumeCount; i++) {
    WorkVolume* volume = &workVolumes[i];
    // rmdir(2) removes an empty subvolume for its owner, as root or not,
    // where the subvolume ioctl that removes one would want CAP_SYS_ADMIN.
    // The kernel frees its tree later.
    if (volume->rootFd >= 0) {
      unlinkat(volume->parentFd, volume->name, AT_REMOVEDIR);
      close(volume->rootFd);
    }
    if (volume->parentFd >= 0) close(volume->parentFd);
  }
  workVolumeCount = 0;
}
