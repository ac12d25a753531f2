// Reaching one file of the walk: from the top of the walk, through a held
// descriptor of its directory, never following a link below the top.
#include "fs/linux/layer.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static char walkTop[PATH_MAX] = "";
// Held for the whole run: every open below the top starts from it, and a
// link put in place of the top directory meanwhile does not move it.
static int walkTopFd = -1;

// The directory a thread works in, held while its files are examined.
static thread_local char heldDirectoryName[PATH_MAX] = "";
static thread_local int heldDirectoryFd = -1;

static void DropHeldDirectory(void) {
  if (heldDirectoryFd >= 0) close(heldDirectoryFd);
  heldDirectoryFd = -1;
  heldDirectoryName[0] = '\0';
}

void SetWalkTop(const char* directory) {
  DropHeldDirectory();
  size_t length = strlen(directory);
  if (length >= sizeof walkTop) length = 0;
  memcpy(walkTop, directory, length);
  walkTop[length] = '\0';
  if (walkTopFd >= 0) close(walkTopFd);
  walkTopFd = length > 0 ? open(walkTop, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
}

// Whether openat2 is refused here: a kernel without it answers ENOSYS, and
// so does a seccomp filter that can't look into its flags (systemd's
// RestrictSUIDSGID); other filters answer EPERM. Learnt from the first
// refusal, by whichever thread meets it, and kept for the run. An EPERM of
// another cause taken for a refusal costs only time: the steps keep the same
// guarantees.
static std::atomic<int> openat2Refused{0};

// Closes a descriptor of the way down, never the top's, keeping errno.
static void LeaveStep(int fd) {
  int error = errno;
  if (fd >= 0 && fd != walkTopFd) close(fd);
  errno = error;
}

// One step down from the directory fd to its entry name, held as a path
// and looked at without following a link: the entry's descriptor when it
// is a directory, -1 with errno set otherwise.
static int StepInto(int fd, const char* name) {
  if (strcmp(name, "..") == 0) {
    // Refused even where it would stay below the top: a directory moved
    // meanwhile would lead it out.
    errno = EXDEV;
    return -1;
  }
  int next = openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return -1;  // ENOENT: just removed
  struct stat status;
  int error = fstat(next, &status) != 0  ? errno
              : S_ISLNK(status.st_mode)  ? ELOOP  // a link took the place of a directory
              : !S_ISDIR(status.st_mode) ? ENOTDIR
                                         : 0;
  if (error == 0) return next;
  close(next);
  errno = error;
  return -1;
}

// What openat2 with RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH does for the
// directory at rest below the top, made of openat one component at a time.
// The directory reached is then opened with flags as itself ("."), so that
// the one opened is the one the last step looked at.
static int OpenStepByStep(const char* rest, int flags) {
  char steps[PATH_MAX];
  size_t length = strlen(rest);
  if (length >= sizeof steps) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(steps, rest, length + 1);
  int fd = walkTopFd;
  char* after = nullptr;
  for (char* name = strtok_r(steps, "/", &after); name != nullptr && fd >= 0;
       name = strtok_r(nullptr, "/", &after)) {
    int next = StepInto(fd, name);
    LeaveStep(fd);
    fd = next;
  }
  int opened = fd >= 0 ? openat(fd, ".", flags | O_CLOEXEC) : -1;
  LeaveStep(fd);
  return opened;
}

int OpenBelowWalkTop(const char* path, int flags) {
  size_t topLength = strlen(walkTop);
  int below = topLength > 0 && strncmp(path, walkTop, topLength) == 0 &&
              (walkTop[topLength - 1] == '/' || path[topLength] == '/' || path[topLength] == '\0');
  if (!below) return open(path, flags | O_CLOEXEC);
  if (walkTopFd < 0) {
    errno = ENOENT;  // the top directory could not be opened
    return -1;
  }

  const char* rest = path + topLength;
  while (*rest == '/') rest++;
  if (!openat2Refused.load(std::memory_order_relaxed)) {
    open_how how;
    memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    int fd = static_cast<int>(
        syscall(SYS_openat2, walkTopFd, *rest != '\0' ? rest : ".", &how, sizeof how));
    // ELOOP: a link took the place of a directory
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    openat2Refused.store(1, std::memory_order_relaxed);
  }
  return OpenStepByStep(rest, flags);
}

// The held directory for path and its last component in *name: AT_FDCWD for
// a name without a directory; -1 with errno set when the directory can't be
// opened.
static int ReuseOrOpenDirectoryOf(const char* path, const char** name) {
  size_t length = 0;
  *name = SplitAtLastSeparator(path, &length);
  if (length == 0) return AT_FDCWD;
  if (length >= sizeof heldDirectoryName) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (heldDirectoryFd >= 0 && strncmp(heldDirectoryName, path, length) == 0 &&
      heldDirectoryName[length] == '\0')
    return heldDirectoryFd;

  DropHeldDirectory();
  char directory[PATH_MAX];
  WriteDirectoryOf(path, directory, sizeof directory);
  heldDirectoryFd = OpenBelowWalkTop(directory, O_PATH | O_DIRECTORY);
  if (heldDirectoryFd < 0) return -1;
  memcpy(heldDirectoryName, directory, length + 1);
  return heldDirectoryFd;
}

// Opens for reading the file that fd holds as a path alone, through the
// process's own view of its descriptors, so that the file opened is the one
// looked at whatever name it has now. Without waiting: a write lease that
// another process holds on the file refuses the open at once.
static int ReopenForReading(int pathFd) {
  char ownView[sizeof "/proc/self/fd/" + 3 * sizeof(int)];
  snprintf(ownView, sizeof ownView, "/proc/self/fd/%d", pathFd);
  return open(ownView, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int OpenRegularFileAt(int directoryFd, const char* name, struct stat* found) {
  // Held as a path first and looked at, so that a FIFO, a device or a
  // socket is never opened, even one put in the file's place just now:
  // opening some devices has effects of its own.
  int pathFd = openat(directoryFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (pathFd < 0) {
    RecordError(errno);  // ENOENT: just deleted; ENAMETOOLONG: path too long
    return -1;
  }
  int typeError = fstat(pathFd, found) != 0 ? errno
                  : S_ISREG(found->st_mode) ? 0
                  : S_ISDIR(found->st_mode) ? EISDIR
                                            : EOPNOTSUPP;  // not a regular file, or a symlink
  if (typeError != 0) {
    close(pathFd);
    RecordError(typeError);
    return -1;
  }
  int fd = ReopenForReading(pathFd);
  if (fd < 0) RecordError(errno);  // EACCES: not readable for this process
  close(pathFd);
  return fd;
}

int HoldDirectoryOf(const char* path, int* directoryFd, const char** name) {
  *directoryFd = ReuseOrOpenDirectoryOf(path, name);
  if (*directoryFd < 0 && *directoryFd != AT_FDCWD) {
    RecordError(errno);  // ELOOP: a directory replaced by a symlink; ENOENT: just removed
    return 0;
  }
  return 1;
}

int OpenRegularFile(const char* path, struct stat* found) {
  // The file is looked up and opened in a directory held open, so that no
  // link put in place of a directory meanwhile can lead the open elsewhere.
  int directoryFd = -1;
  const char* name = nullptr;
  if (!HoldDirectoryOf(path, &directoryFd, &name)) return -1;
  return OpenRegularFileAt(directoryFd, name, found);
}
