// Opening one file for the size query and the compression switch.
#include "fs/linux/layer.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

static HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

int DescriptorOf(HANDLE handle) {
  return static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

int OpenRegularFile(const char* path) {
  // Looked at first, so that a FIFO, a device or a socket is never opened:
  // opening some devices has effects of its own.
  struct stat before;
  if (fstatat(AT_FDCWD, path, &before, AT_SYMLINK_NOFOLLOW) != 0) {
    RecordError(errno);  // ENOENT: just deleted; ENAMETOOLONG: path too long
    return -1;
  }
  if (!S_ISREG(before.st_mode)) {
    RecordError(S_ISDIR(before.st_mode) ? EISDIR : EINVAL);  // not a regular file
    return -1;
  }

  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    RecordError(errno);  // ELOOP: replaced by a symlink; ENOENT: just deleted
    return -1;
  }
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
  // Only what the program asks for is provided: reading an existing file.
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
