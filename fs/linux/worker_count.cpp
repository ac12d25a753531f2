// The facts that the number of workers is chosen from on Linux: the
// processors that the process may run on, and whether a disk of the btrfs
// volume spins.
//
// The rotational mark alone is not taken for a disk that seeks: a virtual
// disk (virtio, Xen, Hyper-V) and every loop device on one carry it whatever
// stores their blocks. A spinning SCSI or SATA disk also reports its rotation
// rate (the SCSI block device characteristics, which the ATA layer fills
// from the disk's identify data), and that is what is asked for here; a
// loop device is judged by the disk that holds its backing file, a device
// mapper device by its members.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// Loop devices on loop devices and the like: deeper stacks are not followed.
static const int kDeepestDeviceStack = 4;

int CountUsableProcessors(void) {
  cpu_set_t processors;
  CPU_ZERO(&processors);
  // EINVAL: more processors than a cpu_set_t holds, so at least that many.
  if (sched_getaffinity(0, sizeof processors, &processors) != 0) return CPU_SETSIZE;
  int count = CPU_COUNT(&processors);
  return count > 0 ? count : 1;
}

// Reads at most room - 1 bytes of a small file (of sysfs) into buffer, ends
// them with a null character, and returns their count; -1 when it can't.
static ssize_t ReadSmallFile(const char* path, char* buffer, size_t room) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t length = read(fd, buffer, room - 1);
  close(fd);
  if (length < 0) return -1;
  buffer[length] = '\0';
  return length;
}

static int DeviceSpins(dev_t device, int depth);

// A loop device: whether the disk that holds its backing file spins.
static int BackingFileSpins(const char* deviceDirectory, int depth, int* isLoop) {
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s/loop/backing_file", deviceDirectory);
  char backingFile[MAX_PATH];
  ssize_t length = ReadSmallFile(path, backingFile, sizeof backingFile);
  *isLoop = length > 0;
  if (length <= 0) return 0;
  if (backingFile[length - 1] == '\n') backingFile[length - 1] = '\0';
  struct stat status;
  if (stat(backingFile, &status) != 0) return 0;
  return DeviceSpins(status.st_dev, depth + 1);
}

// Whether the device whose number ("major:minor") the file at numberPath
// holds spins.
static int MemberDeviceSpins(const char* numberPath, int depth) {
  char number[32];
  if (ReadSmallFile(numberPath, number, sizeof number) <= 0) return 0;
  char* end = nullptr;
  unsigned long major = strtoul(number, &end, 10);
  if (*end != ':') return 0;
  unsigned long minor = strtoul(end + 1, &end, 10);
  return DeviceSpins(makedev(major, minor), depth + 1);
}

// A device made of others (device mapper, md): whether one of them spins.
static int MemberSpins(const char* deviceDirectory, int depth, int* hasMembers) {
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s/slaves", deviceDirectory);
  *hasMembers = 0;
  DIR* members = opendir(path);
  if (members == nullptr) return 0;
  int spins = 0;
  while (const dirent* member = readdir(members)) {
    if (member->d_name[0] == '.') continue;
    *hasMembers = 1;
    snprintf(path, sizeof path, "/sys/class/block/%s/dev", member->d_name);
    if (MemberDeviceSpins(path, depth)) {
      spins = 1;
      break;
    }
  }
  closedir(members);
  return spins;
}

// Whether a whole disk is marked rotational and reports a rotation rate: the
// medium rotation rate of its block device characteristics page (bytes 4 and
// 5), 0 when not reported, 1 for a disk that does not spin, and from 0x401 on
// the turns per minute.
static int DiskSpins(const char* diskDirectory) {
  char path[MAX_PATH];
  char flag[4];
  snprintf(path, sizeof path, "%s/queue/rotational", diskDirectory);
  if (ReadSmallFile(path, flag, sizeof flag) < 1 || flag[0] != '1') return 0;
  snprintf(path, sizeof path, "%s/device/vpd_pgb1", diskDirectory);
  unsigned char page[8];
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;  // ENOENT: not a SCSI disk, or one without the page
  ssize_t length = read(fd, page, sizeof page);
  close(fd);
  if (length < 6) return 0;
  return (page[4] << 8 | page[5]) >= 0x401;
}

static int DeviceSpins(dev_t device, int depth) {
  if (depth > kDeepestDeviceStack || major(device) == 0) return 0;  // major 0: no block device
  char deviceDirectory[64];
  snprintf(deviceDirectory, sizeof deviceDirectory, "/sys/dev/block/%u:%u", major(device),
           minor(device));
  int isLoop = 0;
  int spins = BackingFileSpins(deviceDirectory, depth, &isLoop);
  if (isLoop) return spins;
  int hasMembers = 0;
  spins = MemberSpins(deviceDirectory, depth, &hasMembers);
  if (hasMembers) return spins;
  // A partition has no queue of its own: its disk's is one level up.
  char path[MAX_PATH];
  snprintf(path, sizeof path, "%s/partition", deviceDirectory);
  if (access(path, F_OK) == 0) {
    snprintf(path, sizeof path, "%s/..", deviceDirectory);
    return DiskSpins(path);
  }
  return DiskSpins(deviceDirectory);
}

// Whether any device of the btrfs volume that holds directoryFd spins. The
// volume's own device number is anonymous, so the devices are asked of btrfs
// by their ids.
static int HasSpinningDevice(int directoryFd) {
  btrfs_ioctl_fs_info_args volume;
  memset(&volume, 0, sizeof volume);
  if (ioctl(directoryFd, BTRFS_IOC_FS_INFO, &volume) != 0) return 0;
  for (uint64_t id = 1; id <= volume.max_id; id++) {
    btrfs_ioctl_dev_info_args device;
    memset(&device, 0, sizeof device);
    device.devid = id;
    if (ioctl(directoryFd, BTRFS_IOC_DEV_INFO, &device) != 0) continue;  // ENODEV: id not in use
    device.path[sizeof device.path - 1] = '\0';
    struct stat status;
    if (stat(reinterpret_cast<const char*>(device.path), &status) != 0 || !S_ISBLK(status.st_mode))
      continue;
    if (DeviceSpins(status.st_rdev, 0)) return 1;
  }
  return 0;
}

// Opens the directory that holds the last component of a full path.
static int OpenDirectoryOfPath(const char* fullPath) {
  char directoryName[MAX_PATH];
  size_t length = WriteDirectoryOf(fullPath, directoryName, sizeof directoryName);
  if (length >= sizeof directoryName) return -1;
  return open(length > 0 ? directoryName : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int VolumeHasSeekingDisk(const char* fullPath) {
  int directoryFd = OpenDirectoryOfPath(fullPath);
  if (directoryFd < 0) return 0;
  int seeks = HasSpinningDevice(directoryFd);
  close(directoryFd);
  return seeks;
}
