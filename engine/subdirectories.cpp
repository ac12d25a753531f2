// The subdirectory phase of the walk: before a directory's own files, every
// subdirectory is examined with the same name pattern, depth first.
#include "cli/settings.h"
#include "engine/engine.h"
#include "fs/filesystem.h"

#include <cstring>

// A subdirectory's file specification: prefix, name, separator, pattern. Its
// storage also fits the subdirectory's own prefix followed by
// kEveryNamePattern.
static char* BuildSubSpecification(const char* fileSpec, size_t patternStart,
                                   const char* subdirectoryName, char separator,
                                   const char* pattern, size_t patternLength) {
  size_t nameLength = strlen(subdirectoryName);
  size_t tailRoom =
      patternLength > kEveryNamePatternLength ? patternLength : kEveryNamePatternLength;
  char* subSpec = static_cast<char*>(ReserveMemory(patternStart + nameLength + 1 + tailRoom + 1));
  if (subSpec == nullptr) return nullptr;

  char* end = subSpec;
  memcpy(end, fileSpec, patternStart);
  end += patternStart;
  memcpy(end, subdirectoryName, nameLength);
  end += nameLength;
  *end++ = separator;
  memcpy(end, pattern, patternLength + 1);
  return subSpec;
}

int ExamineSubdirectories(char* fileSpec, size_t patternStart, char separator,
                          WIN32_FIND_DATAA* findData) {
  char* pattern = fileSpec + patternStart;
  size_t patternLength = strlen(pattern);
  char* savedPattern = static_cast<char*>(ReserveMemory(patternLength + 1));
  if (savedPattern == nullptr) return 0;
  memcpy(savedPattern, pattern, patternLength + 1);

  // The listing sees every entry; the pattern applies to files only.
  memcpy(pattern, kEveryNamePattern, sizeof kEveryNamePattern);
  int result = 0;
  HANDLE search = FindFirstFileA(fileSpec, findData);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      if (InterruptSignal() != 0) break;  // interrupted: no further directory is entered
      if (!(findData->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
      // Leaves out "." and ".." and every directory whose name begins with a period.
      if (findData->cFileName[0] == '.') continue;

      char* subSpec = BuildSubSpecification(fileSpec, patternStart, findData->cFileName, separator,
                                            savedPattern, patternLength);
      if (subSpec == nullptr) {
        ReportOutOfMemory();
        result = 1;
        break;
      }
      result = ExamineFiles(subSpec);
      ReleaseMemory(subSpec);
    } while (result == 0 && FindNextFileA(search, findData));
    FindClose(search);
  }

  memcpy(pattern, savedPattern, patternLength + 1);
  ReleaseMemory(savedPattern);
  return result;
}
