// The volume check on Linux: the directory of the path must be on btrfs,
// and this process must be able to measure and switch files there.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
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

// The kernel is probed on the first regular file of the directory, never on
// the directory itself: a defrag call on a directory defragments the whole
// subvolume's metadata. 1 when the directory holds no regular file on btrfs:
// then the first switch makes the probe before it changes anything.
static int KernelCanUncompressHere(int directoryFd) {
  int listingFd = dup(directoryFd);
  if (listingFd < 0) return 0;
  DIR* directory = fdopendir(listingFd);
  if (directory == nullptr) {
    close(listingFd);
    return 0;
  }
  int answer = 1;
  const dirent* entry = nullptr;
  while ((entry = readdir(directory)) != nullptr) {
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    int fd = openat(directoryFd, entry->d_name,
                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;  // ELOOP: a symlink after all; ENOENT: just deleted
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && IsWritableBtrfs(fd)) {
      answer = KernelCanUncompress(fd);
      close(fd);
      break;
    }
    close(fd);
  }
  closedir(directory);
  return answer;
}

// The directory that holds the last component of a full path.
static int OpenDirectoryOf(const char* fullPath) {
  const char* lastSeparator = strrchr(fullPath, '/');
  if (lastSeparator == nullptr) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t length = lastSeparator == fullPath ? 1 : static_cast<size_t>(lastSeparator - fullPath);
  if (length >= MAX_PATH) return -1;
  char directoryName[MAX_PATH];
  memcpy(directoryName, fullPath, length);
  directoryName[length] = '\0';
  SetWalkTop(directoryName);
  return open(directoryName, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int VolumeSupportsCompression(const char* fullPath) {
  int directoryFd = OpenDirectoryOf(fullPath);
  if (directoryFd < 0) return 0;
  int supported = IsWritableBtrfs(directoryFd) && CanSearchTree(directoryFd) &&
                  KernelCanUncompressHere(directoryFd);
  close(directoryFd);
  return supported;
}
