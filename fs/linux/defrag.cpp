// Rewriting a file compressed or uncompressed with the btrfs defrag ioctl,
// and the probe of whether the kernel can do the latter.
#include "fs/linux/layer.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <linux/btrfs.h>
#include <sys/ioctl.h>

// Not in every kernel's headers yet.
#ifndef BTRFS_DEFRAG_RANGE_NOCOMPRESS
#define BTRFS_DEFRAG_RANGE_NOCOMPRESS 8
#endif

static const uint32_t kZstdCompressType = 3;  // the kernel's BTRFS_COMPRESS_ZSTD

// A flag bit no kernel defines, to learn whether this one rejects flags it
// does not know.
static const uint64_t kUnknownDefragFlag = 1ull << 63;

int RewriteRange(int fd, uint64_t start, uint64_t length, int compress, int* failure) {
  btrfs_ioctl_defrag_range_args range;
  memset(&range, 0, sizeof range);
  range.start = start;
  range.len = length;
  if (compress) {
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS;
    range.compress_type = kZstdCompressType;
  } else {
    range.flags = BTRFS_DEFRAG_RANGE_NOCOMPRESS;
  }
  *failure = 0;
  if (ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) != 0) {
    // ENOSPC, EDQUOT: no room; EAGAIN: a signal or a stop came before anything
    // was rewritten; EROFS: read-only; EOPNOTSUPP: flag unknown
    *failure = errno;
    RecordError(*failure);
    return 0;
  }
  return 1;
}

// The answer of a defrag call that starts past every possible end of file,
// so that no kernel finds anything to rewrite, whatever it makes of the flags.
static int ProbeDefragFlags(int fd, uint64_t flags) {
  btrfs_ioctl_defrag_range_args range;
  memset(&range, 0, sizeof range);
  range.start = UINT64_MAX;
  range.len = 1;
  range.flags = flags;
  return ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) == 0 ? 0 : errno;
}

// The kernel checks a regular file's defrag flags before it looks at the
// range: flags it does not know give EOPNOTSUPP, and compress together with
// no-compress gives EINVAL. Kernels before 6.8 ignored unknown flags and
// answered 0 or EINVAL (the start lies past the end of the file): those
// can't rewrite a file uncompressed. Any other answer (EROFS in a read-only
// subvolume, say) says something about this file, not about the kernel.
static int ProbeUncompress(int fd) {
  int unknownFlagAnswer = ProbeDefragFlags(fd, kUnknownDefragFlag);
  if (unknownFlagAnswer == 0 || unknownFlagAnswer == EINVAL) return 0;
  if (unknownFlagAnswer != EOPNOTSUPP) {
    RecordError(unknownFlagAnswer);
    return -1;
  }
  int bothFlagsAnswer =
      ProbeDefragFlags(fd, BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_NOCOMPRESS);
  if (bothFlagsAnswer == EINVAL) return 1;
  if (bothFlagsAnswer == 0 || bothFlagsAnswer == EOPNOTSUPP) return 0;
  RecordError(bothFlagsAnswer);
  return -1;
}

int CanKernelUncompress(int fd) {
  // -1 not yet known, else the kernel's answer: it does not change during a
  // run, so several threads may probe at first and agree.
  static std::atomic<int> canUncompress(-1);
  int known = canUncompress.load();
  if (known >= 0) return known;
  int answer = ProbeUncompress(fd);
  if (answer >= 0) canUncompress.store(answer);
  return answer;
}
