// The memory's place on Linux: a directory set by the build, made on first
// use with the database in it, both for their owner alone.
#include "memory/memory.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* MemoryDirectory(void) { return ZOPLEX_MEMORY_DIRECTORY; }

int PrepareMemoryFile(const char* directory, const char* databasePath) {
  if (mkdir(directory, 0700) != 0 && errno != EEXIST) return 0;
  // SQLite gives its journal files the mode of the database.
  int fd = open(databasePath, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}
