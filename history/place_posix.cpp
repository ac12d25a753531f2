// The history's place on Linux: a directory set by the build, made on first
// use with the database in it, both for their owner alone. A run as root
// trusts what it finds there, so the place is used only where no other user
// can have put anything: each directory on the way from the root is a real
// directory, not a link, owned by root or this user and closed to the
// writes of others, and no link stands in the place of the database's files.
#include "history/run_history.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const char* RunHistoryDirectory(void) { return ZOPLEX_RUN_HISTORY_DIRECTORY; }

// The way down to the history's directory, and where to tell why it is
// refused.
struct Walk {
  const char* path;
  char* refusal;
  size_t refusalSize;
};

// Writes to the refusal the part of the path before end and what is wrong
// with it.
static void Refuse(const Walk* walk, const char* end, const char* fault) {
  int length = static_cast<int>(end - walk->path);
  const char* path = length > 0 ? walk->path : "/";
  snprintf(walk->refusal, walk->refusalSize, "%.*s %s", length > 0 ? length : 1, path, fault);
}

static void CloseKeepingErrno(int descriptor) {
  int saved = errno;
  close(descriptor);
  errno = saved;
}

// What lets another user change what lies below a directory above the
// history's, or nullptr. One writable by all may be sticky, as /tmp is: no
// one else can then rename or remove what root or this user made in it, and
// the next directory down is checked to be theirs.
static const char* ParentFault(const struct stat* found) {
  if (found->st_uid != 0 && found->st_uid != geteuid()) return "is owned by another user";
  if ((found->st_mode & (S_IWGRP | S_IWOTH)) != 0 && (found->st_mode & S_ISVTX) == 0)
    return "may be written by other users";
  return nullptr;
}

// The same for the history's own directory, which must be this user's and
// closed to all others: in a sticky one they could still add names.
static const char* DirectoryFault(const struct stat* found) {
  if (found->st_uid != geteuid()) return "is owned by another user";
  if ((found->st_mode & (S_IWGRP | S_IWOTH)) != 0) return "may be written by other users";
  return nullptr;
}

// Nonzero when the directory open, the path before end, is safe as the
// history's own (isHistoryDirectory) or as one above it.
static int IsSafeDirectory(int directory, int isHistoryDirectory, const Walk* walk,
                           const char* end) {
  struct stat found;
  if (fstat(directory, &found) != 0) return 0;
  const char* fault = isHistoryDirectory ? DirectoryFault(&found) : ParentFault(&found);
  if (fault == nullptr) return 1;
  Refuse(walk, end, fault);
  return 0;
}

// Opens the directory of the name's length bytes in the one open as parent,
// without following a link; the last one on the way is made first if
// missing. Returns its descriptor, or -1 with errno set, or with the refusal
// written when the name is a link or not a directory.
static int OpenNextDirectory(int parent, const char* name, size_t length, const Walk* walk) {
  char component[NAME_MAX + 1];
  if (length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(component, name, length);
  component[length] = 0;
  const char* end = name + length;
  int isLast = end[strspn(end, "/")] == 0;
  if (isLast && mkdirat(parent, component, 0700) != 0 && errno != EEXIST) return -1;
  int next = openat(parent, component, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Linux answers ENOTDIR for a link as well.
  if (next >= 0 || (errno != ENOTDIR && errno != ELOOP)) return next;
  struct stat found;
  int isLink =
      fstatat(parent, component, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(found.st_mode);
  Refuse(walk, end, isLink ? "is a link" : "is not a directory");
  return -1;
}

// Opens the history's directory, made if missing, one directory at a time
// from the root, each checked on its descriptor. Returns the descriptor, or
// -1 as OpenNextDirectory does, also when a directory on the way is unsafe.
static int OpenRunHistoryDirectory(const Walk* walk) {
  if (walk->path[0] != '/') {
    snprintf(walk->refusal, walk->refusalSize, "%s is not a path from the root", walk->path);
    return -1;
  }
  int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const char* end = walk->path;  // of the part of the path that is open
  while (directory >= 0) {
    const char* name = end + strspn(end, "/");
    size_t length = strcspn(name, "/");
    int isHistoryDirectory = length == 0;
    if (!IsSafeDirectory(directory, isHistoryDirectory, walk, end)) {
      CloseKeepingErrno(directory);
      return -1;
    }
    if (isHistoryDirectory) return directory;
    int next = OpenNextDirectory(directory, name, length, walk);
    CloseKeepingErrno(directory);
    directory = next;
    end = name + length;
  }
  return -1;
}

// Nonzero when no link stands in the place of the database or of a journal
// beside it. SQLITE_OPEN_NOFOLLOW is made for the database's own path, so
// the journals' names are checked here rather than left to how SQLite opens
// them.
static int HasNoLinkedFile(int directory, const char* databaseName, const Walk* walk) {
  for (const char* suffix : kDatabaseFileSuffixes) {
    char name[NAME_MAX + 1];
    snprintf(name, sizeof name, "%s%s", databaseName, suffix);
    struct stat found;
    if (fstatat(directory, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(found.st_mode)) {
      snprintf(walk->refusal, walk->refusalSize, "%s/%s is a link", walk->path, name);
      return 0;
    }
  }
  return 1;
}

static int MakeDatabaseFile(int directory, const char* databaseName) {
  // What is there already is SQLite's to open, or to refuse.
  struct stat found;
  if (fstatat(directory, databaseName, &found, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  // SQLite gives its journal files the mode of the database.
  int database = openat(directory, databaseName, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (database < 0) return 0;
  close(database);
  return 1;
}

// SQLite opens its files by name, as its unix VFS takes no directory's
// descriptor, so the checks here are made on descriptors and SQLite then
// opens the same names: no other user can change a directory on the way
// between the two, and SQLITE_OPEN_NOFOLLOW refuses a link anywhere in the
// path.
int PrepareRunHistoryFile(const char* directory, const char* databaseName, char* refusal,
                          size_t refusalSize) {
  refusal[0] = 0;
  Walk walk = {directory, refusal, refusalSize};
  int historyDirectory = OpenRunHistoryDirectory(&walk);
  if (historyDirectory < 0) return 0;
  int ready = HasNoLinkedFile(historyDirectory, databaseName, &walk) &&
              MakeDatabaseFile(historyDirectory, databaseName);
  CloseKeepingErrno(historyDirectory);
  return ready;
}

// Each run holds a read lock on the first byte of the runs file while it
// runs, and adds a byte to the file as it begins.
static int runsFile = -1;

static struct flock FirstByte(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 1;
  return lock;
}

int JoinRuns(const char* directory) {
  char path[4096];
  if (snprintf(path, sizeof path, "%s/runs", directory) >= static_cast<int>(sizeof path)) return 0;
  runsFile = open(path, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (runsFile < 0) return 0;
  struct flock lock = FirstByte(F_RDLCK);
  if (fcntl(runsFile, F_SETLKW, &lock) == 0 && write(runsFile, "r", 1) == 1) return 1;
  LeaveRuns();
  return 0;
}

uint64_t CountRuns(void) {
  // This process's own lock never conflicts with what it asks.
  struct flock lock = FirstByte(F_WRLCK);
  if (runsFile < 0 || fcntl(runsFile, F_GETLK, &lock) != 0 || lock.l_type != F_UNLCK) return 0;
  struct stat status;
  if (fstat(runsFile, &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

void LeaveRuns(void) {
  if (runsFile >= 0) close(runsFile);
  runsFile = -1;
}
