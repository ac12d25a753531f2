// What the file system alone costs: rewrites each file named on standard
// input (NUL-separated) with one BTRFS_IOC_DEFRAG_RANGE, compressed with zstd
// or explicitly uncompressed, and waits for it with a synchronous FIEMAP,
// as a per-file tool must before it can measure the result.
//
//   defrag_loop compress|nocompress [sync|nosync] [property] < list
//
// With nosync the writes are left to one syncfs at the end, as
// `btrfs filesystem defragment` followed by `sync` does. With property the
// file's btrfs.compression property is set first (zstd or none), as it must
// be for the file's later writes to be stored the same way. Anything but a
// regular file is passed over: the ioctl is never issued on a directory.
#define _GNU_SOURCE  // syncfs
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#ifndef BTRFS_DEFRAG_RANGE_NOCOMPRESS
#define BTRFS_DEFRAG_RANGE_NOCOMPRESS 8
#endif
#define COMPRESS_ZSTD 3  // btrfs's number for zstd

static int RewriteFile(const char* path, int compress, int syncEach, int setProperty) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return 0;
  }
  const char* value = compress ? "zstd" : "none";
  if (setProperty && fsetxattr(fd, "btrfs.compression", value, strlen(value), 0) != 0) {
    close(fd);
    return 0;
  }
  struct btrfs_ioctl_defrag_range_args range;
  memset(&range, 0, sizeof range);
  range.len = (__u64)-1;
  if (compress) {
    range.flags = BTRFS_DEFRAG_RANGE_COMPRESS;
    range.compress_type = COMPRESS_ZSTD;
  } else {
    range.flags = BTRFS_DEFRAG_RANGE_NOCOMPRESS;
  }
  int done = ioctl(fd, BTRFS_IOC_DEFRAG_RANGE, &range) == 0;
  if (done && syncEach) {
    struct fiemap map;
    memset(&map, 0, sizeof map);
    map.fm_length = FIEMAP_MAX_OFFSET;
    map.fm_flags = FIEMAP_FLAG_SYNC;
    done = ioctl(fd, FS_IOC_FIEMAP, &map) == 0;
  }
  close(fd);
  return done;
}

int main(int argc, char** argv) {
  if (argc < 2 || (strcmp(argv[1], "compress") != 0 && strcmp(argv[1], "nocompress") != 0)) {
    fprintf(stderr, "usage: defrag_loop compress|nocompress [sync|nosync] [property] < list\n");
    return 2;
  }
  int compress = strcmp(argv[1], "compress") == 0;
  int syncEach = 1, setProperty = 0;
  for (int i = 2; i < argc; i++) {
    if (strcmp(argv[i], "nosync") == 0) syncEach = 0;
    if (strcmp(argv[i], "property") == 0) setProperty = 1;
  }

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  long rewritten = 0, failed = 0;
  char* path = NULL;
  size_t capacity = 0;
  int lastFd = -1;
  while (getdelim(&path, &capacity, '\0', stdin) > 0) {
    if (RewriteFile(path, compress, syncEach, setProperty))
      rewritten++;
    else
      failed++;
    if (lastFd < 0) lastFd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (!syncEach && lastFd >= 0) syncfs(lastFd);
  if (lastFd >= 0) close(lastFd);
  free(path);
  clock_gettime(CLOCK_MONOTONIC, &end);
  printf("%ld rewritten, %ld passed over, %.3f s\n", rewritten, failed,
         (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9);
  return 0;
}
