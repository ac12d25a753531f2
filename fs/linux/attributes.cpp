// The attribute word and the size on disk of one file, from its extents:
// st_blocks on btrfs counts a compressed extent at its uncompressed size.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

// The attribute word of a name that is not the thread's working file.
static DWORD AttributesOfOtherEntry(const char* fileName, WorkingFile** file) {
  int directoryFd = -1;
  const char* name = nullptr;
  if (!HoldDirectoryOf(fileName, &directoryFd, &name)) return INVALID_FILE_ATTRIBUTES;
  struct stat status;
  if (fstatat(directoryFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    RecordError(errno);  // ENOENT: just deleted
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(status.st_mode)) return FILE_ATTRIBUTE_REPARSE_POINT;
  if (!S_ISREG(status.st_mode)) return FILE_ATTRIBUTE_NORMAL;  // never opened
  *file = OpenWorkingFile(fileName);
  return *file != nullptr ? 0 : INVALID_FILE_ATTRIBUTES;
}

DWORD GetFileAttributesA(LPCSTR fileName) {
  WorkingFile* file = WorkingFileNamed(fileName);
  if (file == nullptr) {
    DWORD attributes = AttributesOfOtherEntry(fileName, &file);
    if (file == nullptr) return attributes;
  }
  if (!ReadSummaryOf(file)) return INVALID_FILE_ATTRIBUTES;
  // As on NTFS, the attribute says that compression is on: the data is
  // stored compressed, or this run switched compression on even where the
  // data would not shrink.
  return file->switchedOnByThisRun || IsStoredCompressed(file) ? FILE_ATTRIBUTE_COMPRESSED
                                                               : FILE_ATTRIBUTE_NORMAL;
}

// Compressed data goes into extents of whole blocks. Only a file that fits in
// one block may be kept in the metadata instead, at its compressed length, so
// any larger file takes a block at least.
int QueryLeastCompressedSize(const char* fileName, double size, double* least) {
  WorkingFile* file = OpenWorkingFile(fileName);
  if (file == nullptr || size <= file->blockSize) return 0;
  *least = static_cast<double>(file->blockSize);
  return 1;
}

DWORD GetCompressedFileSizeA(LPCSTR fileName, LPDWORD fileSizeHigh) {
  WorkingFile* file = OpenWorkingFile(fileName);
  if (file == nullptr) return INVALID_FILE_SIZE;
  // A switch under way is measured on its copy, which the file takes on
  // as it is if the switch lasts.
  WorkingFile* measured = file->copy != nullptr ? file->copy : file;
  if (!ReadSummaryOf(measured)) return INVALID_FILE_SIZE;
  uint64_t sizeOnDisk = SizeOnDiskOf(&measured->summary);
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(sizeOnDisk >> 32);
  ClearError();
  return static_cast<DWORD>(sizeOnDisk);
}
