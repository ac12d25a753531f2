// The attribute word and the size on disk of one file, from its extents:
// st_blocks on btrfs counts a compressed extent at its uncompressed size.
#include "fs/linux/layer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The file's extent summary, read through a descriptor of its own.
static int MeasureFile(const char* fileName, ExtentSummary* summary) {
  int fd = OpenRegularFile(fileName);
  if (fd < 0) return 0;
  int measured = ReadExtentSummary(fd, summary);
  close(fd);
  return measured;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  struct stat status;
  if (fstatat(AT_FDCWD, fileName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    RecordError(errno);  // ENOENT: just deleted
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(status.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISREG(status.st_mode)) return FILE_ATTRIBUTE_NORMAL;  // never opened

  // The inode's compression flag only says how later writes are stored; the
  // extents say how the data is stored now.
  ExtentSummary summary;
  if (!MeasureFile(fileName, &summary)) return INVALID_FILE_ATTRIBUTES;
  return summary.compressedLogicalBytes > 0 ? FILE_ATTRIBUTE_COMPRESSED : FILE_ATTRIBUTE_NORMAL;
}

DWORD GetCompressedFileSizeA(LPCSTR fileName, LPDWORD fileSizeHigh) {
  ExtentSummary summary;
  if (!MeasureFile(fileName, &summary)) return INVALID_FILE_SIZE;

  // Compressed extents count at their size on disk, everything else at the
  // file's size, so holes are never taken for savings and a file without
  // compressed data measures exactly its size.
  uint64_t withDiskBytes = summary.fileSize + summary.compressedDiskBytes;
  uint64_t sizeOnDisk = withDiskBytes > summary.compressedLogicalBytes
                            ? withDiskBytes - summary.compressedLogicalBytes
                            : 0;
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(sizeOnDisk >> 32);
  ClearError();
  return static_cast<DWORD>(sizeOnDisk);
}
