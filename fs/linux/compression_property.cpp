// The btrfs.compression property, which says how a file's later writes are
// stored. btrfs takes both "no" and "none" for writes stored uncompressed.
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstring>
#include <sys/xattr.h>

static int IsSpelledAs(const char* value, ssize_t length, const char* spelling) {
  return static_cast<size_t>(length) == strlen(spelling) && memcmp(value, spelling, length) == 0;
}

// flags as fsetxattr takes them: XATTR_CREATE writes only a property not yet
// set, and fails with EEXIST where one is.
static int WriteProperty(int fd, const char* value, size_t length, int flags) {
  if (fsetxattr(fd, kCompressionProperty, value, length, flags) != 0) {
    RecordError(errno);  // EACCES: the file is not writable for this process
    return 0;
  }
  return 1;
}

// Reads the property as it is into before (before->changed cleared); 0 with
// the last error set where it can't be read.
static int ReadCompressionProperty(int fd, PropertyBefore* before) {
  ssize_t length = fgetxattr(fd, kCompressionProperty, before->value, sizeof before->value);
  if (length < 0 && errno != ENODATA) {
    RecordError(errno);
    return 0;
  }
  before->changed = 0;
  before->length = length < 0 ? 0 : static_cast<size_t>(length);
  before->wasSet = length >= 0;
  return 1;
}

int KeepCompressionForLaterWrites(int fd, const CompressionMethod* method, PropertyBefore* before) {
  before->changed = 0;
  before->wasSet = 0;
  // Later writes take the mount's level, whatever a property says.
  const char* name = NameOfCompression(method->type);
  // Most files have no property: one call sets it, without a lookup first.
  if (WriteProperty(fd, name, strlen(name), XATTR_CREATE)) {
    before->changed = 1;
    return 1;
  }
  if (errno != EEXIST || !ReadCompressionProperty(fd, before)) return 0;
  // A compression of the owner's own choice stays.
  ssize_t length = static_cast<ssize_t>(before->length);
  if (length > 0 && !IsSpelledAs(before->value, length, "none") &&
      !IsSpelledAs(before->value, length, "no"))
    return 1;
  if (!WriteProperty(fd, name, strlen(name), 0)) return 0;
  before->changed = 1;
  return 1;
}

int StoreLaterWritesUncompressed(int fd, PropertyBefore* before) {
  before->changed = 0;
  if (!ReadCompressionProperty(fd, before) || !WriteProperty(fd, "none", strlen("none"), 0))
    return 0;
  before->changed = 1;
  return 1;
}

void PutPropertyBack(int fd, const PropertyBefore* before) {
  if (!before->changed) return;
  if (before->wasSet)
    fsetxattr(fd, kCompressionProperty, before->value, before->length, 0);
  else
    fremovexattr(fd, kCompressionProperty);
}
