// The volume check on Linux: the directory of the path must be on btrfs,
// and this process must be able to measure and switch files there.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

static int IsWritableBtrfs(int fd) {
  struct statfs volume;
  if (fstatfs(fd, &volume) != 0) return 0;
  return volume.f_type == BTRFS_SUPER_MAGIC && !(volume.f_flags & ST_RDONLY);
}

// The size on disk comes from the extent items, and searching the tree for
// them needs CAP_SYS_ADMIN: ask for the directory's own inode item.
static int CanSearchTree(int directoryFd) {
  struct stat status;
  if (fstat(directoryFd, &status) != 0) return 0;
  alignas(btrfs_ioctl_search_args_v2) uint8_t storage[sizeof(btrfs_ioctl_search_args_v2) + 4096];
  btrfs_ioctl_search_args_v2* search = reinterpret_cast<btrfs_ioctl_search_args_v2*>(storage);
  memset(search, 0, sizeof *search);
  search->key.min_objectid = search->key.max_objectid = status.st_ino;
  search->key.min_type = search->key.max_type = BTRFS_INODE_ITEM_KEY;
  search->key.max_offset = UINT64_MAX;
  search->key.max_transid = UINT64_MAX;
  search->key.nr_items = 1;
  search->buf_size = 4096;
  return ioctl(directoryFd, BTRFS_IOC_TREE_SEARCH_V2, search) == 0;  // EPERM: no CAP_SYS_ADMIN
}

// A snapshot or subvolume made read-only refuses every rewrite, though the
// mount is writable. The flags are those of the subvolume that holds the
// directory, wherever in it the directory lies; a kernel that can't tell
// them (before 4.18) is one that zoplex does not work on.
static int IsReadOnlySubvolume(int directoryFd) {
  btrfs_ioctl_get_subvol_info_args subvolume;
  memset(&subvolume, 0, sizeof subvolume);
  // Some kernels (6.1 and 6.12 among them) answer 1 for a subvolume below
  // the top one, its flags filled all the same: only a negative answer is a
  // failure.
  return ioctl(directoryFd, BTRFS_IOC_GET_SUBVOL_INFO, &subvolume) < 0 ||
         (subvolume.flags & BTRFS_ROOT_SUBVOL_RDONLY) != 0;
}

// A read lease on a file of another owner needs CAP_LEASE: without it every
// such file would be passed over.
static int MayLeaseEveryFile(void) {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct capabilities[_LINUX_CAPABILITY_U32S_3];
  if (syscall(SYS_capget, &header, capabilities) != 0) return 0;
  return (capabilities[CAP_TO_INDEX(CAP_LEASE)].effective & CAP_TO_MASK(CAP_LEASE)) != 0;
}

// A file is opened through /proc/self/fd (see files.cpp): without /proc no
// file could be opened.
static int CanReopenFiles(void) { return access("/proc/self/fd", X_OK) == 0; }

// The walk keeps a directory open for each level it is in, as far as the
// descriptors allow (see search.cpp); it may use as many as the process is
// allowed.
static void RaiseDescriptorLimit(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The directory that holds the last component of a full path, or the nearest
// directory above it that exists: a directory not made yet, or a file named
// as one, is on the volume that holds what does exist of its path, and the
// walk simply finds nothing there.
static int OpenNearestDirectory(const char* fullPath) {
  char directoryName[MAX_PATH];
  size_t length = strlen(fullPath);
  if (length >= sizeof directoryName) return -1;
  memcpy(directoryName, fullPath, length + 1);
  for (;;) {
    size_t directoryLength = 0;
    SplitAtLastSeparator(directoryName, &directoryLength);
    if (directoryLength == 0) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    directoryName[directoryLength] = '\0';
    int fd = open(directoryName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR) || directoryName[0] == '\0' ||
        strcmp(directoryName, "/") == 0)
      return fd;
  }
}

// The directory of the file specification, as the walk will search it.
static void TakeWalkTopOf(const char* fullPath) {
  char directoryName[MAX_PATH];
  if (WriteDirectoryOf(fullPath, directoryName, sizeof directoryName) >= sizeof directoryName)
    directoryName[0] = '\0';
  SetWalkTop(directoryName);
}

int VolumeSupportsCompression(const char* fullPath) {
  // The walk's top is fixed here, once, before any file is reached from it.
  TakeWalkTopOf(fullPath);
  RaiseDescriptorLimit();
  int directoryFd = OpenNearestDirectory(fullPath);
  if (directoryFd < 0) return 0;
  int supported = IsWritableBtrfs(directoryFd) && !IsReadOnlySubvolume(directoryFd) &&
                  CanSearchTree(directoryFd) && MayLeaseEveryFile() && CanReopenFiles();
  close(directoryFd);
  return supported;
}
