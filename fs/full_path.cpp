// Full-path resolution of a command-line argument.
#include "fs/filesystem.h"

#include <cstring>

char* ResolveFullPath(char* destination, const char* argument, DWORD capacity) {
  if (argument[0] == '\0') {
    // An empty argument stands for the current directory itself.
    char currentDirectory[MAX_PATH];
    DWORD length = GetCurrentDirectoryA(MAX_PATH, currentDirectory);
    if (length == 0 || length >= MAX_PATH || length >= capacity) return nullptr;
    memcpy(destination, currentDirectory, length + 1);
    return destination;
  }

  // The platform writes into the destination only when the full path fits,
  // so a failure leaves it as it was.
  char* filePart = nullptr;
  DWORD length = GetFullPathNameA(argument, capacity, destination, &filePart);
  if (length == 0 || length >= capacity) return nullptr;
  return destination;
}
