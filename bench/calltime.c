// Where a run's time goes, by file-system call: preloaded into a program
// (LD_PRELOAD), it adds up the wall time and the count of each call below,
// the ioctls by request (and FIEMAP with and without its sync flag apart),
// over all of the program's threads, and writes the table to the file named
// by CALLTIME_OUTPUT when the program ends, with the run's wall time as
// "total". With several threads the times inside calls overlap, so their sum
// may exceed the total.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

enum Call {
  DEFRAG_RANGE,
  FIEMAP_SYNC,
  FIEMAP_PLAIN,
  TREE_SEARCH,
  OTHER_IOCTL,
  OPEN,
  CLOSE,
  STAT,
  GET_XATTR,
  SET_XATTR,
  REMOVE_XATTR,
  CALL_COUNT
};

static const char* callNames[CALL_COUNT] = {
    "ioctl DEFRAG_RANGE", "ioctl FIEMAP (sync)", "ioctl FIEMAP",  "ioctl TREE_SEARCH_V2",
    "ioctl, other",       "open",                "close",         "stat",
    "fgetxattr",          "fsetxattr",           "fremovexattr"};

// Added to from every thread of the program at once.
static long long callNanoseconds[CALL_COUNT];
static long callCount[CALL_COUNT];
static struct timespec runStart;

static double Now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

static void CountCallTime(enum Call call, double start) {
  __atomic_fetch_add(&callNanoseconds[call], (long long)((Now() - start) * 1e9), __ATOMIC_RELAXED);
  __atomic_fetch_add(&callCount[call], 1, __ATOMIC_RELAXED);
}

__attribute__((constructor)) static void StartRun(void) {
  clock_gettime(CLOCK_MONOTONIC, &runStart);
}

__attribute__((destructor)) static void WriteTable(void) {
  const char* path = getenv("CALLTIME_OUTPUT");
  if (path == NULL) return;
  FILE* out = fopen(path, "w");
  if (out == NULL) return;
  double total = Now() - (runStart.tv_sec + runStart.tv_nsec / 1e9);
  fprintf(out, "call\tcalls\tseconds\n");
  for (int i = 0; i < CALL_COUNT; i++) {
    if (callCount[i] == 0) continue;
    fprintf(out, "%s\t%ld\t%.3f\n", callNames[i], callCount[i], callNanoseconds[i] / 1e9);
  }
  fprintf(out, "total\t\t%.3f\n", total);
  fclose(out);
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*real)(int, unsigned long, void*);
  if (real == NULL) real = (int (*)(int, unsigned long, void*))Next("ioctl");
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  enum Call call = OTHER_IOCTL;
  if (request == BTRFS_IOC_DEFRAG_RANGE) call = DEFRAG_RANGE;
  if (request == BTRFS_IOC_TREE_SEARCH_V2) call = TREE_SEARCH;
  if (request == FS_IOC_FIEMAP)
    call = (((struct fiemap*)argument)->fm_flags & FIEMAP_FLAG_SYNC) ? FIEMAP_SYNC : FIEMAP_PLAIN;
  double start = Now();
  int result = real(fd, request, argument);
  CountCallTime(call, start);
  return result;
}

int open(const char* path, int flags, ...) {
  static int (*real)(const char*, int, mode_t);
  if (real == NULL) real = (int (*)(const char*, int, mode_t))Next("open");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  double start = Now();
  int result = real(path, flags, mode);
  CountCallTime(OPEN, start);
  return result;
}
int open64(const char* path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char* path, int flags, ...) {
  static int (*real)(int, const char*, int, mode_t);
  if (real == NULL) real = (int (*)(int, const char*, int, mode_t))Next("openat");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = (flags & O_CREAT) ? va_arg(arguments, mode_t) : 0;
  va_end(arguments);
  double start = Now();
  int result = real(dirfd, path, flags, mode);
  CountCallTime(OPEN, start);
  return result;
}

// A wrapper of a call whose arguments pass through as they come: it times
// the real function, found by name, and books the time to the call given.
#define TIMED_CALL(call, result, name, parameters, arguments) \
  result name parameters {                                    \
    static result(*real) parameters;                          \
    if (real == NULL) real = (result(*) parameters)Next(#name); \
    double start = Now();                                     \
    result outcome = real arguments;                          \
    CountCallTime(call, start);                                        \
    return outcome;                                           \
  }

TIMED_CALL(CLOSE, int, close, (int fd), (fd))
TIMED_CALL(STAT, int, fstat, (int fd, struct stat* status), (fd, status))
TIMED_CALL(STAT, int, fstatat, (int dirfd, const char* path, struct stat* status, int flags),
           (dirfd, path, status, flags))
TIMED_CALL(GET_XATTR, ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size),
           (fd, name, value, size))
TIMED_CALL(SET_XATTR, int, fsetxattr,
           (int fd, const char* name, const void* value, size_t size, int flags),
           (fd, name, value, size, flags))
TIMED_CALL(REMOVE_XATTR, int, fremovexattr, (int fd, const char* name), (fd, name))
