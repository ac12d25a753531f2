// A disk that charges for seeks, for the benchmark: serves one file, "disk",
// through FUSE, its bytes kept in a backing file, and makes every read and
// write take as long as it would on a spinning disk. A loop device on that
// file carries the btrfs image under test.
//
//   seekdisk BACKING_FILE MOUNTPOINT [-f]
//
// The model, one request at a time (the server is single-threaded, like a
// disk's one arm, and keeps no write cache, so every write is paid for when
// it comes):
//   - a request that starts where the last one ended costs its transfer only,
//     at 150 MB/s;
//   - any other costs a seek over the distance, 1 ms from one track to the
//     next up to 15 ms across the whole disk, growing with the square root of
//     the distance (the arm accelerates, then coasts), plus half a turn of a
//     7200 rpm platter (4.17 ms) to find the sector, plus the transfer.
// The file lies at the start of a 1 TB disk, so a seek within it is a short
// one; the turn is the larger part of most requests' cost, as on real disks.
// Each request's time is counted from when it arrives, and the server sleeps
// out what its own read or write of the backing file did not use.
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static const double kTransferBytesPerSecond = 150e6;
static const double kTrackToTrackSeconds = 0.001;
static const double kFullStrokeSeconds = 0.015;
static const double kHalfTurnSeconds = 0.5 * 60.0 / 7200.0;
static const double kDiskBytes = 1e12;

static int backingFd = -1;
static off_t diskBytes = 0;
static off_t headAt = 0;  // where the last request ended

static double AccessSeconds(off_t offset, size_t length) {
  double seconds = length / kTransferBytesPerSecond;
  if (offset != headAt) {
    double distance = fabs((double)offset - (double)headAt);
    seconds += kTrackToTrackSeconds +
               (kFullStrokeSeconds - kTrackToTrackSeconds) * sqrt(distance / kDiskBytes) +
               kHalfTurnSeconds;
  }
  headAt = offset + (off_t)length;
  return seconds;
}

static struct timespec Deadline(double seconds) {
  struct timespec when;
  clock_gettime(CLOCK_MONOTONIC, &when);
  long long nanoseconds = when.tv_nsec + (long long)(seconds * 1e9);
  when.tv_sec += nanoseconds / 1000000000;
  when.tv_nsec = nanoseconds % 1000000000;
  return when;
}

static void SleepUntil(const struct timespec* when) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, when, NULL) == EINTR) {
  }
}

static int GetAttributes(const char* path, struct stat* status, struct fuse_file_info* file) {
  (void)file;
  memset(status, 0, sizeof *status);
  if (strcmp(path, "/") == 0) {
    status->st_mode = S_IFDIR | 0755;
    status->st_nlink = 2;
    return 0;
  }
  if (strcmp(path, "/disk") != 0) return -ENOENT;
  status->st_mode = S_IFREG | 0600;
  status->st_nlink = 1;
  status->st_size = diskBytes;
  return 0;
}

static int ReadDirectory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                         struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset, (void)file, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  fill(buffer, "disk", NULL, 0, 0);
  return 0;
}

static int Open(const char* path, struct fuse_file_info* file) {
  if (strcmp(path, "/disk") != 0) return -ENOENT;
  // Every request comes to the server: no page cache in front of the disk.
  file->direct_io = 1;
  return 0;
}

static int Read(const char* path, char* buffer, size_t length, off_t offset,
                struct fuse_file_info* file) {
  (void)path, (void)file;
  struct timespec done = Deadline(AccessSeconds(offset, length));
  ssize_t got = pread(backingFd, buffer, length, offset);
  SleepUntil(&done);
  return got < 0 ? -errno : (int)got;
}

static int Write(const char* path, const char* buffer, size_t length, off_t offset,
                 struct fuse_file_info* file) {
  (void)path, (void)file;
  struct timespec done = Deadline(AccessSeconds(offset, length));
  ssize_t put = pwrite(backingFd, buffer, length, offset);
  SleepUntil(&done);
  return put < 0 ? -errno : (int)put;
}

static int Synchronize(const char* path, int dataOnly, struct fuse_file_info* file) {
  (void)path, (void)dataOnly, (void)file;
  return 0;  // nothing is cached: every write was paid for when it came
}

static void* Start(struct fuse_conn_info* connection, struct fuse_config* config) {
  connection->max_write = 1 << 20;
  config->direct_io = 1;
  config->kernel_cache = 0;
  return NULL;
}

static const struct fuse_operations kOperations = {
    .getattr = GetAttributes,
    .open = Open,
    .read = Read,
    .write = Write,
    .fsync = Synchronize,
    .readdir = ReadDirectory,
    .init = Start,
};

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: seekdisk BACKING_FILE MOUNTPOINT [-f]\n");
    return 2;
  }
  backingFd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (backingFd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct stat status;
  if (fstat(backingFd, &status) != 0) return 1;
  diskBytes = status.st_size;
  char* fuseArguments[] = {argv[0], argv[2], "-s", argc > 3 ? argv[3] : NULL, NULL};
  return fuse_main(argc > 3 ? 4 : 3, fuseArguments, &kOperations, NULL);
}
