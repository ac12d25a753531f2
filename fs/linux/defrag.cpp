// Rewriting a file compressed or uncompressed with the btrfs defrag ioctl,
// and the probe of whether the kernel can do the latter.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <linux/btrfs.h>
#include <sys/ioctl.h>

// Not in every kernel's headers yet.
#ifndef BTRFS_DEFRAG_RANGE_NOCOMPRESS
#define BTRFS_DEFRAG_RANGE_NOCOMPRESS 8
#endif

static const uint32_t zstdCompressType = 3;  // the kernel's BTRFS_COMPRESS_ZSTD

// A flag bit no kernel defines, to learn whether this one rejects flags it
// does not know.
static const uint64_t unknownDefragFlag = 1ull << 63;

int RewriteFile(int fd, int compress) {
  btrfs_ioctl_defrag_range_args range;
  memset(&range, 0, sizeof range);
  range.len = UINT64_MAX;
  if (compress) {
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS;
    range.compress_type = zstdCompressType;
  } else {
    range.flags = BTRFS_DEFRAG_RANGE_NOCOMPRESS;
  }
  if (ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) != 0) {
    RecordError(errno);  // ENOSPC: volume full; EROFS: read-only; EOPNOTSUPP: flag unknown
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
// no-compress gives EINVAL. Kernels before 6.8 ignored unknown flags, so the
// first probe makes sure this one does reject them; otherwise EINVAL would
// only say that the start lies past the end of the file.
static int ProbeUncompress(int fd) {
  if (ProbeDefragFlags(fd, unknownDefragFlag) != EOPNOTSUPP) return 0;
  return ProbeDefragFlags(fd, BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_NOCOMPRESS) ==
         EINVAL;
}

int KernelCanUncompress(int fd) {
  // 0 not yet known, 1 yes, -1 no: the kernel does not change during a run.
  static int canUncompress = 0;
  if (canUncompress == 0) canUncompress = ProbeUncompress(fd) ? 1 : -1;
  return canUncompress > 0;
}
