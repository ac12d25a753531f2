// The directory search: the entries of one directory whose names match a
// pattern of '*' and '?', with every other character taken literally; and
// the identity of an entry's file, from the same listing.
#include "fs/filesystem.h"
#include "fs/linux/layer.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// One open search: the directory stream and the pattern its names must match.
// A search whose stream was closed to save its descriptor is parked: it goes
// on from its position once it is asked again, in the same directory. The
// searches are listed oldest first; the pattern's text and the directory's
// name follow the record in the same heap block.
struct DirectorySearch {
  DIR* directory;  // null while parked
  long position;   // where a parked listing goes on
  dev_t device;    // the directory listed
  ino_t inode;
  DirectorySearch* older;
  DirectorySearch* younger;
  char* pattern;
  char* directoryName;  // empty for the current directory
};

static DirectorySearch* oldestSearch = nullptr;
static DirectorySearch* newestSearch = nullptr;
static int searchesHoldingStreams = 0;

// Descriptors left to the work on files, beyond the searches' streams: each
// worker holds a file and its directory, and the process has a few of its own
// (the standard streams, the walk's top).
static const rlim_t kDescriptorsForWork = 64;

// The walk holds a search for every level it is in, and the path limit lets
// a tree go deeper than the usual limit of 1,024 descriptors: above this many
// streams the oldest search is parked.
static int MostSearchStreams(void) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return INT_MAX;
  if (limit.rlim_cur <= 2 * kDescriptorsForWork) return 1;
  rlim_t most = limit.rlim_cur - kDescriptorsForWork;
  return most < INT_MAX ? static_cast<int>(most) : INT_MAX;
}

// Parks the oldest search that holds a stream, other than keep.
static void ParkOldestSearch(const DirectorySearch* keep) {
  for (DirectorySearch* search = oldestSearch; search != nullptr; search = search->younger) {
    if (search->directory == nullptr || search == keep) continue;
    search->position = telldir(search->directory);
    closedir(search->directory);
    search->directory = nullptr;
    searchesHoldingStreams--;
    return;
  }
}

// The test volume has a matcher of its own that stays apart from this one: it
// folds case as Windows does, where Linux names are compared byte for byte
// here, and the program links no test code.
static int IsMatchingName(const char* pattern, const char* name) {
  // "*.*" matches every name, also one without a period, as on Windows.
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

// Gives the search a stream on its directory, parking the oldest other
// search first where the streams are at their limit. Nonzero on success; 0
// with errno set.
static int OpenSearchedDirectory(DirectorySearch* search) {
  static const int mostStreams = MostSearchStreams();
  if (searchesHoldingStreams >= mostStreams) ParkOldestSearch(search);
  int fd = search->directoryName[0] == '\0'
               ? open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
               : OpenBelowWalkTop(search->directoryName, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return 0;  // ELOOP: the directory was replaced by a symlink
  struct stat status;
  int resumed = search->position >= 0;
  // A parked search goes on only in the directory it was listing.
  int error = fstat(fd, &status) != 0 ? errno
              : resumed && (status.st_dev != search->device || status.st_ino != search->inode)
                  ? ENOENT  // moved away meanwhile
                  : 0;
  DIR* directory = error == 0 ? fdopendir(fd) : nullptr;
  if (directory == nullptr) {
    if (error == 0) error = errno;
    close(fd);
    errno = error;
    return 0;
  }
  search->directory = directory;
  searchesHoldingStreams++;
  search->device = status.st_dev;
  search->inode = status.st_ino;
  if (resumed) seekdir(directory, search->position);
  return 1;
}

// Fills the find record with the next matching entry. 0 at the end of the
// directory or when reading it fails, with the last error set.
static int DeliverNextEntry(DirectorySearch* search, WIN32_FIND_DATAA* findData) {
  if (search->directory == nullptr && !OpenSearchedDirectory(search)) {
    RecordError(errno);  // ENOENT: removed or moved away while the search was parked
    return 0;
  }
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

HANDLE FindFirstFileA(LPCSTR fileName, WIN32_FIND_DATAA* findFileData) {
  size_t directoryLength = 0;
  const char* pattern = SplitAtLastSeparator(fileName, &directoryLength);
  size_t patternLength = strlen(pattern);
  if (patternLength == 0) {
    RecordError(ENOENT);
    return INVALID_HANDLE_VALUE;
  }

  size_t prefixLength = static_cast<size_t>(pattern - fileName);
  if (prefixLength >= MAX_PATH) {
    RecordError(ENAMETOOLONG);
    return INVALID_HANDLE_VALUE;
  }

  DirectorySearch* search = static_cast<DirectorySearch*>(
      malloc(sizeof(DirectorySearch) + patternLength + 1 + prefixLength + 1));
  if (search == nullptr) {
    RecordError(ENOMEM);
    return INVALID_HANDLE_VALUE;
  }
  search->directory = nullptr;
  search->position = -1;
  search->pattern = reinterpret_cast<char*>(search + 1);
  memcpy(search->pattern, pattern, patternLength + 1);
  search->directoryName = search->pattern + patternLength + 1;
  memcpy(search->directoryName, fileName, prefixLength);
  search->directoryName[prefixLength] = '\0';
  if (!OpenSearchedDirectory(search)) {
    RecordError(errno);  // ENOENT: removed or renamed; EACCES: unreadable; ENOTDIR
    free(search);
    return INVALID_HANDLE_VALUE;
  }
  search->older = newestSearch;
  search->younger = nullptr;
  if (newestSearch != nullptr) newestSearch->younger = search;
  newestSearch = search;
  if (oldestSearch == nullptr) oldestSearch = search;
  if (!DeliverNextEntry(search, findFileData)) {
    FindClose(search);
    return INVALID_HANDLE_VALUE;
  }
  return search;
}

BOOL FindNextFileA(HANDLE findFile, WIN32_FIND_DATAA* findFileData) {
  return DeliverNextEntry(static_cast<DirectorySearch*>(findFile), findFileData);
}

BOOL FindClose(HANDLE findFile) {
  DirectorySearch* search = static_cast<DirectorySearch*>(findFile);
  if (search->directory != nullptr) {
    closedir(search->directory);
    searchesHoldingStreams--;
  }
  (search->older != nullptr ? search->older->younger : oldestSearch) = search->younger;
  (search->younger != nullptr ? search->younger->older : newestSearch) = search->older;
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
