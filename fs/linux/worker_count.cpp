// How many files the walk works on at once: one for each processor that this
// process may run on, and no more than two where the volume lies on a
// rotational disk, whose seeks more files at once would only multiply.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

static const int kMostWorkersOnRotationalDisk = 2;

static int CountUsableProcessors(void) {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  // EINVAL: more processors than a cpu_set_t holds, which is plenty.
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return kMostWorkers;
  int count = CPU_COUNT(&processors);
  return count > 0 ? count : 1;
}

// Reads the one-character flag of a block device's queue; -1 when it can't.
static int ReadRotationalFlag(const char* flagPath) {
  int fd = open(flagPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char flag = '\0';
  ssize_t length = read(fd, &flag, 1);
  close(fd);
  if (length != 1) return -1;
  return flag == '1';
}

// Whether the block device at path is rotational; 0 when that can't be told.
static int IsRotationalDevice(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISBLK(status.st_mode)) return 0;
  unsigned int major = major(status.st_rdev);
  unsigned int minor = minor(status.st_rdev);
  char flagPath[96];
  snprintf(flagPath, sizeof flagPath, "/sys/dev/block/%u:%u/queue/rotational", major, minor);
  int rotational = ReadRotationalFlag(flagPath);
  if (rotational >= 0) return rotational;
  // A partition has no queue of its own: its disk's is one level up.
  snprintf(flagPath, sizeof flagPath, "/sys/dev/block/%u:%u/../queue/rotational", major, minor);
  return ReadRotationalFlag(flagPath) > 0;
}

// Whether any device of the btrfs volume that holds directoryFd is
// rotational. The volume's own device number is anonymous, so the devices
// are asked of btrfs by their ids.
static int HasRotationalDevice(int directoryFd) {
  btrfs_ioctl_fs_info_args volume;
  memset(&volume, 0, sizeof volume);
  if (ioctl(directoryFd, BTRFS_IOC_FS_INFO, &volume) != 0) return 0;
  for (uint64_t id = 1; id <= volume.max_id; id++) {
    btrfs_ioctl_dev_info_args device;
    memset(&device, 0, sizeof device);
    device.devid = id;
    if (ioctl(directoryFd, BTRFS_IOC_DEV_INFO, &device) != 0) continue;  // ENODEV: id not in use
    device.path[sizeof device.path - 1] = '\0';
    if (IsRotationalDevice(reinterpret_cast<const char*>(device.path))) return 1;
  }
  return 0;
}

// Opens the directory that holds the last component of a full path.
static int OpenDirectoryOfPath(const char* fullPath) {
  const char* lastSeparator = strrchr(fullPath, '/');
  if (lastSeparator == nullptr) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t length = lastSeparator == fullPath ? 1 : static_cast<size_t>(lastSeparator - fullPath);
  char directoryName[MAX_PATH];
  if (length >= sizeof directoryName) return -1;
  memcpy(directoryName, fullPath, length);
  directoryName[length] = '\0';
  return open(directoryName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int ChooseWorkerCount(const char* fullPath) {
  int count = CountUsableProcessors();
  if (count > kMostWorkers) count = kMostWorkers;
  if (count <= kMostWorkersOnRotationalDisk) return count;
  int directoryFd = OpenDirectoryOfPath(fullPath);
  if (directoryFd < 0) return count;
  if (HasRotationalDevice(directoryFd)) count = kMostWorkersOnRotationalDisk;
  close(directoryFd);
  return count;
}
