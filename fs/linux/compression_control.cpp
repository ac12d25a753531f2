// FSCTL_SET_COMPRESSION on btrfs. A defrag rewrites the data of the thread's
// working file compressed or uncompressed; the file's compression property,
// which says how its later writes are stored, is changed only for a file whose new
// state lasts: one whose compression the walk kept, or one decompressed. A
// file switched on and back again ends with the property, the inode flags and
// the change time it had, since a rewrite by itself changes no time stamp.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

// btrfs stores the data of a file without copy-on-write (chattr +C, or any
// file made on a volume mounted nodatacow) uncompressed, whatever a rewrite
// asks for.
static int IsWrittenInPlace(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

// Nonzero when the file may be rewritten here; 0 with the last error set.
static int MayRewrite(WorkingFile* file) {
  if (file->immutableOrAppendOnly) {
    RecordError(EPERM);  // immutable or append-only
    return 0;
  }
  if (IsWrittenInPlace(file->fd)) {
    RecordError(EOPNOTSUPP);  // never stored compressed
    return 0;
  }
  // A hole counts at its size whether the file is compressed or not (see
  // SizeOnDiskOf), so the data of a file with holes would be compressed,
  // found not to pay and rewritten back on every run: it is never
  // compressed. A file of holes alone has nothing to rewrite, and one stored
  // compressed already may still be decompressed.
  if (!IsStoredCompressed(file) && file->extents.count > 0 && HasHoles(&file->summary)) {
    RecordError(ETXTBSY);  // sparse
    return 0;
  }
  // Rewriting a reserved extent pins it, and a rewritten shared extent stays
  // for its other owners: either way the file would take more room than
  // before.
  if (file->summary.preallocatedItems > 0) {
    RecordError(ETXTBSY);  // written into space reserved by fallocate
    return 0;
  }
  if (file->sharesExtents) {
    RecordError(ETXTBSY);  // extents shared with another file or a snapshot
    return 0;
  }
  // Compression is switched on only where it can be switched off again.
  int canUncompress = CanKernelUncompress(file->fd);
  if (canUncompress == 0) RecordError(EOPNOTSUPP);
  return canUncompress > 0;
}

static int CompressFile(WorkingFile* file) {
  if (!ReadSummaryOf(file) || !MayRewrite(file) || !HoldRoomFor(file)) return 0;
  if (!SwitchWholly(file, 1)) return 0;
  file->switchedOnByThisRun = 1;
  return 1;
}

// Switches back a compression made by this run. The file still holds the
// room of its switch, which is all that the rewrite back can need.
static int UndoCompression(WorkingFile* file) {
  file->switchedOnByThisRun = 0;
  if (!IsStoredCompressed(file)) return 1;  // the data did not compress at all
  return SwitchWholly(file, 0);
}

static int DecompressFile(WorkingFile* file) {
  if (!ReadSummaryOf(file) || !MayRewrite(file) || !HoldRoomFor(file)) return 0;
  if (!SwitchWholly(file, 0)) return 0;
  // A file reported decompressed must not go on compressing its later writes.
  if (!StoreLaterWritesUncompressed(file)) {
    DWORD error = GetLastError();
    SwitchWholly(file, 1);
    RestoreError(error);
    return 0;
  }
  return 1;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID, DWORD, LPDWORD bytesReturned, LPOVERLAPPED) {
  WorkingFile* file = WorkingFileOf(device);
  if (ioControlCode != FSCTL_SET_COMPRESSION || inBuffer == nullptr ||
      inBufferSize < sizeof(USHORT) || file == nullptr) {
    RecordError(EINVAL);
    return 0;
  }
  USHORT format = 0;
  memcpy(&format, inBuffer, sizeof format);
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (format != COMPRESSION_FORMAT_NONE) return CompressFile(file);
  return file->switchedOnByThisRun ? UndoCompression(file) : DecompressFile(file);
}
