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
#ifndef BTRFS_DEFRAG_RANGE_COMPRESS_LEVEL
#define BTRFS_DEFRAG_RANGE_COMPRESS_LEVEL 4
#endif

// With the level flag the kernel reads compress_type as a byte of the
// algorithm followed by a signed byte of the level.
static uint32_t CompressTypeWithLevel(uint32_t type, int level) {
  return type | static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(level))) << 8;
}

// A flag bit no kernel defines, to learn whether this one rejects flags it
// does not know.
static const uint64_t kUnknownDefragFlag = 1ull << 63;

static int AskRewrite(int fd, btrfs_ioctl_defrag_range_args* range) {
  return ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, range) == 0 ? 0 : errno;
}

int RewriteRange(int fd, uint64_t start, uint64_t length, const CompressionMethod* method,
                 int* failure) {
  btrfs_ioctl_defrag_range_args range;
  memset(&range, 0, sizeof range);
  range.start = start;
  range.len = length;
  if (method == nullptr) {
    range.flags = BTRFS_DEFRAG_RANGE_NOCOMPRESS;
  } else if (method->level != 0) {
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_COMPRESS_LEVEL;
    range.compress_type = CompressTypeWithLevel(method->type, method->level);
  } else {
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS;
    range.compress_type = method->type;
  }
  *failure = AskRewrite(fd, &range);
  if (*failure == EINVAL && method != nullptr && method->level != 0) {
    // A level the kernel does not take: the algorithm's default instead.
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS;
    range.compress_type = method->type;
    *failure = AskRewrite(fd, &range);
  }
  if (*failure != 0) {
    // ENOSPC, EDQUOT: no room; EAGAIN: a signal or a stop came before anything
    // was rewritten; EROFS: read-only; EOPNOTSUPP: flag unknown
    RecordError(*failure);
    return 0;
  }
  return 1;
}

// The answer of a defrag call that starts past every possible end of file,
// so that no kernel finds anything to rewrite, whatever it makes of the flags.
static int ProbeDefragFlags(int fd, uint64_t flags, uint32_t compressType = 0) {
  btrfs_ioctl_defrag_range_args range;
  memset(&range, 0, sizeof range);
  range.start = UINT64_MAX;
  range.len = 1;
  range.flags = flags;
  range.compress_type = compressType;
  return ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) == 0 ? 0 : errno;
}

// Whether the kernel rejects the flags it does not know (from 6.8 on), by
// a flag that no kernel defines: 1 yes, 0 no, -1 with the last error set
// where this file gave another answer.
static int RejectsUnknownFlags(int fd) {
  int answer = ProbeDefragFlags(fd, kUnknownDefragFlag);
  if (answer == 0 || answer == EINVAL) return 0;
  if (answer == EOPNOTSUPP) return 1;
  RecordError(answer);
  return -1;
}

// The kernel checks a regular file's defrag flags before it looks at the
// range: flags it does not know give EOPNOTSUPP, and compress together with
// no-compress gives EINVAL. Kernels before 6.8 ignored unknown flags and
// answered 0 or EINVAL (the start lies past the end of the file): those
// can't rewrite a file uncompressed. Any other answer (EROFS in a read-only
// subvolume, say) says something about this file, not about the kernel.
static int ProbeUncompress(int fd) {
  int rejects = RejectsUnknownFlags(fd);
  if (rejects <= 0) return rejects;
  int bothFlagsAnswer =
      ProbeDefragFlags(fd, BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_NOCOMPRESS);
  if (bothFlagsAnswer == EINVAL) return 1;
  if (bothFlagsAnswer == 0 || bothFlagsAnswer == EOPNOTSUPP) return 0;
  RecordError(bothFlagsAnswer);
  return -1;
}

// The kernel's answer to a probe, kept once it is definite: known is -1
// while not yet known. It does not change during a run, so several threads
// may probe at first and agree.
static int KeptAnswer(std::atomic<int>* known, int (*probe)(int), int fd) {
  int kept = known->load();
  if (kept >= 0) return kept;
  int answer = probe(fd);
  if (answer >= 0) known->store(answer);
  return answer;
}

int CanKernelUncompress(int fd) {
  static std::atomic<int> canUncompress(-1);
  return KeptAnswer(&canUncompress, ProbeUncompress, fd);
}

// A kernel that rejects unknown flags and does not reject the level flag
// takes a level (6.15 and later). Before 6.8 the flag would go unnoticed and
// the level byte make the algorithm unknown, so such kernels get no level.
static int ProbeLevel(int fd) {
  int rejects = RejectsUnknownFlags(fd);
  if (rejects <= 0) return rejects;
  int answer = ProbeDefragFlags(fd, BTRFS_DEFRAG_RANGE_COMPRESS | BTRFS_DEFRAG_RANGE_COMPRESS_LEVEL,
                                CompressTypeWithLevel(3, 1));
  if (answer == 0 || answer == EINVAL) return 1;
  if (answer == EOPNOTSUPP) return 0;
  RecordError(answer);
  return -1;
}

int CanKernelTakeLevel(int fd) {
  // A file that gives no answer gets no level.
  static std::atomic<int> canTakeLevel(-1);
  return KeptAnswer(&canTakeLevel, ProbeLevel, fd) > 0;
}
