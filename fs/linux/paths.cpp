// Path texts on Linux: '/' is the only separator, and a full path is made
// from the text alone, without asking the file system.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// '\\' and ':' are ordinary name characters here.
const char kPathSeparators[] = "/";
const char kPreferredSeparator = '/';

const char* SplitAtLastSeparator(const char* path, size_t* directoryLength) {
  const char* lastSeparator = strrchr(path, '/');
  if (lastSeparator == nullptr) {
    *directoryLength = 0;
    return path;
  }
  *directoryLength = lastSeparator == path ? 1 : static_cast<size_t>(lastSeparator - path);
  return lastSeparator + 1;
}

size_t WriteDirectoryOf(const char* path, char* directory, size_t room) {
  size_t length = 0;
  SplitAtLastSeparator(path, &length);
  if (length >= room) return length;
  memcpy(directory, path, length);
  directory[length] = '\0';
  return length;
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
  char directory[MAX_PATH];
  if (getcwd(directory, sizeof directory) == nullptr) {
    RecordError(errno);  // ENOENT: the directory was removed; ERANGE: too long
    return 0;
  }
  size_t length = strlen(directory);
  if (length + 1 > bufferLength) return static_cast<DWORD>(length + 1);
  memcpy(buffer, directory, length + 1);
  return static_cast<DWORD>(length);
}

// Folds "." and ".." and repeated separators of an absolute path in place;
// ".." at the root stays at the root. A trailing separator is kept. Returns
// the new length.
static size_t FoldPath(char* path) {
  size_t length = strlen(path);
  int trailingSeparator = length > 1 && path[length - 1] == '/';
  size_t written = 1;  // the leading '/'
  size_t read = 0;
  while (path[read] != '\0') {
    while (path[read] == '/') read++;
    size_t start = read;
    while (path[read] != '\0' && path[read] != '/') read++;
    size_t componentLength = read - start;
    if (componentLength == 0 || (componentLength == 1 && path[start] == '.')) continue;
    if (componentLength == 2 && path[start] == '.' && path[start + 1] == '.') {
      while (written > 1 && path[written - 1] != '/') written--;
      if (written > 1) written--;
      continue;
    }
    if (written > 1) path[written++] = '/';
    memmove(path + written, path + start, componentLength);
    written += componentLength;
  }
  if (trailingSeparator && written > 1) path[written++] = '/';
  path[written] = '\0';
  return written;
}

DWORD GetFullPathNameA(LPCSTR fileName, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
  size_t nameLength = strlen(fileName);
  if (nameLength == 0) {
    RecordError(EINVAL);
    return 0;
  }
  char directory[MAX_PATH] = "";
  if (fileName[0] != '/' && getcwd(directory, sizeof directory) == nullptr) {
    RecordError(errno);
    return 0;
  }

  // The whole text is folded in a block of its own, since the caller's buffer
  // is written only when the result fits.
  size_t directoryLength = strlen(directory);
  char* path = static_cast<char*>(malloc(directoryLength + 1 + nameLength + 1));
  if (path == nullptr) {
    RecordError(ENOMEM);
    return 0;
  }
  memcpy(path, directory, directoryLength);
  path[directoryLength] = '/';
  memcpy(path + directoryLength + 1, fileName, nameLength + 1);
  size_t length = FoldPath(path);

  DWORD result = static_cast<DWORD>(length + 1);
  if (length + 1 <= bufferLength) {
    memcpy(buffer, path, length + 1);
    result = static_cast<DWORD>(length);
    if (filePart != nullptr) {
      char* lastSeparator = strrchr(buffer, '/');
      *filePart = lastSeparator[1] != '\0' ? lastSeparator + 1 : nullptr;
    }
  }
  free(path);
  return result;
}
