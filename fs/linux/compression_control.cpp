// FSCTL_SET_COMPRESSION on btrfs. A switch is made on a copy of the thread's
// working file (file_copy.cpp): the copy is rewritten compressed or
// uncompressed and measured, and the file takes the copy's extents only once
// the switch is to last: a compression when the walk releases the file
// having kept it, a decompression at once. A switch undone, cut short or
// refused drops the copy, and the file stays exactly as it was. A file of a
// block or less may be kept inline in the metadata, where a copy can't
// follow it: it is rewritten in place, where the kernel can rewrite it back
// uncompressed.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/fs.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

// btrfs stores the data of a file without copy-on-write (chattr +C, or any
// file made on a volume mounted nodatacow) uncompressed, whatever a rewrite
// asks for.
static int IsWrittenInPlace(int fd) {
  int flags = 0;
  return ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_NOCOW_FL) != 0;
}

// Every file passed over for what it is, rather than for what goes on around
// it, is "not supported" (EOPNOTSUPP): it is no failure of the run. A file
// that shares its data is passed over as well, with a code of its own, which
// the engine counts for the user: removing a snapshot makes it switchable.
int MayRewrite(WorkingFile* file) {
  if (file->immutableOrAppendOnly) {
    RecordError(EOPNOTSUPP);  // immutable or append-only: its owner forbade changes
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
    RecordError(EOPNOTSUPP);  // sparse
    return 0;
  }
  // Rewriting a reserved extent pins it, and a rewritten shared extent stays
  // for its other owners: either way the file would take more room than
  // before.
  if (file->summary.preallocatedItems > 0) {
    RecordError(EOPNOTSUPP);  // written into space reserved by fallocate
    return 0;
  }
  if (file->sharesExtents) {
    RestoreError(ERROR_BLOCK_SHARED);  // extents shared with another file or a snapshot
    return 0;
  }
  return 1;
}

// A file the copy can serve: one larger than a block, whose data lies in
// extents that a clone shares.
static int CanCopyServe(const WorkingFile* file) { return file->size > file->blockSize; }

// 1 when the kernel can rewrite a file uncompressed, as CanKernelUncompress
// answers, with the last error set otherwise.
static int CanRewriteBack(WorkingFile* file) {
  int canUncompress = CanKernelUncompress(file->fd);
  if (canUncompress == 0) RecordError(EOPNOTSUPP);  // no no-compress flag in this kernel
  return canUncompress > 0;
}

// Compression switched on in place, only where it can be switched off again.
static int CompressInPlace(WorkingFile* file) {
  if (!CanRewriteBack(file) || !HoldRoomFor(file) || !SwitchWholly(file, kCompressed)) return 0;
  file->switchedOnByThisRun = 1;
  return 1;
}

static int CompressFile(WorkingFile* file) {
  if (!ReadSummaryOf(file) || !MayRewrite(file)) return 0;
  ChooseCompression(file);
  if (!CanCopyServe(file)) return CompressInPlace(file);
  if (!HoldRoomFor(file)) return 0;
  if (!MakeCopy(file)) return CompressInPlace(file);
  if (!RewriteCopy(file, kCompressed)) {
    DropCopy(file);
    return 0;
  }
  file->switchedOnByThisRun = 1;
  return 1;
}

// A file rewritten in place still holds the room of its switch, which is
// all that the rewrite back can need.
int UndoCompression(WorkingFile* file) {
  file->switchedOnByThisRun = 0;
  if (file->copy != nullptr) {
    DropCopy(file);
    return 1;
  }
  if (!IsStoredCompressed(file)) return 1;  // the data did not compress at all
  return SwitchWholly(file, kUncompressed);
}

// Said once a run, the first time a file stored compressed can't be
// decompressed for want of the kernel's no-compress flag.
static void SayDecompressionIsMissing(void) {
  static std::once_flag said;
  std::call_once(said, [] {
    fprintf(stderr,
            "zoplex: this kernel can't rewrite a file uncompressed (Linux 6.17 and later can); "
            "files stored compressed are left as they are.\n");
  });
}

static int DecompressInPlace(WorkingFile* file) {
  if (!SwitchWholly(file, kUncompressed)) return 0;
  // A file reported decompressed must not go on compressing its later writes.
  PropertyBefore before;
  if (!StoreLaterWritesUncompressed(file->fd, &before)) {
    DWORD error = GetLastError();
    SwitchWholly(file, kCompressed);
    RestoreError(error);
    return 0;
  }
  return 1;
}

static int DecompressFile(WorkingFile* file) {
  if (!ReadSummaryOf(file) || !MayRewrite(file)) return 0;
  int canUncompress = CanKernelUncompress(file->fd);
  if (canUncompress == 0) {
    SayDecompressionIsMissing();
    RecordError(EOPNOTSUPP);  // no no-compress flag in this kernel
  }
  if (canUncompress <= 0 || !HoldRoomFor(file)) return 0;
  if (!CanCopyServe(file) || !MakeCopy(file)) return DecompressInPlace(file);
  int decompressed = RewriteCopy(file, kUncompressed) && HandCopyOver(file, kUncompressed);
  DropCopy(file);
  return decompressed;
}

int UndoTrialCompression(const char* fileName) {
  WorkingFile* file = WorkingFileNamed(fileName);
  // Only a compression made in the file's work is undone here.
  assert(file != nullptr && file->switchedOnByThisRun);
  if (file == nullptr || !file->switchedOnByThisRun) {
    RecordError(EINVAL);
    return 0;
  }
  return UndoCompression(file);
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
  file->statusAtOpenUnchanged = 0;  // a switch may change it
  if (format != COMPRESSION_FORMAT_NONE) return CompressFile(file);
  // The engine undoes its own compressions with UndoTrialCompression; a
  // switch off of one, out of that order, undoes it as well rather than
  // rewrite the file a second time.
  assert(!file->switchedOnByThisRun);
  return file->switchedOnByThisRun ? UndoCompression(file) : DecompressFile(file);
}
