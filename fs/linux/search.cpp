// The directory search: the entries of one directory whose names match a
// pattern of '*' and '?', with every other character taken literally; and
// the identity of an entry's file, from the same listing.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// One open search: the directory stream and the pattern its names must match.
// The pattern's text follows the record in the same heap block.
struct DirectorySearch {
  DIR* directory;
  char* pattern;
};

static int IsMatchingName(const char* pattern, const char* name) {
  // Every name, with or without a period.
  if (strcmp(pattern, kEveryNamePattern) == 0) return 1;

  // Each '*' matches as little as it can; on a mismatch the last '*' takes
  // one character more.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || *pattern == *name) {
      pattern++;
      name++;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return 0;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == '\0';
}

// The attribute word of an entry. A symbolic link is never a directory here,
// whatever it points to.
static int ReadEntryAttributes(DIR* directory, const dirent* entry, DWORD* attributes) {
  unsigned char type = entry->d_type;
  if (type == DT_UNKNOWN) {
    // Some file systems leave the type out of the listing.
    struct stat status;
    if (fstatat(dirfd(directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISLNK(status.st_mode) ? DT_LNK : DT_REG;
  }
  *attributes = type == DT_DIR   ? FILE_ATTRIBUTE_DIRECTORY
                : type == DT_LNK ? FILE_ATTRIBUTE_REPARSE_POINT
                                 : FILE_ATTRIBUTE_NORMAL;
  return 1;
}

// Fills the find record with the next matching entry. 0 at the end of the
// directory or when reading it fails, with the last error set.
static int DeliverNextEntry(DirectorySearch* search, WIN32_FIND_DATAA* findData) {
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(search->directory);
    if (entry == nullptr) {
      // errno 0: the end of the listing; otherwise the search ends all the same.
      if (errno == 0)
        RecordError(ENOENT);
      else
        RecordError(errno);
      return 0;
    }
    if (!IsMatchingName(search->pattern, entry->d_name)) continue;

    DWORD attributes = 0;
    if (!ReadEntryAttributes(search->directory, entry, &attributes)) {
      if (errno == ENOENT) continue;  // removed since it was listed
      RecordError(errno);
      return 0;
    }
    // Only the fields before the name are cleared: the name buffer is as long
    // as a path, and clearing all of it for every entry costs more than the
    // rest of the step.
    memset(findData, 0, offsetof(WIN32_FIND_DATAA, cFileName));
    findData->dwFileAttributes = attributes;
    // The inode number rides in the two fields that Windows leaves unused,
    // for QueryFileIdentity.
    findData->dwReserved0 = static_cast<DWORD>(entry->d_ino);
    findData->dwReserved1 = static_cast<DWORD>(static_cast<uint64_t>(entry->d_ino) >> 32);
    // A name has at most NAME_MAX characters, so it always fits.
    strcpy(findData->cFileName, entry->d_name);
    findData->cAlternateFileName[0] = '\0';
    return 1;
  }
}

// Opens the directory named by the prefix of fileSpec; the current directory
// when there is no prefix.
static DIR* OpenSearchedDirectory(const char* fileSpec, const char* pattern) {
  size_t prefixLength = static_cast<size_t>(pattern - fileSpec);
  if (prefixLength == 0) return opendir(".");
  if (prefixLength >= MAX_PATH) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  char directoryName[MAX_PATH];
  memcpy(directoryName, fileSpec, prefixLength);
  directoryName[prefixLength] = '\0';
  int fd = OpenBelowWalkTop(directoryName, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return nullptr;  // ELOOP: the directory was replaced by a symlink
  DIR* directory = fdopendir(fd);
  if (directory == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return directory;
}

HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findFileData) {
  const char* lastSeparator = strrchr(fileName, '/');
  const char* pattern = lastSeparator != nullptr ? lastSeparator + 1 : fileName;
  size_t patternLength = strlen(pattern);
  if (patternLength == 0) {
    RecordError(ENOENT);
    return INVALID_HANDLE_VALUE;
  }

  DirectorySearch* search =
      static_cast<DirectorySearch*>(malloc(sizeof(DirectorySearch) + patternLength + 1));
  if (search == nullptr) {
    RecordError(ENOMEM);
    return INVALID_HANDLE_VALUE;
  }
  search->pattern = reinterpret_cast<char*>(search + 1);
  memcpy(search->pattern, pattern, patternLength + 1);
  search->directory = OpenSearchedDirectory(fileName, pattern);
  if (search->directory == nullptr) {
    RecordError(errno);  // ENOENT: removed or renamed; EACCES: unreadable; ENOTDIR
    free(search);
    return INVALID_HANDLE_VALUE;
  }
  if (!DeliverNextEntry(search, findFileData)) {
    closedir(search->directory);
    free(search);
    return INVALID_HANDLE_VALUE;
  }
  return search;
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
  return DeliverNextEntry(static_cast<DirectorySearch*>(findFile), findFileData);
}

BOOL FindClose(HANDLE findFile) {
  DirectorySearch* search = static_cast<DirectorySearch*>(findFile);
  closedir(search->directory);
  free(search);
  return 1;
}

int QueryFileIdentity(const char*, const WIN32_FIND_DATAA* findData, uint64_t* identity) {
  // Every name of a file lists its inode number. Files of different
  // subvolumes or mounts may share a number, which only makes them wait for
  // each other.
  *identity = static_cast<uint64_t>(findData->dwReserved1) << 32 | findData->dwReserved0;
  return 1;
}
