// FSCTL_SET_COMPRESSION on btrfs. A defrag rewrites the data of the file in
// hand compressed or uncompressed; the file's compression property, which
// says how its later writes are stored, is changed only for a file whose new
// state lasts: one whose compression the walk kept, or one decompressed. A
// file switched on and back again ends with the property, the inode flags and
// the change time it had, since a rewrite by itself changes no time stamp.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

// btrfs stores the data of a file without copy-on-write (chattr +C, or any
// file made on a volume mounted nodatacow) uncompressed, whatever a rewrite
// asks for.
static int IsWrittenInPlace(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

// Nonzero when the file may be rewritten here; 0 with the last error set.
static int MayRewrite(FileInHand* file) {
  if (file->flaggedFixed) {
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
  if (file->summary.compressedLogicalBytes == 0 && file->extents.count > 0 &&
      HasHoles(file->fd, file->size)) {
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
  if (file->shared) {
    RecordError(ETXTBSY);  // extents shared with another file or a snapshot
    return 0;
  }
  // Compression is switched on only where it can be switched off again.
  int canUncompress = CanKernelUncompress(file->fd);
  if (canUncompress == 0) RecordError(EOPNOTSUPP);
  return canUncompress > 0;
}

// Room that a rewrite leaves free on the volume besides the data it adds,
// for the metadata of the rewrite and for the volume's other writers.
static const uint64_t kSpareRoom = 16 << 20;

// Nonzero when the volume has room for the file to grow by growth bytes: a
// rewrite that runs out of room half way leaves the file stored part one way
// and part the other, and may leave no room to go back either. A compression
// needs no such check: the kernel reserves room for a small range at a time,
// and each range gives back more than it takes.
static int HasRoomToGrow(const FileInHand* file, uint64_t growth) {
  struct statfs volume;
  if (fstatfs(file->fd, &volume) != 0) {
    RecordError(errno);
    return 0;
  }
  uint64_t available =
      static_cast<uint64_t>(volume.f_bavail) * static_cast<uint64_t>(volume.f_bsize);
  if (available >= growth && available - growth >= kSpareRoom) return 1;
  RecordError(ENOSPC);
  return 0;
}

static int IsStoredCompressed(const FileInHand* file) {
  return file->summary.compressedLogicalBytes > 0;
}

// Rewrites the file and reads its extents as they are afterwards: 1 when the
// rewrite reached the whole file, 0 when it failed, -1 when it was cut short.
// The kernel reports success for a rewrite that it cut short for a pending
// signal (a stop, say) or for want of room, once it rewrote anything: what
// it left out still lies in the extents of before, or is still stored
// compressed.
static int RewriteAndMeasure(FileInHand* file, int compress) {
  ExtentList before = file->extents;
  file->extents = ExtentList{nullptr, 0, 0};
  int rewritten = RewriteFile(file->fd, compress);
  // What a cut-short rewrite did write must be on record as well.
  int waited = WaitForExtents(file->fd);
  file->summaryKnown = 0;
  int measured = ReadSummaryOf(file);
  int leftOver = measured && compress && HaveDiskExtentInCommon(&before, &file->extents);
  ReleaseExtentList(&before);
  if (!rewritten || !waited || !measured) return 0;
  if (leftOver || (!compress && IsStoredCompressed(file))) {
    RecordError(ENOSPC);  // rewritten only in part
    return -1;
  }
  return 1;
}

// How often a rewrite cut short is asked again to finish.
static const int kRewriteAttempts = 3;

// Rewrites the whole file, finishing a rewrite cut short where that can be
// done: a rewrite of what is left would leave the old extents of the file
// referenced in part, and they would keep all of their room. Nonzero when
// the whole file was rewritten.
static int RewriteWholeFile(FileInHand* file, int compress) {
  int result = -1;
  for (int attempt = 0; attempt < kRewriteAttempts && result < 0; attempt++)
    result = RewriteAndMeasure(file, compress);
  return result > 0;
}

// How much of the file is rewritten at a time on the way back: the kernel
// reserves room for the whole range of a rewrite at its uncompressed size.
static const uint64_t kRewriteBackPiece = 1 << 20;

// Rewrites back, piece by piece, the parts of the file that a rewrite cut
// short left stored the other way. Each piece is asked again once the volume
// has given back the room of the pieces before it.
static void RewritePiecesBack(FileInHand* file, int compress) {
  for (uint64_t start = 0; start < file->size; start += kRewriteBackPiece) {
    int found = 0;
    if (!FindStoredData(file->fd, start, kRewriteBackPiece, !compress, &found)) return;
    if (!found) continue;
    if (!RewriteRange(file->fd, start, kRewriteBackPiece, compress)) {
      // The extents that a rewrite replaced are free only once the volume's
      // transaction is committed.
      syncfs(file->fd);
      if (!RewriteRange(file->fd, start, kRewriteBackPiece, compress)) return;
    }
  }
}

// After a rewrite that did not go through, the file is rewritten back to how
// it was stored before it, so that no file is left part compressed and part
// not and the space is given back. The first failure stays the last error.
static void RewriteBack(FileInHand* file, int compress) {
  DWORD error = GetLastError();
  if (!RewriteWholeFile(file, compress)) {
    RewritePiecesBack(file, compress);
    WaitForExtents(file->fd);
    file->summaryKnown = 0;
    ReadSummaryOf(file);
  }
  RestoreError(error);
}

static int CompressFile(FileInHand* file) {
  if (!ReadSummaryOf(file) || !MayRewrite(file)) return 0;
  if (!RewriteWholeFile(file, 1)) {
    RewriteBack(file, 0);
    return 0;
  }
  file->compressedHere = 1;
  return 1;
}

// Switches back a compression made by this run.
static int UndoCompression(FileInHand* file) {
  file->compressedHere = 0;
  if (!IsStoredCompressed(file)) return 1;  // the data did not compress at all
  if (!RewriteWholeFile(file, 0)) {
    RewriteBack(file, 1);
    return 0;
  }
  return 1;
}

static int DecompressFile(FileInHand* file) {
  if (!ReadSummaryOf(file) || !MayRewrite(file)) return 0;
  const ExtentSummary* summary = &file->summary;
  uint64_t growth = summary->compressedLogicalBytes > summary->compressedDiskBytes
                        ? summary->compressedLogicalBytes - summary->compressedDiskBytes
                        : 0;
  if (!HasRoomToGrow(file, growth)) return 0;
  if (!RewriteWholeFile(file, 0)) {
    RewriteBack(file, 1);
    return 0;
  }
  // A file reported decompressed must not go on compressing its later writes.
  if (!StoreLaterWritesUncompressed(file)) {
    RewriteBack(file, 1);
    return 0;
  }
  return 1;
}

BOOL DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize,
                     LPVOID, DWORD, LPDWORD bytesReturned, LPOVERLAPPED) {
  FileInHand* file = FileInHandOf(device);
  if (ioControlCode != FSCTL_SET_COMPRESSION || inBuffer == nullptr ||
      inBufferSize < sizeof(USHORT) || file == nullptr) {
    RecordError(EINVAL);
    return 0;
  }
  USHORT format = 0;
  memcpy(&format, inBuffer, sizeof format);
  if (bytesReturned != nullptr) *bytesReturned = 0;
  if (format != COMPRESSION_FORMAT_NONE) return CompressFile(file);
  return file->compressedHere ? UndoCompression(file) : DecompressFile(file);
}
