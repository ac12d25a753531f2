// The memory's place on Linux: a directory set by the build, made on first
// use with the database in it, both for their owner alone.
#include "memory/memory.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* MemoryDirectory(void) { return ZOPLEX_MEMORY_DIRECTORY; }

int PrepareMemoryFile(const char* directory, const char* databasePath) {
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) return 0;
  // What is there already is SQLite's to open, or to refuse.
  struct stat found;
  if (lstat(databasePath, &found) == 0) return 1;
  // SQLite gives its journal files the mode of the database.
  int fd = open(databasePath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

// Each run holds a read lock on the first byte of the runs file while it
// runs, and adds a byte to the file as it begins.
static int runsFile = -1;

static struct flock FirstByte(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

int JoinRuns(const char* directory) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/runs", directory) >= static_cast<int>(sizeof path)) return 0;
  runsFile = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (runsFile < 0) return 0;
  struct flock lock = FirstByte(F_RDLCK);
  if (fcntl(runsFile, F_SETLKW, &lock) == 0 && write(runsFile, "r", 1) == 1) return 1;
  LeaveRuns();
  return 0;
}

uint64_t CountRuns(void) {
  // This process's own lock never conflicts with what it asks.
  struct flock lock = FirstByte(F_WRLCK);
  if (runsFile < 0 || fcntl(runsFile, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK) return 0;
  struct stat status;
  if (fstat(runsFile, &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

void LeaveRuns(void) {
  if (runsFile >= 0) close(runsFile);
  runsFile = -1;
}
