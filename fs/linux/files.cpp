// Opening one file for the size query and the compression switch.
#include "fs/linux/layer.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

static HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

int DescriptorOf(HANDLE handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

static char walkTop[PATH_MAX] = "";
// Held for the whole run: every open below the top starts from it, and a
// link put in place of the top directory meanwhile does not move it.
static int walkTopFd = -1;

void SetWalkTop(const char* directory) {
  size_t length = strlen(directory);
  if (length >= sizeof walkTop) length = 0;
  memcpy(walkTop, directory, length);
  walkTop[length] = '\0';
  if (walkTopFd >= 0) close(walkTopFd);
  walkTopFd = length > 0 ? open(walkTop, O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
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
  open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  // ELOOP: a link took the place of a directory or of the file
  return static_cast<int>(
      syscall(SYS_openat2, walkTopFd, *rest != '\0' ? rest : ".", &how, sizeof how));
}

// The directory that holds the last component of path, opened only to look
// names up in it; AT_FDCWD for a name without a directory.
static int OpenParentDirectory(const char* path, const char** name) {
  const char* lastSeparator = strrchr(path, '/');
  if (lastSeparator == nullptr) {
    *name = path;
    return AT_FDCWD;
  }
  *name = lastSeparator + 1;
  size_t length = lastSeparator == path ? 1 : static_cast<size_t>(lastSeparator - path);
  char directory[PATH_MAX];
  if (length >= sizeof directory) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(directory, path, length);
  directory[length] = '\0';
  return OpenBelowWalkTop(directory, O_PATH | O_DIRECTORY);
}

int OpenRegularFile(const char* path) {
  // The file is looked up and opened in a directory held open, so that no
  // link put in place of a directory meanwhile can lead the open elsewhere.
  const char* name = nullptr;
  int directoryFd = OpenParentDirectory(path, &name);
  if (directoryFd < 0 && directoryFd != AT_FDCWD) {
    RecordError(errno);  // ELOOP: a directory replaced by a symlink; ENOENT: just removed
    return -1;
  }

  // Looked at first, so that a FIFO, a device or a socket is never opened:
  // opening some devices has effects of its own.
  struct stat before;
  int fd = -1;
  if (fstatat(directoryFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    RecordError(errno);  // ENOENT: just deleted; ENAMETOOLONG: path too long
  } else if (!S_ISREG(before.st_mode)) {
    RecordError(S_ISDIR(before.st_mode) ? EISDIR : EINVAL);  // not a regular file
  } else {
    fd = openat(directoryFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) RecordError(errno);  // ELOOP: replaced by a symlink; ENOENT: just deleted
  }
  if (directoryFd != AT_FDCWD) close(directoryFd);
  if (fd < 0) return -1;
  // Looked at again: the name may have been given to another file meanwhile.
  struct stat after;
  if (fstat(fd, &after) != 0 || !S_ISREG(after.st_mode)) {
    close(fd);
    RecordError(EINVAL);  // replaced by something that is not a regular file
    return -1;
  }
  return fd;
}

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD creationDisposition, DWORD, HANDLE) {
  // Only reading an existing file is provided. btrfs switches compression on
  // a descriptor opened for reading, so a switch never needs write access
  // here, and a request for it is refused.
  if (desiredAccess != GENERIC_READ || creationDisposition != OPEN_EXISTING) {
    RecordError(EINVAL);
    return INVALID_HANDLE_VALUE;
  }
  int fd = OpenRegularFile(fileName);
  return fd < 0 ? INVALID_HANDLE_VALUE : HandleOf(fd);
}

DWORD GetFileSize(HANDLE file, LPDWORD fileSizeHigh) {
  struct stat status;
  if (fstat(DescriptorOf(file), &status) != 0) {
    RecordError(errno);
    return INVALID_FILE_SIZE;
  }
  uint64_t size = static_cast<uint64_t>(status.st_size);
  if (fileSizeHigh != nullptr) *fileSizeHigh = static_cast<DWORD>(size >> 32);
  ClearError();
  return static_cast<DWORD>(size);
}

BOOL CloseHandle(HANDLE object) {
  if (close(DescriptorOf(object)) != 0) {
    RecordError(errno);
    return 0;
  }
  return 1;
}

void ReleaseFile(const char*) {}
