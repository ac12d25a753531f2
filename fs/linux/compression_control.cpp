// FSCTL_SET_COMPRESSION on btrfs: the file's compression property says how
// later writes are stored, and a defrag rewrites what is stored already.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

static const char compressionProperty[] = "btrfs.compression";

// The longest value the property takes ("zstd:15" and the like).
static const size_t propertyValueRoom = 32;

struct SavedProperty {
  char value[propertyValueRoom];
  ssize_t length;  // -1 when the file has none of its own
};

static int SaveProperty(int fd, SavedProperty* saved) {
  saved->length = fgetxattr(fd, compressionProperty, saved->value, sizeof saved->value);
  if (saved->length >= 0) return 1;
  if (errno == ENODATA) return 1;  // no property: the volume's default applies
  RecordError(errno);
  return 0;
}

// Puts the property back as it was before a switch that failed, so that the
// file's later writes are stored as before.
static void RestoreProperty(int fd, const SavedProperty* saved) {
  int error = errno;
  if (saved->length >= 0)
    fsetxattr(fd, compressionProperty, saved->value, static_cast<size_t>(saved->length), 0);
  else
    fremovexattr(fd, compressionProperty);
  errno = error;
}

static int StoredUncompressed(int fd) {
  ExtentSummary summary;
  return ReadExtentSummary(fd, &summary) && summary.compressedLogicalBytes == 0;
}

static int SwitchCompression(int fd, int compress) {
  // A rewrite would give the file extents of its own and take more room on
  // the volume than it frees.
  int shared = 0;
  if (!FindSharedExtents(fd, &shared)) return 0;
  if (shared) {
    RecordError(ETXTBSY);  // extents shared with another file or a snapshot
    return 0;
  }
  // Compression is switched on only where it can be switched off again.
  if (!KernelCanUncompress(fd)) {
    RecordError(EOPNOTSUPP);
    return 0;
  }

  SavedProperty saved;
  if (!SaveProperty(fd, &saved)) return 0;
  const char* value = compress ? "zstd" : "none";
  if (fsetxattr(fd, compressionProperty, value, strlen(value), 0) != 0) {
    RecordError(errno);  // EPERM: immutable or append-only; EROFS: read-only mount
    return 0;
  }
  if (!RewriteFile(fd, compress)) {
    RestoreProperty(fd, &saved);
    return 0;
  }
  if (!WaitForExtents(fd)) return 0;
  // Data that would not compress leaves the file stored uncompressed, and the
  // switch back then has nothing to do and is never made; so the property goes
  // back as it was, or it would compress the file's later writes.
  if (compress && StoredUncompressed(fd)) RestoreProperty(fd, &saved);
  // A defrag that runs out of room part of the way through reports success for
  // what it did rewrite; the rest of the file is still stored compressed.
  if (!compress && !StoredUncompressed(fd)) {
    RestoreProperty(fd, &saved);
    RecordError(ENOSPC);  // rewritten only in part: the volume ran full on the way
    return 0;
  }
  return 1;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID, DWORD, LPDWORD bytesReturned, LPOVERLAPPED) {
  if (ioControlCode != FSCTL_SET_COMPRESSION || inBuffer == nullptr ||
      inBufferSize < sizeof(USHORT)) {
    RecordError(EINVAL);
    return 0;
  }
  USHORT format = 0;
  memcpy(&format, inBuffer, sizeof format);
  if (bytesReturned != nullptr) *bytesReturned = 0;
  return SwitchCompression(DescriptorOf(device), format != COMPRESSION_FORMAT_NONE);
}
