// The btrfs.compression property, which says how a file's later writes are
// stored. btrfs takes both "no" and "none" for writes stored uncompressed.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

static const char kCompressionProperty[] = "btrfs.compression";

// The longest value the property takes ("zstd:15" and the like).
static const size_t kPropertyValueRoom = 32;

static int IsSpelledAs(const char* value, ssize_t length, const char* spelling) {
  return static_cast<size_t>(length) == strlen(spelling) && memcmp(value, spelling, length) == 0;
}

// flags as fsetxattr takes them: XATTR_CREATE writes only a property not yet
// set, and fails with EEXIST where one is.
static int WriteProperty(int fd, const char* value, int flags) {
  if (fsetxattr(fd, kCompressionProperty, value, strlen(value), flags) != 0) {
    RecordError(errno);  // EACCES: the file is not writable for this process
    return 0;
  }
  return 1;
}

int KeepCompressionForLaterWrites(WorkingFile* file) {
  if (!file->switchedOnByThisRun) return 1;
  // Most files have no property: one call sets it, without a lookup first.
  if (WriteProperty(file->fd, "zstd", XATTR_CREATE)) return 1;
  if (errno != EEXIST) return 0;
  char value[kPropertyValueRoom];
  ssize_t length = fgetxattr(file->fd, kCompressionProperty, value, sizeof value);
  // A compression of the owner's own choice stays.
  if (length > 0 && !IsSpelledAs(value, length, "none") && !IsSpelledAs(value, length, "no"))
    return 1;
  return WriteProperty(file->fd, "zstd", 0);
}

int StoreLaterWritesUncompressed(WorkingFile* file) { return WriteProperty(file->fd, "none", 0); }
