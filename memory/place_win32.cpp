// The memory's place on Windows: zoplex under the folder for all users'
// application data (%ProgramData%), made on first use.
#include "memory/memory.h"

#include <shlobj.h>
#include <windows.h>

#include <cstdio>

const char* MemoryDirectory(void) {
  static char directory[MAX_PATH];
  char programData[MAX_PATH];
  if (SHGetFolderPathA(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, programData) !=
          S_OK ||
      snprintf(directory, sizeof directory, "%s\\zoplex", programData) >=
          static_cast<int>(sizeof directory))
    return "";
  return directory;
}

int PrepareMemoryFile(const char* directory, const char*) {
  // SQLite makes the database file itself.
  return CreateDirectoryA(directory, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}
