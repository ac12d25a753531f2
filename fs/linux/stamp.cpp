// A file's identity and stamp on btrfs. The identity is the volume's UUID,
// the subvolume, the inode number and the inode's generation (the
// transaction that made it, so that a number given again to a new file
// makes a new identity). The stamp is the size and the modification and
// change times to the nanosecond: every write, truncation, clone into the
// file and attribute change moves the change time, which no user can set.
// The kernel's release and the compression method (the algorithm and level
// that a switch would use) join the stamp, since
// either can give the same data another size on disk. So do the file's
// extents: a kernel whose times move in coarse ticks (before 6.13) keeps the
// change time of a write that comes in the same tick as the last change,
// but every write gives the data it wrote new extents once it is written
// back, as the open of the working file has it.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>

static const char* KernelRelease(void) {
  static struct utsname system;
  static const int known = uname(&system) == 0;
  return known ? system.release : "";
}

// Appends length bytes at *place, moving it on.
static void Append(unsigned char** place, const void* bytes, size_t length) {
  memcpy(*place, bytes, length);
  *place += length;
}

// The volume's UUID and the subvolume's id, for the device number that the
// kernel gives the subvolume, kept by each thread for the last subvolume it
// met: a walk stays in one for long stretches.
struct SubvolumeIdentity {
  uint32_t deviceMajor;
  uint32_t deviceMinor;
  int known;
  uint8_t volumeUuid[BTRFS_FSID_SIZE];
  uint64_t subvolumeId;
};
static thread_local SubvolumeIdentity lastSubvolume = {};

static int LearnSubvolume(int fd, const struct statx* status) {
  SubvolumeIdentity* subvolume = &lastSubvolume;
  if (subvolume->known && subvolume->deviceMajor == status->stx_dev_major &&
      subvolume->deviceMinor == status->stx_dev_minor)
    return 1;
  subvolume->known = 0;
  btrfs_ioctl_fs_info_args volume;
  memset(&volume, 0, sizeof volume);
  if (ioctl(fd, BTRFS_IOC_FS_INFO, &volume) != 0) return 0;
  btrfs_ioctl_ino_lookup_args lookup;
  memset(&lookup, 0, sizeof lookup);
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return 0;
  memcpy(subvolume->volumeUuid, volume.fsid, sizeof subvolume->volumeUuid);
  subvolume->subvolumeId = lookup.treeid;
  subvolume->deviceMajor = status->stx_dev_major;
  subvolume->deviceMinor = status->stx_dev_minor;
  subvolume->known = 1;
  return 1;
}

// The inode's generation is its item's, as the file's summary read it.
static int FillIdentity(const WorkingFile* file, const struct statx* status,
                        unsigned char* identity) {
  if (!LearnSubvolume(file->fd, status)) return 0;
  // Cut to 32 bits, as FS_IOC_GETVERSION gives it (the inode's i_generation),
  // so that the identities in a run history stay those of earlier versions.
  uint64_t generation64 = file->facts.generation & 0xFFFFFFFFu;
  uint64_t inode = status->stx_ino;
  Append(&identity, lastSubvolume.volumeUuid, sizeof lastSubvolume.volumeUuid);
  Append(&identity, &lastSubvolume.subvolumeId, sizeof lastSubvolume.subvolumeId);
  Append(&identity, &inode, sizeof inode);
  Append(&identity, &generation64, sizeof generation64);
  return 1;
}

// A digest of where the file's data lies: each extent item's disk extent,
// the transaction that wrote it, and the part of the file it covers.
static uint64_t DigestOfExtents(const ExtentList* list) {
  uint64_t digest = kEmptyDigest;
  for (size_t i = 0; i < list->count; i++) {
    const DiskExtent* extent = &list->extents[i];
    const uint64_t fields[] = {extent->address, extent->generation, extent->fileOffset,
                               extent->fileBytes};
    for (uint64_t field : fields) digest = MixIntoDigest(digest, field);
  }
  return digest;
}

static int FillStamp(const struct statx* status, uint64_t extentDigest,
                     const CompressionMethod* method, unsigned char* stamp) {
  const char* release = KernelRelease();
  size_t releaseLength = strlen(release);
  // Appended whole: the bytes after the name's end are zeros, the same in
  // every stamp.
  char methodName[16] = {};
  WriteCompressionName(method, methodName, sizeof methodName);
  size_t fixedLength = sizeof status->stx_size + 2 * (sizeof(int64_t) + sizeof(uint32_t)) +
                       sizeof extentDigest + sizeof methodName;
  if (releaseLength == 0 || fixedLength + releaseLength > kFileStampBytes) return 0;
  Append(&stamp, &status->stx_size, sizeof status->stx_size);
  Append(&stamp, &status->stx_mtime.tv_sec, sizeof status->stx_mtime.tv_sec);
  Append(&stamp, &status->stx_mtime.tv_nsec, sizeof status->stx_mtime.tv_nsec);
  Append(&stamp, &status->stx_ctime.tv_sec, sizeof status->stx_ctime.tv_sec);
  Append(&stamp, &status->stx_ctime.tv_nsec, sizeof status->stx_ctime.tv_nsec);
  Append(&stamp, &extentDigest, sizeof extentDigest);
  Append(&stamp, methodName, sizeof methodName);
  Append(&stamp, release, releaseLength);
  return 1;
}

int QueryFileStamp(const char* fileName, FileStamp* stamp) {
  WorkingFile* file = OpenWorkingFile(fileName);
  if (file == nullptr) return 0;
  memset(stamp, 0, sizeof *stamp);
  // The first stamp, before any switch, is the file as its open found it;
  // any later one, after a switch tried and given up, is taken afresh.
  struct statx status = file->statusAtOpen;
  if (!file->statusAtOpenUnchanged &&
      statx(file->fd, "", AT_EMPTY_PATH, STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME,
            &status) != 0) {
    RecordError(errno);
    return 0;
  }
  file->statusAtOpenUnchanged = 0;
  // The file's own extents and inode item, also while a switch has a copy of it.
  if (!ReadSummaryOf(file)) return 0;
  if (file->facts.generation == 0) {
    RecordError(ENOENT);  // no inode item: the file is gone
    return 0;
  }
  if (!FillIdentity(file, &status, stamp->identity)) {
    RecordError(errno);
    return 0;
  }
  // How a switch would compress it: a file that did not pay at one level
  // is tried again at another.
  ChooseCompression(file);
  // A file of a block or less is rewritten in place and back, which gives it
  // new extents: its stamp goes by its times alone, as it did.
  uint64_t digest = file->size > file->blockSize ? DigestOfExtents(&file->extents) : 0;
  return FillStamp(&status, digest, &file->method, stamp->stamp);
}
